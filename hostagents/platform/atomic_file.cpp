#include "hostagents/platform/atomic_file.h"

#include "hostagents/platform/path_at.h"
#include "hostagents/platform/write_all.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr char kTemporaryMark[] = ".tmp.";

std::atomic<uint64_t> writeGeneration{0};

// Each write has a temporary file of its own ("<path>.tmp.<pid>.<n>"), so that two threads writing one path never
// write into one file.
std::string temporaryPath(const std::string& path)
{
    static std::atomic<uint64_t> writes{0};
    return path + kTemporaryMark + std::to_string(::getpid()) + "." + std::to_string(++writes);
}

bool allDigits(const std::string& text, size_t most)
{
    return !text.empty() && text.size() <= most && text.find_first_not_of("0123456789") == std::string::npos;
}

// The writer's process id of a temporary file name of an atomic write ("<name>.tmp.<pid>", with or without the
// write's number after it); 0 for any other name.
pid_t temporaryFileWriter(const std::string& name)
{
    size_t mark = name.find(kTemporaryMark);
    while (mark != std::string::npos && mark != 0) {
        std::string rest = name.substr(mark + sizeof kTemporaryMark - 1);
        const size_t dot = rest.find('.');
        if (allDigits(rest.substr(0, dot), 9) && (dot == std::string::npos || allDigits(rest.substr(dot + 1), 20)))
            return static_cast<pid_t>(std::stol(rest.substr(0, dot)));
        mark = name.find(kTemporaryMark, mark + 1);
    }
    return 0;
}

bool processRuns(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

} // namespace

int makeDirectories(const std::string& path, mode_t mode)
{
    if (path.empty())
        return 0;
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty())
            continue;
        PathAt at(partial);
        if (!at.reached() || (::mkdirat(at.at(), at.name(), mode) != 0 && errno != EEXIST))
            return errno;
    }
    PathAt at(path);
    struct stat st {};
    if (!at.reached() || ::fstatat(at.at(), at.name(), &st, 0) != 0)
        return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard()
{
    if (fd_ < 0)
        return;
    ::close(fd_);
    fd_ = -1;
    const PathAt tempAt(temporary_);
    if (tempAt.reached())
        ::unlinkat(tempAt.at(), tempAt.name(), 0);
}

int AtomicFile::open(const std::string& path, mode_t mode)
{
    discard();
    auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        if (int err = makeDirectories(path.substr(0, slash)))
            return err;
    }
    // Always a new file, never one found under the name, so that nobody holds it open from before with wider
    // rights than the content's; it has its mode before the first byte goes in (the mode given to open() is filtered
    // by the umask, which only ever takes bits away; the caller asked for this one).
    path_ = path;
    temporary_ = temporaryPath(path);
    const PathAt tempAt(temporary_);
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    fd_ = tempAt.reached() ? ::openat(tempAt.at(), tempAt.name(), flags, mode) : -1;
    if (fd_ < 0)
        return errno;
    ::fchmod(fd_, mode);
    return 0;
}

int AtomicFile::write(const void* data, size_t size)
{
    if (fd_ < 0)
        return EBADF;
    if (size > 0 && !writeAll(fd_, data, size)) {
        const int err = errno != 0 ? errno : EIO;
        discard();
        return err;
    }
    return 0;
}

int AtomicFile::commit()
{
    if (fd_ < 0)
        return EBADF;
    const int fd = fd_;
    fd_ = -1;
    const PathAt tempAt(temporary_);
    int err = ::fsync(fd) != 0 ? errno : 0;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err != 0) {
        ::unlinkat(tempAt.at(), tempAt.name(), 0);
        return err;
    }
    const PathAt at(path_);
    if (!at.reached() || ::renameat(tempAt.at(), tempAt.name(), at.at(), at.name()) != 0) {
        err = errno;
        ::unlinkat(tempAt.at(), tempAt.name(), 0);
        return err;
    }
    ++writeGeneration;
    return 0;
}

int writeFileAtomically(const std::string& path, const std::string& content, mode_t mode)
{
    AtomicFile file;
    if (int err = file.open(path, mode))
        return err;
    if (int err = file.write(content.data(), content.size()))
        return err;
    return file.commit();
}

uint64_t atomicWriteGeneration() { return writeGeneration.load(); }

int removeStaleTemporaryFiles(const std::string& folder)
{
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return 0;
    int removed = 0;
    while (dirent* entry = ::readdir(dir)) {
        pid_t writer = temporaryFileWriter(entry->d_name);
        if (writer <= 0 || writer == ::getpid() || processRuns(writer))
            continue;
        std::string path = folder + "/" + entry->d_name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0)
            ++removed;
    }
    ::closedir(dir);
    return removed;
}

bool isTemporaryFileName(const std::string& name) { return temporaryFileWriter(name) > 0; }

bool readWholeFile(const std::string& path, std::string& content)
{
    content.clear();
    const PathAt at(path);
    // Without waiting for a writer: a pipe or a socket put under a state file's name would hold its reader for
    // as long as nobody writes, and is no file to read.
    int fd = at.reached() ? ::openat(at.at(), at.name(), O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1;
    if (fd < 0)
        return false;
    // Read straight into the string, sized from the file's status (a file that grows meanwhile is read on to its
    // end all the same): one allocation, not one copy a piece into a string that keeps doubling.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        ::close(fd);
        errno = EINVAL;
        return false;
    }
    size_t room = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536;
    size_t used = 0;
    for (;;) {
        if (content.size() < used + 1)
            content.resize(std::max(room, 2 * content.size()));
        ssize_t n = ::read(fd, &content[used], content.size() - used);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            ::close(fd);
            content.clear();
            errno = err;
            return false;
        }
        if (n == 0)
            break;
        used += static_cast<size_t>(n);
    }
    content.resize(used);
    ::close(fd);
    return true;
}

} // namespace platform
