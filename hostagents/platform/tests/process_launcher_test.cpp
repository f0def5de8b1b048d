/*
 * Checks how programs are found and started, with real children and real pipes. A failed start
 * gives no process object but leaves a Windows code in the last error and a nonzero error in the
 * out parameter. The pipe helpers are used as a caller would use them, including who must close
 * which end and when.
 */
#include "hostagents/platform/process_launcher.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <unistd.h>

namespace platform {
namespace {

std::string readAll(int fd)
{
    std::string text;
    char buffer[256];
    long n;
    // Zero means that the writers have closed their ends and a negative value is an error; both
    // end the loop. The buffer has no terminator, so exactly n bytes are added.
    while ((n = readSome(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

TEST(ProcessLauncher, StartFailuresCarryWindowsCodes)
{
    struct Case {
        std::vector<std::string> argv;
        std::string workingDirectory;
        uint32_t code;
    } cases[] = {
        {{"no-such-program-zz"}, "", ERROR_FILE_NOT_FOUND},
        {{"/bin/true"}, "/no/such/folder", ERROR_DIRECTORY},
        {{}, "", ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        LaunchRequest request;
        request.argv = c.argv;
        request.workingDirectory = c.workingDirectory;
        int error = 0;
        EXPECT_EQ(launchProcess(request, error), nullptr);
        EXPECT_EQ(getLastError(), c.code);
        EXPECT_NE(error, 0);
    }
}

TEST(ProcessLauncher, ExeSuffixFallsBackToTheBareName)
{
    EXPECT_EQ(findProgram("true.exe"), findProgram("true"));
    // Without this the comparison above would also hold if neither name were found.
    EXPECT_FALSE(findProgram("true").empty());
}

TEST(ProcessLauncher, ChildStartsWithDefaultSignalsAndExitCodes)
{
    // An ignored SIGTERM in the agent must not stay ignored in the child.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    // An ignored signal stays ignored across exec, unlike a handler, so the launcher has to reset
    // it for the child.
    sigaction(SIGTERM, &ignore, &old);
    int readEnd, writeEnd;
    ASSERT_TRUE(createPipe(readEnd, writeEnd));
    LaunchRequest request;
    // The shell sends SIGTERM to itself: with the default action it ends before the echo,
    // otherwise "survived" comes out of the pipe.
    request.argv = {"/bin/sh", "-c", "kill -TERM $$; echo survived"};
    request.stdoutFd = writeEnd;
    request.stderrFd = writeEnd;
    int error = 0;
    auto process = launchProcess(request, error);
    // Put back before the first check that can leave the test, so a failed launch does not leave
    // SIGTERM ignored for later tests.
    sigaction(SIGTERM, &old, nullptr);
    ASSERT_NE(process, nullptr);
    // While this process holds a write end, the pipe has no end of file and readAll would wait
    // forever.
    closeDescriptor(writeEnd);
    EXPECT_EQ(readAll(readEnd), "");
    int code = -1;
    process->wait(code);
    // A child ended by a signal reports 128 plus its number, so SIGTERM, 15, gives 143.
    EXPECT_EQ(code, 128 + SIGTERM);
    closeDescriptor(readEnd);
}

TEST(ProcessLauncher, WriteToAGoneReaderDoesNotRaiseSigpipe)
{
    int readEnd, writeEnd;
    ASSERT_TRUE(createPipe(readEnd, writeEnd));
    closeDescriptor(readEnd);
    // By default SIGPIPE would end the whole test process here; the write has to come back with -1
    // instead.
    EXPECT_EQ(writeSome(writeEnd, "x", 1), -1);
    EXPECT_EQ(getLastError(), ERROR_BROKEN_PIPE);
    closeDescriptor(writeEnd);
}

TEST(ProcessLauncher, LaunchPathMapsOnlyWindowsPaths)
{
    EXPECT_EQ(launchPath("C:\\Tools\\run.exe"), hostPath("C:\\Tools\\run.exe"));
    EXPECT_EQ(launchPath("tools\\run.exe"), hostPath("tools\\run.exe"));
    // Shows that the path really was mapped, as the comparisons above would also hold if both
    // functions returned their input.
    EXPECT_NE(launchPath("C:\\Tools\\run.exe"), "C:\\Tools\\run.exe");
    for (const char* unchanged : {"powershell.exe", "/usr/bin/env", "rel/dir", ""})
        EXPECT_EQ(launchPath(unchanged), unchanged) << unchanged;
}

} // namespace
} // namespace platform
