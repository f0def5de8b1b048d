#pragma once
// Hands the job's applications to every backup service for the snapshot, drops the items that no service protects
// (offline applications), frees the services that got no application and passes the job's parameters on. It holds
// no dialogue with the appliance: its phase is done, or failed, when execute returns; only a failure is answered,
// with a failed "backup-start".
#include "hostagents/zurozira/jobs/backup/backup_controller.h"
#include "hostagents/zurozira/jobs/backup/backup_state.h"

#include <string>

class InitializeServices : public BackupState {
public:
    // The event that tells the appliance which offline applications were left out of the job.
    static constexpr int32_t kSkippedEventType = 3;
    static constexpr int32_t kSkippedEventId = 43960;
    // Offline applications that the job may not skip.
    static constexpr int kErrorOfflineApplications = 5011;
    // Wait results up to this code are the services' notes about single items, not failures of the job.
    static constexpr int kLargestIgnoredWaitCode = 5000;

    explicit InitializeServices(BackupController& controller) : BackupState(controller) {}

    ExecutionResult execute() override;

private:
    // Removes every item that no service protects; the text naming them (" <type> application <name>" each).
    std::string removeOfflineItems();
    // The failed "backup-start" reply, then the failure.
    ExecutionResult fail(int code, const std::string& offlineText, const BackupController::BackupItems& requested);
    // Frees the services without applications and gives each application of the others its backup item.
    void keepServicesWithApplications();
    void passJobParameters();
};
