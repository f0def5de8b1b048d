#include "hostagents/zurozira/jobs/backup/testing/backup_job_host.h"

#include "hostagents/zurozira/common/script_execution_result.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/session/control_message.h"
#include "hostagents/zurozira/session/messenger_impl.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/session/testing/wire.h"

#include <gtest/gtest.h>

#include <thread>

namespace backup_testing {

std::chrono::system_clock::time_point FastClock::now()
{
    return std::chrono::system_clock::now() + std::chrono::milliseconds(skippedMs_.load());
}

std::chrono::steady_clock::time_point FastClock::steadyNow()
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(skippedMs_.load());
}

void FastClock::sleepFor(std::chrono::milliseconds duration)
{
    // A sleep of 60 ms really takes 3 ms, and the other 57 are added to the skipped time, so both
    // clocks move on by about 60. Microseconds keep short sleeps from becoming zero: 10 ms still
    // sleeps for 500 microseconds.
    const auto real = std::chrono::duration_cast<std::chrono::microseconds>(duration) / 20;
    std::this_thread::sleep_for(real);
    skippedMs_ += (duration - std::chrono::duration_cast<std::chrono::milliseconds>(real)).count();
}

std::chrono::system_clock::time_point StillClock::now()
{
    // Time starts at a fixed point, 50 years of 365 days after the epoch, and moves only when
    // sleepFor adds to the elapsed time.
    return std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50) +
                                                 std::chrono::milliseconds(elapsedMs_.load()));
}

std::chrono::steady_clock::time_point StillClock::steadyNow()
{
    return std::chrono::steady_clock::time_point(std::chrono::hours(1) + std::chrono::milliseconds(elapsedMs_.load()));
}

int ScriptedEngineMessenger::rsend(const std::string& text)
{
    // A scripted result returns before the base class is reached, so nothing goes out on the link.
    if (rsendResult != 0)
        return rsendResult;
    return MevEngineMessenger::rsend(text);
}

int ScriptedEngineMessenger::rsendHeartBeat()
{
    // Counted before the failure check, so failed heartbeats are included.
    ++heartbeats;
    if (failHeartbeats)
        return -1;
    return MevEngineMessenger::rsendHeartBeat();
}

GatedBackupService::~GatedBackupService() { open(); }

int GatedBackupService::postSendAppMetadata_Impl(ExecutionResult& result)
{
    // Set before the wait, so a test that sees entered() knows the step has begun. Once the gate
    // is open the wait returns at once, for later calls too.
    entered_ = true;
    opened_.wait();
    return RecordingBackupService::postSendAppMetadata_Impl(result);
}

void GatedBackupService::open()
{
    // A promise throws if its value is set twice. The exchange lets only the first call through,
    // which matters because the destructor calls open() again after the test has.
    if (!isOpen_.exchange(true))
        gate_.set_value();
}

TestBackupController::TestBackupController(SessionContext& session, std::vector<ServiceProvider*> providers)
    : BackupController(session), providers_(std::move(providers))
{}

void TestBackupController::notifyQuit(int code)
{
    quits.push_back(code);
    BackupController::notifyQuit(code);
}

int TestBackupController::processStateResult(ExecutionResult result)
{
    stateResults.push_back(result);
    return BackupController::processStateResult(result);
}

int TestBackupController::executeSuperScript(const std::string& phase)
{
    superScripts.push_back(phase);
    // A phase with no entry succeeds. One with an entry of 5 reports the failure through
    // sendSuperScriptFailure and then returns 5.
    auto found = superScriptCodes.find(phase);
    if (found == superScriptCodes.end())
        return 0;
    sendSuperScriptFailure(found->second, phase, "the test's script failed");
    return found->second;
}

int TestBackupController::runApplicationScript(int, int personality, ScriptExecutionResult&)
{
    // No script is started: the run is noted, the result is left unfilled and 0 is returned.
    applicationScripts.push_back(personality);
    return 0;
}

void TestBackupController::executeCurrentPhase()
{
    // Noted before the base class runs, so the list holds the phase as it stood on entry.
    phases.push_back(phase());
    BackupController::executeCurrentPhase();
}

TestInstallation::TestInstallation()
    : savedInstallDir_(InstallationPaths::instance()->installDir),
      savedTmpData_(InstallationPaths::instance()->tmpDataDir)
{
    // The paths object is shared by the whole process. The old values were saved in the
    // initializer list, before this overwrites them, and the destructor restores them.
    InstallationPaths::instance()->installDir = kInstallDir;
    InstallationPaths::instance()->tmpDataDir = std::string(kInstallDir) + "\\tmpdata";
}

TestInstallation::~TestInstallation()
{
    InstallationPaths::instance()->installDir = savedInstallDir_;
    InstallationPaths::instance()->tmpDataDir = savedTmpData_;
}

ApplianceLink::ApplianceLink()
{
    // Both settings are made before the socket session is created, so that it finds them from the
    // start.
    host_.setConfig(kConfigLinkMode, "plain-text");
    host_.setConfig(kConfigChallengeClient, "false");
    socket_ = std::make_unique<session_testing::SocketSession>();
    SessionContext& context = socket_->session();
    // The socket session's own messenger leaves the reactor but not the connection, which the scripted one takes.
    socket_->messenger().MessengerImpl::makeOffline(false);
    messenger_ = std::make_shared<ScriptedEngineMessenger>(context.getReactor(), context.peer());
    context.adoptMessenger(messenger_);
    // The job runs on the test's thread, which stands for the session thread.
    SessionContext::setCurrent(&context);
}

ApplianceLink::~ApplianceLink()
{
    // The current session is a plain pointer, so it is cleared before the session it points to is
    // destroyed.
    SessionContext::setCurrent(nullptr);
    socket_.reset();
    messenger_.reset();
}

SessionContext& ApplianceLink::session() { return socket_->session(); }

std::string ApplianceLink::nextReply()
{
    session_testing::RawFrame frame;
    // Frames already waiting are read before the reactors run again. After 1500 rounds without an
    // ordinary message the result is empty.
    for (int i = 0; i < 1500; ++i) {
        while (session_testing::readRawFrame(socket_->applianceFd(), frame, 0)) {
            if (frame.code != ControlMessage::kCode)
                return frame.body;
        }
        socket_->pump(20);
    }
    return std::string();
}

std::string ApplianceLink::sentSinceLastRead()
{
    // A marker sent now comes back behind whatever the agent sent before it.
    messenger_->send(std::string("<marker/>"));
    std::string text = nextReply();
    if (text == "<marker/>")
        return "(none)";
    // The marker must come next, so the test fails if the agent had sent two messages. Reading it
    // here also keeps it out of the next call.
    EXPECT_EQ("<marker/>", nextReply());
    return text;
}

void ApplianceLink::send(const std::string& text) { socket_->sendRequest(text); }

bool ApplianceLink::pumpUntil(const std::function<bool()>& condition)
{
    // The condition is checked before each round, so one that already holds needs no pumping. It
    // is evaluated again for the return value and must bear repeated calls.
    for (int i = 0; i < 1500 && !condition(); ++i)
        socket_->pump(20);
    return condition();
}

} // namespace backup_testing
