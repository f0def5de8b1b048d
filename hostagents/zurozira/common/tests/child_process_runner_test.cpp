/*
 * Runs real child processes through ChildProcessRunner and checks the returned status, the output,
 * the exit code and the log. The receivers defined here sit at the two ends of a run: one supplies
 * the child's input through getText, the other is handed the output through write and can ask the
 * runner to quit. Tests of waiting install a fake clock, so that time limits pass without real
 * delay. Start results that a real launch does not give here come from a runner with its own
 * start. Several tests also check that no child stays registered as running afterwards.
 */
#include "hostagents/zurozira/common/child_process_runner.h"

#include "child_process_test_support.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/zurozira/common/running_children.h"

#include <chrono>
#include <vector>

namespace {

using childtest::ChildTest;

// Records every piece handed to write; can raise the runner's quit flag on a chosen line.
class RecordingReceiver : public ChildProcessIOReceiver {
public:
    // Keeps a pointer to the runner without owning it. It has to be called before write when
    // quitOn is set, because write raises the flag through that pointer.
    void attach(ChildProcess&, ChildProcessRunner& runner) override
    {
        runner_ = &runner;
        ++attached;
    }
    // The whole piece is compared, line end included: quitOn must be "ready\n" to match the output
    // line "ready".
    void write(const std::string& text) override
    {
        pieces.push_back(text);
        collected += text;
        if (!quitOn.empty() && text == quitOn)
            runner_->quitRequested = true;
    }
    std::string getText() override { return collected; }

