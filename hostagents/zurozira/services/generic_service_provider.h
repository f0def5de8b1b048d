#pragma once
// The generic connector: backs up an application the agent does not know, whose LUNs the appliance names in the
// item's options. It offers only a backup service.
#include "hostagents/zurozira/services/service_provider.h"

class GenericServiceProvider : public ServiceProvider {
public:
    GenericServiceProvider();

    // Exactly "Generic".
    bool supportsApplication(const std::string& applicationName) override;
    bool supportsServiceType(unsigned type) override;
    // 22: the connector has no such service; nothing is created.
    int createDiscoveryService(DiscoveryService** service, SessionContext* session) override;
    // A GenericBackupService; -1 for a null out pointer.
    int createBackupService(BackupService** service, SessionContext* session) override;
    int createRestoreService(RestoreService** service, SessionContext* session) override;
    int createTruncateAppLogsService(TruncateAppLogsService** service, SessionContext* session) override;
};
