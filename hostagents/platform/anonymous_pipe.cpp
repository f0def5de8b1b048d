#include "hostagents/platform/anonymous_pipe.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

bool createPipe(HANDLE* readEnd, HANDLE* writeEnd, uint32_t size)
{
    *readEnd = INVALID_HANDLE_VALUE;
    *writeEnd = INVALID_HANDLE_VALUE;
    if (auto fault = injectedFault("CreatePipe")) {
        setLastError(*fault);
        return false;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    // The size is a hint, as on Windows: a pipe keeps the system's size when it cannot be changed.
    if (size > 0)
        ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(size));
    *readEnd = handleFromFd(fds[0]);
    *writeEnd = handleFromFd(fds[1]);
    return true;
}

} // namespace platform
