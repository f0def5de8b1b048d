#include "hostagents/platform/volumes_file_watch.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr const char* kVolumesFileName = "volumes.xml";

// The questions of many threads read the queue's length outside the lock, so that the lock is never held across a
// call; only a queue with events in it is read, under the lock. A thread that finds the queue empty because another
// has just read it takes the generation under the lock after that reader moved it on.
struct VolumesFileWatch {
    std::mutex mutex;
    std::atomic<int> fd{-1};
    std::string root;
    uint64_t generation = 0;
};

VolumesFileWatch& fileWatch()
{
    static VolumesFileWatch* instance = new VolumesFileWatch; // never destroyed: paths are mapped until the end
    return *instance;
}

// A forked child shares the parent's inotify queue: each would take events the other needs. The child starts over
// with a queue of its own at its first question.
std::atomic<bool> inheritedByFork{false};
void forgetWatchInChild() { inheritedByFork.store(true); }

void disarm(VolumesFileWatch& w)
{
    int fd = w.fd.exchange(-1);
    if (fd >= 0)
        ::close(fd);
    w.root.clear();
}

// Watches the root's folder; a change made before the watch existed is not seen, so arming moves the generation on.
// A root that is a symbolic link gets no watch: the link may be pointed elsewhere, which no event of the folder it
// names would tell.
bool arm(VolumesFileWatch& w, const std::string& root)
{
    static std::once_flag atFork;
    std::call_once(atFork, [] { ::pthread_atfork(nullptr, nullptr, forgetWatchInChild); });
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return false;
    constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                               IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
    if (::inotify_add_watch(fd, root.c_str(), kMask) < 0) {
        ::close(fd);
        return false;
    }
    w.root = root;
    ++w.generation;
    w.fd.store(fd);
    return true;
}

// Reads every event queued; true when one of them may concern volumes.xml. A watch that ended (the folder moved or
// removed, the queue overflowed) is dropped, to be made again at the next question.
bool drainEvents(VolumesFileWatch& w)
{
    bool changed = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t got = ::read(w.fd.load(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN)
            return changed;
        if (got <= 0) {
            disarm(w);
            return true;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                disarm(w);
                return true;
            }
            if (event->len > 0 && std::strcmp(event->name, kVolumesFileName) == 0)
                changed = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

} // namespace

uint64_t volumesFileGeneration(const std::string& root)
{
    VolumesFileWatch& w = fileWatch();
    if (!inheritedByFork.load()) {
        int fd = w.fd.load();
        int queued = 0;
        if (fd >= 0 && ::ioctl(fd, FIONREAD, &queued) == 0 && queued == 0) {
            std::lock_guard<std::mutex> lock(w.mutex);
            if (w.root == root && w.fd.load() == fd)
                return w.generation;
        }
    }
    std::lock_guard<std::mutex> lock(w.mutex);
    if (inheritedByFork.exchange(false)) {
        disarm(w);
        ++w.generation;
    }
    if (w.fd.load() >= 0 && w.root == root) {
        if (drainEvents(w))
            ++w.generation;
        // A watch dropped while draining is made again at once; the generation moved on either way.
        if (w.fd.load() >= 0)
            return w.generation;
    } else if (w.fd.load() >= 0) {
        disarm(w); // another root: its folder is watched from now on
    }
    return arm(w, root) ? w.generation : 0;
}

} // namespace platform
