#include "hostagents/platform/delete_on_close_files.h"

#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/path_at.h"
#include "hostagents/platform/win32_errors.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

struct HeldFile {
    std::string path;
    dev_t device;
    ino_t inode;
};

std::mutex gHeldMutex;
// How many descriptors the map holds, read without the lock: every close asks, and nearly none holds such a file.
// A descriptor registered by one thread reaches the thread that closes it through what handed it over.
std::atomic<size_t> gHeldCount{0};

// Descriptor to the file it holds; process-wide and never destroyed, as handles may be closed at exit.
std::map<int, HeldFile>& heldFiles()
{
    static auto* files = new std::map<int, HeldFile>;
    return *files;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Each failed check means another holder let go between our open and our lock; far more in a row means the name
// is being churned faster than we can take it, which counts as in use.
constexpr int kMaxPathChecks = 100;

int failOpen(int fd, uint32_t code)
{
    ::close(fd);
    setLastError(code);
    return -1;
}

} // namespace

int openDeleteOnClose(const std::string& hostFile, int openFlags, uint32_t shareMode)
{
    if (shareMode != 0) {
        setLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    // Truncating before the lock is ours would empty a file that another open holds.
    const bool truncate = (openFlags & O_TRUNC) != 0;
    const int flags = (openFlags & (O_CREAT | O_EXCL)) | O_RDWR | O_NOFOLLOW | O_CLOEXEC;
    for (int check = 0; check < kMaxPathChecks; ++check) {
        PathAt at(hostFile);
        int fd = at.reached() ? ::openat(at.at(), at.name(), flags, 0600) : -1;
        if (fd < 0) {
            setLastErrorForPath(errno, hostFile);
            return -1;
        }
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (::fcntl(fd, F_OFD_SETLK, &whole) != 0) {
            int err = errno;
            return failOpen(fd, err == EAGAIN || err == EACCES ? ERROR_SHARING_VIOLATION : win32FromErrno(err));
        }
        struct stat opened {};
        if (::fstat(fd, &opened) != 0)
            return failOpen(fd, win32FromErrno(errno));
        struct stat named {};
        if (::fstatat(at.at(), at.name(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(opened, named)) {
            ::close(fd);
            continue;
        }
        if (truncate && ::ftruncate(fd, 0) != 0)
            return failOpen(fd, win32FromErrno(errno));
        std::lock_guard<std::mutex> lock(gHeldMutex);
        heldFiles()[fd] = HeldFile{hostFile, opened.st_dev, opened.st_ino};
        gHeldCount.store(heldFiles().size(), std::memory_order_release);
        return fd;
    }
    setLastError(ERROR_SHARING_VIOLATION);
    return -1;
}

void removeDeleteOnCloseFile(int fd)
{
    if (gHeldCount.load(std::memory_order_acquire) == 0)
        return;
    std::lock_guard<std::mutex> lock(gHeldMutex);
    auto found = heldFiles().find(fd);
    if (found == heldFiles().end())
        return;
    const HeldFile held = found->second;
    heldFiles().erase(found);
    gHeldCount.store(heldFiles().size(), std::memory_order_release);
    // The descriptor must still be the one registered (not a later reuse of its number after a close elsewhere),
    // and the name must still be ours: a file put in its place by hand is not removed.
    struct stat open {};
    struct stat named {};
    if (::fstat(fd, &open) != 0 || open.st_dev != held.device || open.st_ino != held.inode)
        return;
    PathAt at(held.path);
    if (at.reached() && ::fstatat(at.at(), at.name(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(open, named))
        ::unlinkat(at.at(), at.name(), 0);
}

} // namespace platform
