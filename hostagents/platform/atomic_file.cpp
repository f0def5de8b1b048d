#include "hostagents/platform/atomic_file.h"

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

std::string temporaryPath(const std::string& path, pid_t pid) { return path + kTemporaryMark + std::to_string(pid); }

// The writer's process id of a temporary file name of an atomic write; 0 for any other name.
pid_t temporaryFileWriter(const std::string& name)
{
    size_t mark = name.rfind(kTemporaryMark);
    if (mark == std::string::npos || mark == 0)
        return 0;
    std::string digits = name.substr(mark + sizeof kTemporaryMark - 1);
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return static_cast<pid_t>(std::stol(digits));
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
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
            return errno;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

int writeFileAtomically(const std::string& path, const std::string& content, mode_t mode)
{
    auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        if (int err = makeDirectories(path.substr(0, slash)))
            return err;
    }
    std::string temp = temporaryPath(path, ::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return errno;
    const char* data = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return err;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    // The mode given to open() is filtered by the umask; the caller asked for this one.
    ::fchmod(fd, mode);
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return err;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return err;
    }
    ++writeGeneration;
    return 0;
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

bool readWholeFile(const std::string& path, std::string& content)
{
    content.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            ::close(fd);
            errno = err;
            return false;
        }
        if (n == 0)
            break;
        content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

} // namespace platform
