#include "hostagents/platform/file_lock.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/clock.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace platform {
namespace {

// Takes the lock, polling: flock has no time limit of its own, and the wait must run on the platform clock.
int lockWithin(int fd, std::chrono::milliseconds limit)
{
    const auto deadline = clock().steadyNow() + limit;
    std::chrono::milliseconds pause(1);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return errno;
        if (clock().steadyNow() >= deadline)
            return ETIMEDOUT;
        clock().sleepFor(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

std::string processName(int pid)
{
    std::string name;
    if (!readWholeFile("/proc/" + std::to_string(pid) + "/comm", name))
        return "ended";
    while (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

} // namespace

std::string fileLockHolders(int fd)
{
    struct stat st {};
    std::string locks;
    if (::fstat(fd, &st) != 0 || !readWholeFile("/proc/locks", locks))
        return "an unknown process";
    char file[64];
    std::snprintf(file, sizeof file, "%02x:%02x:%" PRIu64, major(st.st_dev), minor(st.st_dev),
                  static_cast<uint64_t>(st.st_ino));
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has "->" after the number and is skipped.
    std::string holders;
    std::istringstream lines(locks);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string number, kind, advisory, access, pid, id;
        if (!(fields >> number >> kind >> advisory >> access >> pid >> id) || kind == "->" || id != file)
            continue;
        holders += (holders.empty() ? "" : ", ") + ("process " + pid + " (" + processName(std::atoi(pid.c_str())) + ")");
    }
    return holders.empty() ? "an unknown process" : holders;
}

ExclusiveFileLock::ExclusiveFileLock(const std::string& lockPath, mode_t mode, mode_t folderMode)
{
    if (lockPath.empty()) {
        fail(ENOENT, "no lock file");
        return;
    }
    // Like the atomic writes of the file it guards, the first lock makes the folders on its way.
    const size_t slash = lockPath.rfind('/');
    if (slash != std::string::npos && slash > 0)
        makeDirectories(lockPath.substr(0, slash), folderMode);
    // Read-only is enough for flock. Only the agent's account opens it: another one could hold it for ever. Not
    // blocking: a named pipe planted there would hold the open until a writer came.
    int fd = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
    if (fd < 0) {
        fail(errno, "cannot open the lock " + lockPath + ": " + std::strerror(errno));
        return;
    }
    struct stat st {};
    const bool described = ::fstat(fd, &st) == 0;
    if (!described || !S_ISREG(st.st_mode)) {
        const int error = described ? EINVAL : errno;
        ::close(fd);
        fail(error, "the lock " + lockPath + " is not a regular file");
        return;
    }
    if ((st.st_mode & 07777 & ~mode) != 0 && ::fchmod(fd, st.st_mode & mode & 07777) != 0) {
        const int error = errno;
        ::close(fd);
        fail(error,
             "the lock " + lockPath + " is open to other accounts and cannot be narrowed: " + std::strerror(error));
        return;
    }
    const int result = lockWithin(fd, kFileLockWaitLimit);
    if (result != 0) {
        std::string why = "cannot lock " + lockPath + ": " + std::strerror(result);
        if (result == ETIMEDOUT) {
            why = "gave up waiting " + std::to_string(kFileLockWaitLimit.count() / 1000) + " s for the lock " +
                  lockPath + ", held by " + fileLockHolders(fd);
            std::fprintf(stderr, "%s\n", why.c_str());
        }
        ::close(fd);
        fail(result, why);
        return;
    }
    fd_ = fd;
}

void ExclusiveFileLock::fail(int error, std::string why)
{
    errno_ = error;
    failure_ = std::move(why);
    errno = error;
    setLastErrorFromErrno(error);
}

uint32_t ExclusiveFileLock::error() const { return errno_ == 0 ? 0 : win32FromErrno(errno_); }

int writeFileHoldingLock(const ExclusiveFileLock& lock, const std::string& path, const std::string& content,
                         mode_t mode)
{
    if (!lock.held())
        return lock.errnoValue() != 0 ? lock.errnoValue() : ENOLCK;
    return writeFileAtomically(path, content, mode);
}

ExclusiveFileLock::~ExclusiveFileLock()
{
    if (fd_ >= 0)
        ::close(fd_); // releases the lock
}

} // namespace platform
