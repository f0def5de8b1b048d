#pragma once
// The service of one kind of VSS application: what the agent knows of preparing, copying, mounting, restoring and
// describing the applications of one writer (SQL Server, Exchange, Hyper-V, SharePoint, file systems, the system
// state, any other writer). The backup and restore handlers hold one service of each kind and ask each in turn;
// the subclasses answer for their applications and the base gives the neutral answers, plus the work they share:
// the files of an application from its writer's file descriptors, a file's name on a mounted volume, and change
// tracking of the applications' files, here and on the other nodes of a failover cluster.
//
// A service is used from the thread of the job service that made it; it holds no lock. It never throws to its
// callers: failures are logged and answered as false, an empty result or an agent error code, and the error and
// warning texts gather what a caller reports to the appliance.
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/model/records/restore_locations.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/vss/backup_application.h"

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class Application;
class BackupItem;
class NameValueCollection;
class RestoreVolumeSet;
class FileChangeTracker;
class VssRequestor;
class SessionContext;

// The job service (a VSS backup or restore service) whose handler made an application service. The services
// implement it; a subclass that needs its job's service asks through it.
class AppServiceOwner {
public:
    virtual ~AppServiceOwner() = default;
    // What a restore's application services read of the request, and the locations they store back; an owner
    // that is no restore answers none.
    virtual RestoreLocations ownerRestoreLocations() const { return RestoreLocations(); }
    virtual void storeOwnerRestoreLocations(const RestoreLocations&) {}
    virtual std::string ownerRestoreOptions() const { return std::string(); }
    virtual bool ownerRemount() const { return false; }
    // What a mount's file copy and its unmount use: the files it copied (kept for the unmount), the job's policy
    // options and session, and the job's copied-bytes total.
    virtual std::vector<std::string> ownerTargetFiles() const { return {}; }
    virtual void storeOwnerTargetFiles(const std::vector<std::string>&) {}
    virtual std::string ownerPolicyOptions() const { return std::string(); }
    virtual SessionContext* ownerSession() const { return nullptr; }
    virtual void addOwnerCopiedBytes(uint64_t) {}
    // Everything a backup's discovery found for the job, also what was not added to the snapshot; an owner that
    // is no backup answers none.
    virtual std::vector<std::shared_ptr<Application>> ownerDiscoveredApplications() const { return {}; }
};

class AppService {
public:
    using Details = VssApplication::VssApplicationDetails;
    using ApplicationList = std::vector<std::shared_ptr<Application>>;
    using FileLists = std::map<std::shared_ptr<Application>, std::vector<std::string>>;
    // The restore request's configuration files by name, each open (shared with the job); the restore's volume sets.
    using OpenFiles = std::map<std::string, std::shared_ptr<std::iostream>>;
    using VolumeSetList = std::vector<std::shared_ptr<RestoreVolumeSet>>;
    // A mounted application and the backed-up application it stands for (keys by object identity).
    using MountedApplicationMap = std::map<std::shared_ptr<Application>, std::shared_ptr<Application>>;

    // The types of the applications without a writer of their own (the writers' names: VssWriterNames).
    static constexpr const char* kSqlInstance = "SqlInstance";
    static constexpr const char* kFileSystem = "FileSystem";
    static constexpr const char* kSystemState = "SystemState";

    // A cluster node's connector speaks another connector-to-connector protocol.
    static constexpr int kClusterVersionMismatch = 5664;

    AppService(VssRequestor* requestor, AppServiceOwner* owner) : requestor_(requestor), owner_(owner) {}
    virtual ~AppService() = default;
    AppService(const AppService&) = delete;
    AppService& operator=(const AppService&) = delete;

    // The service of a writer's applications, by the writer's name compared exactly: SQL Server, either Exchange
    // writer, Hyper-V, SharePoint, file systems, the system state, else the generic writers' service (so
    // "SqlInstance" and "systemstate" get the generic one). It holds the requestor (not owned) and no owner.
    // Defined with the requestor over the application model (vss/applications/), which lies above SQL Server's
    // service as well as these.
    static std::shared_ptr<AppService> create(const std::string& writerName, VssRequestor* requestor);

