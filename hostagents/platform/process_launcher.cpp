#include "hostagents/platform/process_launcher.h"

#include "hostagents/platform/child_guard.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/thread_start.h"
#include "hostagents/platform/win32_errors.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace platform {

namespace {

bool failFromErrno(int err)
{
    setLastErrorFromErrno(err);
    errno = err;
    return false;
}

bool isExecutableFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string searchPath(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return isExecutableFile(name) ? name : std::string();
    const char* path = std::getenv("PATH");
    // The stand-ins of Windows tools in the root's tools/ come first, as the tools of the system would.
    std::string dirs = platformPath("tools") + ":" + (path ? path : "/usr/local/bin:/usr/bin:/bin");
    size_t begin = 0;
    while (begin <= dirs.size()) {
        size_t end = dirs.find(':', begin);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(begin, end - begin);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (isExecutableFile(candidate))
            return candidate;
        begin = end + 1;
    }
    return {};
}

std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// A .bat or .cmd file that is not a script of this system ("#!") runs through the command processor, as
// CreateProcess runs it: "cmd /c <file> <arguments>".
bool isBatchFile(const std::string& program)
{
    if (program.size() < 4)
        return false;
    std::string extension = program.substr(program.size() - 4);
    for (char& c : extension)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension != ".bat" && extension != ".cmd")
        return false;
    char start[2] = {};
    const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    const ssize_t read = ::read(fd, start, sizeof start);
    ::close(fd);
    return !(read == 2 && start[0] == '#' && start[1] == '!');
}

// What the exec'd child reports back through the status pipe when it cannot become the program.
struct ChildFailure {
    int stage; // 1 descriptors, 2 working directory, 3 identity, 4 exec
    int err;
};

void reportAndExit(int statusFd, int stage, int err)
{
    ChildFailure failure{stage, err};
    ssize_t ignored = ::write(statusFd, &failure, sizeof failure);
    (void)ignored;
    _exit(127);
}

int raiseAbove(int fd, int minimum) { return fd >= minimum ? fd : ::fcntl(fd, F_DUPFD, minimum); }

} // namespace

bool createPipe(int& readEnd, int& writeEnd)
{
    readEnd = writeEnd = -1;
    if (auto fault = injectedFault("CreatePipe")) {
        setLastError(*fault);
        return false;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return failFromErrno(errno);
    readEnd = fds[0];
    writeEnd = fds[1];
    return true;
}

int openNullDevice(bool forWriting)
{
    if (auto fault = injectedFault("OpenNullDevice")) {
        setLastError(*fault);
        return -1;
    }
    int fd = ::open("/dev/null", (forWriting ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0)
        setLastErrorFromErrno(errno);
    return fd;
}

int bytesAvailable(int fd)
{
    int count = 0;
    if (::ioctl(fd, FIONREAD, &count) != 0) {
        setLastErrorFromErrno(errno);
        return -1;
    }
    return count;
}

bool waitForPipe(int fd, int milliseconds)
{
    pollfd polled{fd, POLLIN, 0};
    int n;
    while ((n = ::poll(&polled, 1, milliseconds)) < 0 && errno == EINTR) {}
    return n != 0;
}

long readSome(int fd, char* buffer, size_t size)
{
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        if (n >= 0)
            return static_cast<long>(n);
        if (errno != EINTR) {
            setLastErrorFromErrno(errno);
            return -1;
        }
    }
}

long writeSome(int fd, const char* data, size_t size)
{
    // Block SIGPIPE for this thread around the write and swallow one raised by it, so that a child that stopped
    // reading cannot kill the agent.
    sigset_t pipeSet, oldSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    ssize_t n;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    int err = errno;
    if (n < 0 && err == EPIPE) {
        struct timespec zero {};
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) && !sigismember(&oldSet, SIGPIPE))
            sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    if (n < 0) {
        setLastError(err == EAGAIN ? ERROR_BUSY : win32FromErrno(err));
        errno = err;
        return -1;
    }
    return static_cast<long>(n);
}

bool setNonBlocking(int fd)
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return failFromErrno(errno);
    return true;
}

bool closeDescriptor(int& fd)
{
    if (fd < 0)
        return true;
    int result = ::close(fd);
    fd = -1;
    if (result != 0 && errno != EINTR)
        return failFromErrno(errno);
    return true;
}

std::string launchPath(const std::string& path)
{
    bool windowsPath = (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) ||
                       path.find('\\') != std::string::npos;
    return windowsPath ? hostPath(path) : path;
}

std::string findProgram(const std::string& name)
{
    if (name.empty())
        return {};
    std::string found = searchPath(name);
    if (found.empty() && name.size() > 4) {
        std::string extension = name.substr(name.size() - 4);
        for (char& c : extension)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (extension == ".exe")
            found = searchPath(name.substr(0, name.size() - 4));
    }
    return found;
}

LaunchedProcess::LaunchedProcess(pid_t pid, bool tied) : pid_(pid), tied_(tied) {}

