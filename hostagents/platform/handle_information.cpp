#include "hostagents/platform/handle_information.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>

namespace platform {

bool setHandleInformation(int handle, uint32_t mask, uint32_t flags)
{
    if (auto code = injectedFault("SetHandleInformation")) {
        setLastError(*code);
        return false;
    }
    int current = ::fcntl(handle, F_GETFD);
    if (current < 0) {
        setLastError(errno == EBADF ? ERROR_INVALID_HANDLE : win32FromErrno(errno));
        return false;
    }
    if ((mask & HANDLE_FLAG_INHERIT) == 0)
        return true;
    int wanted = (flags & HANDLE_FLAG_INHERIT) ? (current & ~FD_CLOEXEC) : (current | FD_CLOEXEC);
    if (wanted != current && ::fcntl(handle, F_SETFD, wanted) != 0) {
        setLastError(win32FromErrno(errno));
        return false;
    }
    return true;
}

bool getHandleInformation(int handle, uint32_t& flags)
{
    int current = ::fcntl(handle, F_GETFD);
    if (current < 0) {
        setLastError(errno == EBADF ? ERROR_INVALID_HANDLE : win32FromErrno(errno));
        return false;
    }
    flags = (current & FD_CLOEXEC) ? 0 : HANDLE_FLAG_INHERIT;
    return true;
}

int acceptNotInherited(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

} // namespace platform
