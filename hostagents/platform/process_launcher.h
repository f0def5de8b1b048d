#pragma once
// Child processes: fork/exec with pipes, one process group per child, waiting and ending; a child ends with this
// process unless it is detached. A child inherits exactly its three standard descriptors; arguments travel as a
// vector, never through a shell.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

// A pipe whose two ends are not inherited by children (close-on-exec). False with the last error set.
bool createPipe(int& readEnd, int& writeEnd);
// The null device, close-on-exec; -1 with the last error set.
int openNullDevice(bool forWriting);
// Bytes waiting in a pipe (what PeekNamedPipe reports); -1 with the last error set.
int bytesAvailable(int fd);
// Waits at most `milliseconds` of real time, whatever clock is installed, for data in a pipe or the end of its
// writers; true when either came (or the descriptor is in error: a read tells which).
bool waitForPipe(int fd, int milliseconds);
// Reads at most `size` bytes; the count, 0 at the end of the data, -1 with the last error set.
long readSome(int fd, char* buffer, size_t size);
// Writes what the descriptor takes without raising SIGPIPE when the reader has gone; the count written,
// -1 with the last error set (ERROR_BROKEN_PIPE when the reader has gone, ERROR_BUSY when a non-blocking pipe is full).
long writeSome(int fd, const char* data, size_t size);
bool setNonBlocking(int fd);
// Closes a descriptor that is not -1 and sets it to -1; false when close failed.
bool closeDescriptor(int& fd);

// A Linux identity for a child started as another account.
struct RunAsIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

struct LaunchRequest {
    // argv[0] names the program; a name without a slash is searched in the root's tools/ (the stand-ins of
    // Windows tools), then on the agent's PATH, and "name.exe" falls back to "name" when only that exists.
    std::vector<std::string> argv;
    // "NAME=value" entries the child sees over the agent's own environment (they win over the agent's values).
    std::vector<std::string> extraEnvironment;
    std::string workingDirectory; // empty: the agent's current directory
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
    std::optional<RunAsIdentity> runAs;
    // Left running when this process ends: the self-upgrade's watchdog, which replaces the program that starts it,
    // and a tool that leaves a process serving a mount (runMountServingTool). Every other child ends with this
    // process, its group with it (child_guard.h).
    bool detached = false;
};

// One launched child, leader of its own process group. Safe to use from several threads: the owner polls while
// shut-down may end it.
class LaunchedProcess {
public:
    // `tied`: the group is tied to this process until the child is reaped.
    LaunchedProcess(pid_t pid, bool tied);
    ~LaunchedProcess();
    LaunchedProcess(const LaunchedProcess&) = delete;
    LaunchedProcess& operator=(const LaunchedProcess&) = delete;

    pid_t pid() const { return pid_; }
    // True once the child has ended (it is then reaped and its exit code kept). Does not block.
    bool poll(int& exitCode);
    // Waits at most `milliseconds` of real time, whatever clock is installed, for the child's end; then as poll.
    bool waitForEnd(int& exitCode, int milliseconds);
    bool hasEnded();
    // Ends the child and every process of its group, then waits for the child. A child that has already ended is
    // left alone. 0, or the errno of the failed step (last error set too).
    int terminate();
    // Blocks until the child has ended. 0 or errno.
    int wait(int& exitCode);

private:
    bool reapLocked(bool block);

    std::mutex mutex_;
    const pid_t pid_;
    const bool tied_;
    bool reaped_ = false;
    bool terminatedByUs_ = false;
    int exitCode_ = 0;
};

// Starts a child. On failure returns nullptr with the last error set (ERROR_FILE_NOT_FOUND for a program that
// does not exist, ERROR_DIRECTORY for a bad working directory, ...), and the errno in `error`.
std::shared_ptr<LaunchedProcess> launchProcess(const LaunchRequest& request, int& error);

// The path a program name resolves to, or empty when none is found.
std::string findProgram(const std::string& name);

// A program or folder for a LaunchRequest: callers name them by Windows paths ("C:..." or holding "\"), which are
// mapped; bare names (searched on the path) and Linux paths pass through.
std::string launchPath(const std::string& path);

} // namespace platform
