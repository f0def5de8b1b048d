#pragma once
// The VSS requestor: finds the host's applications through their writers and runs a backup of them (initialise,
// snapshot set, prepare, snapshot, complete), and deletes the snapshot sets an earlier run left behind. Results are
// HRESULT-style: negative on failure.
//
// The class also holds the machinery that every road shares: the backup-components object and its set-up, waiting
// for asynchronous VSS calls (bounded, see waitForAsyncOperation), gathering the writers' metadata for the writers a
// job wants, checking the writers' status, and the error message for the appliance. One requestor is built, used
// and deleted by one caller on one thread; construction and an unused destruction make no COM call.
#include "hostagents/platform/guid.h"
#include "hostagents/platform/vss_service.h"
#include "hostagents/zurozira/vss/backup_application.h"
#include "hostagents/zurozira/vss/vss_disk_services.h"
#include "hostagents/zurozira/vss/vss_writer_metadata.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class Application;
class FilesetDesc;
class ManagedEntity;

// What the writer selection reads of one of the job's applications: its type (for a VSS application the writer's
// name) and its path (for a Hyper-V application the virtual machine's id).
struct WriterApplication {
    std::string type;
    std::string path;
};

class VssRequestor {
public:
    using ApplicationList = std::vector<std::shared_ptr<ManagedEntity>>;

    // How long one asynchronous VSS call may take when connector.conf does not say (VssAsyncTimeout, seconds): an
    // hour is far beyond any writer's own time-outs, and a wait that long means the call will not end.
    static constexpr int32_t kDefaultAsyncWaitSeconds = 3600;
    // That limit now, in milliseconds: the VssAsyncTimeout setting of connector.conf, read on every call.
    static uint32_t asyncWaitLimitMs();

    VssRequestor() = default;
    virtual ~VssRequestor();
    VssRequestor(const VssRequestor&) = delete;
    VssRequestor& operator=(const VssRequestor&) = delete;

    // The host's applications from the writers' metadata, appended to the list: one per writer component (the
    // entity's type is the writer's name), with system writers when `firstOption` is set, and the SQL Server
    // instances, availability groups and the system state when `secondOption` is set. No flag of
    // `discoveryFlags` is defined. 0 or the failing result.
    virtual int discoverApplications(ApplicationList& applications, int discoveryFlags, bool firstOption,
                                     bool secondOption) = 0;

