/*
 * Builds a settable event on an eventfd and a folder watch on inotify, so that one poll can sleep
 * on both. The usual round is open, wait, rearm, then wait again. Waiting consumes nothing: until
 * rearm empties the inotify queue, or reset clears the event, the next wait returns at once with
 * the same result. Opening replaces an earlier watch, and a failed open leaves the object closed.
 */
#include "hostagents/platform/change_notification.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/path_at.h"
#include "hostagents/platform/path_mapping.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace platform {

ManualResetEvent::ManualResetEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ManualResetEvent::~ManualResetEvent()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void ManualResetEvent::set()
{
    // The counter only ever goes from 0 to 1 and back, so a set event stays readable for every waiter.
    if (!isSet()) {
        uint64_t one = 1;
        (void)!::write(fd_, &one, sizeof one);
    }
}

void ManualResetEvent::reset()
{
    // One read takes the counter back to 0. On an event that is not set, the non-blocking
    // descriptor makes it return at once instead of hanging.
    uint64_t value = 0;
    (void)!::read(fd_, &value, sizeof value);
}

bool ManualResetEvent::isSet() const { return wait(0); }

bool ManualResetEvent::wait(int timeoutMs) const
{
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
        int n = ::poll(&p, 1, timeoutMs);
        if (n < 0 && errno == EINTR)
            continue;
        // A timeout and a failed poll both count as not signalled.
        return n > 0 && (p.revents & POLLIN);
    }
}

DirectoryChangeNotification::~DirectoryChangeNotification() { close(); }

bool DirectoryChangeNotification::openWindowsFolder(const std::string& windowsFolder)
{
    const std::string folder = fileCallPath(windowsFolder);
    if (folder.empty()) {
        // Drops an earlier watch here too, as open does before it can fail.
        close();
        return false;
    }
    return open(folder);
}

bool DirectoryChangeNotification::open(const std::string& folder)
{
    close();
    if (auto fault = injectedFault("FindFirstChangeNotification")) {
        setLastError(*fault);
        return false;
    }
    int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    // File names (create, delete, rename) and last-write times (modify, attribute and close-after-write).
    uint32_t mask =
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_ONLYDIR;
    const PathAt at(folder);
    if (!at.reached() || ::inotify_add_watch(fd, at.path(), mask) < 0) {
        // Recorded before the close, which may change errno. IN_ONLYDIR makes a path that is no
        // folder end up here.
        setLastErrorFromErrno(errno);
        ::close(fd);
        return false;
    }
    // Stored only once the watch is in place, so isOpen is never true for a descriptor that
    // watches nothing.
    fd_ = fd;
    return true;
}

bool DirectoryChangeNotification::rearm()
{
    if (fd_ < 0)
        return false;
    // Events are read only to be thrown away, but the buffer must hold at least one with the
    // longest file name, or read fails with EINVAL.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN means the queue is empty, which is the aim.
        if (n < 0 && errno != EAGAIN) {
            setLastErrorFromErrno(errno);
            return false;
        }
        return true;
    }
}

void DirectoryChangeNotification::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

DirectoryChangeNotification::WaitResult DirectoryChangeNotification::wait(const ManualResetEvent* event, int timeoutMs)
{
    pollfd p[2];
    nfds_t count = 0;
    // A slot of -1 marks an absent source: without an event the watch takes index 0, and with
    // neither the poll just sleeps out its timeout.
    int eventSlot = -1, notifySlot = -1;
    if (event) {
        eventSlot = static_cast<int>(count);
        p[count++] = pollfd{event->pollDescriptor(), POLLIN, 0};
    }
    if (fd_ >= 0) {
        notifySlot = static_cast<int>(count);
        p[count++] = pollfd{fd_, POLLIN, 0};
    }
    for (;;) {
        int n = ::poll(p, count, timeoutMs);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            setLastErrorFromErrno(errno);
            return WaitResult::Failed;
        }
        if (n == 0)
            return WaitResult::Timeout;
        // The event wins, as the first handle of a wait on several does.
        if (eventSlot >= 0 && (p[eventSlot].revents & POLLIN))
            return WaitResult::Event;
        // Any flag counts here, an error on the descriptor included, while the event needs POLLIN.
        if (notifySlot >= 0 && p[notifySlot].revents)
            return WaitResult::Notified;
        return WaitResult::Failed;
    }
}

} // namespace platform
