#pragma once
// The VSS connector's backup service: one per backup job of applications behind VSS writers (SQL Server instances,
// databases and availability groups, Exchange, SharePoint, Hyper-V machines, file systems, the system state). It
// owns the job's requestor, discovers the host's applications once, decides which backup items it can protect,
// expands instance and system-state items into the applications they stand for, and keeps the one handler that
// does the VSS work of each step: out-of-band, in-band or SQL Server log backup.
//
// The steps run on the service thread; setMode, setFreezeTime, reportUnprotectedApplications and
// isAppProtected_Impl run on the job's session thread between steps. The job's order of calls keeps the two from
// using the members at once, so the service has no lock.
#include "hostagents/zurozira/services/backup_service.h"
#include "hostagents/zurozira/vss/backup/vss_backup_handler.h"
#include "hostagents/zurozira/vss/restore/app_service.h"

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

class ApplicationVssRequestor;
class QuorlinProcessor;

class VssBackupService : public BackupService, public AppServiceOwner {
public:
    // An instance or availability group that discovery did not find.
    static constexpr int kSqlInstanceNotFound = 5630;
    // An instance or availability group that leaves no database to back up.
    static constexpr int kNoProtectableDatabase = 5631;
    // An item that cannot be protected, or whose application was not found.
    static constexpr int kApplicationNotAdded = 22;
    // The event of databases named in an include list that the instance does not have.
    static constexpr int kIncludedDatabasesMissingEvent = 43958;

    // With the agent's requestor over the application model, or the one given.
    VssBackupService(ServiceProvider* provider, SessionContext* session);
    VssBackupService(ServiceProvider* provider, SessionContext* session,
                     std::unique_ptr<ApplicationVssRequestor> requestor);
    ~VssBackupService() override;

    // Stores the data-path mode (1 out-of-band, 2 in-band) and chooses the handler for it.
    void setMode(int32_t mode) override;
    // The consistency time, as both ends of the log sequence.
    void setFreezeTime(const std::tm& localTime) override;
    void reportUnprotectedApplications(int32_t& code, const Items& items) override;

    bool isAppProtected_Impl(const BackupItem& item) override;
    int checkApplication(BackupItem& item) override;
    int addAppForSnapshot_Impl(BackupItem& item, VirtualDisks& virtualDisks) override;
    int addAppsForSnapshot_Impl(ExecutionResult& result, Items& items, VirtualDisks& virtualDisks) override;
    int identifyBackupTargets_Impl(ExecutionResult& result, ConfigFileTable& targets) override;
    int prepareApplications_Impl(ExecutionResult& result) override;
    int preFreezeApplications_Impl(ExecutionResult& result) override;
    int freezeApplications_Impl(ExecutionResult& result) override;
    int freezeFilesystems_Impl(ExecutionResult& result) override;
    int doSnapshot_Impl(ExecutionResult& result) override;
    int syncStagingVolumes_Impl(ExecutionResult& result) override;
    int exportStagingVolumes_Impl(ExecutionResult& result) override;
    int unfreezeApplications_Impl(ExecutionResult& result) override;
    int unfreezeFilesystems_Impl(ExecutionResult& result) override;
    int cleanupPostSnapshot_Impl(ExecutionResult& result, int32_t afterFailure) override;
    int getBackupConfigFiles_Impl(ExecutionResult& result, ConfigFileTable& files) override;
    int backupComplete(bool succeeded) override;

    // The job's handler, made on first use: the log handler for a log-backup job, else the out-of-band one (the
    // in-band handler comes only from setMode).
    std::shared_ptr<VssBackupHandler> getHandler();
    // Everything discovery found, also what was not added to the snapshot.
    Applications getDiscoveredApplications() const { return discoveredApplications; }
    Applications ownerDiscoveredApplications() const override { return discoveredApplications; }
    // The applications added to the snapshot, in the order they were added.
    Applications getSnapshotApplications() const { return snapshotApplications; }
    // A new processor of the job's policy options, initialised.
    std::shared_ptr<QuorlinProcessor> createQuorlinProcessor() const;
    // The job's application id as its session holds it; empty without a session.
    std::string getJobAppId() const;
    virtual bool isSystemStateRequested() const { return systemStateRequested; }

    bool isProtectableApp(const BackupItem& item);
    // isProtectableApp through the job's cache: 1 or 0, computed once per item.
    int isProtectableAppCached(const BackupItem& item);

private:
    using ItemKey = std::tuple<std::string, std::string, std::string>; // name, type, path
    static constexpr int kNotComputed = -100;

    bool isLogBackupJob() const;
    std::shared_ptr<VssBackupHandler> makeHandler(VssBackupHandler::Kind kind);
    // Puts a new handler of that kind in place of the current one, which hands it what it captured.
    void replaceHandler(VssBackupHandler::Kind kind);
    bool disableTalVssProvider() const;

    // Discovery for the items (once it succeeded it is not repeated); a single checked item also discovers the
    // file systems.
    void discover(const std::vector<BackupItem>& items, bool singleItem);

    // The item expansions of adding applications; each 0 or the code that ends the whole addition.
    int expandSqlItem(const BackupItem& item, Items& newItems);
    int expandSystemStateItem(BackupItem& item, Items& newItems);
    bool isAvailabilityGroupDatabase(const std::string& database, const std::string& instancePath) const;
    void addSnapshotApplication(const std::shared_ptr<Application>& application);

    // Shared with the in-band handler's snapshot thread, which may outlive the service while a DoSnapshotSet that
    // the job stopped waiting for still runs.
    std::shared_ptr<ApplicationVssRequestor> requestor;
    bool applicationsDiscovered = false;
    Applications discoveredApplications;
    Applications snapshotApplications;
    std::shared_ptr<VssBackupHandler> handler;
    std::map<ItemKey, int32_t> protectabilityCache;
    bool vssDiagnosticsPending = true;
    bool systemStateRequested = false;
};