    // Questions about the host's applications. This class knows the writers but makes no application: the
    // requestor over the application model (vss/applications/) answers them from what it discovers, and here
    // nothing is found.
    //
    // Whether a discovered application has that friendly type ("Exchange"), ignoring case.
    virtual bool hasApplication(const std::string& friendlyType) { return false; }
    // The logical path of the writer component that stands for the application; empty when none does.
    virtual std::string getApplicationPath(const std::shared_ptr<Application>& application, bool queryIfNeeded)
    {
        return std::string();
    }
    // The device of the snapshot that the current set holds of the volume that holds the path: 0 with the device;
    // the volume lookup's failure (no sentence); or E_FAIL with "VSS Snapshot deleted for volume <path>." added to
    // the error message when the set has no snapshot of that volume, or one without a device.
    virtual int mountSnapDeviceForPrimaryVol(const std::string& path, std::string& snapshotDevice);
    // Makes sure the volume (its GUID path) has shadow storage of the system's software provider: its diff areas
    // are logged and left as they are; a volume with none gets itself as an unlimited diff area. A volume on a
    // cluster-shared volume is left alone (0). 0 or the failing COM or VSS result.
    virtual int32_t clearVssShadowStorageSize(const std::string& volume);
    // Appends the file sets of the components that the application's component depends on. 0 or the failure.
    virtual int32_t addDependencyFiles(std::vector<std::shared_ptr<FilesetDesc>>& fileSets,
                                       const std::shared_ptr<Application>& application)
    {
        return 0;
    }
    // Appends every gathered writer's name, gathering the writers first when none are. 0 or the failing result
    // (its text becomes the error message).
    virtual int32_t getWriterNames(std::vector<std::string>& names);
    // The volume's first mount path (a drive root or a folder, with its trailing backslash) for its GUID path
    // (with or without the trailing backslash); empty when it has none or they cannot be read (logged).
    virtual std::string getVolumeMountPointForVolumeGuid(const std::string& volumeGuidPath);
    // Sets up the backup components for a full or a copy backup with the given provider and selects the writers
    // of the applications.
    virtual int initializeComponentsForBackup(const ApplicationList& applications, const GUID& providerId,
                                              bool fullBackup, int context) = 0;
    // The backup road, in the order callers follow it: initializeBackup, setProviderId, CreateVssSnapshotSet,
    // prepareSnapshotSet, activateSnapshotSet and, without a snapshot callback, backupComplete.
    //
    // A new backup-components object for a full or copy backup, the writers gathered (system writers included),
    // the applications checked against them, and writers, components and volumes selected (AddComponent). The
    // applications are trimmed in place (a Hyper-V machine's disks, components and volumes; a file system's
    // volume names). 0 or the first failing result.
    virtual int32_t initializeBackup(std::vector<BackupApplication>& applications, const GUID& providerId,
                                     bool doFullBackup, int32_t context);
    // The provider of the snapshot: the CSV provider when a cluster-shared volume was selected.
    virtual void setProviderId(const GUID& id);
    // Starts the snapshot set (retrying while another one is in progress, up to the VssRetry setting); with
    // `persistent` its id is appended to the registry value PersistentSnapshotSets (E_FAIL when that fails).
    virtual int CreateVssSnapshotSet(GUID& snapshotSetId, bool persistent);
    // Adds the selected volumes to the set with the chosen provider and prepares the backup; E_INVALIDARG before a
    // set was started.
    virtual int prepareSnapshotSet();
    // Takes the snapshot and saves the writers' and the backup's documents. With a snapshot callback the backup is
    // completed here and the callback receives the outcome exactly once.
    virtual int activateSnapshotSet();
    // Tells the writers that the backup ended, successfully or not; they truncate their logs after a success.
    virtual int32_t backupComplete(bool succeeded);
    virtual int completeBackup(bool succeeded) { return backupComplete(succeeded); }
    using SnapshotCallback = void (*)(int32_t result, void* data);
    virtual void setSnapshotCallback(SnapshotCallback callback, void* data);
    // The backup-components object, shared with the caller; empty when there is none. A set that is not
    // persistent goes with the object, that is when its last holder lets go.
    virtual std::shared_ptr<platform::VssBackupComponents> getBackupComponents() const { return vssObject; }
    // The writers' metadata documents by application type, saved by activateSnapshotSet.
    virtual std::map<std::string, std::string> getWriterMetadataXmlDocuments() const;
    const GUID& getSnapshotSetId() const { return snapshotSetId; }
    const std::map<std::string, GUID>& getSnapshotIdByVolume() const { return snapshotIdByVolume; }
    // Where the requestor finds volumes; the platform's answers unless the disk manager hands its own.
    void setDiskServices(std::shared_ptr<VssDiskServices> services) { diskServices = std::move(services); }

    // Snapshot sets that outlive their job. DeleteVssSnapshotSet deletes one set of this requestor's object and
    // drops its id from PersistentSnapshotSets (a set VSS no longer knows counts as deleted). DeleteVssSnapshots
    // deletes every listed set (the clean-up of an earlier run). RevertVssSnapshot puts a volume back as the set's
    // snapshot holds it, and with deleteOtherSnapshots deletes the volume's snapshots of other sets.
    virtual int32_t DeleteVssSnapshotSet(const GUID& snapshotSetId);
    virtual int32_t DeleteVssSnapshots();
    virtual int32_t RevertVssSnapshot(const std::string& volumeName, const std::string& snapshotSetId,
                                      bool deleteOtherSnapshots);
    // DeleteVssSnapshots for the disk manager's start-up, after the snapshots of processes that died are removed
    // (each logged): 0, or -1 when the clean-up could not start.
    virtual int deleteStaleSnapshotSets();

