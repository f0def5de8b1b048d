#pragma once
// The Oracle connector: serves the application type "Oracle" with discovery, backup, restore and pre-flight
// services. Its restore service is not in this agent yet: until it is, creating one is refused (WARN, -1) and the
// jobs pass the connector over.
#include "hostagents/zurozira/services/service_provider.h"

class OracleServiceProvider : public ServiceProvider {
public:
    OracleServiceProvider();
    ~OracleServiceProvider() override;

    // Exactly "Oracle".
    bool supportsApplication(const std::string& applicationName) override;
    // Discovery, backup, restore and pre-flight.
    bool supportsServiceType(unsigned type) override;
    // An OracleDiscoveryService for the session; -1 for a null out pointer.
    int createDiscoveryService(DiscoveryService** service, SessionContext* session) override;
    // An OracleBackupService for the session; -1 for a null out pointer.
    int createBackupService(BackupService** service, SessionContext* session) override;
    int createRestoreService(RestoreService** service, SessionContext* session) override;
    // 22: the connector truncates no logs; nothing is created.
    int createTruncateAppLogsService(TruncateAppLogsService** service, SessionContext* session) override;
    int createPreflightCheckService(PreflightCheckService** service, SessionContext* session) override;
};
