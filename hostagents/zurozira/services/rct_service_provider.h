#pragma once
// The RCT connector: backups of Hyper-V virtual machines through resilient change tracking; nothing else.
#include "hostagents/zurozira/services/service_provider.h"

class RctServiceProvider : public ServiceProvider {
public:
    RctServiceProvider();

    bool supportsApplication(const std::string& applicationName) override;
    bool supportsServiceType(unsigned type) override;
    int createDiscoveryService(DiscoveryService** service, SessionContext* session) override;
    int createBackupService(BackupService** service, SessionContext* session) override;
    int createRestoreService(RestoreService** service, SessionContext* session) override;
    // 22: the connector truncates no logs.
    int createTruncateAppLogsService(TruncateAppLogsService** service, SessionContext* session) override;
};