namespace {

// Children whose object went while they ran and for whom no reaping thread could be started: each later end of a
// process object reaps those that have ended meanwhile. Until then each stays a zombie, whose id no other process
// can take, so its group stays tied to the guard without harm.
std::mutex gUnreapedMutex;
std::vector<std::pair<pid_t, bool>> gUnreaped;

bool reapIfEnded(pid_t pid, bool tied)
{
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(pid, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == 0)
        return false;
    if (tied)
        untieChildGroup(pid);
    return true;
}

void reapEndedUnreaped()
{
    std::lock_guard<std::mutex> lock(gUnreapedMutex);
    for (auto it = gUnreaped.begin(); it != gUnreaped.end();)
        it = reapIfEnded(it->first, it->second) ? gUnreaped.erase(it) : it + 1;
}

} // namespace

LaunchedProcess::~LaunchedProcess()
{
    reapEndedUnreaped();
    // Nobody can reach this child any more; reap it when it ends so it does not stay a zombie. The process object
    // is gone, so no later call can signal a recycled process id.
    if (!reaped_) {
        pid_t pid = pid_;
        bool tied = tied_;
        const bool started = startDetachedThread(
            [pid, tied] {
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
                if (tied)
                    untieChildGroup(pid);
            },
            "LaunchedProcess");
        if (!started && !reapIfEnded(pid, tied)) {
            std::lock_guard<std::mutex> lock(gUnreapedMutex);
            gUnreaped.emplace_back(pid, tied);
        }
    }
}

bool LaunchedProcess::reapLocked(bool block)
{
    if (reaped_)
        return true;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0)
        return false;
    // Reaped, the child's id (and its group's) may go to another process: the group is ended with us no more.
    if (tied_)
        untieChildGroup(pid_);
    if (r < 0) {
        // Someone else reaped it (ECHILD): it has ended, its code is lost.
        reaped_ = true;
        exitCode_ = terminatedByUs_ ? 0 : -1;
        return true;
    }
    reaped_ = true;
    if (WIFEXITED(status))
        exitCode_ = WEXITSTATUS(status);
    else if (terminatedByUs_)
        exitCode_ = 0; // an ended child reports exit code 0, as one ended by the system's terminate call does
    else if (WIFSIGNALED(status))
        exitCode_ = 128 + WTERMSIG(status);
    return true;
}

bool LaunchedProcess::poll(int& exitCode)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reapLocked(false))
        return false;
    exitCode = exitCode_;
    return true;
}

bool LaunchedProcess::waitForEnd(int& exitCode, int milliseconds)
{
    if (poll(exitCode))
        return true;
    // A process descriptor turns readable when the child ends; where none can be had, a plain pause of real time.
    const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    pollfd polled{descriptor, POLLIN, 0};
    while (::poll(descriptor >= 0 ? &polled : nullptr, descriptor >= 0 ? 1 : 0, milliseconds) < 0 && errno == EINTR) {}
    if (descriptor >= 0)
        ::close(descriptor);
    return poll(exitCode);
}

bool LaunchedProcess::hasEnded()
{
    int ignored = 0;
    return poll(ignored);
}

int LaunchedProcess::terminate()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (reapLocked(false))
        return 0;
    if (auto fault = injectedFault("TerminateProcess")) {
        setLastError(*fault);
        return EPERM;
    }
    // The child leads its own group; ending the group takes whatever it started with it. The child is not yet
    // reaped, so its id (and the group's) cannot have been given to another process.
    if (::kill(-pid_, SIGKILL) != 0 && ::kill(pid_, SIGKILL) != 0 && errno != ESRCH) {
        int err = errno;
        setLastErrorFromErrno(err);
        return err;
    }
    terminatedByUs_ = true;
    reapLocked(true);
    return 0;
}

int LaunchedProcess::wait(int& exitCode)
{
    std::lock_guard<std::mutex> lock(mutex_);
    reapLocked(true);
    exitCode = exitCode_;
    return 0;
}

