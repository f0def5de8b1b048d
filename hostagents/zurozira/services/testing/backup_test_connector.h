#pragma once
// A connector for tests of the backup job: offers backup (or not, as the test says) and makes recording backup
// services, each handed to the test's hook before the job uses it.
#include "hostagents/zurozira/services/service_provider.h"
#include "hostagents/zurozira/services/testing/recording_backup_service.h"

#include <functional>
#include <mutex>
#include <vector>

namespace services_testing {

class BackupTestConnector : public ServiceProvider {
public:
    // Called with each new service and its number (from 0) before the job starts it; a test scripts it here.
    using OnCreate = std::function<void(RecordingBackupService& service, int number)>;

    // Makes the service (a RecordingBackupService when not given).
    using Factory = std::function<RecordingBackupService*(ServiceProvider* provider, SessionContext* session)>;

    explicit BackupTestConnector(bool offersBackup = true, OnCreate onCreate = nullptr, Factory factory = nullptr);

    bool supportsApplication(const std::string& applicationName) override;
    bool supportsServiceType(unsigned type) override;
    int createDiscoveryService(DiscoveryService** service, SessionContext* session) override;
    // A RecordingBackupService of this connector; -1 when the connector was told to refuse (refuseCreate).
    int createBackupService(BackupService** service, SessionContext* session) override;
    int createRestoreService(RestoreService** service, SessionContext* session) override;
    int createTruncateAppLogsService(TruncateAppLogsService** service, SessionContext* session) override;

    void refuseCreate(bool refuse) { refuseCreate_ = refuse; }
    // The services made so far (owned by the job that asked for them).
    std::vector<RecordingBackupService*> created() const;

private:
    bool offersBackup_;
    bool refuseCreate_ = false;
    OnCreate onCreate_;
    Factory factory_;
    mutable std::mutex lock_;
    std::vector<RecordingBackupService*> created_;
};

} // namespace services_testing
