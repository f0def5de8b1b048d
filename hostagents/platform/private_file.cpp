/*
 * Reads a whole file into memory, but only after the opened descriptor has passed a check of its
 * type, owner and mode. The public functions differ in which ownership rule they pass to the
 * shared reader and in whether they first map a Windows path. The caller's string changes only
 * when the status is Read.
 */
#include "hostagents/platform/private_file.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/platform/path_mapping.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Whether a regular file's owner and mode let it be used.
using FileTrust = bool (*)(const struct stat& st);

// Modes 0600 and 0400 pass; 0640 does not.
bool isPrivateToProcess(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

bool isAdministered(const struct stat& st)
{
    // Reading by others is allowed here: 0644 passes, 0664 does not.
    return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & 022) == 0;
}

PrivateFileStatus readCheckedFile(const std::string& path, std::string& content, FileTrust trusted)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the S_ISREG check then
    // turns it away.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        int err = errno;
        setLastErrorFromErrno(err);
        errno = err;
        return err == ENOENT ? PrivateFileStatus::Missing : PrivateFileStatus::Unreadable;
    }
    struct stat st {};
    PrivateFileStatus status = PrivateFileStatus::Read;
    if (::fstat(fd, &st) != 0) {
        status = PrivateFileStatus::Unreadable;
    } else if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        status = PrivateFileStatus::Unreadable;
    } else if (!trusted(st)) {
        status = PrivateFileStatus::NotPrivate;
    }
    std::string data;
    while (status == PrivateFileStatus::Read) {
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            status = PrivateFileStatus::Unreadable;
        else if (n == 0)
            break;
        else
            data.append(buffer, static_cast<size_t>(n));
    }
    // Saved before close can change it. NotPrivate sets neither errno nor the last error here.
    int err = errno;
    ::close(fd);
    if (status == PrivateFileStatus::Unreadable) {
        setLastErrorFromErrno(err);
        errno = err;
    }
    if (status == PrivateFileStatus::Read)
        content.swap(data);
    // Whatever was read of a refused file is not left lying in freed memory.
    volatile char* p = data.data();
    // After a successful swap, data holds the caller's former content, and that is what gets
    // zeroed. The volatile pointer keeps the compiler from dropping these writes.
    for (size_t i = 0; i < data.size(); ++i)
        p[i] = 0;
    return status;
}

} // namespace

PrivateFileStatus readPrivateFile(const std::string& path, std::string& content)
{
    return readCheckedFile(path, content, isPrivateToProcess);
}

PrivateFileStatus readPrivateWindowsFile(const std::string& windowsPath, std::string& content)
{
    // A path that maps to nothing becomes an empty string, which open rejects with ENOENT, so the
    // status is Missing.
    return readPrivateFile(hostPath(windowsPath), content);
}

PrivateFileStatus readAdministeredWindowsFile(const std::string& windowsPath, std::string& content)
{
    return readCheckedFile(hostPath(windowsPath), content, isAdministered);
}

} // namespace platform