    // Whether this service answers for the writer's applications.
    virtual bool supportsWriter(const std::string& writerName) = 0;

    // The first application whose name or display name is the item's name, whose writer or friendly type is the
    // item's type and whose path is the item's path (all exact); empty when none is.
    virtual std::shared_ptr<Application> findApplication(ApplicationList applications, const BackupItem& item);

    // Starts change tracking of the applications' files of at least DriverChangeTrackingThreshold MB (not of
    // backups, ".bak" and ".trn"), here and, for clustered SQL Server instances and Hyper-V machines, on the other
    // nodes. 0, or kClusterVersionMismatch (the nodes named in the error text). 0 at once without a tracker.
    virtual int checkClusterProtocol(const ApplicationList& applications);
    // For each tracked file of the applications: mode -1 stops tracking it, 0 deletes every bitmap but the newest,
    // 1 deletes the newest (stops tracking a file that has only one); the same on the other nodes. Failures are
    // logged only. Nothing without a tracker.
    virtual void deleteTrackingBitmaps(const ApplicationList& applications, int mode);

    // The operations of the backup and restore steps. The base answers 0, an empty list or an empty pointer.
    virtual int prepareApplicationsForBackup(const ApplicationList& applications, const std::string& policyOptions,
                                             const std::string& jobName);
    virtual int cleanupApplications(const ApplicationList& applications);
    // The files of the applications this service answers for, as getFileListForApplication gives them.
    virtual std::vector<std::string> getFileListForApplications(const ApplicationList& applications,
                                                                const std::string& volume, bool resolve);
    virtual std::vector<std::string> getExcludeFileList(const ApplicationList& applications, const std::string& volume);
    virtual std::vector<std::string> getRestoreFileListForApplications(const ApplicationList& applications,
                                                                       const std::string& volumeRoot,
                                                                       const std::string& sourceVolume, bool flag);
    virtual int prepareApplicationsForRestore(const ApplicationList& applications);
    virtual int prepareApplicationsForMount(const ApplicationList& applications,
                                            const NameValueCollection& provisioningOptions, bool mountReplaceRestore,
                                            const OpenFiles& configFiles);
    // Sets rescanRequired when its changes to the mapped disks need a rescan before their volumes are scanned.
    virtual int prepareMappedVolumes(const ApplicationList& applications, const VolumeSetList& volumeSets,
                                     const OpenFiles& configFiles, const NameValueCollection& provisioningOptions,
                                     bool& rescanRequired);
    // Brings up the applications of a mapped backup image and records each as it now stands (key) with the
    // backed-up application it stands for (value).
    virtual int mountMappedApplications(const ApplicationList& applications, const VolumeSetList& volumeSets,
                                        const OpenFiles& configFiles, const NameValueCollection& provisioningOptions,
                                        MountedApplicationMap& mountedApplications, bool mountReplaceRestore,
                                        bool recover);
    // Takes the mounted applications down (the volume sets are empty in a clean-up after a failed mount).
    virtual int unmountMappedApplications(const ApplicationList& applications,
                                          const NameValueCollection& provisioningOptions,
                                          const VolumeSetList& volumeSets);
    virtual int processApplicationsPostRestore(const ApplicationList& applications, const std::string& powerOnVm,
                                               const std::string& restoreOptions, const OpenFiles& configFiles);

    // Appends the text unless the gathered text holds it already; a repeated text goes to the job's status
    // instead.
    virtual void setErrorMsg(const std::string& text);
    virtual void setWarningMsg(const std::string& text);
    virtual std::string getErrorMsg() const { return errorMsg_; }
    virtual std::string getWarningMsg() const { return warningMsg_; }

    virtual bool isRestoreSupported(const ApplicationList& applications);
    virtual bool isLogBackupSupported(const std::shared_ptr<Application>& application, const std::string& userName,
                                      const std::string& password);

    // Appends the application's files as its writer names them: each descriptor's folder (environment strings
    // expanded, a trailing backslash added) and its file name or pattern. With a volume, only the files on it:
    // with resolve each folder's name through the mounted volume (GetFileNameFromHandle; its false answer ends
    // this with false), else the folders that begin with the volume's name. True otherwise.
    virtual bool getFileListForApplication(const std::shared_ptr<Application>& application, const std::string& volume,
                                           std::vector<std::string>& files, bool resolve);

