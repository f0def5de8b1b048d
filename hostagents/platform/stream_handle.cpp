/*
 * Gets from a C stream to its platform handle through the POSIX descriptor, and measures the file
 * behind a handle with fstat, which leaves the read position alone.
 */
#include "hostagents/platform/stream_handle.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"

#include <sys/stat.h>

#include <cerrno>

namespace platform {

HANDLE streamHandle(std::FILE* stream)
{
    if (stream == nullptr)
        return INVALID_HANDLE_VALUE;
    return handleFromFd(::fileno(stream));
}

bool getFileSizeEx(HANDLE file, uint64_t& size)
{
    const int fd = fdFromHandle(file);
    // Tested ahead of the fault point, so a bad handle reports ERROR_INVALID_HANDLE even while a
    // fault is set.
    if (fd < 0) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (auto fault = injectedFault("GetFileSizeEx")) {
        setLastError(*fault);
        return false;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    // Bytes still waiting in a stream's stdio buffer are not counted; flush before measuring.
    size = static_cast<uint64_t>(status.st_size);
    return true;
}

} // namespace platform
