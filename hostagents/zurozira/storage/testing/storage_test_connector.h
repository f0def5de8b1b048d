#pragma once
// A connector for the storage-management job's tests: it offers only the storage-management service, a recording
// one whose calls answer the code the test set and record what the job gave them, one line each. A script may
// also make the entry operations refuse their calls, as a full queue would, or keep the service from coming to run.
#include "hostagents/zurozira/services/service_provider.h"
#include "hostagents/zurozira/services/testing/recording_services.h"

#include <atomic>
#include <memory>

namespace storage_testing {

// Shared by the test and the connector's services (which the job frees). Set before the job starts.
struct StorageScript {
    int answer = 0;
    bool refuseQueue = false;
    std::atomic<bool> neverRuns{false};
    // The entry operations called, refused ones included.
    std::atomic<int> entries{0};
    services_testing::CallRecord record;
    // What each service's stale-device clean-up finds.
    StorageMgmtService::LunList staleLuns;
};

class StorageConnector : public ServiceProvider {
public:
    explicit StorageConnector(std::shared_ptr<StorageScript> script);

    bool supportsApplication(const std::string& applicationName) override;
    // Storage management only.
    bool supportsServiceType(unsigned type) override;
    int createDiscoveryService(DiscoveryService** service, SessionContext* session) override;
    int createBackupService(BackupService** service, SessionContext* session) override;
    int createRestoreService(RestoreService** service, SessionContext* session) override;
    int createTruncateAppLogsService(TruncateAppLogsService** service, SessionContext* session) override;
    int createStorageMgmtService(StorageMgmtService** service, SessionContext* session) override;

    StorageScript& script() { return *script_; }

private:
    std::shared_ptr<StorageScript> script_;
};

} // namespace storage_testing
