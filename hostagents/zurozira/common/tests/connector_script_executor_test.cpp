/*
 * Runs ConnectorScriptExecutor against real shell scripts and checks results, environment,
 * accounts, time limits, heartbeats and super-scripts. Most tests write a script, describe it as a
 * ConnectorScript and go through run(); the super-script tests first fill the executor from a
 * request with load() and then call SuperScripting with a phase. The returned code and the
 * ScriptExecutionResult are checked separately because they can differ: a script that exits with 2
 * returns 5579, while one that cannot be started returns 0 and has 162 in its result. Tests about
 * time use a gated clock, so that minutes of clock time need not be waited for.
 */
#include "hostagents/zurozira/common/connector_script_executor.h"

#include "hostagents/platform/accounts.h"
#include "hostagents/zurozira/common/base_script.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/common/running_children.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "script_test_support.h"

#include <memory>

namespace {

using scripttest::CountingWatch;
using scripttest::GatedClock;
using scripttest::ScriptTest;
namespace fs = std::filesystem;

// The executor is created after the base fixture is set up and dropped before it is torn down, so
// it lives only while the base's environment stands.
class ExecutorTest : public ScriptTest {
protected:
    void SetUp() override
    {
        ScriptTest::SetUp();
        executor_ = std::make_unique<ConnectorScriptExecutor>();
        executor_->enabled = true;
    }
    void TearDown() override
    {
        // Reset by hand also because request_ is the later member and would otherwise be destroyed
        // before the executor that was loaded from it.
        executor_.reset();
        ScriptTest::TearDown();
    }

    // A script of the scripts folder with the given phase and time limit.
    static ConnectorScript script(const std::string& path, const std::string& phase = "", int32_t timeout = 0)
    {
        ConnectorScript s;
        s.path = path;
        s.phase = phase;
        s.timeout = timeout;
        return s;
    }

    // Relative script paths are resolved against the executor's own scripts folder. The defaults
    // mean no extra variables, no watch, no heartbeats and no account to log on with.
    int run(ConnectorScript& s, ScriptExecutionResult& result, const std::map<std::string, std::string>& vars = {},
            ScriptRunWatch* watch = nullptr, bool heartbeats = false, const std::string& user = "",
            const std::string& password = "")
    {
        return executor_->executeScript(s, vars, result, watch, user, password, executor_->scriptsFolder, heartbeats);
    }

    // Loads the super-scripts of a request text.
    int load(const std::string& request)
    {
        // The member keeps the parsed tree alive after the call. Only the root's first child is
        // handed over, so the root's name plays no part here: some tests use r instead of
        // backup-start. A request that yields no command is passed on as null.
        request_.reset(XmlCommand::create(request));
        return executor_->loadSuperScripts(request_ ? request_->firstChild : nullptr);
    }

