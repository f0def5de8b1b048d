// The backup job's scripts: the application script's checks and runs, and a failing super-script of a phase.
#include "hostagents/zurozira/jobs/backup/backup_controller.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/zurozira/common/running_children.h"
#include "hostagents/zurozira/common/testing/gated_clock.h"
#include "hostagents/zurozira/common/script_execution_result.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/jobs/backup/testing/backup_job_host.h"
#include "hostagents/zurozira/jobs/backup/testing/state_test_job.h"
#include "hostagents/zurozira/services/testing/backup_test_connector.h"
#include "hostagents/zurozira/session/control_message.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/session/testing/challenge_test_host.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using backup_testing::ApplianceLink;
using common_testing::GatedClock;
using services_testing::BackupTestConnector;

constexpr const char* kInstallDir = backup_testing::TestInstallation::kInstallDir;

// A controller whose script settings the test sets, on the test's connectors; it records its phases.
class ScriptController : public BackupController {
public:
    // The provider pointers are stored as given and nothing here deletes them, so the caller keeps
    // ownership; listProviders() hands out a copy of the vector. An empty vector gives a job
    // without connectors, which is enough for the tests that call the script functions directly.
    ScriptController(SessionContext& session, std::vector<ServiceProvider*> providers)
        : BackupController(session), providers_(std::move(providers))
    {}

    using BackupController::appId_;
    using BackupController::appScriptConfigured_;
    using BackupController::appScriptMandatory_;
    using BackupController::appScriptName_;
    using BackupController::checkAppScript;
    using BackupController::jobName_;

    std::vector<int> phases;

protected:
    std::vector<ServiceProvider*> listProviders() override { return providers_; }
    // The phase number is noted before the base class runs the phase, so a phase that fails still
    // appears in the list. The pre-script test relies on this when it expects 1, 2, 3, 4.
    void executeCurrentPhase() override
    {
        phases.push_back(phase());
        BackupController::executeCurrentPhase();
    }

private:
    std::vector<ServiceProvider*> providers_;
};

