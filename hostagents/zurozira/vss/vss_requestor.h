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
#include "hostagents/zurozira/vss/vss_writer_metadata.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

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

    VssRequestor() = default;
    virtual ~VssRequestor();
    VssRequestor(const VssRequestor&) = delete;
    VssRequestor& operator=(const VssRequestor&) = delete;

    // Fills the list with one entity per writer component; the entity's type is the writer's name.
    virtual int discoverApplications(ApplicationList& applications, int discoveryFlags, bool firstOption,
                                     bool secondOption) = 0;
    // Sets up the backup components for a full or a copy backup with the given provider and selects the writers
    // of the applications.
    virtual int initializeComponentsForBackup(const ApplicationList& applications, const GUID& providerId,
                                              bool fullBackup, int context) = 0;
    virtual int CreateVssSnapshotSet(const GUID& snapshotSetId, int flags) = 0;
    // Adds the applications' volumes to the snapshot set and prepares the backup.
    virtual int prepareSnapshotSet() = 0;
    // Takes the snapshot.
    virtual int activateSnapshotSet() = 0;
    // Tells the writers that the backup ended, successfully or not; they truncate their logs after a success.
    virtual int completeBackup(bool succeeded) = 0;

    // Reads the comma-separated snapshot-set ids of the registry value PersistentSnapshotSets under the agent's key
    // and deletes each set: 0 when none is listed or all are gone, else -1 with the failure logged. This host has
    // no shadow-copy service to reach yet, so listed sets are reported as not deleted, never as deleted.
    virtual int deleteStaleSnapshotSets();

    virtual void getBackupConfigXmlDoc(std::string& document) const { document = backupConfigXmlDoc; }
    virtual void setBackupConfigXmlDoc(const std::string& document) { backupConfigXmlDoc = document; }
    virtual std::string getErrorMsg() const { return errorMsg; }
    // Appends the text to the error message (after one blank), unless the message holds it already; a repeat goes
    // to the job-status log instead.
    virtual void setErrorMsg(const std::string& text);

    // The device of the volume's snapshot in the current snapshot set (the volume given by a drive, mount point or
    // volume GUID path): 0 with the device, or a negative code with "VSS Snapshot deleted for volume <volume>."
    // added to the error message when the volume or its snapshot is not found.
    virtual int mountSnapDeviceForPrimaryVol(const std::string& volume, std::string& snapshotDevice);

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

    // The device of the snapshot taken of the volume (its GUID path) in the current set; false when there is none.
    // No snapshot is taken on this host yet.
    virtual bool findSnapshotDevice(const std::string& volumeGuidPath, std::string& device) { return false; }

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

// Tells the agent's requestor for a host without the shadow-copy service.
std::unique_ptr<VssRequestor> createVssRequestor();
