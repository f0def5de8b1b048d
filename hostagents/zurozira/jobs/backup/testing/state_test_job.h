#pragma once
// A backup job for the tests of single states: its services run (phase 1), and then the controller runs no phase
// of its own, so a test makes a state on it and drives it. The steps of every service and the application-script
// runs go into one journal, in the order they happened.
#include "hostagents/zurozira/jobs/backup/testing/backup_job_host.h"
#include "hostagents/zurozira/services/testing/backup_test_connector.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class Application;

namespace backup_testing {

// Gives the service an application (so that the job keeps the service after its applications were added).
std::shared_ptr<Application> addApplication(BackupService& service, const std::string& name,
                                            const std::string& type = "SqlServerWriter");

class StateTestController : public TestBackupController {
public:
    using BackupController::backupType_;
    using BackupController::hasScriptedDatabaseApp_;
    using BackupController::mapped_;
    using BackupController::noUnmap_;
    using BackupController::useGpfs_;
    using BackupController::useLvmCbt_;
    using TestBackupController::TestBackupController;

    // Called with every application-script run ("script init", "script freeze" ...).
    std::function<void(const std::string&)> onScript;
    // What a personality's run answers, and the exit code it leaves in the result.
    std::map<int, int> scriptCodes;
    std::map<int, int> scriptExitCodes;
    // The last phase the controller runs itself.
    int lastPhase = kPhaseInit;

    int runApplicationScript(int timeoutSeconds, int personality, ScriptExecutionResult& result) override;

protected:
    void executeCurrentPhase() override;
};

class StateTestJob {
public:
    using Factory = services_testing::BackupTestConnector::Factory;

    // A job with `services` services, each made by the factory when given; started up to its first phase.
    explicit StateTestJob(int services = 1, Factory factory = nullptr);
    ~StateTestJob();

    ApplianceLink& link() { return *link_; }
    StateTestController& controller() { return *controller_; }
    services_testing::RecordingBackupService& service(size_t index);

    // The steps of the services and the scripts since the last clear.
    std::vector<std::string> journal() const;
    void clearJournal();

    std::string sentSinceLastRead() { return link_->sentSinceLastRead(); }

private:
    void note(const std::string& entry);

    FastClock clock_;
    std::unique_ptr<ApplianceLink> link_;
    std::vector<std::unique_ptr<services_testing::BackupTestConnector>> connectors_;
    std::unique_ptr<StateTestController> controller_;
    mutable std::mutex lock_;
    std::vector<std::string> journal_;
};

} // namespace backup_testing