    // The selection steps of the road, each 0 or the failing result.
    virtual int32_t validateBackupApplications(const std::vector<BackupApplication>& applications);
    virtual int32_t selectApplicationsForBackup(std::vector<BackupApplication>& applications);
    virtual int32_t filterUnwantedComponents(std::vector<BackupApplication>& applications);
    virtual int32_t selectFileSystemVolumesForBackup(std::vector<BackupApplication>& applications);
    virtual int32_t selectVSSWritersForBackup(const std::vector<BackupApplication>& applications);
    // Each application's affected volumes (`BackupApplication::volumes`): those of its selected components and of
    // the components they depend on, a file system's own volume; a Hyper-V machine keeps what its trimming found.
    virtual void recordAffectedVolumes(std::vector<BackupApplication>& applications);
    virtual int32_t discoverExcludedWriters(const std::vector<BackupApplication>& applications);
    virtual int32_t selectExplicitlyIncludedComponents();
    virtual int32_t selectDependentComponent(const std::string& writerId, const std::string& componentName);
    int32_t addComponentAndItsVolumes(const VssWriterMetadata& writer, const VssWriterComponent& component);
    int32_t writerGuids(const VssWriterMetadata& writer, GUID& instance, GUID& id);
    // 0, or VSS_E_NOT_SUPPORTED (0x8004232F) when cluster-shared and other volumes are mixed.
    virtual int32_t addVolumeToSnapshotVolumes(const std::string& volumeName);
    virtual int32_t createSnapshotSet(GUID& id);
    virtual int32_t addVolumesToSnapshotSet(const GUID& provider);
    virtual int32_t prepareForBackup();
    virtual int32_t saveWriterMetadataXmlDocuments();
    virtual int32_t notifyWritersOnBackupComplete(bool succeeded);
    // For a restore: the writers and components of restoreWriters that serve the applications become included.
    virtual int32_t discoverExcludedWritersForRestore(const std::vector<BackupApplication>& applications);

    // The restore road, in the order callers follow it: setBackupConfigXmlDoc with the document saved at the
    // backup, initializeRestore, isRestoreSupported, prepareRestore, the caller's copy, completeRestore.
    //
    // A backup-components object set up from the document, the host's writers gathered and matched to the
    // document's (restoreWriters), and the writers and components that serve the applications included. With
    // `checkLegacyExchange` the applications are validated only for Exchange on Windows Server 2003. 0 or the
    // first failing result.
    virtual int32_t initializeRestore(std::vector<BackupApplication>& applications, bool checkLegacyExchange);
    // 0, or 5571 with the reason as the error message when a component of another writer depends on an
    // application's component.
    virtual int32_t isRestoreSupported(const std::vector<BackupApplication>& applications);
    // Selects the document's components for restore (with additional restores to follow for a database writer
    // unless `recoverDB`), sets new names (nameMapping: component name -> new name) and new targets (pathMapping:
    // folder, or with `bFileLevel` file, as the backup holds it -> new location), and sends PreRestore. Nothing for
    // a Hyper-V application or Exchange on Windows Server 2003. 0 or the first failing result.
    virtual int32_t prepareRestore(bool recoverDB, const std::vector<BackupApplication>& applications,
                                   const std::map<std::string, std::string>& nameMapping,
                                   const std::map<std::string, std::string>& pathMapping, bool bFileLevel);
    // Tells the writers whether the files were restored (VSS_RS_ALL or VSS_RS_NONE) and sends PostRestore, unless
    // the restore runs without writers. 0 or the first failing result.
    virtual int32_t completeRestore(bool succeeded);
    virtual int32_t initializeComponentsForRestore();
    // 0 when the applications were found among the restore writers' components, 1 when no writer serves any of
    // them (none given, file systems only), E_INVALIDARG for an application the document's writers lack. Names
    // the application's sub-components on the way.
    virtual int32_t validateSelectedApplicationsForRestore(std::vector<BackupApplication>& applications);
    virtual int32_t selectApplicationsForVssRestore(bool recoverDB);
    virtual int32_t addNewTargetForRestore(const std::vector<BackupApplication>& applications,
                                           const std::map<std::string, std::string>& nameMapping,
                                           const std::map<std::string, std::string>& pathMapping, bool bFileLevel);
    virtual int32_t preRestore();
    virtual int32_t notifyWritersOnRestoreComplete(bool succeeded);
    virtual int32_t postRestore();
    // Hands the gathered writers' components (with their volumes and files) to the applications they serve.
    // Always 0.
    virtual int32_t assignComponentsToApplications(std::vector<BackupApplication>& applications);
    // The host's operating-system release ("Microsoft Windows Server 2003 R2" ...); the requestor over the model
    // asks the host, this one knows none.
    virtual std::string hostOsRelease();

