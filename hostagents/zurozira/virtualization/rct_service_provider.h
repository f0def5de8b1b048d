#pragma once
// The RCT connector: backups of Hyper-V virtual machines through production checkpoints and resilient change
// tracking; nothing else. Each backup job gets a service object of its own, owned by the caller.
#include "hostagents/zurozira/services/service_provider.h"

class RctServiceProvider : public ServiceProvider {
public:
    RctServiceProvider();

    bool supportsApplication(const std::string& applicationName) override;
    bool supportsServiceType(unsigned type) override;
    int createDiscoveryService(DiscoveryService** service, SessionContext* session) override;
    // -1 without an out pointer, else 0 with a new RctBackupService for the session there.
    int createBackupService(BackupService** service, SessionContext* session) override;
    int createRestoreService(RestoreService** service, SessionContext* session) override;
    // 22: the connector truncates no logs.
    int createTruncateAppLogsService(TruncateAppLogsService** service, SessionContext* session) override;
};