std::shared_ptr<LaunchedProcess> launchProcess(const LaunchRequest& request, int& error)
{
    error = 0;
    auto fail = [&](int err) -> std::shared_ptr<LaunchedProcess> {
        error = err;
        setLastErrorFromErrno(err);
        errno = err;
        return nullptr;
    };
    if (request.argv.empty() || request.argv[0].empty())
        return fail(ENOENT);
    if (auto fault = injectedFault("CreateProcess")) {
        error = EINVAL;
        setLastError(*fault);
        return nullptr;
    }
    std::string program = findProgram(request.argv[0]);
    if (program.empty())
        return fail(ENOENT);
    std::vector<std::string> launchArgv = request.argv;
    if (isBatchFile(program)) {
        const std::string processor = findProgram("cmd");
        if (processor.empty())
            return fail(ENOENT);
        launchArgv.insert(launchArgv.begin(), {"cmd", "/c"});
        launchArgv[2] = program;
        program = processor;
    }

    // Everything the child needs is built before fork: between fork and exec only async-signal-safe calls run.
    std::vector<char*> argv;
    for (const std::string& arg : launchArgv)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    // A tied child names this process as its owner, and its children inherit that; a detached one names none.
    std::vector<std::string> extraEnvironment;
    for (const std::string& extra : request.extraEnvironment)
        if (nameOf(extra) != kChildOwnerVariable)
            extraEnvironment.push_back(extra);
    if (!request.detached)
        extraEnvironment.push_back(childOwnerEntry());
    std::vector<std::string> environment;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        bool overridden = nameOf(entry) == kChildOwnerVariable;
        for (const std::string& extra : extraEnvironment)
            if (nameOf(extra) == nameOf(entry))
                overridden = true;
        if (!overridden)
            environment.push_back(std::move(entry));
    }
    for (const std::string& extra : extraEnvironment)
        environment.push_back(extra);
    std::vector<char*> envp;
    for (const std::string& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    struct rlimit limit {};
    unsigned maxFd = (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
                         ? static_cast<unsigned>(limit.rlim_cur)
                         : 65536u;

    // The guard runs before the first tied child does, so that no child depends on its start.
    if (!request.detached && !startChildGuard()) {
        error = EAGAIN;
        return nullptr;
    }

    int statusPipe[2];
    if (::pipe2(statusPipe, O_CLOEXEC) != 0)
        return fail(errno);

    const int in = request.stdinFd, out = request.stdoutFd, err = request.stderrFd;
    const char* workDir = request.workingDirectory.empty() ? nullptr : request.workingDirectory.c_str();
    const RunAsIdentity* runAs = request.runAs ? &*request.runAs : nullptr;

    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        ::close(statusPipe[0]);
        ::close(statusPipe[1]);
        return fail(e);
    }
    if (pid == 0) {
        int statusFd = statusPipe[1];
        ::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Ignored signals stay ignored across exec; a tool must start with the default dispositions.
        for (int sig = 1; sig < NSIG; ++sig) {
            struct sigaction current {};
            if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
                struct sigaction dfl {};
                dfl.sa_handler = SIG_DFL;
                ::sigaction(sig, &dfl, nullptr);
            }
        }
        // Move the status pipe and the sources out of 0-2 first, so the dup2 calls below cannot overwrite a source.
        statusFd = raiseAbove(statusFd, 3);
        int srcIn = in >= 0 ? raiseAbove(in, 3) : -1;
        int srcOut = out >= 0 ? raiseAbove(out, 3) : -1;
        int srcErr = err >= 0 ? raiseAbove(err, 3) : -1;
        if (statusFd < 0 || (in >= 0 && srcIn < 0) || (out >= 0 && srcOut < 0) || (err >= 0 && srcErr < 0))
            reportAndExit(statusPipe[1], 1, errno);
        if ((srcIn >= 0 && ::dup2(srcIn, 0) < 0) || (srcOut >= 0 && ::dup2(srcOut, 1) < 0) ||
            (srcErr >= 0 && ::dup2(srcErr, 2) < 0))
            reportAndExit(statusFd, 1, errno);
        // Close everything but 0-2 and the status pipe, which closes itself at exec.
        const unsigned statusSlot = static_cast<unsigned>(statusFd);
        if (statusSlot > 3 && ::close_range(3, statusSlot - 1, 0) != 0)
            for (unsigned fd = 3; fd < statusSlot; ++fd)
                ::close(static_cast<int>(fd));
        if (::close_range(statusSlot + 1, ~0u, 0) != 0)
            for (unsigned fd = statusSlot + 1; fd < maxFd; ++fd)
                ::close(static_cast<int>(fd));
        ::fcntl(statusFd, F_SETFD, FD_CLOEXEC);
        if (workDir && ::chdir(workDir) != 0)
            reportAndExit(statusFd, 2, errno);
        if (runAs) {
            if (::setgroups(runAs->groups.size(), runAs->groups.data()) != 0 || ::setgid(runAs->gid) != 0 ||
                ::setuid(runAs->uid) != 0)
                reportAndExit(statusFd, 3, errno);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        reportAndExit(statusFd, 4, errno);
    }

    // Set the group from this side too, so the group exists before anyone can try to end it, or tie it.
    ::setpgid(pid, pid);
    ::close(statusPipe[1]);
    if (!request.detached && !tieChildGroup(pid)) {
        // A child that would not end with this process is not left running.
        const uint32_t tieError = getLastError();
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        ::close(statusPipe[0]);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        error = EAGAIN;
        setLastError(tieError);
        errno = EAGAIN;
        return nullptr;
    }
    ChildFailure failure{};
    ssize_t got;
    do {
        got = ::read(statusPipe[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    ::close(statusPipe[0]);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        if (!request.detached)
            untieChildGroup(pid);
        int e = failure.err;
        error = e;
        if (failure.stage == 2 && (e == ENOENT || e == ENOTDIR))
            setLastError(ERROR_DIRECTORY);
        else if (failure.stage == 3 && e == EPERM)
            setLastError(ERROR_PRIVILEGE_NOT_HELD);
        else
            setLastErrorFromErrno(e);
        errno = e;
        return nullptr;
    }
    return std::make_shared<LaunchedProcess>(pid, !request.detached);
}

} // namespace platform