    // Keeps the boundaries between deliveries, which collected loses: "a\n", "b\n" and "c" are
    // three pieces but one text, "a\nb\nc".
    std::vector<std::string> pieces;
    std::string collected;
    std::string quitOn;
    int attached = 0;

private:
    ChildProcessRunner* runner_ = nullptr;
};

// Feeds a fixed text to a child as its input. It stands on the input side, so write has nothing to
// do.
class InputWriter : public ChildProcessIOReceiver {
public:
    explicit InputWriter(std::string text) : text_(std::move(text)) {}
    void attach(ChildProcess&, ChildProcessRunner&) override { ++attached; }
    void write(const std::string&) override {}
    std::string getText() override { return text_; }
    int attached = 0;

private:
    std::string text_;
};

class ChildProcessRunnerTest : public ChildTest {};

TEST_F(ChildProcessRunnerTest, StatusTexts)
{
    // The position in the list is the numeric status. The last two entries, 8 and 9, lie past the
    // known statuses and must still give a text.
    const char* expected[] = {"Not Started", "Failed to fork",    "Still running",  "Exited",         "Timedout",
                              "cancelled",   "Not authenticated", "Failed to exec", "Unknown Status", "Unknown Status"};
    for (int status = 0; status < 10; ++status)
        EXPECT_STREQ(ChildProcessRunner::statusText(status), expected[status]) << status;
    ChildProcessRunner runner(std::vector<std::string>{"/bin/true"}, nullptr, nullptr);
    EXPECT_EQ(runner.getStatusText(), "Not Started");
}

TEST_F(ChildProcessRunnerTest, ExitedDeliversLinesAndLogsTheLaunch)
{
    RecordingReceiver receiver;
    // The last piece has no line end and comes from the error stream, so this covers both the
    // merging of the two streams and the delivery of an unfinished line when the child ends.
    ChildProcessRunner runner({"/bin/sh", "-c", "printf 'a\\nb\\n' ; printf c >&2; exit 4"}, nullptr, &receiver);
    EXPECT_EQ(runner.run(0), ChildProcessRunner::kExited);
    EXPECT_EQ(runner.getStatusText(), "Exited");
    EXPECT_EQ(runner.exitCode, 4);
    EXPECT_EQ(receiver.attached, 1);
    EXPECT_EQ(receiver.pieces, (std::vector<std::string>{"a\n", "b\n", "c"}));
    EXPECT_EQ(runner.output, "a\nb\nc");
    std::string log = logText();
    // Only the argument with blanks is shown in quotes. The backslash and n in it are two
    // characters of the shell text, not a line break, so the launch stays on one log line.
    EXPECT_NE(log.find("Launched process (pid " + std::to_string(runner.getChildPid()) +
                       ") with arguments [0]=/bin/sh [1]=-c [2]=\"printf 'a\\nb\\n' ; printf c >&2; exit 4\" "),
              std::string::npos)
        << log;
    EXPECT_EQ(runningChildCount(), 0u);
}

TEST_F(ChildProcessRunnerTest, DefaultReceiverKeepsOutputByteForByte)
{
    // Neither the carriage return nor the empty line may be lost or converted on the way through
    // the default receiver.
    ChildProcessRunner runner(std::vector<std::string>{"/bin/sh", "-c", "printf 'x\\r\\n\\ny'"}, nullptr, nullptr);
    EXPECT_EQ(runner.run(0), ChildProcessRunner::kExited);
    EXPECT_EQ(runner.output, "x\r\n\ny");
}

TEST_F(ChildProcessRunnerTest, InputIsFedThenClosed)
{
    // cat ends only when its input ends: without the close it would run until a time limit.
    InputWriter input("first\nsecond\n");
    ChildProcessRunner runner({"/bin/cat"}, &input, nullptr);
    EXPECT_EQ(runner.run(0), ChildProcessRunner::kExited);
    EXPECT_EQ(input.attached, 1);
    EXPECT_EQ(runner.output, "first\nsecond\n");

    // More input than a pipe holds, echoed back while it is fed.
    std::string big;
    // The child writes back while it is still being fed. A runner that wrote all of the input
    // before reading any output would block: the output pipe fills, cat stops reading, and then
    // the input pipe fills too.
    for (int i = 0; big.size() < 300000; ++i)
        big += "line " + std::to_string(i) + "\n";
    InputWriter bigInput(big);
    ChildProcessRunner echo({"/bin/cat"}, &bigInput, nullptr);
    EXPECT_EQ(echo.run(0), ChildProcessRunner::kExited);
    EXPECT_EQ(echo.output, big);

    // Without an input writer the child reads an empty input.
    ChildProcessRunner none(std::vector<std::string>{"/bin/cat"}, nullptr, nullptr);
    EXPECT_EQ(none.run(0), ChildProcessRunner::kExited);
    EXPECT_EQ(none.output, "");
}

TEST_F(ChildProcessRunnerTest, InputToPowershellGoesNowhere)
{
    writeTool("powershell", "cat; echo ran");
    InputWriter input("ignored\n");
    ChildProcessRunner runner({"powershell", "-Command", "x"}, &input, nullptr);
    EXPECT_EQ(runner.run(0), ChildProcessRunner::kExited);
    EXPECT_EQ(runner.output, "ran\n");
}

TEST_F(ChildProcessRunnerTest, TimeLimitEndsTheChild)
{
    platform::testing::FakeClock clock; // the runner's waits advance this clock, so the limit passes at once
    // The shell waits for a background sleep of 300 seconds, so the run can end in good time only
    // through the limit.
    ChildProcessRunner runner(std::vector<std::string>{"/bin/sh", "-c", "sleep 300 & wait"}, nullptr, nullptr);
    EXPECT_EQ(runner.run(2), ChildProcessRunner::kTimedOut);
    EXPECT_EQ(runner.getStatusText(), "Timedout");
    EXPECT_TRUE(processGone(runner.getChildPid()));
    EXPECT_NE(logText().find("Timed out. Command: /bin/sh, pid: " + std::to_string(runner.getChildPid())),
              std::string::npos);
    EXPECT_EQ(runningChildCount(), 0u);
}

TEST_F(ChildProcessRunnerTest, NoTimeLimitWaitsForTheChild)
{
    // A child that works before it writes, and one that closes its output a while before it ends.
    for (const char* script : {"sleep 1; echo done", "echo done; exec >&- 2>&-; sleep 1"}) {
        SCOPED_TRACE(script);
        platform::testing::FakeClock clock;
        ChildProcessRunner runner(std::vector<std::string>{"/bin/sh", "-c", script}, nullptr, nullptr);
        // Taken from the real clock, not the fake one, because the bound below depends on how long
        // the child really took.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(runner.run(0), ChildProcessRunner::kExited);
        // The cast drops the fraction, and the bound adds one second to make up for it: a run of
        // 1.2 seconds counts as 1 and allows fewer than 500 * 2 = 1000 sleeps.
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        EXPECT_EQ(runner.output, "done\n");
        // A working child is waited for, not polled without a pause: a test clock's sleeps return at once, and a
        // loop of them would take the processor from the child (tens of thousands of them a second). A loaded
        // machine may take the child several seconds.
        EXPECT_LT(clock.sleeps().size(), 500u * static_cast<size_t>(seconds.count() + 1));
    }
}

TEST_F(ChildProcessRunnerTest, QuitFlagEndsTheChild)
{
    ChildProcessRunner early(std::vector<std::string>{"/bin/sleep", "300"}, nullptr, nullptr);
    // A flag raised before run does not prevent the launch: the child gets a pid and is then
    // ended, which the checks below rely on.
    early.quitRequested = true;
    EXPECT_EQ(early.run(0), ChildProcessRunner::kCancelled);
    EXPECT_EQ(early.getStatusText(), "cancelled");
    EXPECT_GT(early.getChildPid(), 0);
    EXPECT_TRUE(processGone(early.getChildPid()));
    EXPECT_NE(logText().find("Received quit notification. Terminating process with pid: " +
                             std::to_string(early.getChildPid())),
              std::string::npos);

    // Raised by the output receiver on a line of output.
    RecordingReceiver receiver;
    receiver.quitOn = "ready\n";
    // The exec replaces the shell with sleep, so the runner's pid is that of the sleeping process
    // itself. The flag goes up inside write, while the runner is delivering output, and the line
    // that raised it must still be kept.
    ChildProcessRunner runner({"/bin/sh", "-c", "echo ready; exec sleep 300"}, nullptr, &receiver);
    EXPECT_EQ(runner.run(0), ChildProcessRunner::kCancelled);
    EXPECT_EQ(runner.output, "ready\n");
    EXPECT_TRUE(processGone(runner.getChildPid()));
}

TEST_F(ChildProcessRunnerTest, StartFailuresGiveTheirStatusAndWarning)
{
    ChildProcessRunner missing(std::vector<std::string>{"no-such-tool-x", "a"}, nullptr, nullptr);
    // A program that cannot be found is reported as a failed fork, with -1 in place of a pid in
    // the log.
    EXPECT_EQ(missing.run(0), ChildProcessRunner::kFailedToFork);
    EXPECT_EQ(missing.getStatusText(), "Failed to fork");
    // The failure text follows on a line of its own.
    std::string log = logText();
    // The position is kept so that the next search starts at the warning, which proves the order
    // of the two lines. The assertion has to come first, since a search from npos could find
    // nothing.
    size_t warning = log.find("Failed to fork. Command: no-such-tool-x, pid: -1\n");
    ASSERT_NE(warning, std::string::npos) << log;
    EXPECT_NE(log.find("] Failed to start no-such-tool-x: ", warning), std::string::npos) << log;

    ChildProcessRunner unknownUser(std::vector<std::string>{"/bin/true"}, nullptr, nullptr, "nobody-here", "pw");
    // An unknown user has a status of its own and -2 in place of a pid. The child's state remains
    // "not started", unlike that of a start that was tried and failed.
    EXPECT_EQ(unknownUser.run(0), ChildProcessRunner::kNotAuthenticated);
    EXPECT_EQ(unknownUser.getStatusText(), "Not authenticated");
    EXPECT_EQ(unknownUser.output, "");
    EXPECT_EQ(unknownUser.getState(), ChildProcess::kNotStarted);
    EXPECT_NE(logText().find("Authentication failed. Command: /bin/true, pid: -2"), std::string::npos);
    EXPECT_EQ(runningChildCount(), 0u);
}

// A start that reports what the platform cannot produce here: an exec failure, or a child that never started.
class ScriptedStartRunner : public ChildProcessRunner {
public:
    ScriptedStartRunner(int result)
        : ChildProcessRunner(std::vector<std::string>{"tool"}, nullptr, nullptr), result_(result)
    {}
    using ChildProcessRunner::start;
    // Returns the chosen result without launching anything. This override would hide the other
    // overloads of start, which the using line above keeps visible.
    int start(const std::vector<std::string>&, const std::string&, const std::string&, const std::string&) override
    {
        // Only the exec failure leaves a text in messages, which the test then expects in the log
        // after the warning.
        if (result_ == -3)
            messages << "exec went wrong";
        return result_;
    }

private:
    int result_;
};

TEST_F(ChildProcessRunnerTest, ExecFailureAndNeverStartedChild)
{
    ScriptedStartRunner exec(-3);
    EXPECT_EQ(exec.run(0), ChildProcessRunner::kFailedToExec);
    EXPECT_EQ(exec.getStatusText(), "Failed to exec");
    std::string log = logText();
    size_t warning = log.find("Failed to exec on child. Command: tool, pid: -3\n");
    ASSERT_NE(warning, std::string::npos) << log;
    EXPECT_NE(log.find("] exec went wrong\n", warning), std::string::npos) << log;

    // A start that claims a process but leaves the child "not started": the poll says so.
    ScriptedStartRunner never(4242);
    // No process stands behind 4242. The result looks like a valid pid, so run gets past the start
    // checks, and the child's state is what ends the run.
    EXPECT_EQ(never.run(0), ChildProcessRunner::kNotStarted);
    EXPECT_EQ(never.getStatusText(), "Not Started");
    EXPECT_NE(logText().find("failed to start tool"), std::string::npos);
}

TEST_F(ChildProcessRunnerTest, ArgumentsReachTheChildExactlyAndShowQuoted)
{
    writeTool("showargs", "for a in \"$@\"; do echo \"<$a>\"; done");
    // The tool prints each argument between angle brackets, so an argument that was split, joined
    // or expanded by a shell would be visible.
    ChildProcessRunner runner(std::vector<std::string>{"showargs", "C:\\Program Files\\x", "$HOME", "it's", "a\"b"},
                              nullptr, nullptr);
    EXPECT_EQ(runner.run(0), ChildProcessRunner::kExited);
    EXPECT_EQ(runner.output, "<C:\\Program Files\\x>\n<$HOME>\n<it's>\n<a\"b>\n");
    // The quotes belong to the log text only, as the output above shows. Arguments with a blank or
    // a single quote get them, while a"b is shown bare.
    EXPECT_NE(logText().find("[1]=\"C:\\Program Files\\x\" [2]=$HOME [3]=\"it's\" [4]=a\"b "), std::string::npos)
        << logText();

    // A program path with a blank.
    writeTool("tool with blank", "echo ok");
    // The path is passed without quotes, and its blank must not cut the program name short.
    ChildProcessRunner blank(std::vector<std::string>{(root_ / "bin/tool with blank").string()}, nullptr, nullptr);
    EXPECT_EQ(blank.run(0), ChildProcessRunner::kExited);
    EXPECT_EQ(blank.output, "ok\n");
}

TEST_F(ChildProcessRunnerTest, LaunchLineHidesConnectStrings)
{
    // The stars cover the blank, the user name, the slash and the password, one for each
    // character: " scott/tiger" has 12 characters and becomes 12 stars, while "@orcl" stays
    // readable. After CATALOG a second connect string is covered in the same way. With plain.bat
    // the text is left as it is, so the name of the script decides.
    struct Case {
        const char* element;
        const char* shown;
    } cases[] = {
        {"C:\\ora\\sqlplusShell.bat scott/tiger@orcl", "C:\\ora\\sqlplusShell.bat************@orcl"},
        {"rmanShell.bat sys/pw@db CATALOG rcat/secret@rcdb", "rmanShell.bat*******@db CATALOG************@rcdb"},
        {"rmanShell.bat sys/pw@db NOCATALOG x/y@z", "rmanShell.bat*******@db NOCATALOG x/y@z"},
        {"sqlplusShell.bat user/pass", "sqlplusShell.bat**********"},
        {"plain.bat user/pass@x", "plain.bat user/pass@x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        EXPECT_EQ(ChildProcessRunner::maskArgument(c.element), c.shown);
    }

    ChildProcessRunner oracle(ChildArgumentVector{{"cmd", "/c", "C:\\ora\\sqlplusShell.bat scott/tiger@orcl"}});
    // Called directly with an invented pid, so the log line can be checked without starting a
    // child.
    oracle.logLaunch(77);
    std::string log = logText();
    EXPECT_NE(log.find("Launched process (pid 77) with arguments [0]=cmd [1]=/c [2]=C:\\ora\\sqlplusShell.bat"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("tiger"), std::string::npos);
    EXPECT_EQ(log.find("scott"), std::string::npos);

    ChildProcessRunner mount(ChildArgumentVector{{"OracleAppMount.exe", "secret"}});
    mount.logLaunch(78);
    // For this program the whole launch line is left out. The pid differs from the 77 above so
    // that the search cannot hit the earlier line.
    EXPECT_EQ(logText().find("pid 78"), std::string::npos);
}

TEST_F(ChildProcessRunnerTest, StartOnlyLaunches)
{
    ChildProcessRunner runner(std::vector<std::string>{"/bin/sh", "-c", "echo hi"}, nullptr, nullptr);
    int pid = runner.start();
    ASSERT_GT(pid, 0);
    // A bare start does not register the child as running, and the caller has to poll for its
    // output and its end.
    EXPECT_EQ(runningChildCount(), 0u);
    EXPECT_NE(logText().find("Launched process (pid " + std::to_string(pid) + ")"), std::string::npos);
    std::string output, text;
    int code = -1;
    // The limit on turns keeps a child that never ends from hanging the test.
    for (int turn = 0; turn < 5000 && runner.readOutput(text, &code) == ChildProcess::kRunning; ++turn)
        output += text;
    // The call that ends the loop skips the loop body, so any text it returned has to be added
    // here.
    output += text;
    EXPECT_EQ(output, "hi\n");
}

// Complete lines are handed on and the unfinished rest stays in pending for the next call. "thr"
// waits until "ee\n" arrives and then goes out as "three\n", an empty line counts as a piece, and
// the final call with true sends "four" although it has no line end.
TEST(ChildProcessIOReceiverTest, DeliverLines)
{
    RecordingReceiver receiver;
    std::string pending = "one\ntwo\nthr";
    receiver.deliverLines(pending, false);
    EXPECT_EQ(pending, "thr");
    pending += "ee\n\nfour";
    receiver.deliverLines(pending, false);
    EXPECT_EQ(pending, "four");
    receiver.deliverLines(pending, true);
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(receiver.pieces, (std::vector<std::string>{"one\n", "two\n", "three\n", "\n", "four"}));
}

} // namespace