// A file that cannot be opened reads as an empty string, so a script that wrote no output shows up
// as a failed comparison with the expected text.
std::string readText(const fs::path& file)
{
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Polls every 10 ms for at most 3000 rounds, about 30 s of real time, and leaves early once the
// condition holds. The condition is evaluated once more for the return value, so it must give the
// same answer when it is asked twice.
bool waitFor(const std::function<bool()>& condition)
{
    for (int i = 0; i < 3000 && !condition(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
}

class BackupJobScriptsTest : public ::testing::Test {
protected:
    // The controller is built last because it takes the session that the link owns. The job's name
    // is set on the session first, and the scripts folder exists before any test writes into it.
    void SetUp() override
    {
        link_ = std::make_unique<ApplianceLink>();
        link_->session().setJobName("Job_0042");
        scripts_ = platform::hostPath(std::string(kInstallDir) + "\\scripts");
        fs::create_directories(scripts_);
        controller_ = std::make_unique<ScriptController>(link_->session(), std::vector<ServiceProvider*>{});
    }
    void TearDown() override
    {
        // The controller refers to the link's session, so it has to go before the link.
        controller_.reset();
        link_.reset();
    }

    // The name may contain a subfolder, as in "sub/ok.sh"; the missing folders are made on the
    // way. The body is plain shell text, and the interpreter line is put in front of it here.
    fs::path writeScript(const std::string& name, const std::string& body, fs::perms mode = fs::perms::owner_all)
    {
        const fs::path file = scripts_ / name;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
        // A newly written file has no execute permission, so the mode is set explicitly. The
        // stream above is a temporary and is closed at the end of its statement; Linux refuses to
        // execute a file that is still open for writing.
        fs::permissions(file, mode);
        return file;
    }

    // The application script to run, checked as the request reader checks it.
    void configure(const std::string& name)
    {
        controller_->appScriptName_ = name;
        int code = 0;
        controller_->appScriptConfigured_ = controller_->checkAppScript(code);
        ASSERT_TRUE(controller_->appScriptConfigured_);
        ASSERT_EQ(0, code);
    }

    // The heartbeats the appliance has received: messages are written to the link as they are sent.
    int heartbeatsReceived()
    {
        int count = 0;
        session_testing::RawFrame frame;
        // Reads until no further frame can be had and drops the frames that are not heartbeats.
        // The frames are consumed, so a second call would count just those that came after the
        // first.
        while (session_testing::readRawFrame(link_->socket().applianceFd(), frame, 0))
            if (frame.code == ControlMessage::kCode && frame.type == ControlMessage::kHeartbeat)
                ++count;
        return count;
    }

    // Declared first, so it is constructed before SetUp() runs and destroyed after the link and
    // the controller, which are declared below it.
    backup_testing::TestInstallation installation_;
    std::unique_ptr<ApplianceLink> link_;
    std::unique_ptr<ScriptController> controller_;
    fs::path scripts_;
};

TEST_F(BackupJobScriptsTest, TheApplicationScriptIsRunOnlyWhenItCanBeAndMustBeWhenMandatory)
{
    writeScript("ok.sh", "exit 0");
    writeScript("sub/ok.sh", "exit 0");
    writeScript("plain.sh", "exit 0", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(scripts_ / "folder.sh");
    // The link's target is its own name, so resolving it never reaches a file; this case has a
    // code of its own, 5561, apart from the 5560 of a missing script.
    fs::create_symlink("loop.sh", scripts_ / "loop.sh");
    std::ofstream(scripts_.parent_path() / "outside.sh") << "#!/bin/sh\n";
    // The file outside the folder is made executable, so that its place is what gets it refused
    // and not its mode.
    fs::permissions(scripts_.parent_path() / "outside.sh", fs::perms::owner_all);
    // A mandatory script that cannot be run still counts as configured and carries the error:
    // "missing.sh" gives true with 5560 when mandatory, but false when optional. That way an
    // optional script is left out, while a mandatory one can fail the request.
    struct Case {
        const char* name;
        bool mandatory;
        bool configured;
        int code;
    };
    const Case cases[] = {
        {"", false, false, 0},
        {"", true, true, 5560},
        {"ok.sh", false, true, 0},
        {"sub\\ok.sh", true, true, 0},
        {"missing.sh", false, false, 5560},
        {"missing.sh", true, true, 5560},
        {"loop.sh", true, true, 5561},
        {"plain.sh", false, false, 0},
        {"plain.sh", true, true, 5562},
        {"folder.sh", true, true, 5562},
        // The name may not leave the scripts folder, whether the script is mandatory or not.
        {"..\\outside.sh", false, true, 5560},
        {"C:\\Program Files\\Talvoro\\outside.sh", false, true, 5560},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.mandatory ? " mandatory" : " optional"));
        controller_->appScriptName_ = c.name;
        controller_->appScriptMandatory_ = c.mandatory;
        // Starts at a value that no case expects, so a check that forgets to set the code is
        // noticed.
        int code = -1;
        EXPECT_EQ(c.configured, controller_->checkAppScript(code));
        // The code is compared when the script is configured or when 0 is expected. The optional
        // "missing.sh" is the one row left out: its answer is false, and its code is not checked.
        if (c.configured || c.code == 0) {
            EXPECT_EQ(c.code, code);
        }
    }
}

TEST_F(BackupJobScriptsTest, EachPersonalityRunsTheScriptWithItsWordTheAppIdAndTheJobsVariables)
{
    // Arguments and variables land beside the script; "thaw" exits with 3.
    writeScript("appid.app.bat", "d=$(dirname \"$0\")\n"
                                 "printf '[%s]' \"$@\" > \"$d/args.$1\"\n"
                                 "printf '%s|%s|%s|%s|%s' \"$TAL_JOBNAME\" \"$TAL_APPNAME\" \"$SRC_USER_PASSWD\" "
                                 "\"$JovPassword\" \"$TAL_PHASE\" > \"$d/env.$1\"\n"
                                 "[ \"$1\" = thaw ] && exit 3\nexit 0");
    configure("appid.app.bat");
    controller_->jobName_ = "Job_0042";
    // One argument that no command interpreter reads: its blanks and ";" stay in it.
    controller_->appId_ = "4711; touch pwned";
    // This value must arrive in SRC_USER_PASSWD. In the expected text "Job_0042|db1#C:\data|sap
    // secret||" the two empty fields at the end are JovPassword and TAL_PHASE, which are not
    // filled for an application script.
    controller_->setSapDbPassword("sap secret");
    link_->session().setApplicationName("db1#C:\\data");

    // The personality is the number passed in and the word is the script's first argument. code is
    // what the call returns, exitCode what the script itself ended with: "thaw" exits with 3 and
    // the call returns 165.
    struct Case {
        int personality;
        const char* word;
        int code;
        int exitCode;
    };
    const Case cases[] = {
        {0, "init", 0, 0}, {1, "freeze", 0, 0}, {2, "thaw", 165, 3}, {3, "fini", 0, 0}, {4, "abort", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        ScriptExecutionResult result;
        EXPECT_EQ(c.code, controller_->runApplicationScript(120, c.personality, result));
        EXPECT_EQ(c.exitCode, result.exitCode);
        // The script's printf repeats its format for each argument, so "[init][4711; touch pwned]"
        // shows exactly two arguments, with the application id in one piece.
        EXPECT_EQ(std::string("[") + c.word + "][4711; touch pwned]",
                  readText(scripts_ / ("args." + std::string(c.word))));
        EXPECT_EQ("Job_0042|db1#C:\\data|sap secret||", readText(scripts_ / ("env." + std::string(c.word))));
    }
    EXPECT_FALSE(fs::exists(scripts_ / "pwned"));
    EXPECT_EQ(0u, runningChildCount());

    // 77 stands in the result beforehand to show that it is not written when no script runs. An
    // unknown personality, 5, returns 1, while a script that is not configured counts as success
    // and returns 0.
    ScriptExecutionResult untouched;
    untouched.exitCode = 77;
    EXPECT_EQ(1, controller_->runApplicationScript(120, 5, untouched));
    EXPECT_EQ(77, untouched.exitCode);
    controller_->appScriptConfigured_ = false;
    EXPECT_EQ(0, controller_->runApplicationScript(120, 0, untouched));
    EXPECT_EQ(77, untouched.exitCode);
}

TEST_F(BackupJobScriptsTest, AScriptPastItsTimeOutIsEndedWithItsWholeGroup)
{
    // The child's number is written to a temporary name and then renamed, so bg.pid is complete as
    // soon as it exists. The closing "wait" keeps the script itself running until it is ended.
    writeScript("slow.sh", "d=$(dirname \"$0\")\nsleep 1000 & echo $! > \"$d/bg.tmp\"; mv \"$d/bg.tmp\" \"$d/bg.pid\"\n"
                           "wait");
    configure("slow.sh");
    GatedClock clock;
    // Time stands still until the script has started its own child.
    clock.gate = [&] { return fs::exists(scripts_ / "bg.pid"); };
    ScriptExecutionResult result;
    EXPECT_EQ(164, controller_->runApplicationScript(5, BackupController::kPersonalityFreeze, result));
    EXPECT_EQ(164, result.exitCode);
    EXPECT_EQ(0u, result.message.find("Script timed out. Terminating script (pid="));
    EXPECT_GE(clock.elapsedMs(), 5000);
    const pid_t background = std::stoi(readText(scripts_ / "bg.pid"));
    // The background sleep is not a direct child of the test, so it cannot be waited for here. It
    // counts as ended when signal 0 finds no such process, or when it is a zombie that has not
    // been collected yet. The state letter follows the last ")" and a blank: in "123 (sleep) Z 1"
    // the bracket is at index 10 and the letter at 12.
    EXPECT_TRUE(waitFor([&] {
        std::ifstream stat("/proc/" + std::to_string(background) + "/stat");
        std::string content;
        std::getline(stat, content);
        const size_t close = content.rfind(')');
        return (::kill(background, 0) != 0 && errno == ESRCH) ||
               (close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z');
    }));
    EXPECT_EQ(0u, runningChildCount());
}

TEST_F(BackupJobScriptsTest, ALongScriptSendsAHeartbeatEveryTwoMinutesAndOneAfter)
{
    writeScript("wait.sh", "d=$(dirname \"$0\")\nwhile [ ! -f \"$d/stop\" ]; do sleep 0.01; done");
    configure("wait.sh");
    GatedClock clock;
    // 250 s of clock time, then the clock stands still while the script is let go.
    clock.gate = [&] {
        // Once 250 s have passed, the "stop" file ends the script's loop and the clock is held, so
        // no further two-minute mark can come up while the script finishes.
        if (clock.elapsedMs() < 250000)
            return true;
        std::ofstream(scripts_ / "stop") << "";
        return false;
    };
    ScriptExecutionResult result;
    EXPECT_EQ(0, controller_->runApplicationScript(600, BackupController::kPersonalityInit, result));
    // Two heartbeats fall due within the 250 s, at 120 s and at 240 s, and one more follows the
    // script. The limit of 600 s is not reached, so the run ends normally.
    EXPECT_EQ(3, heartbeatsReceived());
}

TEST_F(BackupJobScriptsTest, AFailingPreScriptAnswersTheFailedPrepareAndEndsTheJobWithoutCleanup)
{
    backup_testing::FastClock clock;
    writeScript("pre.bat", "d=$(dirname \"$0\")\n"
                           "printf '%s|%s|%s|%s' \"$TAL_JOBNAME\" \"$TAL_APPNAME\" \"$TAL_PHASE\" \"$TAL_BACKUPTYPE\" "
                           "> \"$d/pre.env\"\nexit 3");
    // The service protects the job's application, so that it stays in the job past its second phase.
    BackupTestConnector connector(true, [](services_testing::RecordingBackupService& service, int) {
        backup_testing::addApplication(service, "db1", "SqlInstance");
    });
    // Replaces the controller from SetUp() with one that has a connector, on the same session.
    controller_ = std::make_unique<ScriptController>(link_->session(), std::vector<ServiceProvider*>{&connector});
    ASSERT_EQ(0, controller_->init("<backup-start jobname='Job_0042' level='volume' backuptype='full'>"
                                   "<application name='db1' type='SqlInstance' path='C:\\data'/>"
                                   "<scripts><script phase='pre' path='pre.bat'/></scripts></backup-start>"));
    ASSERT_EQ(0, controller_->start());
    XmlCommand started;
    started.parse(link_->nextReply());
    EXPECT_EQ("backup-start", started.name);
    // Sent after the reply to the start has been read, so the next reply belongs to this message.
    link_->send("<backup-prepare/>");
    XmlCommand failed;
    failed.parse(link_->nextReply());
    EXPECT_EQ("backup-prepare", failed.name);
    EXPECT_EQ("failed", failed.getAttribute("value"));
    EXPECT_EQ("5579", failed.getAttribute("errorcode"));
    EXPECT_EQ("Superscript execution failed for pre phase. backup-prepare: script 'pre.bat' execution failed with "
              "Error 3.",
              failed.getAttribute("errormessage"));
    EXPECT_TRUE(link_->pumpUntil([&] { return controller_->isFinished(); }));
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), controller_->phases);
    // The job ends with that code; no "abort" script is defined, so nothing more is answered.
    EXPECT_EQ(1, link_->session().getJobStatus());
    // Whatever is still on the link after the job has finished must be a control message; a
    // further reply would have another code and fail here with its text.
    session_testing::RawFrame frame;
    while (session_testing::readRawFrame(link_->socket().applianceFd(), frame, 0))
        EXPECT_EQ(ControlMessage::kCode, frame.code) << frame.body;
    // The pre script did run and saw its phase. A full backup appears to it as app_logtruncate.
    EXPECT_EQ("Job_0042|db1#C:\\data|pre|app_logtruncate", readText(scripts_ / "pre.env"));
}

} // namespace