    virtual void getBackupConfigXmlDoc(std::string& document) const { document = backupConfigXmlDoc; }
    virtual void setBackupConfigXmlDoc(const std::string& document) { backupConfigXmlDoc = document; }
    virtual std::string getErrorMsg() const { return errorMsg; }
    // The text the appliance gets for a failed VSS call: the diagnostics logged first, then the message of VSS's
    // trace library followed by "Please check Windows application event logs for more details.", or "VSS Error
    // <name>. Please check ..." when the library or its message is missing.
    std::string getVssErrorMessage(int32_t result);
    // The output of vssadmin's writer, provider and shadow-storage listings into the log (DEBUG), and stale user
    // profile keys ("*.bak" under ProfileList) into the log and the error message.
    virtual void logVssDiagnostics();
    // Appends the text to the error message (after one blank), unless the message holds it already; a repeat goes
    // to the job-status log instead.
    virtual void setErrorMsg(const std::string& text);


    // Initialises COM for this requestor once, then makes a new backup-components object in `target` and sets it
    // up for a restore from backupConfigXmlDoc, or for a backup of the given context and type. Empties the writer
    // and volume lists. 0 or the failing result.
    virtual int32_t initializeContext(std::shared_ptr<platform::VssBackupComponents>& target, int32_t context,
                                      bool restoreMode, platform::VSS_BACKUP_TYPE backupType);
    // GatherWriterMetadata, its wait and initializeWriterMetadata. 0 or the failing result.
    virtual int32_t gatherWriterMetadata(const std::shared_ptr<platform::VssBackupComponents>& object,
                                         bool includeSysWriters);
    // Waits for the operation, at most the VssAsyncTimeout setting: 0 when it finished; the operation's failure;
    // E_ABORT when it was cancelled; HRESULT_FROM_WIN32(ERROR_TIMEOUT) when it did not end in time (it is then
    // cancelled); or the failing result of the wait or the status query.
    virtual int32_t waitForAsyncOperation(const std::shared_ptr<platform::VssAsync>& async);
    // Builds gatheredWriters from the gathered metadata: the wanted writers (and those their components depend on),
    // fully loaded, with dependencies between them resolved.
    virtual int32_t initializeWriterMetadata(const std::shared_ptr<platform::VssBackupComponents>& object,
                                             bool includeSysWriters);
    // Restricts the writers to those of the applications (the Hyper-V writer to the applications' virtual machines).
    virtual int32_t initializeExplicitWritersList(const std::vector<WriterApplication>& applications);
    // Gathers the writers on a backup-components object of its own (all contexts, copy backup), for discovery.
    virtual int32_t queryWriterMetadata(bool includeSysWriters);
    // Gathers the writers' status; with `selectedOnly`, a selected writer's failure is the result (tolerated in a
    // restore for the writers that may fail there).
    virtual int32_t checkSelectedWriterStatus(bool selectedOnly);
    virtual std::string writerStateName(int32_t state) const;
    virtual bool isWriterAccepted(const std::string& writerName) const;
    virtual bool isImpliedWriter(const std::string& text) const;

    const std::vector<VssWriterMetadata>& getGatheredWriters() const { return gatheredWriters; }

protected:
    int32_t context = platform::VSS_CTX_BACKUP;
    platform::VSS_BACKUP_TYPE backupType = platform::VSS_BT_COPY;
    bool comInitialized = false;
    bool isRestore = false;
    std::shared_ptr<platform::VssBackupComponents> vssObject;
    GUID snapshotSetId{};
    std::vector<VssWriterMetadata> gatheredWriters;
    std::vector<VssWriterMetadata> restoreWriters;
    std::vector<std::string> snapshotVolumes;
    std::vector<GUID> snapshotIds;
    std::map<std::string, GUID> snapshotIdByVolume;
    GUID providerId{};
    std::string backupConfigXmlDoc;
    std::map<std::string, ComponentNameSet> selectedWriters;
    std::vector<std::string> impliedWriterIds;
    bool applicationsSelected = false;
    int32_t csvVolumeCount = 0;
    bool restoreWithoutWriters = false;
    std::string errorMsg;
    SnapshotCallback snapshotCallback = nullptr;
    void* snapshotCallbackData = nullptr;
    std::map<std::string, std::string> writerMetadataXmlDocuments;
    std::shared_ptr<VssDiskServices> diskServices = platformVssDiskServices();
    void* vssMessageModule = nullptr; // vsstrace.dll once loaded, freed with the requestor

