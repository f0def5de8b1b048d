#pragma once
// The restore handlers: what one step of a VSS restore does with the applications. The service makes a handler for
// each step (VssRestoreService::getRestoreHandler) and drops it when the step returns, so a handler keeps nothing
// between steps; what a later step needs lives in the service or in its requestor (the backup components document
// and the VSS restore between validateApplications and postProcessApplications).
//
// The base holds one application service of each kind, in the order every step asks them: SQL Server,
// SharePoint, Exchange, Hyper-V, file systems, the system state, other writers. The in-band handler is the base;
// the out-of-band handler (vss_oob_app_restore_handler.h) adds the copy from the staging volumes, the log handler replays SQL Server logs, and the
// no-op handler serves the restore types that need no application work.
#include "hostagents/zurozira/services/restore_service.h"
#include "hostagents/zurozira/vss/restore/app_service.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class VssRequestor;
class VssRestoreService;

class VssRestoreHandler {
public:
    using AppServiceList = std::vector<std::shared_ptr<AppService>>;
    using ApplicationList = RestoreService::ApplicationList;
    using OpenFiles = RestoreService::OpenFiles;
    using MountedApplicationMap = RestoreService::MountedApplicationMap;

    static constexpr int kUnclassified = 5000;
    static constexpr int kPrepareForRestoreFailed = 5074;
    static constexpr int kPostRestoreFailed = 5075;
    static constexpr int kPrepareForMountFailed = 5240;
    static constexpr int kMappedVolumesFailed = 5241;
    static constexpr int kMountApplicationsFailed = 5241;
    static constexpr int kUnmountApplicationsFailed = 5242;
    static constexpr int kUserLoginsFailed = 5270;
    static constexpr int kRenameDatabaseFilesFailed = 5635;
    static constexpr int kRestoreNotSupported = 5509;

    // The seven application services, each with the requestor and the service.
    VssRestoreHandler(VssRequestor* requestor, VssRestoreService* service);
    // With the application services given, in the order the steps ask them.
    VssRestoreHandler(VssRequestor* requestor, VssRestoreService* service, AppServiceList appServices);
    virtual ~VssRestoreHandler();
    VssRestoreHandler(const VssRestoreHandler&) = delete;
    VssRestoreHandler& operator=(const VssRestoreHandler&) = delete;

    // The service never calls it: 5000.
    virtual int initializeRestoreTargets(ExecutionResult& result, const std::string& applications,
                                         const RestoreService::VolumeSetList& volumeSets, const OpenFiles& files);
    // In place only: the VSS restore prepared (PreRestore) and every application service asked to take its
    // applications offline, once every service and the requestor said the restore may go on.
    virtual int validateApplications(ExecutionResult& result);
    virtual int prepareApplicationsForMount(ExecutionResult& result, const ApplicationList& mountApps,
                                            const OpenFiles& configFiles);
    // Mount only; rescanRequired comes back true when an application service changed the mapped disks.
    virtual int prepareMappedVolumes(ExecutionResult& result, bool& rescanRequired);
    // Mount only: every application service brings up the image's applications, recording them in the map; then,
    // as the options ask, the logs rolled forward to the recovery time (log model 2), the database files renamed
    // and the user logins restored. A failure after the mount takes the mounted applications down again.
    virtual int mountMappedApplications(ExecutionResult& result, MountedApplicationMap& mountedApplications);
    // Mount and unmount: every application service takes down the mounted SQL Server databases (a mount job) or
    // the request's applications (an unmount job).
    virtual int unmountMappedApplications(ExecutionResult& result);
    // In place only: the VSS restore completed (PostRestore), logs replayed under log model 2, and every
    // application service asked to bring its applications back.
    virtual int postProcessApplications(ExecutionResult& result);
    virtual int syncLiveVolumesFromStagingVolumes(ExecutionResult& result);

    // The first application service that serves the writer; empty when none does.
    std::shared_ptr<AppService> findAppService(const std::string& writerName);
    // The document with SQL Server's components moved to the server the first database's instance now runs on,
    // and every database's full path following; unchanged when no server is known.
    std::string modifyBackupComponentsForSql(const ApplicationList& apps, const std::string& document);
    // Whether the restore options ask for the databases to be recovered.
    static bool recoverDatabases(const std::string& restoreOptions);

    const AppServiceList& getAppServices() const { return appServices_; }

protected:
    // A step that a later piece of the connector builds: logged with its name, 5000.
    int notBuilt(const char* step);
    // After a failed step of a mount: every application service takes the mounted applications (the map's keys)
    // down; a failure is only logged with the step's clean-up message (one %d for the code).
    void takeDownMountedApplications(const MountedApplicationMap& mountedApplications,
                                     const NameValueCollection& provisioningOptions, const char* cleanupMessage);

