#pragma once
// The storage-management connector: it makes one storage-management service for each storage-management job and
// no other kind of service.
#include "hostagents/zurozira/services/service_provider.h"

class StorageMgmtServiceProvider : public ServiceProvider {
public:
    StorageMgmtServiceProvider();

    // Only "StorageMgmt", exactly.
    bool supportsApplication(const std::string& applicationName) override;
    // Storage management only.
    bool supportsServiceType(unsigned type) override;
    // The job families this connector has nothing for: 22, the caller's pointer left as it was.
    int createDiscoveryService(DiscoveryService** service, SessionContext* session) override;
    int createBackupService(BackupService** service, SessionContext* session) override;
    int createRestoreService(RestoreService** service, SessionContext* session) override;
    int createTruncateAppLogsService(TruncateAppLogsService** service, SessionContext* session) override;
    // -1 without an out pointer, else 0 with a new service for the session there (not started).
    int createStorageMgmtService(StorageMgmtService** service, SessionContext* session) override;
};
