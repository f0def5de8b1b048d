/*
 * Exercises ChildProcess on its own, with real programs and small shell tools written by the
 * fixture. A test typically calls start, which gives a pid or a negative result, and then polls
 * readOutput until the child has ended, gathering text and exit code on the way. Other tests cover
 * what surrounds that path: command lines, environment, input, termination, and starts that fail.
 * Injected platform faults produce failures that cannot be had on demand, and they are cleared
 * again because they would affect later calls.
 */
#include "hostagents/zurozira/common/child_process.h"

#include "child_process_test_support.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"

#include <fcntl.h>

namespace {

using childtest::ChildTest;
namespace fs = std::filesystem;

// Polls until the child is seen to end; the last result of readOutput.
int readToEnd(ChildProcess& child, std::string& output, int& exitCode)
{
    // The value 2 means "keep polling", so starting with it lets the first poll happen. If the
    // child has not ended after 5000 turns, 2 is returned and a caller that expects kEnded fails
    // instead of hanging.
    int result = 2;
    for (int turn = 0; turn < 5000 && result == 2; ++turn) {
        std::string text;
        result = child.readOutput(text, &exitCode);
        // Added after every poll, the last one included, since the poll that reports the end may
        // still bring text. The caller's string is not cleared first.
        output += text;
    }
    return result;
}

class ChildProcessTest : public ChildTest {};

TEST_F(ChildProcessTest, OutputAndErrorArriveMergedInOrderWithExitCode)
{
    ChildProcess child;
    // The lines alternate between the output and error streams, so the expected order shows that
    // both arrive as one stream.
    int pid = child.start({"/bin/sh", "-c", "echo one; echo two >&2; echo three; echo four >&2; exit 7"});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(child.getChildPid(), pid);
    EXPECT_EQ(child.getState(), ChildProcess::kRunning);

    std::string output;
    int exitCode = -1;
    EXPECT_EQ(readToEnd(child, output, exitCode), ChildProcess::kEnded);
    EXPECT_EQ(output, "one\ntwo\nthree\nfour\n");
    EXPECT_EQ(exitCode, 7);
    // Ended: nothing more, and the pipes are closed.
    std::string more = "x";
    // The string held "x" before the call, so finding it empty shows that readOutput clears it
    // even when there is nothing left to read.
    EXPECT_EQ(child.readOutput(more, &exitCode), ChildProcess::kEnded);
    EXPECT_TRUE(more.empty());
    EXPECT_EQ(child.getStdinHandle(), -1);
    EXPECT_EQ(child.getStdoutHandle(), -1);
}

TEST_F(ChildProcessTest, LargeOutputArrivesWhole)
{
    ChildProcess child;
    ASSERT_GT(child.start({"/bin/sh", "-c", "i=0; while [ $i -lt 3000 ]; do echo line$i; i=$((i+1)); done"}), 0);
    std::string output;
    int exitCode = -1;
    EXPECT_EQ(readToEnd(child, output, exitCode), ChildProcess::kEnded);
    // The exact text is rebuilt, 25,890 bytes in all, so a piece lost, repeated or swapped between
    // two reads would be noticed.
    std::string expected;
    for (int i = 0; i < 3000; ++i)
        expected += "line" + std::to_string(i) + "\n";
    EXPECT_EQ(output, expected);
}

TEST_F(ChildProcessTest, ChildSeesOnlyItsThreeStandardDescriptors)
{
    // A descriptor the agent opened as inheritable must still not reach the child.
    int leaked = ::open("/dev/null", O_RDONLY);
    // A number below 3 would prove nothing, because the child has descriptors 0 to 2 in any case.
    ASSERT_GE(leaked, 3);
    ChildProcess child;
    // The shell replaces $$ with its own pid, so the listing is that of the started child and not
    // of the agent.
    ASSERT_GT(child.start({"/bin/sh", "-c", "ls /proc/$$/fd"}), 0);
    std::string output;
    int exitCode = -1;
    readToEnd(child, output, exitCode);
    ::close(leaked);
    EXPECT_EQ(output, "0\n1\n2\n");
    EXPECT_EQ(exitCode, 0);
}

TEST_F(ChildProcessTest, FirstArgumentMayHoldAWholeCommandLine)
{
    writeTool("show args", "for a in \"$@\"; do echo \"<$a>\"; done");
    ChildProcess child;
    // A quoted program path with a blank, words split at blanks, later elements passed exactly as given.
    ASSERT_GT(child.start({"\"" + (root_ / "bin/show args").string() + "\" a  \"b c\"", "d e", "$HOME", ""}), 0);
    std::string output;
    int exitCode = -1;
    readToEnd(child, output, exitCode);
    // The first element is split into the program, "a" and "b c", with the quotes removed. The
    // later elements are not parsed again: "d e" stays whole, $HOME is not expanded, and the empty
    // string still arrives as an argument.
    EXPECT_EQ(output, "<a>\n<b c>\n<d e>\n<$HOME>\n<>\n");
}

TEST_F(ChildProcessTest, ProgramThatDoesNotExistFailsToStart)
{
    ChildProcess child;
    EXPECT_EQ(child.start({"no-such-program-here", "x"}), -1);
    EXPECT_EQ(child.getState(), ChildProcess::kStartFailed);
    // Searching backwards from position 0 can match only at the start, so this tests how the text
    // begins. The reason after the colon is left open.
    EXPECT_EQ(child.getOutput().rfind("Failed to start no-such-program-here: ", 0), 0u) << child.getOutput();
    std::string text;
    int exitCode = 0;
    EXPECT_EQ(child.readOutput(text, &exitCode), ChildProcess::kStartFailed);
    EXPECT_EQ(child.getStdinHandle(), -1);
    EXPECT_EQ(child.getStdoutHandle(), -1);

    // A quoted program path is named as written, quotes and all.
    ChildProcess quoted;
    EXPECT_EQ(quoted.start({"\"C:\\No Such\\tool.exe\" -x", "y"}), -1);
    EXPECT_EQ(quoted.getOutput().rfind("Failed to start \"C:\\No Such\\tool.exe\": ", 0), 0u) << quoted.getOutput();
    EXPECT_NE(quoted.getOutput().find("[ERROR_"), std::string::npos) << quoted.getOutput();
}

TEST_F(ChildProcessTest, CommandLineThatDoesNotFitIsRefusedNotCut)
{
    ChildProcess child;
    std::vector<std::string> argv = {"/bin/echo"};
    // Stops at the first vector that is too long, so taking off its last element below gives one
    // that is within the limit. The two starts therefore test both sides of the boundary.
    while (ChildProcess::commandLine(argv).size() <= ChildProcess::kMaxCommandLine)
        argv.push_back("argument" + std::to_string(argv.size()));
    EXPECT_EQ(child.start(argv), -1);
    EXPECT_EQ(child.getState(), ChildProcess::kStartFailed);
    EXPECT_NE(child.getOutput().find("Failed to start /bin/echo: "), std::string::npos);
    // A refused command line must not have launched anything.
    EXPECT_EQ(child.getChildPid(), 0);

    // One argument fewer fits and starts.
    argv.pop_back();
    ChildProcess fits;
    ASSERT_GT(fits.start(argv), 0);
    std::string output;
    int exitCode = -1;
    readToEnd(fits, output, exitCode);
    // The last argument is the one that a shortened command line would lose.
    EXPECT_NE(output.find(argv.back()), std::string::npos);
}

TEST_F(ChildProcessTest, EnvironmentAddsToTheAgentsAndFirstValueWins)
{
    ChildProcess child;
    child.setEnvironment("ZUR_FIRST", "one%PATH%");
    child.setEnvironment("ZUR_FIRST", "two");
    // Both later values for ZUR_FIRST lose to the one set first, whichever method brings them.
    child.addEnvironment({{"ZUR_SECOND", "x y"}, {"ZUR_FIRST", "three"}});
    // The last part prints "has-path" only if PATH is set and not empty, which shows that the
    // agent's own variables are still passed on. The percent signs in the first value must arrive
    // unexpanded.
    ASSERT_GT(child.start({"/bin/sh", "-c", "echo \"$ZUR_FIRST|$ZUR_SECOND|${PATH:+has-path}\""}), 0);
    std::string output;
    int exitCode = -1;
    readToEnd(child, output, exitCode);
    EXPECT_EQ(output, "one%PATH%|x y|has-path\n");

    // Cleared: the child sees the agent's environment only.
    child.clearEnvironment();
    ASSERT_GT(child.start({"/bin/sh", "-c", "echo \"[$ZUR_FIRST]\""}), 0);
    output.clear();
    readToEnd(child, output, exitCode);
    EXPECT_EQ(output, "[]\n");
}

TEST_F(ChildProcessTest, OversizedEnvironmentEntryIsRefused)
{
    ChildProcess child;
    // The value alone is as long as the limit, so with "BIG=" in front the entry is four
    // characters over it.
    child.setEnvironment("BIG", std::string(ChildProcess::kMaxEnvironmentEntry, 'x'));
    EXPECT_EQ(child.start({"/bin/true"}), -1);
    EXPECT_EQ(child.getState(), ChildProcess::kStartFailed);
}

TEST_F(ChildProcessTest, PowershellGetsTheNullDeviceAsInput)
{
    writeTool("powershell", "cat; echo done");
    // Only the first element counts, compared without regard to case and with or without ".exe". A
    // command line that merely mentions the name, or a quoted full path, does not match.
    struct Case {
        std::vector<std::string> argv;
        bool nullInput;
    } cases[] = {
        {{"powershell", "-Command", "x"}, true},
        {{"PowerShell.exe"}, true},
        {{"cmd /c powershell"}, false},
        {{"\"C:\\Windows\\powershell.exe\""}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv[0]);
        EXPECT_EQ(ChildProcess::isPowershellCommand(c.argv), c.nullInput);
    }

    ChildProcess child;
    ASSERT_GT(child.start({"powershell", "-NoProfile"}), 0);
    // There is no pipe to write to, so the handle has the same value as a closed one.
    EXPECT_EQ(child.getStdinHandle(), -1);
    std::string output;
    int exitCode = -1;
    readToEnd(child, output, exitCode);
    EXPECT_EQ(output, "done\n"); // cat read the null device and ended at once
}

TEST_F(ChildProcessTest, InputPipeReachesTheChild)
{
    ChildProcess child;
    ASSERT_GT(child.start({"/bin/cat"}), 0);
    ASSERT_GE(child.getStdinHandle(), 0);
    ASSERT_EQ(::write(child.getStdinHandle(), "hello\n", 6), 6);
    // Must come before the reading: cat ends only when its input is closed, and otherwise
    // readToEnd would use up its turns.
    child.closeStdin();
    std::string output;
    int exitCode = -1;
    EXPECT_EQ(readToEnd(child, output, exitCode), ChildProcess::kEnded);
    EXPECT_EQ(output, "hello\n");
}

TEST_F(ChildProcessTest, TerminateEndsTheChildAndItsGroup)
{
    ChildProcess child;
    // The shell prints the pid of its background sleep and then waits, so there are two living
    // processes to end.
    int pid = child.start({"/bin/sh", "-c", "sleep 300 & echo $!; wait"});
    ASSERT_GT(pid, 0);
    std::string output;
    int exitCode = -1;
    // Waits for the line end, because a number read before it arrives could be cut short and name
    // another process.
    for (int turn = 0; turn < 2000 && output.find('\n') == std::string::npos; ++turn) {
        std::string text;
        child.readOutput(text, &exitCode);
        output += text;
    }
    pid_t grandchild = std::stoi(output);
    ASSERT_GT(grandchild, 0);

    EXPECT_EQ(child.terminate(), 0);
    EXPECT_TRUE(processGone(pid));
    // The sleep is not a direct child of the agent, so it ends only if terminate reaches the whole
    // group.
    EXPECT_TRUE(processGone(grandchild));
    // The owner sees the end on its next poll; terminating again reports nothing to do.
    std::string rest;
    EXPECT_EQ(readToEnd(child, rest, exitCode), ChildProcess::kEnded);
    // A child ended by terminate reports exit code 0, so the code alone does not tell it from one
    // that ended normally.
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(child.terminate(), 0);
}

TEST_F(ChildProcessTest, TerminateOfAnEndedOrUnstartedChildDoesNothing)
{
    ChildProcess unstarted;
    EXPECT_EQ(unstarted.terminate(), 0);

    ChildProcess child;
    ASSERT_GT(child.start({"/bin/true"}), 0);
    std::string output;
    int exitCode = -1;
    readToEnd(child, output, exitCode);
    // The child has already been seen to end, so this counts as success and must not log a failed
    // termination.
    EXPECT_EQ(child.terminate(), 0);
    EXPECT_EQ(logText().find("could not terminate"), std::string::npos);
}

TEST_F(ChildProcessTest, FailedTerminationIsReported)
{
    ChildProcess child;
    ASSERT_GT(child.start({"/bin/sleep", "30"}), 0);
    platform::clearFaults();
    // Makes the platform call fail, so the sleeping child is still alive when terminate returns
    // -1.
    platform::setFault("TerminateProcess", platform::ERROR_ACCESS_DENIED);
    EXPECT_EQ(child.terminate(), -1);
    platform::clearFaults();
    EXPECT_NE(logText().find("ChildProcess::terminate: could not terminate pid " + std::to_string(child.getChildPid())),
              std::string::npos);
    // With the fault gone the same object can try again: the failed attempt must not have marked
    // the child as ended. This also ends the sleep.
    EXPECT_EQ(child.terminate(), 0);
}

TEST_F(ChildProcessTest, PipeFailureIsAFailedStartThatLeavesNothingOpen)
{
    writeTool("powershell", "cat");
    // The use number picks which call fails: the first CreatePipe is for the child's output and
    // the second for its input. The powershell row opens the null device instead of an input pipe,
    // so it has a message of its own. The 8 in the texts is the value of ERROR_NOT_ENOUGH_MEMORY.
    struct Case {
        const char* call;
        unsigned use;
        std::vector<std::string> argv;
        const char* logged;
    } cases[] = {
        {"CreatePipe", 1, {"/bin/true"}, "Failed to create child stdout pipe. Error code: 8"},
        {"CreatePipe", 2, {"/bin/true"}, "Failed to create child stdins pipe. Error code: 8"},
        {"OpenNullDevice", 1, {"powershell"}, "ChildProcess::start: Failed to open NUL: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + c.argv[0]);
        platform::clearFaults();
        platform::setFault(c.call, platform::ERROR_NOT_ENOUGH_MEMORY, c.use);
        ChildProcess child;
        EXPECT_EQ(child.start(c.argv), -1);
        // Checked straight after start: closing what was already open must not replace the error
        // that the failing call left.
        EXPECT_EQ(platform::getLastError(), platform::ERROR_NOT_ENOUGH_MEMORY);
        platform::clearFaults();
        EXPECT_EQ(child.getState(), ChildProcess::kStartFailed);
        std::string text;
        int exitCode = 0;
        EXPECT_EQ(child.readOutput(text, &exitCode), ChildProcess::kStartFailed);
        EXPECT_EQ(child.getOutput().rfind("Failed to start " + c.argv[0] + ": ", 0), 0u) << child.getOutput();
        EXPECT_EQ(child.getStdinHandle(), -1);
        // Matters most in the second row, where the output pipe had already been created when the
        // input pipe failed.
        EXPECT_EQ(child.getStdoutHandle(), -1);
        EXPECT_NE(logText().find(c.logged), std::string::npos) << logText();
    }
}

TEST_F(ChildProcessTest, WorkingDirectoryAndRestart)
{
    fs::create_directories(root_ / "work dir");
    ChildProcess child;
    // The fourth argument is the working directory. Its name holds a blank, which must survive the
    // launch.
    ASSERT_GT(child.start({"/bin/pwd"}, "", "", (root_ / "work dir").string()), 0);
    std::string output;
    int exitCode = -1;
    readToEnd(child, output, exitCode);
    EXPECT_EQ(output, (root_ / "work dir").string() + "\n");

    // The same object runs a second child.
    ASSERT_GT(child.start({"/bin/sh", "-c", "exit 3"}), 0);
    // readToEnd appends, so the first child's text has to be removed before the string is used
    // again.
    output.clear();
    EXPECT_EQ(readToEnd(child, output, exitCode), ChildProcess::kEnded);
    EXPECT_EQ(exitCode, 3);

    // A missing working directory makes the start fail; the child is not run in some other folder.
    EXPECT_EQ(child.start({"/bin/pwd"}, "", "", (root_ / "missing").string()), -1);
    EXPECT_EQ(child.getState(), ChildProcess::kStartFailed);
}

TEST_F(ChildProcessTest, SplitCommandLine)
{
    // A run of blanks separates two words just as one blank does. Quotes hold a word together and
    // are dropped, while a quote after a backslash is kept as a character. Other backslashes stay,
    // as in the Windows path. An empty pair of quotes is an empty word, but an empty line has no
    // words at all.
    struct Case {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"a b  c", {"a", "b", "c"}},
        {"\"C:\\Program Files\\x.exe\" -f", {"C:\\Program Files\\x.exe", "-f"}},
        {"say \\\"hi\\\"", {"say", "\"hi\""}},
        {"\"\" x", {"", "x"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(ChildProcess::splitCommandLine(c.line), c.words);
    }
}

TEST_F(ChildProcessTest, ElapsedTimeFollowsTheClock)
{
    ChildProcess child;
    ASSERT_GT(child.start({"/bin/true"}), 0);
    ChildTimeValue started = child.getStartTime();
    EXPECT_GT(started.seconds, 0);
    // Zero is allowed, because the child is so short that less than a whole second may have
    // passed.
    EXPECT_GE(child.getElapsedTime().seconds, 0);
    std::string output;
    int exitCode = -1;
    // Polls the child to its end before the object goes out of scope.
    readToEnd(child, output, exitCode);
}

} // namespace
