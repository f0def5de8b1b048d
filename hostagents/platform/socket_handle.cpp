/*
 * Wraps POSIX descriptor calls in Win32-style results: failures return -1 or false with errno
 * translated into the last error, while the two yes/no queries leave it unset. Both duplicating
 * functions consult fault injection first, so an injected failure changes no descriptor.
 */
#include "hostagents/platform/socket_handle.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

void setErrorFromErrno(int error) { setLastError(error == EBADF ? ERROR_INVALID_HANDLE : win32FromErrno(error)); }

} // namespace

int duplicateSocketHandle(int handle)
{
    if (auto code = injectedFault("DuplicateHandle")) {
        setLastError(*code);
        return -1;
    }
    // Setting close-on-exec in the same call leaves no gap in which another thread's fork and exec
    // could inherit the duplicate.
    int duplicate = ::fcntl(handle, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
        setErrorFromErrno(errno);
        return -1;
    }
    return duplicate;
}

bool duplicateSocketHandleOnto(int source, int target)
{
    if (auto code = injectedFault("DuplicateHandle")) {
        setLastError(*code);
        return false;
    }
    // dup3 rejects equal numbers with EINVAL; checking here reports ERROR_INVALID_HANDLE instead.
    if (source < 0 || target < 0 || source == target) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // EBUSY is the kernel's passing race with an open of the same number; it clears at once.
    for (int attempt = 0;; ++attempt) {
        if (::dup3(source, target, O_CLOEXEC) >= 0)
            return true;
        // Attempts count from 0, so dup3 runs at most 101 times before EINTR or EBUSY is reported.
        if ((errno != EINTR && errno != EBUSY) || attempt == 100) {
            setErrorFromErrno(errno);
            return false;
        }
    }
}

bool isSocketHandle(int handle)
{
    struct stat info {};
    return ::fstat(handle, &info) == 0 && S_ISSOCK(info.st_mode);
}

bool closeSocketHandle(int handle)
{
    // Linux has already released the number when close reports EINTR; retrying could close a
    // descriptor another thread just opened.
    if (::close(handle) != 0 && errno != EINTR) {
        setErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool shutdownSocketHandle(int handle)
{
    if (::shutdown(handle, SHUT_RDWR) != 0) {
        setErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool hasUnreadInput(int handle)
{
    int waiting = 0;
    // End of stream also counts 0 bytes, so false doesn't prove the peer is still connected.
    return ::ioctl(handle, FIONREAD, &waiting) == 0 && waiting > 0;
}

} // namespace platform
