#pragma once
// The connectors whose services are not in this agent yet: the Oracle connector. Each is registered and listed
// like the others, supports no service type, and refuses every create operation (WARN, -1), so no job runs against
// them.
#include "hostagents/zurozira/services/service_provider.h"

class PendingServiceProvider : public ServiceProvider {
public:
    PendingServiceProvider(const std::string& name, const std::string& description);

    bool supportsApplication(const std::string& applicationName) override;
    bool supportsServiceType(unsigned type) override;
    int createDiscoveryService(DiscoveryService** service, SessionContext* session) override;
    int createBackupService(BackupService** service, SessionContext* session) override;
    int createRestoreService(RestoreService** service, SessionContext* session) override;
    int createTruncateAppLogsService(TruncateAppLogsService** service, SessionContext* session) override;
    int createHypervisorMountService(HypervisorMountService** service, SessionContext* session) override;
    int createStorageMgmtService(StorageMgmtService** service, SessionContext* session) override;
    int createPreflightCheckService(PreflightCheckService** service, SessionContext* session) override;
    int createGatherAppLogsService(GatherAppLogsService** service, SessionContext* session) override;
};

class OracleServiceProvider : public PendingServiceProvider {
public:
    OracleServiceProvider();
};
