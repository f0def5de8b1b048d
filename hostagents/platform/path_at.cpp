#include "hostagents/platform/path_at.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

// The folder opened a stretch at a time: each stretch is the longest run of whole names the kernel takes, so a
// path of 30,000 bytes takes eight opens. -1 with errno when a stretch cannot be opened, or when one name alone is
// longer than the kernel takes.
int openFolder(const std::string& folder, int base)
{
    int dir = base;
    size_t start = 0;
    while (start < folder.size()) {
        size_t end = folder.size();
        if (end - start >= PATH_MAX) {
            end = folder.rfind('/', start + PATH_MAX - 1);
            if (end == std::string::npos || end <= start) {
                if (dir != base)
                    ::close(dir);
                errno = ENAMETOOLONG;
                return -1;
            }
        }
        const std::string stretch = folder.substr(start, end - start);
        const int next = ::openat(dir, stretch.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int err = errno;
        if (dir != base)
            ::close(dir);
        if (next < 0) {
            errno = err;
            return -1;
        }
        dir = next;
        start = end + 1;
    }
    return dir;
}

} // namespace

bool pastHostPathLimit(const std::string& path) { return path.size() >= PATH_MAX; }

PathAt::PathAt(const std::string& path, int base) : at_(base), name_(path.c_str()), path_(path.c_str())
{
    const bool relativeToFolder = base != AT_FDCWD && !path.empty() && path.front() != '/';
    if (!pastHostPathLimit(path)) {
        if (relativeToFolder) {
            procPath_ = "/proc/self/fd/" + std::to_string(base) + "/" + path;
            path_ = procPath_.c_str();
        }
        return;
    }
    const size_t slash = path.rfind('/');
    // One name alone past the limit: the call refuses it as the kernel would.
    if (slash == std::string::npos || slash == 0)
        return;
    const int folder = openFolder(path.substr(0, slash), base);
    if (folder < 0) {
        error_ = errno;
        at_ = -1;
        return;
    }
    at_ = folder;
    owned_ = true;
    name_ = path.c_str() + slash + 1;
    procPath_ = "/proc/self/fd/" + std::to_string(folder) + "/" + name_;
    path_ = procPath_.c_str();
}

PathAt::~PathAt()
{
    if (owned_) {
        const int err = errno;
        ::close(at_);
        errno = err;
    }
}

bool PathAt::reached() const
{
    if (error_ == 0)
        return true;
    errno = error_;
    return false;
}

DIR* openListing(const PathAt& folder)
{
    if (!folder.reached())
        return nullptr;
    if (folder.at() == AT_FDCWD)
        return ::opendir(folder.name()); // as opendir has always read a short path
    const int fd = ::openat(folder.at(), folder.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (fd >= 0 && !dir) {
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return dir;
}

} // namespace platform
