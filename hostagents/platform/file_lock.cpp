#include "hostagents/platform/file_lock.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/last_error.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

ExclusiveFileLock::ExclusiveFileLock(const std::string& lockPath, mode_t mode, mode_t folderMode)
{
    if (lockPath.empty()) {
        errno = ENOENT;
        setLastErrorFromErrno(errno);
        return;
    }
    // Like the atomic writes of the file it guards, the first lock makes the folders on its way.
    const size_t slash = lockPath.rfind('/');
    if (slash != std::string::npos && slash > 0)
        makeDirectories(lockPath.substr(0, slash), folderMode);
    // Read-only is enough for flock, so a process of another account may take the lock too.
    int fd = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return;
    }
    int result;
    while ((result = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {}
    if (result != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        setLastErrorFromErrno(error);
        return;
    }
    fd_ = fd;
}

ExclusiveFileLock::~ExclusiveFileLock()
{
    if (fd_ >= 0)
        ::close(fd_); // releases the lock
}

} // namespace platform
