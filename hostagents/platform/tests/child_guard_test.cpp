// Children end with the process that started them however it ends, their own children with them, unless they are
// detached; the agent's start-up ends what the children of an ended run left behind, and nothing else.
#include "hostagents/platform/child_guard.h"

#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/process_identity.h"
#include "hostagents/platform/process_launcher.h"
#include "hostagents/platform/testing/child_holder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

// Waits for the process to end: its pidfd reads once it has (an event, with a bound for a test that fails).
bool ended(pid_t pid)
{
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (handle < 0)
        return errno == ESRCH;
    pollfd ready{handle, POLLIN, 0};
    const bool done = ::poll(&ready, 1, 60000) == 1;
    ::close(handle);
    return done;
}

bool running(pid_t pid) { return !processIdentity(pid).empty(); }

std::string readLine(int fd)
{
    std::string line;
    char c = 0;
    while (readSome(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

class ChildGuardTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv(kPlatformRootVariable, root_.c_str(), 1); }
    void TearDown() override { ::unsetenv(kPlatformRootVariable); }

    // A process that is not there any more, by the identity it had.
    static std::string endedIdentity()
    {
        const pid_t child = testing::holdInChild([] { return true; });
        const std::string identity = processIdentity(child);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return identity;
    }

    // `sleep 300` as a child of this process whose environment holds only the entry given (none when empty), once
    // it has become the program (its end of a close-on-exec pipe closes then).
    static pid_t sleeperWith(const std::string& entry)
    {
        int execed[2];
        if (::pipe2(execed, O_CLOEXEC) != 0)
            return -1;
        const pid_t child = ::fork();
        if (child == 0) {
            char* environment[] = {const_cast<char*>(entry.c_str()), nullptr};
            ::execle("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr),
                     entry.empty() ? environment + 1 : environment);
            ::_exit(127);
        }
        ::close(execed[1]);
        char byte = 0;
        while (::read(execed[0], &byte, 1) < 0 && errno == EINTR) {}
        ::close(execed[0]);
        return child;
    }

    // Names no folder: nothing is made below it.
    const std::string root_ = "/nonexistent/zur-child-guard-" + std::to_string(::getpid());
};

// The owner, a process of its own, starts a shell that starts a grandchild and reports both; the owner is then
// killed. A tied child and its grandchild end with it, a detached one and its grandchild go on.
TEST_F(ChildGuardTest, ChildrenAndTheirChildrenEndWithTheProcessThatStartedThem)
{
    const struct {
        bool detached;
        bool endsWithOwner;
    } cases[] = {{false, true}, {true, false}};
    std::vector<int> lines;
    for (size_t i = 0; i < std::size(cases); ++i) {
        int readEnd = -1, writeEnd = -1;
        ASSERT_TRUE(createPipe(readEnd, writeEnd));
        lines.push_back(readEnd);
        lines.push_back(writeEnd);
    }
    int guardRead = -1, guardWrite = -1;
    ASSERT_TRUE(createPipe(guardRead, guardWrite));
    const pid_t owner = testing::holdInChild([&] {
        for (size_t i = 0; i < std::size(cases); ++i) {
            LaunchRequest request;
            request.argv = {"/bin/sh", "-c", "sleep 300 & echo $! $$; wait"};
            request.stdoutFd = lines[2 * i + 1];
            request.detached = cases[i].detached;
            int error = 0;
            if (!launchProcess(request, error))
                return false;
        }
        const pid_t guard = childGuardPid();
        return writeSome(guardWrite, reinterpret_cast<const char*>(&guard), sizeof guard) == sizeof guard;
    });
    ASSERT_GT(owner, 0);
    pid_t guard = -1;
    ASSERT_EQ(readSome(guardRead, reinterpret_cast<char*>(&guard), sizeof guard), static_cast<long>(sizeof guard));
    std::vector<std::vector<pid_t>> started;
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::istringstream words(readLine(lines[2 * i]));
        pid_t grandchild = 0, child = 0;
        words >> grandchild >> child;
        ASSERT_GT(grandchild, 0);
        ASSERT_GT(child, 0);
        started.push_back({child, grandchild});
    }
    ASSERT_GT(guard, 0);
    for (pid_t pid : started[0])
        EXPECT_TRUE(running(pid));

    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);
    EXPECT_TRUE(ended(guard));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].detached ? "detached" : "tied");
        for (pid_t pid : started[i]) {
            if (cases[i].endsWithOwner)
                EXPECT_TRUE(ended(pid)) << pid;
            else
                EXPECT_TRUE(running(pid)) << pid;
        }
    }
    // What the test let live: the detached shell leads the group of both.
    ::kill(-started[1][0], SIGKILL);
    for (pid_t pid : started[1])
        EXPECT_TRUE(ended(pid));
    for (int& fd : lines)
        closeDescriptor(fd);
    closeDescriptor(guardRead);
    closeDescriptor(guardWrite);
}

