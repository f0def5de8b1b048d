#pragma once
// The file-system connector: discovery, backup and restore of the host's CIFS shares, each service a new object
// for one job, owned by the caller.
#include "hostagents/zurozira/services/service_provider.h"

class DasServiceProvider : public ServiceProvider {
public:
    DasServiceProvider();

    // Only "FileSystem", exactly: the services themselves take the shares of type "CIFS".
    bool supportsApplication(const std::string& applicationName) override;
    // Discovery, backup and restore.
    bool supportsServiceType(unsigned type) override;
    // Each: -1 without an out pointer, else 0 with the new service there.
    int createDiscoveryService(DiscoveryService** service, SessionContext* session) override;
    int createBackupService(BackupService** service, SessionContext* session) override;
    int createRestoreService(RestoreService** service, SessionContext* session) override;
    // Shares keep no logs to truncate: 22, nothing made.
    int createTruncateAppLogsService(TruncateAppLogsService** service, SessionContext* session) override;
};