    // The application's version, log mode and log sequences, asked with the given account; the base knows none
    // and answers an empty pointer.
    virtual std::shared_ptr<Details> getApplicationDetails(const std::shared_ptr<Application>& application,
                                                           const std::string& userName, const std::string& password);

    // Explains in the log why the backup job's items were found offline (the job's error code); the base knows
    // nothing to say.
    virtual void diagnoseOfflineApplications(int* errorCode, const std::vector<BackupItem>& items);
    // After a mount, when the provisioning options ask for it: the mounted databases' files renamed, and the
    // backed-up user logins restored.
    virtual int renameSqlDatabaseFiles(const ApplicationList& applications, const VolumeSetList& volumeSets,
                                       const OpenFiles& configFiles, const NameValueCollection& provisioningOptions,
                                       MountedApplicationMap& mountedApplications, bool mountReplaceRestore,
                                       bool recover, const std::string& jobName);
    virtual int restoreSqlSecurities(const ApplicationList& applications, const VolumeSetList& volumeSets,
                                     const OpenFiles& configFiles, const NameValueCollection& provisioningOptions,
                                     MountedApplicationMap& mountedApplications, bool mountReplaceRestore,
                                     bool recover, const std::string& jobName);

    // The path's name as the file system names the opened file, on the given volume ("E:\", a mount folder):
    // the volume followed by the final path after its "\\?\Volume{GUID}\" part. With no volume, the final path
    // itself. A file or folder that does not exist answers true (name = path when no volume is given); any other
    // failure false. The name stays unchanged when the file lies on another volume.
    virtual bool GetFileNameFromHandle(const std::string& path, const std::string& volume, std::string& name);

    // Each application with its files (no volume given, names resolved).
    virtual FileLists getFileListsByApplication(const ApplicationList& applications);

    VssRequestor* getRequestor() const { return requestor_; }
    AppServiceOwner* getOwner() const { return owner_; }
    // The tracker the out-of-band backup handler lends its services (not owned); null: no change tracking.
    void setChangeTracker(FileChangeTracker* tracker) { changeTracker_ = tracker; }
    FileChangeTracker* getChangeTracker() const { return changeTracker_; }

protected:
    // Whether the writer is one of the six that have services of their own (exact names).
    static bool isKnownWriter(const std::string& writerName);
    // getFileListForApplications for the applications whose writer (ignoring case) the predicate takes.
    template <typename Takes>
    std::vector<std::string> fileListOf(const ApplicationList& applications, const std::string& volume, bool resolve,
                                        Takes takes);

private:
    VssRequestor* requestor_;
    AppServiceOwner* owner_;
    FileChangeTracker* changeTracker_ = nullptr;
    std::string errorMsg_;
    std::string warningMsg_;
};

template <typename Takes>
std::vector<std::string> AppService::fileListOf(const ApplicationList& applications, const std::string& volume,
                                                bool resolve, Takes takes)
{
    std::vector<std::string> files;
    for (const std::shared_ptr<Application>& application : applications) {
        if (application && takes(application->getType()))
            getFileListForApplication(application, volume, files, resolve);
    }
    return files;
}

// Whether the application is a SQL Server system database: of the SQL Server writer (exact) and named master,
// model, msdb, distribution or reportserver (any case).
bool isSqlSystemDatabase(const std::shared_ptr<Application>& application);

// What the requestor's backup and restore roads read of an application: its names, type, paths and whether it is
// mounted from an image.
BackupApplication backupApplicationOf(const Application& application);
// Whether the application is a clustered SQL Server instance (its cluster record's type "SQLServer", any case).
bool isClusteredSqlServerApp(const std::shared_ptr<Application>& application);
// A clustered SQL Server instance, or a clustered Hyper-V machine.
bool isSqlServerOrHyperVApp(const std::shared_ptr<Application>& application);
// The nodes of the application's cluster record, each cut at its first "."; empty when it has none.
std::set<std::string> getApplicationHostNames(const std::shared_ptr<Application>& application);
