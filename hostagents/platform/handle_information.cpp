/*
 * Maps the inherit flag to close-on-exec and back, and helps a process that runs near its
 * descriptor limit. One descriptor is kept in reserve: a refusal closes it to free a number,
 * accepts the waiting connection with that room, closes the connection and opens the reserve
 * again. The reserve has to be taken while descriptors are still free, since opening it needs one
 * too. It is the only state shared between calls, and a mutex guards it.
 */
#include "hostagents/platform/handle_information.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"

#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

bool setHandleInformation(int handle, uint32_t mask, uint32_t flags)
{
    if (auto code = injectedFault("SetHandleInformation")) {
        setLastError(*code);
        return false;
    }
    // Reading the flags first makes a closed descriptor fail with ERROR_INVALID_HANDLE even when
    // mask leaves the inherit flag out.
    int current = ::fcntl(handle, F_GETFD);
    if (current < 0) {
        setLastError(errno == EBADF ? ERROR_INVALID_HANDLE : win32FromErrno(errno));
        return false;
    }
    if ((mask & HANDLE_FLAG_INHERIT) == 0)
        return true;
    // Only the close-on-exec bit changes; the other descriptor flags are written back as read, and
    // an unchanged value saves the second call.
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

namespace {

std::mutex gReserveMutex;
int gReserve = -1;

// The caller must hold gReserveMutex. A reserve already held is kept, so repeated calls open
// nothing more.
bool takeReserveLocked()
{
    if (gReserve < 0)
        gReserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return gReserve >= 0;
}

} // namespace

bool reserveDescriptor()
{
    std::lock_guard<std::mutex> lock(gReserveMutex);
    return takeReserveLocked();
}

bool descriptorUse(unsigned& open, unsigned& limit)
{
    open = limit = 0;
    struct rlimit current {};
    if (::getrlimit(RLIMIT_NOFILE, &current) != 0)
        return false;
    // A limit that is infinite or too large for unsigned is reported as UINT_MAX.
    limit = current.rlim_cur == RLIM_INFINITY || current.rlim_cur > UINT_MAX ? UINT_MAX
                                                                             : static_cast<unsigned>(current.rlim_cur);
    DIR* entries = ::opendir("/proc/self/fd");
    // opendir needs a descriptor of its own, so it fails when none is left; limit is already
    // filled in by then, and open stays 0.
    if (entries == nullptr)
        return false;
    // The listing counts its own descriptor too: with 0, 1 and 2 open it shows four numbers, and
    // the answer is 3.
    unsigned count = 0;
    while (const dirent* entry = ::readdir(entries)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(entries);
    // The listing's own descriptor is gone again.
    open = count > 0 ? count - 1 : 0;
    return true;
}

void reserveDescriptorTable(unsigned count)
{
    struct rlimit current {};
    if (::getrlimit(RLIMIT_NOFILE, &current) != 0)
        return;
    // fcntl refuses a starting number at or above the soft limit, so a count of 512 under a limit
    // of 256 asks for number 255.
    if (current.rlim_cur != RLIM_INFINITY && current.rlim_cur < count)
        count = static_cast<unsigned>(current.rlim_cur);
    if (count == 0)
        return;
    // This descriptor only serves as something to duplicate; O_PATH needs no read permission on
    // the directory.
    int any = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (any < 0)
        return;
    // The lowest free number from count - 1 up: a descriptor already there is left as it is, and the table holds
    // that number all the same.
    int top = ::fcntl(any, F_DUPFD_CLOEXEC, static_cast<int>(count - 1));
    if (top >= 0)
        ::close(top);
    ::close(any);
}

bool refuseWithReserveDescriptor(int listener, std::string& peer)
{
    peer.clear();
    std::lock_guard<std::mutex> lock(gReserveMutex);
    // The last refusal may have failed to take the reserve back, so it is tried once more before
    // giving up.
    if (gReserve < 0 && !takeReserveLocked())
        return false;
    ::close(gReserve);
    // The reserve is closed before accept4, which needs a free number. The lock stays held until
    // the reserve is retaken, so two refusals cannot close the same descriptor.
    gReserve = -1;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int accepted;
    do {
        accepted = ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    // The calls that follow can change errno, so accept's value is saved here and restored at the
    // end for a caller that gets false.
    const int acceptError = errno;
    if (accepted >= 0) {
        char text[INET_ADDRSTRLEN] = {};
        // A peer that is not IPv4 is refused all the same, with peer left empty.
        if (address.sin_family == AF_INET && ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) != nullptr)
            peer = std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
        ::close(accepted);
    }
    // Another thread may have taken the freed number meanwhile; the next refusal then has none to give up.
    takeReserveLocked();
    errno = acceptError;
    return accepted >= 0;
}

} // namespace platform