    // A gathering of the writers' metadata that failed under a question about them: "VSS Error: <name of the
    // result>" logged (at WARN, else INFO) after "ERROR: COM function queryWriterMetadata failed: " and kept as the
    // error message. The result, unchanged.
    int32_t writerQueryFailed(int32_t result, bool warn);

    // An Exchange writer's application on Windows Server 2003 (R2), whose writers cannot take part in a restore:
    // true, and the restore runs without writers from then on.
    bool isExchangeOnServer2003(const BackupApplication& application);
    // PreRestore or PostRestore, its wait and the selected writers' status.
    int32_t restoreNotice(bool post);
    friend bool isLegacyExchangeRestore(VssRequestor& requestor, const std::vector<BackupApplication>& applications);
    friend bool isRestoreWithoutWriters(VssRequestor& requestor, const std::vector<BackupApplication>& applications);

    // COM for this requestor's thread, once; the destructor undoes it. 0 or the failure (logged).
    int32_t initializeCom();

private:
    bool isTolerableWriterFailure(const std::string& name, int32_t state, int32_t failureCode);
    void resolveDependencies();
};

// The GUID text form in which writer and instance ids are kept and compared.
std::string guidToText(const GUID& guid);
// The text as a GUID (CLSIDFromString); its result.
int32_t String2Guid(const std::string& text, GUID& guid);
// The application type of the first known writer named `writerName` or `writerId`; else empty when either is
// empty, else the writer's name.
std::string applicationNameOfWriter(const std::string& writerName, const std::string& writerId);
// Writers the agent never protects: Oracle's (their own connector does) and System Center's.
bool isExcludedWriter(const std::string& writerName);
// The other writer of an Exchange pair, and whether the given one is the replica writer; empty for other writers.
std::string exchangePartnerWriter(const std::string& writerName, bool& replica);
// How a component shows as an application: its caption (else name), the Hyper-V writer's state prefix cut off,
// control characters as blanks; and its path and full path.
std::string applicationNameOfComponent(const VssWriterMetadata& writer, const VssWriterComponent& component);
std::string componentApplicationPath(const VssWriterMetadata& writer, const VssWriterComponent& component);
std::string componentApplicationFullPath(const VssWriterMetadata& writer, const VssWriterComponent& component);

// The Exchange writers by name, ignoring case (letters A to Z folded); usable as predicates.
bool isExchangeWriter(const std::string& writerName);
bool isExchangeReplicaWriter(const std::string& writerName);
// Whether a SQL Server instance text names the default instance: it ends with "\MSSQLSERVER", ignoring case.
bool isDefaultSqlInstance(const std::string& instance);

// Whether the writer component belongs to the application: by its derived name, for SQL Server also by its path.
bool sameApplications(const VssWriterMetadata& writer, const VssWriterComponent& component,
                      const BackupApplication& application);

// Whether the application belongs to the writer: its type is the writer's name, or it is an Exchange application of
// the writer's Exchange partner.
bool isApplicationOfWriter(const BackupApplication& application, const std::string& writerName);

// Whether a restore of the applications runs without writers: any Exchange writer application on Windows Server
// 2003 or 2003 R2; isRestoreWithoutWriters also any Hyper-V application. Either sets the requestor's mark.
bool isLegacyExchangeRestore(VssRequestor& requestor, const std::vector<BackupApplication>& applications);
bool isRestoreWithoutWriters(VssRequestor& requestor, const std::vector<BackupApplication>& applications);

// The agent's requestor, from the factory the program installs at start (the requestor over the application
// model, with the disk manager's answers); without one, the requestor of a host without the shadow-copy service.
std::unique_ptr<VssRequestor> createVssRequestor();
using VssRequestorFactory = std::function<std::unique_ptr<VssRequestor>()>;
// Installs the factory (an empty function removes it); process-wide.
void setVssRequestorFactory(VssRequestorFactory factory);