    std::unique_ptr<ConnectorScriptExecutor> executor_;
    std::unique_ptr<XmlCommand> request_;
};

TEST_F(ExecutorTest, ExitCodesAndWhatTheResultSays)
{
    // A non-zero exit gives the outcome 5579, with the script's own code in the result. A shell
    // killed by signal 9 is reported as 128 + 9 = 137.
    struct Case {
        const char* body;
        int outcome;
        int32_t exitCode;
    } cases[] = {
        {"exit 0", 0, 0},
        {"exit 2", 5579, 2},
        {"kill -9 $$", 5579, 137},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        writeScript("s.bat", c.body);
        ConnectorScript s = script("s.bat");
        ScriptExecutionResult result;
        // Set beforehand to show that a script that ran to its end leaves the message alone, even
        // when it failed.
        result.message = "kept";
        EXPECT_EQ(c.outcome, run(s, result));
        EXPECT_EQ(c.exitCode, result.exitCode);
        EXPECT_EQ("kept", result.message);
        EXPECT_NE(std::string::npos,
                  logText().find("Script execution completed. Exit code: " + std::to_string(c.exitCode)));
        EXPECT_EQ(0u, runningChildCount());
    }
}

TEST_F(ExecutorTest, DisabledExecutorRunsNothing)
{
    writeScript("s.bat", "touch \"$0.ran\"");
    executor_->enabled = false;
    ConnectorScript s = script("s.bat");
    ScriptExecutionResult result;
    // A disabled executor returns 0 just as a successful run does. The untouched 7 and the absent
    // marker file are what tell the two apart.
    result.exitCode = 7;
    EXPECT_EQ(0, run(s, result));
    EXPECT_EQ(7, result.exitCode);
    EXPECT_FALSE(fs::exists(scripts_ / "s.bat.ran"));
}

TEST_F(ExecutorTest, ArgumentsTravelAsGivenFromTheScriptsFolder)
{
    // Each argument on a line of its own, then the working folder.
    writeScript("with blank/args.bat", "for a in \"$@\"; do echo \"<$a>\"; done > \"$OUT\"; pwd >> \"$OUT\"");
    const fs::path out = root_ / "args.txt";
    ConnectorScript s = script("with blank\\args.bat", "pre");
    // If a shell interpreted these, the second would create the file "hacked" in the working
    // folder and the third would turn into the output of id. The empty one must still arrive as an
    // argument of its own. The phase comes before them all, as $1.
    s.arguments = {"a b c", "x\"; touch hacked; \"", "$(id)", ""};
    ScriptExecutionResult result;
    EXPECT_EQ(0, run(s, result, {{"OUT", out.string()}}));
    EXPECT_EQ("<pre>\n<a b c>\n<x\"; touch hacked; \">\n<$(id)>\n<>\n" + fs::canonical(scripts_).string() + "\n",
              readText(out));
    EXPECT_FALSE(fs::exists(scripts_ / "hacked"));
    EXPECT_NE(std::string::npos,
              logText().find("Launched script with arguments [0]=\"C:\\Program Files\\Talvoro\\scripts\\with "
                             "blank\\args.bat\" [1]=pre [2]=a b c "));
}

TEST_F(ExecutorTest, VariablesOfTheCallerWinOverTheScriptsAndTheExecutors)
{
    // Each variable is set at different levels: PHASE by the script's phase and the caller, SHARED
    // by the script and the executor, MINE and EXEC in one place each. TAL_SCRIPT_TMOUT comes out
    // as 600 although the definition names no time limit.
    writeScript("env.bat", "echo \"$PHASE|$MINE|$SHARED|$TAL_SCRIPT_TMOUT|$EXEC\" > \"$OUT\"");
    const fs::path out = root_ / "env.txt";
    std::unique_ptr<XmlCommand> definition(
        XmlCommand::create("<script phase='pre' path='env.bat'><script-env name='MINE' value='script'/>"
                           "<script-env name='SHARED' value='script'/></script>"));
    ConnectorScript s;
    s.parse(*definition);
    executor_->setEnvironment("SHARED", "executor");
    // Trailing blanks and tabs are dropped, and the first value set for a name stays: EXEC reaches
    // the script as "executor", not as "second".
    executor_->setEnvironment("EXEC", "executor \t ");
    executor_->setEnvironment("EXEC", "second");
    ScriptExecutionResult result;
    EXPECT_EQ(0, run(s, result, {{"PHASE", "caller"}, {"OUT", out.string()}}));
    EXPECT_EQ("caller|script|script|600|executor\n", readText(out));
}

TEST_F(ExecutorTest, OutputLinesReachTheJobStatusLogLastLineToo)
{
    // Three ways for a line to end: a line feed, a carriage return with a line feed, and just the
    // end of the output. The last needs the remaining text passed on when the script closes its
    // output.
    writeScript("out.bat", "printf 'one\\ntwo\\r\\nlast without feed'");
    ConnectorScript s = script("out.bat");
    ScriptExecutionResult result;
    EXPECT_EQ(0, run(s, result));
    const std::string log = logText();
    EXPECT_NE(std::string::npos, log.find("Script: one"));
    EXPECT_NE(std::string::npos, log.find("Script: two"));
    EXPECT_NE(std::string::npos, log.find("Script: last without feed"));
}

TEST_F(ExecutorTest, StartFailuresAreNotStartedRuns)
{
    platform::AccountRecord account;
    account.name = "runner";
    // The account may log on for batch work, so in the cases that name it the password is the only
    // thing wrong.
    account.rights = {platform::kBatchLogonRight};
    ASSERT_EQ(0u, platform::createAccount(account, "right", 1000));
    writeScript("s.bat", "touch \"$0.ran\"");
    struct Case {
        const char* name;
        std::string path;
        std::string user;
        std::string password;
    } cases[] = {
        {"no such program", "gone.bat", "", ""},
        {"unknown account", "s.bat", "nobody-here", encryptString("x")},
        {"wrong password", "s.bat", "runner", encryptString("wrong")},
        // Not a protected value: decrypts to nothing, and the log-on fails.
        {"password in the clear", "s.bat", "runner", "right"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectorScript s = script(c.path);
        ScriptExecutionResult result;
        // A failed start still returns 0. A caller has to look at exit code 162 and the message to
        // learn that nothing ran.
        EXPECT_EQ(0, run(s, result, {}, nullptr, false, c.user, c.password));
        EXPECT_EQ(162, result.exitCode);
        EXPECT_EQ("Script not started", result.message);
        EXPECT_FALSE(fs::exists(scripts_ / "s.bat.ran"));
        EXPECT_EQ(0u, runningChildCount());
    }
}

TEST_F(ExecutorTest, RunsAsTheAccountsUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "running a child as another user needs root";
    platform::AccountRecord account;
    account.name = "runner";
    account.rights = {platform::kBatchLogonRight};
    account.linuxUser = "nobody";
    ASSERT_EQ(0u, platform::createAccount(account, "right", 1000));
    // The other user needs execute permission on every folder down to the script. The root gets it
    // here, which is why the loop below can stop on reaching it.
    fs::permissions(root_, fs::perms::others_exec, fs::perm_options::add);
    const fs::path out = root_ / "id";
    fs::create_directories(out);
    fs::permissions(out, fs::perms::all);
    writeScript("id.bat", "id -un > \"$OUT/user\"", fs::perms::all);
    for (fs::path p = scripts_; p != root_; p = p.parent_path())
        fs::permissions(p, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
    ConnectorScript s = script("id.bat");
    ScriptExecutionResult result;
    EXPECT_EQ(0, run(s, result, {{"OUT", out.string()}}, nullptr, false, "runner", encryptString("right")));
    EXPECT_EQ("nobody\n", readText(out / "user"));
}

TEST_F(ExecutorTest, TimeLimitEndsTheScriptsWholeGroup)
{
    const fs::path pidFile = root_ / "background.pid";
    // The pid is written under another name and then moved, so once the file exists it is
    // complete; the gate and the later read can't meet an empty one. The final wait keeps the
    // shell running until the limit strikes.
    writeScript("slow.bat", "sleep 1000 & echo $! > \"$PIDFILE.tmp\"; mv \"$PIDFILE.tmp\" \"$PIDFILE\"; wait");
    GatedClock clock;
    // Time stands still until the script has started its own child.
    clock.gate = [&] { return fs::exists(pidFile); };
    ConnectorScript s = script("slow.bat", "", 5);
    ScriptExecutionResult result;
    EXPECT_EQ(164, run(s, result, {{"PIDFILE", pidFile.string()}}));
    EXPECT_EQ(164, result.exitCode);
    EXPECT_EQ(0u, result.message.find("Script timed out. Terminating script (pid="));
    EXPECT_GE(clock.elapsedMs(), 5000);
    const pid_t background = std::stoi(readText(pidFile));
    // The sleep is a child of the script, not of this process, so ending the shell alone would
    // leave it running.
    EXPECT_TRUE(processGone(background));
    EXPECT_EQ(0u, runningChildCount());
}

TEST_F(ExecutorTest, HeartbeatsAboutEveryTwoMinutesAndAtTheEndOnlyWhenAsked)
{
    const fs::path stop = root_ / "stop";
    writeScript("wait.bat", "while [ ! -f \"$STOP\" ]; do sleep 0.01; done");
    GatedClock clock;
    for (bool heartbeats : {true, false}) {
        SCOPED_TRACE(heartbeats);
        fs::remove(stop);
        CountingWatch watch;
        // Three heartbeats in, the script is let go; without heartbeats, after ten minutes of clock time.
        watch.onHeartbeat = [&](size_t count) {
            // Creating the stop file is what ends the script's loop, so with heartbeats on, the
            // third one decides how long the run lasts.
            if (count == 3)
                std::ofstream(stop) << "";
        };
        const int64_t begin = platform::steadyMs();
        // Once the script is let go, time stands still until it ends: a slow machine must not see more heartbeats.
        clock.gate = [&] {
            if (!heartbeats && platform::steadyMs() - begin >= 600000)
                std::ofstream(stop) << "";
            return !fs::exists(stop);
        };
        ConnectorScript s = script("wait.bat");
        ScriptExecutionResult result;
        EXPECT_EQ(0, run(s, result, {{"STOP", stop.string()}}, &watch, heartbeats));
        if (!heartbeats) {
            EXPECT_TRUE(watch.heartbeats.empty());
            continue;
        }
        // Three heartbeats at about 120, 240 and 360 seconds, plus the one at the end of the run.
        ASSERT_EQ(4u, watch.heartbeats.size());
        int64_t previous = begin;
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_GE(watch.heartbeats[i] - previous, 120000);
            // Each gap is measured from the heartbeat before it, with up to a second of lateness
            // allowed, so small delays may add up over the run without failing the test.
            EXPECT_LT(watch.heartbeats[i] - previous, 121000);
            previous = watch.heartbeats[i];
        }
        EXPECT_GE(watch.heartbeats[3], watch.heartbeats[2]);
    }
}

TEST_F(ExecutorTest, ARunWithoutALimitEndsWithItsJob)
{
    writeScript("forever.bat", "while true; do sleep 0.01; done");
    GatedClock clock;
    CountingWatch watch;
    bool cancelled = false;
    // True from the second heartbeat on. The closing third one sets it back to false, which does
    // no harm, as the run has taken the stop code by then.
    watch.onHeartbeat = [&](size_t count) { cancelled = count == 2; };
    // The watch's non-zero answer becomes both the returned code and the exit code in the result.
    watch.stop = [&] { return cancelled ? 5140 : 0; };
    ConnectorScript s = script("forever.bat");
    ScriptExecutionResult result;
    EXPECT_EQ(5140, run(s, result, {}, &watch, true));
    EXPECT_EQ(5140, result.exitCode);
    EXPECT_NE(std::string::npos, result.message.find("Terminating script (pid="));
    EXPECT_EQ(3u, watch.heartbeats.size());
    EXPECT_EQ(0u, runningChildCount());
}

TEST_F(ExecutorTest, LoadSuperScriptsCodes)
{
    // The enabled column shows that only a request without a scripts element switches the executor
    // off; the other refusals leave it on.
    struct Case {
        const char* name;
        const char* request;
        int code;
        bool enabled;
        const char* logged;
    } cases[] = {
        // Refused before anything is looked at: the executor stays as it was.
        {"no children", "<backup-start/>", 5104, true, "No super scripts found in XML command."},
        {"no scripts element", "<backup-start><other/></backup-start>", 5100, false, "Superscripts not enabled."},
        {"password without account",
         "<backup-start><other/><scripts authpassword='p'><script phase='pre' "
         "path='a.bat'/></scripts></backup-start>",
         5103, true, "Superscript username attribute missing, only password specified."},
        {"no definitions", "<backup-start><scripts authusername='u'/></backup-start>", 5104, true,
         "Superscript script definitions missing."},
        {"loaded", "<backup-start><scripts><script phase='pre' path='a.bat'/></scripts></backup-start>", 0, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh executor for each case, since one case switches it off and another fills it with
        // a script.
        executor_ = std::make_unique<ConnectorScriptExecutor>();
        executor_->enabled = true;
        log_->clear();
        EXPECT_EQ(c.code, load(c.request));
        EXPECT_EQ(c.enabled, executor_->enabled);
        EXPECT_NE(std::string::npos, logText().find(c.logged));
        // A refused request must leave no phase behind that a later SuperScripting call could run.
        if (c.code != 0) {
            EXPECT_TRUE(executor_->scriptsByPhase.empty());
        }
    }
}

TEST_F(ExecutorTest, SuperScriptsRunByPhase)
{
    const fs::path out = root_ / "phases.txt";
    // With args='x,y' the script gets the phase as $1 and the single argument "x y" as $2: the
    // comma becomes a blank and doesn't split the text in two.
    writeScript("pre.bat", "echo \"pre $1 $2 [$TAL_APPNAME] $TAL_JOBNAME\" >> \"$OUT\"");
    writeScript("post1.bat", "echo post1 >> \"$OUT\"");
    writeScript("post2.bat", "echo \"post2 $PHASE\" >> \"$OUT\"");
    // Definitions without a phase or a path are logged and skipped, and loading still succeeds. Of
    // two scripts for the same phase the later one counts, so post1.bat must never run.
    ASSERT_EQ(0, load("<backup-start><scripts opname='nightly'>"
                      "<script phase='pre' path='pre.bat' args='x,y'/>"
                      "<script path='nophase.bat'/><script phase='final'/><comment/>"
                      "<script phase='post' path='post1.bat'/><script phase='post' path='post2.bat'/>"
                      "</scripts><hostObjectMetadata><host><applications>"
                      "<application name='SQL01'/><other name='no'/><application/><application name='Exch'/>"
                      "</applications></host></hostObjectMetadata></backup-start>"));
    EXPECT_NE(std::string::npos, logText().find("Superscript command missing script phase attribute."));
    EXPECT_NE(std::string::npos, logText().find("Superscript command missing script path attribute."));
    // Only application elements that have a name contribute, joined by a blank.
    EXPECT_EQ("SQL01 Exch", executor_->getEnvironment()["TAL_APPNAME"]);

    const std::map<std::string, std::string> vars = {{"TAL_JOBNAME", "job7"}, {"OUT", out.string()}};
    for (const char* phase : {"init", "pre", "post", "final"}) {
        SCOPED_TRACE(phase);
        log_->clear();
        std::string failure = "untouched";
        EXPECT_EQ(0, executor_->SuperScripting(phase, vars, nullptr, failure));
        EXPECT_EQ("untouched", failure);
        // The final phase counts as undefined because its only definition had no path. Skipping a
        // phase returns 0, like success, so the log line is what shows the difference.
        const bool defined = std::string(phase) == "pre" || std::string(phase) == "post";
        EXPECT_EQ(!defined, logText().find(std::string("SuperScripting: Script for ") + phase +
                                           " phase not set. Skipping...") != std::string::npos);
        if (std::string(phase) == "post") {
            EXPECT_NE(std::string::npos, logText().find("SuperScripting (nightly): Executing host side script "
                                                        "(post2.bat) for post phase as user ''"));
        }
    }
    EXPECT_EQ("pre pre x y [SQL01 Exch] job7\npost2 post\n", readText(out));
}

TEST_F(ExecutorTest, SuperScriptFailures)
{
    writeScript("fails.bat", "exit 2");
    ASSERT_EQ(0, load("<r><scripts><script phase='post' path='fails.bat'/><script phase='pre' path='gone.bat'/>"
                      "</scripts></r>"));
    std::string failure;
    EXPECT_EQ(5579, executor_->SuperScripting("post", {}, nullptr, failure));
    EXPECT_EQ(2, executor_->getResult().exitCode);
    EXPECT_EQ("script 'fails.bat' execution failed with Error 2.", failure);
    EXPECT_NE(std::string::npos, logText().find("SuperScripting execution error message. script 'fails.bat'"));

    failure = "untouched";
    // Here a script that could not be started is an error, 5560, in the returned code and in the
    // stored result, unlike the 0 and 162 of a direct executeScript call. The failure text is left
    // alone.
    EXPECT_EQ(5560, executor_->SuperScripting("pre", {}, nullptr, failure));
    EXPECT_EQ(5560, executor_->getResult().exitCode);
    EXPECT_EQ("untouched", failure);
}

TEST_F(ExecutorTest, AnExecutorLeftWithoutScriptsRunsNothing)
{
    writeScript("a.bat", "touch \"$0.ran\"");
    // This refusal leaves the executor enabled but without any phase, so the call below ends at
    // the skipped phase and not at the enabled flag.
    ASSERT_EQ(5103, load("<r><scripts authpassword='p'><script phase='pre' path='a.bat'/></scripts></r>"));
    std::string failure;
    EXPECT_EQ(0, executor_->SuperScripting("pre", {}, nullptr, failure));
    EXPECT_NE(std::string::npos, logText().find("SuperScripting: Script for pre phase not set. Skipping..."));
    EXPECT_FALSE(fs::exists(scripts_ / "a.bat.ran"));
}

} // namespace
