#pragma once
// The base of the VSS backup service's handlers: the out-of-band handler (snapshot with the platform's provider,
// copy onto staging volumes), the in-band one (applications held frozen by the agent's own provider while the
// appliance snapshots its storage) and the SQL Server log handler. The service keeps one per job and hands it most
// steps. The base holds what they share: the service's requestor, one application service per kind of writer (in a
// fixed order that decides which one answers for a writer), and the configuration files captured for the job.
//
// Identify (initialise-for-backup, then the staging volume sets), prepare, the snapshot set and the questions the
// copy steps ask are here, and the configuration files of the job (the system-state capture, the VSS documents).
// The steps a derived handler does its own way (freeze, copy, clean-up)
// fail with 5000 and a line naming the step until that handler has them, so no job reports a backup it did
// not make.
#include "hostagents/zurozira/jobs/backup/records/backup_item.h"
#include "hostagents/zurozira/jobs/backup/records/config_file_table.h"
#include "hostagents/platform/guid.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

class AppService;
class Application;
class ExecutionResult;
class ManagedEntity;
class VssBackupService;
class VssRequestor;

class VssBackupHandler {
public:
    using ApplicationList = std::vector<std::shared_ptr<Application>>;

    // Which handler a job has; the service replaces a handler only by one of another kind.
    enum class Kind { OutOfBand, InBand, Log };

    // What a step answers while its road is not in this agent.
    static constexpr int kStepNotAvailable = 5000;
    static constexpr int kDiscoverFailed = 5020;         // initialise-for-backup failed
    static constexpr int kCreateSnapshotSetFailed = 5021;
    static constexpr int kPrepareSnapshotSetFailed = 5022;
    static constexpr int kConfigFilesFailed = 5025;     // a VSS document could not be stored
    static constexpr int kLogBackupFailed = 5131;
    static constexpr int kUserLoginsFailed = 5269;
    static constexpr int kConfigFileOpenFailed = 5313;  // the capture's source.json cannot be opened
    static constexpr int kSystemStateCaptureFailed = 5592;
    static constexpr int kDeleteSnapshotSetFailed = 5638;
    // The platform's software shadow-copy provider and the agent's own.
    static const GUID kSystemProviderId;
    static const GUID kTalProviderId;
    // VSS contexts: a plain backup, and application rollback (persistent, not released with the requestor).
    static constexpr int32_t kContextBackup = 0;
    static constexpr int32_t kContextAppRollback = 9;
    // How long the system-state collection script may run.
    static constexpr std::chrono::seconds kCollectScriptLimit{3600};

    VssBackupHandler(VssRequestor* requestor, VssBackupService* service);
    // Closes every configuration file still held.
    virtual ~VssBackupHandler();
    VssBackupHandler(const VssBackupHandler&) = delete;
    VssBackupHandler& operator=(const VssBackupHandler&) = delete;

    virtual Kind kind() const = 0;

    // The application of `applications` that the item names, through the application service of the item's type;
    // empty when no service answers for the type or it finds none (its error text, when it has one, then goes to
    // the backup service's error message).
    virtual std::shared_ptr<Application> findApplication(const ApplicationList& applications, const BackupItem& item);

    virtual int identifyBackupTargets(ExecutionResult& result, ConfigFileTable configFiles);
    virtual int prepareApplications(ExecutionResult& result);
    virtual int freezeApplications(ExecutionResult& result);
    virtual int unfreezeApplications(ExecutionResult& result);
    virtual int syncStagingVolumes(ExecutionResult& result);
    virtual int cleanupPostSnapshot(ExecutionResult& result);
    virtual int getBackupConfigFiles(ExecutionResult& result, ConfigFileTable& configFiles);
    // The job's end as the writers learn it; the base has nothing to give back.
    virtual int backupComplete(bool succeeded);
    virtual void setLogSequenceTimes(const std::tm& begin, const std::tm& end);

    virtual void setLogTruncated(bool value) { logTruncated = value; }
    virtual bool isLogTruncated() const { return logTruncated; }

    // The applications of system-level writers (not user data), in order; the item is not looked at.
    virtual ApplicationList filterApplications(const ApplicationList& applications, const BackupItem& item);
    // Lets every application service, in order, diagnose the job's items with the code; the services may set
    // it. `applications` is not looked at: an item found offline has no discovered application to name.
    virtual void diagnoseOfflineApplications(int32_t& errorCode, const std::vector<BackupItem>& items,
                                             const ApplicationList& applications);

    // Holds a captured configuration file under its name until the job takes it; one held before under that name
    // is closed.
    void keepConfigFile(const std::string& name, FILE* stream);
    // Forgets the captured configuration files without closing them (their new holder closes them).
    virtual void clearConfigFiles() { configFiles.clear(); }
    // A handler that replaces another takes over what the other captured for the job: its configuration files
    // and whether the backup truncates logs. The other keeps nothing.
    void takeOverFrom(VssBackupHandler& previous);

