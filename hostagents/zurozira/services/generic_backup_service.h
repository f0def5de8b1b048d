#pragma once
// The generic connector's backup service: accepts the items of type "Generic" and, at the identify step, turns
// the LUNs named by their "vuid0", "vuid1" ... options into one volume set whose live group carries them as
// extents. It copies nothing itself; the other steps are no-ops or the base defaults.
#include "hostagents/zurozira/services/backup_service.h"

#include <string>
#include <vector>

class GenericBackupService : public BackupService {
public:
    GenericBackupService(ServiceProvider* provider, SessionContext* session);

    // 1 for the type "Generic" (exactly), else 0.
    int checkApplication(BackupItem& item) override;
    int addAppForSnapshot_Impl(BackupItem& item, VirtualDisks& virtualDisks) override;
    // One volume set with the extents of the LUNs of every accepted item, in item order; fails only when no
    // volume set can be made.
    int identifyBackupTargets_Impl(ExecutionResult& result, ConfigFileTable& targets) override;
    int prepareApplications_Impl(ExecutionResult& result) override;
    int freezeApplications_Impl(ExecutionResult& result) override;
    int doSnapshot_Impl(ExecutionResult& result) override;
    int syncStagingVolumes_Impl(ExecutionResult& result) override;
    int exportStagingVolumes_Impl(ExecutionResult& result) override;
    int unfreezeApplications_Impl(ExecutionResult& result) override;
    int getBackupConfigFiles_Impl(ExecutionResult& result, ConfigFileTable& files) override;

private:
    // The options text of each accepted item, in order.
    std::vector<std::string> appOptions_;
};
