#pragma once
// The VSS connector: discovery, backup, restore, log truncation and log gathering of the applications behind VSS
// writers.
#include "hostagents/zurozira/services/service_provider.h"

class VssServiceProvider : public ServiceProvider {
public:
    VssServiceProvider();

    bool supportsApplication(const std::string& applicationName) override;
    bool supportsServiceType(unsigned type) override;
    int createDiscoveryService(DiscoveryService** service, SessionContext* session) override;
    int createBackupService(BackupService** service, SessionContext* session) override;
    int createRestoreService(RestoreService** service, SessionContext* session) override;
    int createTruncateAppLogsService(TruncateAppLogsService** service, SessionContext* session) override;
    int createGatherAppLogsService(GatherAppLogsService** service, SessionContext* session) override;
};