    VssRequestor* requestor_;
    VssRestoreService* service_;
    AppServiceList appServices_;
};

// In band the appliance restores the volumes itself: every step is the base's.
class VssIBAppRestoreHandler : public VssRestoreHandler {
public:
    using VssRestoreHandler::VssRestoreHandler;
};

// SQL Server log roll-forward to the restore options' recovery time: of the databases restored in place (the copy
// step) and of the databases mounted from an image (the application mount step). Under log model 1 the factory
// makes it for the job and the log backups lie on a staging volume of the image; under log model 2 the base
// handler makes a temporary one and the appliance names the mounted log volumes. The other application steps do
// nothing. It rolls forward only with the replay enabled.
class VssLogRestoreHandler : public VssRestoreHandler {
public:
    static constexpr int kLogReplayFailed = 5213;
    // A mounted database and the backed-up databases it stands for.
    using DatabaseMap = std::map<std::shared_ptr<Application>, ApplicationList>;

    using VssRestoreHandler::VssRestoreHandler;

    void setLogReplayEnabled(bool value) { logReplayEnabled_ = value; }
    bool getLogReplayEnabled() const { return logReplayEnabled_; }

    int validateApplications(ExecutionResult&) override { return 0; }
    int prepareApplicationsForMount(ExecutionResult&, const ApplicationList&, const OpenFiles&) override { return 0; }
    int prepareMappedVolumes(ExecutionResult&, bool&) override { return 0; }
    // A mount only: the mounted databases rolled forward with the provisioning options' credentials; 0, or 5240.
    int mountMappedApplications(ExecutionResult& result, MountedApplicationMap& mountedApplications) override;
    int unmountMappedApplications(ExecutionResult&) override { return 0; }
    int postProcessApplications(ExecutionResult&) override { return 0; }
    // The in-place replay (restoreLogsFromRestoreOptions); 0, or 5213.
    int syncLiveVolumesFromStagingVolumes(ExecutionResult& result) override;

    // The restore options' credentials; without "recoverytime" nothing is replayed. With "recover" the databases
    // go back into their availability groups.
    bool restoreLogsFromRestoreOptions();
    // Every "SqlServerWriter" database of apps (writer name in any case), in order, up to the recovery time; the
    // first that fails stops it with the SQL service's text in the job's error message.
    bool restoreLogsToRecoveryTime(const ApplicationList& apps, const std::string& user, const std::string& password,
                                   bool recover, const DatabaseMap& databaseMap);
    // Log model 1: the first staging volume's mount point found through the restore sets' volume maps.
    std::string getLogStagingMountPoint();
    // Log model 2: the mount points of the log mount map, in order; false when an entry names none.
    bool getMountedLogVolumes(std::vector<std::string>& volumes);
    // The backup host's consistency point, time zone and daylight flag from the image's metadata; false, the
    // outputs untouched, when the metadata has no hostObjectMetadata/backupHost.
    bool getBackupHostTimeInfo(std::string& consistencyPoint, std::string& timeZone, bool& isdst);
    // Seconds since 1970 of the backup host's local consistency point; 0 under log model 1. False under log model
    // 2 when the point or the zone's offset does not read: the logs would be replayed from a wrong time.
    bool computeConsistencyPointTime(const std::string& consistencyPoint, const std::string& timeZone, bool isdst,
                                     int64_t& seconds);

private:
    bool logReplayEnabled_ = false;
};

// Restore types without application work (file restore, file recovery): every step answers 0 at once, but the
// mapped volumes are prepared as for any mount.
class VssNoOpRestoreHandler : public VssRestoreHandler {
public:
    using VssRestoreHandler::VssRestoreHandler;

    int initializeRestoreTargets(ExecutionResult&, const std::string&, const RestoreService::VolumeSetList&,
                                 const OpenFiles&) override
    {
        return 0;
    }
    int validateApplications(ExecutionResult&) override { return 0; }
    int prepareApplicationsForMount(ExecutionResult&, const ApplicationList&, const OpenFiles&) override { return 0; }
    int mountMappedApplications(ExecutionResult&, MountedApplicationMap&) override { return 0; }
    int unmountMappedApplications(ExecutionResult&) override { return 0; }
    int postProcessApplications(ExecutionResult&) override { return 0; }
    int syncLiveVolumesFromStagingVolumes(ExecutionResult&) override { return 0; }
};