    // The first application service that answers for the writer; empty when none does.
    std::shared_ptr<AppService> getAppService(const std::string& writerName) const;
    const ConfigFileTable& getConfigFiles() const { return configFiles; }

    // The staging volume sets of the job, appended to the service's (the log handler has its own).
    virtual int createStagingVolumeSet() { return createStagingVolumeSetForRegularBackup(); }
    // One set per group of volumes that applications span together, one staging volume per source volume. 0 or
    // the first failure of a component, staging volume or set.
    virtual int createStagingVolumeSetForRegularBackup();
    // One set with one staging volume for every application of the job (named after the first); the set's
    // initialisation code, or a component's failure.
    virtual int createStagingVolumeSetForConsolidatedBackup();

    // Starts the job's snapshot set with the provider the mode and DisableTalVssProv choose and prepares it;
    // a persistent set's id goes to the service. 0, 5021 or 5022.
    int createSnapshotSet();
    // Deletes the set when it is persistent (in band with DisableTalVssProv); else nothing. 0 or 5638.
    int deleteSnapshotSet();
    // Whether the previous backup (the "Catalog.xml" of the list) ran on this host, and its consistency point.
    void checkLastBackupHost(ConfigFileTable configFiles);
    // The host name and consistency point of a catalog's first hostObjectMetadata/backupHost; false when it has
    // none.
    static bool getInfoFromCatalog(const std::string& catalog, std::string& hostName, uint64_t& consistencyPoint);
    // The files the applications keep on the mount point (every application service's list, in order); false when
    // the mount point is a file-system application's own or the job holds the system state.
    bool getApplicationFilesOnVolume(const std::string& mountPoint, const ApplicationList& applications,
                                     std::vector<std::string>& files, bool resolve);
    // The mount point that names a volume for its staging volume; empty when it has none.
    std::string getVolumeMountPoint(const std::string& volume, const ApplicationList& applications);
    // Runs the SQL Server log backup the policy options ask for; true when none is asked or it succeeded.
    bool runLogBackupIfRequested();

    // The system-state capture of identify: the job's "source.json" and "source.xml" (in `jobFiles`) give way to
    // what the collection script writes now. 0 or the capture's code.
    int captureSystemStateConfigFile(ConfigFileTable jobFiles);
    // With a "SystemState" application, runs the collection script (at most kCollectScriptLimit) into the job's
    // folder below the temporary-data folder, checks its findings and registers its "source.json" and
    // "source.xml" in `files`. 0, 5313 or 5592.
    int captureSystemStateConfig(ConfigFileTable& files);
    // The names of the job's configuration files that the capture replaced: the job closes their streams and
    // drops them from its list. Each name is handed out once.
    std::vector<std::string> takeReleasedJobConfigFiles();
    // Every application service's clean-up in order until one fails; that code or 0.
    int cleanupApplications();

    bool isLastBackupOnThisNode() const { return lastBackupOnThisNode; }
    uint64_t getLastConsistencyPoint() const { return lastConsistencyPoint; }
    const GUID& getSnapshotSetId() const { return snapshotSetId; }

protected:
    // The job's applications as the requestor's initialise-for-backup takes them.
    std::vector<std::shared_ptr<ManagedEntity>> requestorApplications() const;
    bool inBand() const;
    bool disableTalVssProvider() const;
    // Hands the service a VSS failure's text (and with `withRequestorErrors` the requestor's gathered errors).
    void reportVssFailure(int32_t code, bool withRequestorErrors);

    // What the copy step records of a job whose volumes are not copied: each live volume's application files
    // (their sizes) or, without any, its used and total space. 1 at an empty mount point or a volume whose space
    // cannot be read; `step` and `listStep` begin the log lines.
    int recordLiveVolumeSizes(const char* step, const char* listStep, bool resolve);
    // Logs that the step's road is not in this agent, tells the backup service, and answers kStepNotAvailable.
    int stepNotAvailable(const char* step);
    bool hasSystemStateApplication() const;

    VssRequestor* requestor;
    VssBackupService* service;
    GUID snapshotSetId{};
    std::vector<std::shared_ptr<AppService>> appServices;
    ConfigFileTable configFiles;
    bool lastBackupOnThisNode = false;
    uint64_t lastConsistencyPoint = 0;
    bool logTruncated = false;
    std::vector<std::string> releasedJobConfigFiles;
};

// The bytes on disk of a file specification: one file, or with a wildcard in its last component the matching
// entries of its folder (a matching folder with every file below it). Links and other reparse points are not
// followed nor counted; a missing folder or file gives 0.
uint64_t getFileSpecSize(const std::wstring& fileSpec);
