/*
 * Builds a backup job that stops running phases early, so that a test can drive single states on
 * live services. The job makes a connector for each service, starts a controller over an appliance
 * link and leaves its constructor once the first phase is past. Service steps and
 * application-script runs both end in note(), which adds them to one journal under a lock.
 */
#include "hostagents/zurozira/jobs/backup/testing/state_test_job.h"

#include "hostagents/zurozira/common/script_execution_result.h"
#include "hostagents/zurozira/model/application.h"

#include <gtest/gtest.h>

namespace backup_testing {

std::shared_ptr<Application> addApplication(BackupService& service, const std::string& name, const std::string& type)
{
    auto application = std::make_shared<Application>(name, name, type, type, "");
    service.getApplications().push_back(application);
    return application;
}

int StateTestController::runApplicationScript(int timeoutSeconds, int personality, ScriptExecutionResult& result)
{
    // The base class goes first, so that an exit code from the table replaces what it left in the
    // result.
    TestBackupController::runApplicationScript(timeoutSeconds, personality, result);
    if (onScript)
        onScript(std::string("script ") + personalityWord(personality));
    auto exitCode = scriptExitCodes.find(personality);
    if (exitCode != scriptExitCodes.end())
        result.exitCode = exitCode->second;
    auto code = scriptCodes.find(personality);
    return code == scriptCodes.end() ? 0 : code->second;
}

void StateTestController::executeCurrentPhase()
{
    // Past lastPhase the call returns without doing the phase's work, which leaves the services to
    // the test.
    if (phase() <= lastPhase)
        TestBackupController::executeCurrentPhase();
}

StateTestJob::StateTestJob(int services, Factory factory)
{
    link_ = std::make_unique<ApplianceLink>();
    std::vector<ServiceProvider*> providers;
    for (int i = 0; i < services; ++i) {
        connectors_.push_back(std::make_unique<services_testing::BackupTestConnector>(
            true,
            [this](services_testing::RecordingBackupService& service, int) {
                service.setStepObserver([this](const std::string& step) { note(step); });
            },
            factory));
        providers.push_back(connectors_.back().get());
    }
    controller_ = std::make_unique<StateTestController>(link_->session(), providers);
    // Set before init and start, so that no script run can come before it.
    controller_->onScript = [this](const std::string& entry) { note(entry); };
    EXPECT_EQ(0, controller_->init("<backup-start/>"));
    EXPECT_EQ(0, controller_->start());
    EXPECT_TRUE(link_->pumpUntil([&] { return controller_->phase() > BackupController::kPhaseInit; }));
    EXPECT_EQ(static_cast<size_t>(services), controller_->getServices().size());
}

StateTestJob::~StateTestJob()
{
    // The controller was built on the link's session, so it goes first. The connectors are members
    // and outlast both.
    controller_.reset();
    link_.reset();
}

services_testing::RecordingBackupService& StateTestJob::service(size_t index)
{
    return *connectors_.at(index)->created().at(0);
}

void StateTestJob::note(const std::string& entry)
{
    std::lock_guard<std::mutex> guard(lock_);
    journal_.push_back(entry);
}

std::vector<std::string> StateTestJob::journal() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return journal_;
}

void StateTestJob::clearJournal()
{
    std::lock_guard<std::mutex> guard(lock_);
    journal_.clear();
}

} // namespace backup_testing
