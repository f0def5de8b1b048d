#include "hostagents/platform/child_guard.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/process_identity.h"
#include "hostagents/platform/process_launcher.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

namespace {

// The guard's table, in its own copy of this memory once it is forked: nothing is allocated after the fork.
pid_t guardedGroups[kMaxTiedGroups];

// Runs in the forked guard, where only what is safe after a fork of a threaded process may be called. A record is
// a group id, positive to tie it, negative to untie it; the end of the pipe ends every group still tied.
[[noreturn]] void runGuard(int control)
{
    if (control > 0)
        ::close_range(0, static_cast<unsigned>(control) - 1, 0);
    ::close_range(static_cast<unsigned>(control) + 1, ~0u, 0);
    // A group of its own, so that a signal to the agent's group (a terminal's interrupt) leaves it to do its work.
    ::setpgid(0, 0);
    ::prctl(PR_SET_NAME, "zur-child-guard", 0, 0, 0);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    for (;;) {
        int32_t record = 0;
        ssize_t got = ::read(control, &record, sizeof record);
        if (got < 0 && errno == EINTR)
            continue;
        // Records are written whole (a pipe write this small is never split): anything else is the end.
        if (got != static_cast<ssize_t>(sizeof record))
            break;
        if (record > 0) {
            for (pid_t& slot : guardedGroups)
                if (slot == 0) {
                    slot = record;
                    break;
                }
        } else if (record < 0) {
            for (pid_t& slot : guardedGroups)
                if (slot == -record) {
                    slot = 0;
                    break;
                }
        }
    }
    for (pid_t group : guardedGroups)
        if (group > 0)
            ::kill(-group, SIGKILL);
    ::_exit(0);
}

class ChildGuard {
public:
    static ChildGuard& instance()
    {
        static ChildGuard* guard = new ChildGuard(); // lives to process exit; threads may still launch children
        return *guard;
    }

    bool start()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        forgetInheritedLocked();
        return control_ >= 0 || startLocked();
    }

    bool tie(pid_t group)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        forgetInheritedLocked();
        if (tied_.size() >= kMaxTiedGroups) {
            setLastErrorFromErrno(EAGAIN);
            return false;
        }
        tied_.insert(group);
        // A guard that is gone is replaced; the new one is given every group, this one included.
        if (control_ >= 0 && send(group))
            return true;
        stopLocked();
        if (startLocked())
            return true;
        tied_.erase(tied_.find(group));
        return false;
    }

    void untie(pid_t group)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        forgetInheritedLocked();
        // One tie of the group goes: a later child given the same id, tied before this untie, stays tied.
        const auto found = tied_.find(group);
        if (found == tied_.end())
            return;
        tied_.erase(found);
        if (control_ < 0)
            return;
        // A guard that cannot be told is replaced at once, with the groups still tied.
        if (!send(-group)) {
            stopLocked();
            startLocked();
        }
    }

    pid_t pid()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        forgetInheritedLocked();
        return control_ >= 0 ? guard_ : -1;
    }

private:
    // A copy of this process made by fork without exec (a test's) holds the state of its parent's guard: it lets
    // go of that guard's pipe and starts over with a guard of its own.
    void forgetInheritedLocked()
    {
        if (owner_ == ::getpid())
            return;
        owner_ = ::getpid();
        closeDescriptor(control_);
        guard_ = -1;
        tied_.clear();
    }

    bool send(int32_t record)
    {
        return writeSome(control_, reinterpret_cast<const char*>(&record), sizeof record) ==
               static_cast<long>(sizeof record);
    }

    bool startLocked()
    {
        int readEnd = -1, writeEnd = -1;
        if (!createPipe(readEnd, writeEnd))
            return false;
        pid_t pid = ::fork();
        if (pid < 0) {
            int err = errno;
            closeDescriptor(readEnd);
            closeDescriptor(writeEnd);
            setLastErrorFromErrno(err);
            return false;
        }
        if (pid == 0)
            runGuard(readEnd);
        closeDescriptor(readEnd);
        control_ = writeEnd;
        guard_ = pid;
        for (pid_t group : tied_)
            if (!send(group)) {
                stopLocked();
                setLastErrorFromErrno(EPIPE);
                return false;
            }
        return true;
    }

    // Ends and reaps a guard that may still run, and forgets it.
    void stopLocked()
    {
        if (control_ < 0)
            return;
        closeDescriptor(control_);
        ::kill(guard_, SIGKILL);
        while (::waitpid(guard_, nullptr, 0) < 0 && errno == EINTR) {}
        guard_ = -1;
    }

    std::mutex mutex_;
    pid_t owner_ = ::getpid();
    std::multiset<pid_t> tied_;
    int control_ = -1;
    pid_t guard_ = -1;
};

// "ZUROZIRA_CHILD_OF=..." of the process, from its environment as it started; empty without one.
std::string ownerEntryOf(const std::string& pid)
{
    std::string environment;
    if (!readWholeFile("/proc/" + pid + "/environ", environment))
        return {};
    const std::string prefix = std::string(kChildOwnerVariable) + "=";
    size_t start = 0;
    while (start < environment.size()) {
        size_t end = environment.find('\0', start);
        if (end == std::string::npos)
            end = environment.size();
        if (environment.compare(start, prefix.size(), prefix) == 0)
            return environment.substr(start + prefix.size(), end - start - prefix.size());
        start = end + 1;
    }
    return {};
}

std::string processName(const std::string& pid)
{
    std::string name;
    if (!readWholeFile("/proc/" + pid + "/comm", name))
        return {};
    while (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

} // namespace

std::string childOwnerEntry()
{
    return std::string(kChildOwnerVariable) + "=" + ownProcessIdentity() + ":" + platformRoot();
}

bool startChildGuard() { return ChildGuard::instance().start(); }

bool tieChildGroup(pid_t group) { return ChildGuard::instance().tie(group); }

void untieChildGroup(pid_t group) { ChildGuard::instance().untie(group); }

pid_t childGuardPid() { return ChildGuard::instance().pid(); }

std::vector<std::string> endChildrenOfEndedRuns()
{
    std::vector<std::string> ended;
    const std::string root = platformRoot();
    const std::string self = std::to_string(::getpid());
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return ended;
    while (dirent* entry = ::readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self)
            continue;
        // Held from before its environment is read: a process that ends meanwhile is not confused with a later
        // one that gets its id.
        const int handle = static_cast<int>(::syscall(SYS_pidfd_open, std::atoi(pid.c_str()), 0));
        if (handle < 0)
            continue;
        // "<pid>:<start time>:<root>"; the root may hold ":" itself.
        const std::string owner = ownerEntryOf(pid);
        const size_t first = owner.find(':');
        const size_t second = first == std::string::npos ? first : owner.find(':', first + 1);
        if (second != std::string::npos && owner.compare(second + 1, std::string::npos, root) == 0 &&
            processIdentityIsGone(owner.substr(0, second))) {
            const std::string name = processName(pid);
            if (::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0) == 0)
                ended.push_back(pid + " (" + name + ")");
        }
        ::close(handle);
    }
    ::closedir(proc);
    return ended;
}

} // namespace platform
