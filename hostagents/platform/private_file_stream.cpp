#include "hostagents/platform/private_file_stream.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/win32_errors.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

FILE* createPrivateFileStream(const std::string& path)
{
    if (failsByFault("CreatePrivateFileStream"))
        return nullptr;
    const std::string host = hostPath(path);
    if (host.empty()) {
        setLastError(ERROR_PATH_NOT_FOUND);
        errno = ENOENT;
        return nullptr;
    }
    const int fd = ::open(host.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        setLastErrorForPath(errno, host);
        return nullptr;
    }
    FILE* file = nullptr;
    if (::fchmod(fd, 0600) != 0 || (file = ::fdopen(fd, "w+")) == nullptr) {
        const int err = errno;
        ::close(fd);
        setLastErrorForPath(err, host);
        return nullptr;
    }
    return file;
}

} // namespace platform