// A guard that was killed is replaced at the next launch, and the new one is given the groups tied before: the
// children of both launches end with their owner.
TEST_F(ChildGuardTest, AGuardThatWasKilledIsReplacedWithEveryGroupStillTied)
{
    int readEnd = -1, writeEnd = -1;
    ASSERT_TRUE(createPipe(readEnd, writeEnd));
    const pid_t owner = testing::holdInChild([&] {
        // Kept by the owner until it is killed: dropped, they would reap and untie their children.
        static std::vector<std::shared_ptr<LaunchedProcess>> children;
        std::vector<pid_t> reported;
        for (int i = 0; i < 2; ++i) {
            LaunchRequest request;
            request.argv = {"/bin/sleep", "300"};
            int error = 0;
            children.push_back(launchProcess(request, error));
            if (!children.back())
                return false;
            reported.push_back(children.back()->pid());
            reported.push_back(childGuardPid());
            if (i == 0) {
                ::kill(reported.back(), SIGKILL);
                if (!ended(reported.back()))
                    return false;
            }
        }
        const long size = static_cast<long>(reported.size() * sizeof(pid_t));
        return writeSome(writeEnd, reinterpret_cast<const char*>(reported.data()), reported.size() * sizeof(pid_t)) ==
               size;
    });
    ASSERT_GT(owner, 0);
    pid_t reported[4] = {};
    ASSERT_EQ(readSome(readEnd, reinterpret_cast<char*>(reported), sizeof reported),
              static_cast<long>(sizeof reported));
    const pid_t first = reported[0], killedGuard = reported[1], second = reported[2], newGuard = reported[3];
    ASSERT_GT(newGuard, 0);
    EXPECT_NE(newGuard, killedGuard);
    EXPECT_TRUE(running(first));
    EXPECT_TRUE(running(second));

    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);
    for (pid_t pid : {newGuard, first, second})
        EXPECT_TRUE(ended(pid)) << pid;
    closeDescriptor(readEnd);
    closeDescriptor(writeEnd);
}

TEST_F(ChildGuardTest, StartUpEndsOnlyWhatAnEndedRunOnThisRootLeft)
{
    const std::string gone = endedIdentity();
    ASSERT_FALSE(gone.empty());
    const std::string variable = std::string(kChildOwnerVariable) + "=";
    const struct {
        const char* name;
        std::string entry;
        bool ended;
    } cases[] = {
        {"an ended run on this root", variable + gone + ":" + root_, true},
        {"an ended run on another root", variable + gone + ":" + root_ + "-other", false},
        {"a run that goes on, on this root", variable + ownProcessIdentity() + ":" + root_, false},
        {"an entry that names no process", variable + "x:" + root_, false},
        {"no entry", "", false},
    };
    std::vector<pid_t> sleepers;
    for (const auto& c : cases) {
        sleepers.push_back(sleeperWith(c.entry));
        ASSERT_GT(sleepers.back(), 0);
    }
    const std::vector<std::string> endedNow = endChildrenOfEndedRuns();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string line = std::to_string(sleepers[i]) + " (sleep)";
        EXPECT_EQ(std::count(endedNow.begin(), endedNow.end(), line), cases[i].ended ? 1 : 0);
        int status = 0;
        if (cases[i].ended) {
            ASSERT_EQ(::waitpid(sleepers[i], &status, 0), sleepers[i]);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        } else {
            EXPECT_EQ(::waitpid(sleepers[i], &status, WNOHANG), 0);
            ::kill(sleepers[i], SIGKILL);
            ::waitpid(sleepers[i], nullptr, 0);
        }
    }
    EXPECT_EQ(endedNow.size(), 1u);
}

// A tied child names this process and its root as its owner; a detached one, or one whose caller tried to name
// another owner, does not.
TEST_F(ChildGuardTest, OnlyTiedChildrenNameThisProcessAsTheirOwner)
{
    const struct {
        bool detached;
        std::string owner;
    } cases[] = {{false, childOwnerEntry()}, {true, ""}};
    EXPECT_EQ(childOwnerEntry(), std::string(kChildOwnerVariable) + "=" + ownProcessIdentity() + ":" + root_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detached ? "detached" : "tied");
        int readEnd = -1, writeEnd = -1;
        ASSERT_TRUE(createPipe(readEnd, writeEnd));
        LaunchRequest request;
        request.argv = {"/bin/sh", "-c", std::string("env | grep '^") + kChildOwnerVariable + "=' || true"};
        request.extraEnvironment = {std::string(kChildOwnerVariable) + "=1:1:/elsewhere"};
        request.stdoutFd = writeEnd;
        request.detached = c.detached;
        int error = 0;
        auto process = launchProcess(request, error);
        ASSERT_NE(process, nullptr);
        closeDescriptor(writeEnd);
        EXPECT_EQ(readLine(readEnd), c.owner);
        int code = -1;
        process->wait(code);
        closeDescriptor(readEnd);
        if (c.detached)
            continue;
        // Reaped, the child is untied; the guard of this process goes on.
        EXPECT_GT(childGuardPid(), 0);
    }
}

} // namespace
} // namespace platform
