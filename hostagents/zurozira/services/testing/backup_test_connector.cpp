/*
 * Stands in for a real connector by answering support questions from one flag and refusing every
 * service kind but backup. Each backup service made is recorded under a lock, shown to the hook
 * and then handed to the caller.
 */
#include "hostagents/zurozira/services/testing/backup_test_connector.h"

namespace services_testing {

BackupTestConnector::BackupTestConnector(bool offersBackup, OnCreate onCreate, Factory factory)
    : ServiceProvider("BackupTestConnector", "Backup Test Connector"), offersBackup_(offersBackup),
      onCreate_(std::move(onCreate)), factory_(std::move(factory))
{}

bool BackupTestConnector::supportsApplication(const std::string&) { return offersBackup_; }

bool BackupTestConnector::supportsServiceType(unsigned type) { return offersBackup_ && type == kServiceTypeBackup; }

int BackupTestConnector::createDiscoveryService(DiscoveryService**, SessionContext*) { return -1; }

int BackupTestConnector::createBackupService(BackupService** service, SessionContext* session)
{
    // On refusal the caller's pointer is left untouched and no number is used up.
    if (service == nullptr || refuseCreate_)
        return -1;
    RecordingBackupService* made = factory_ ? factory_(this, session) : new RecordingBackupService(this, session);
    int number = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The size before the push is the service's index in created_: 0 for the first, 1 for the
        // second.
        number = static_cast<int>(created_.size());
        created_.push_back(made);
    }
    // The hook runs after the lock is released, so it may call created() without deadlock.
    if (onCreate_)
        onCreate_(*made, number);
    *service = made;
    return 0;
}

int BackupTestConnector::createRestoreService(RestoreService**, SessionContext*) { return -1; }

int BackupTestConnector::createTruncateAppLogsService(TruncateAppLogsService**, SessionContext*) { return -1; }

std::vector<RecordingBackupService*> BackupTestConnector::created() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return created_;
}

} // namespace services_testing
