#pragma once
// The Oracle connector's backup service: one backup manager per Oracle application of the job (the log manager for
// log management of type "log", else the database manager), to which every step is handed, application by
// application in the order they were added. Besides that it carries the previous backup's values from the
// appliance's "__rman.conf" files into the instances and metadata, hands the job's mode, policy options and
// previous points in time to the managers, and adds their syncers' counters to the job's statistics.
//
// The Oracle runs of the work steps (check, identify, prepare, freeze, sync) end with the job's cancel; those of the
// unfreeze and the clean-up run whatever happened, so that a cancelled job still ends the hot-backup mode it began.
//
// Runs on the service thread only; no locks.
#include "hostagents/zurozira/services/backup_service.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class OracleBackupMgr;
class OracleInstance;
class OracleQuorlinProcessor;

class OracleBackupService : public BackupService {
public:
    OracleBackupService(ServiceProvider* provider, SessionContext* session);
    ~OracleBackupService() override;

    // 1 supported; 0 for another type or a manager that declines without a code; else the manager's code (its
    // error text becomes the service's). A second item of a name keeps the first manager.
    int checkApplication(BackupItem& item) override;
    // 0 when the item's instance joined the application list, 1 when it has no manager.
    int addAppForSnapshot_Impl(BackupItem& item, VirtualDisks& virtualDisks) override;
    // The forwarding steps answer 0 for an empty application list; else the first failing manager's code, or the
    // last manager's when none failed (identify starts from 1, prepare from -1: no manager at all).
    int identifyBackupTargets_Impl(ExecutionResult& result, ConfigFileTable& targets) override;
    int prepareApplications_Impl(ExecutionResult& result) override;
    // Only in band.
    int freezeApplications_Impl(ExecutionResult& result) override;
    // No snapshot of its own: 0.
    int doSnapshot_Impl(ExecutionResult& result) override;
    int syncStagingVolumes_Impl(ExecutionResult& result) override;
    // Out of band each volume set's staging volumes, stopping at the first failure; else nothing.
    int exportStagingVolumes_Impl(ExecutionResult& result) override;
    // In every mode: the managers decide what undoing means.
    int unfreezeApplications_Impl(ExecutionResult& result) override;
    // The base clean-up, then out of band with applications the managers'.
    int cleanupPostSnapshot_Impl(ExecutionResult& result, int32_t afterFailure) override;
    int getBackupConfigFiles_Impl(ExecutionResult& result, ConfigFileTable& files) override;

    // The manager of the application, or none.
    std::shared_ptr<OracleBackupMgr> getBackupMgr(const std::string& name) const;

protected:
    // The manager of a new application: the log manager when forLogs. Tests give scripted ones.
    virtual std::shared_ptr<OracleBackupMgr> makeBackupMgr(const std::shared_ptr<OracleInstance>& instance,
                                                           const std::shared_ptr<OracleQuorlinProcessor>& quorlin,
                                                           bool forLogs);

private:
    // Copies the previous backup's values of every "__rman.conf" file into the instance and its manager's metadata.
    void readPreviousRmanConf(const std::shared_ptr<OracleInstance>& instance, OracleBackupMgr& manager,
                              ConfigFileTable& targets);

    std::map<std::string, std::shared_ptr<OracleBackupMgr>> managers_;
};
