#pragma once
// What the tests of the backup job share: a controller whose request fields, providers and scripts the test sets, a
// session over a socket pair whose far end the test answers as the appliance, and clocks that let the job's
// bounded waits pass at once.
#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/core/testing/tree_listing.h"
#include "hostagents/zurozira/jobs/backup/backup_controller.h"
#include "hostagents/zurozira/services/testing/recording_backup_service.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/testing/challenge_test_host.h"
#include "hostagents/zurozira/session/testing/socket_session.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace backup_testing {

// Time runs twenty times faster than real: every sleep sleeps a twentieth of its length and the rest is skipped,
// so the job's polls still give other threads time to run.
class FastClock : public platform::Clock {
public:
    FastClock() { platform::setClock(this); }
    ~FastClock() override { platform::setClock(nullptr); }
    std::chrono::system_clock::time_point now() override;
    std::chrono::steady_clock::time_point steadyNow() override;
    void sleepFor(std::chrono::milliseconds duration) override;

private:
    std::atomic<int64_t> skippedMs_{0};
};

// Sleeps take no real time at all: for waits on something that is never going to happen.
class StillClock : public platform::Clock {
public:
    StillClock() { platform::setClock(this); }
    ~StillClock() override { platform::setClock(nullptr); }
    std::chrono::system_clock::time_point now() override;
    std::chrono::steady_clock::time_point steadyNow() override;
    void sleepFor(std::chrono::milliseconds duration) override { elapsedMs_ += duration.count(); }

private:
    std::atomic<int64_t> elapsedMs_{0};
};

// The session's messenger with replies and heartbeats that fail on demand (without the reconnect waits).
class ScriptedEngineMessenger : public MevEngineMessenger {
public:
    using MevEngineMessenger::MevEngineMessenger;

    int rsend(const std::string& text) override;
    int rsendHeartBeat() override;

    // The result of every reply sent with rsend from now on (0: really sent).
    int rsendResult = 0;
    bool failHeartbeats = false;
    int heartbeats = 0;
};

// A recording backup service whose step after the metadata was sent waits until the test opens its gate.
class GatedBackupService : public services_testing::RecordingBackupService {
public:
    using RecordingBackupService::RecordingBackupService;
    ~GatedBackupService() override;

    int postSendAppMetadata_Impl(ExecutionResult& result) override;
    void open();
    // Whether the gated step has begun (it then waits for the gate).
    bool entered() const { return entered_.load(); }

private:
    std::promise<void> gate_;
    std::shared_future<void> opened_ = gate_.get_future().share();
    std::atomic<bool> entered_{false};
    std::atomic<bool> isOpen_{false};
};

// A backup controller with the request already read: the test sets its fields and providers, and scripts the
// super-scripts' outcomes. It records its phases and its application-script runs.
class TestBackupController : public BackupController {
public:
    TestBackupController(SessionContext& session, std::vector<ServiceProvider*> providers);

    using BackupController::jobName_;
    using BackupController::policyOptions_;

    std::vector<int> phases;
    // The personalities of the application-script runs.
    std::vector<int> applicationScripts;
    // The super-scripts that ran, and the codes that some of them fail with.
    std::vector<std::string> superScripts;
    std::map<std::string, int> superScriptCodes;
    // The codes notifyQuit was called with.
    std::vector<int> quits;
    // What reading the request answers.
    int inputCode = 0;

    // The results its states handed it.
    std::vector<ExecutionResult> stateResults;

    void notifyQuit(int code) override;
    int processStateResult(ExecutionResult result) override;
    int executeSuperScript(const std::string& phase) override;
    int runApplicationScript(int timeoutSeconds, int personality, ScriptExecutionResult& result) override;

protected:
    int processInput(const std::string& request) override { return inputCode; }
    std::vector<ServiceProvider*> listProviders() override { return providers_; }
    void executeCurrentPhase() override;

private:
    std::vector<ServiceProvider*> providers_;
};

// The agent's installation folders for the life of the object (C:\Program Files\Talvoro, its scripts and tmpdata),
// as the job's scripts and received files find them.
class TestInstallation {
public:
    static constexpr const char* kInstallDir = "C:\\Program Files\\Talvoro";

    TestInstallation();
    ~TestInstallation();
    TestInstallation(const TestInstallation&) = delete;
    TestInstallation& operator=(const TestInstallation&) = delete;

private:
    std::string savedInstallDir_;
    std::string savedTmpData_;
};

// One session as the appliance sees it: the messenger scripted, the appliance's end of the link in the test's hand.
class ApplianceLink {
public:
    ApplianceLink();
    ~ApplianceLink();

    SessionContext& session();
    ScriptedEngineMessenger& messenger() { return *messenger_; }
    session_testing::SocketSession& socket() { return *socket_; }
    session_testing::ChallengeTestHost& host() { return host_; }

    // Runs the session's reactors until the agent sends its next ordinary message (control messages are passed
    // over); its text, or empty when none came within a generous limit.
    std::string nextReply();
    // The next ordinary message the agent sent, or "(none)" when it sent nothing since the last one read.
    std::string sentSinceLastRead();
    // Sends a request as the appliance.
    void send(const std::string& text);
    // Runs the reactors until the condition holds (generous limit); whether it does.
    bool pumpUntil(const std::function<bool()>& condition);

private:
    session_testing::ChallengeTestHost host_;
    std::unique_ptr<session_testing::SocketSession> socket_;
    std::shared_ptr<ScriptedEngineMessenger> messenger_;
};

using core_testing::treeListing;

} // namespace backup_testing
