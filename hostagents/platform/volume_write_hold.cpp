#include "hostagents/platform/volume_write_hold.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

struct Hold {
    std::vector<std::string> folders;
    std::thread::id holder;
};

struct Holds {
    std::mutex mutex;
    std::condition_variable released;
    std::map<size_t, Hold> active;
    size_t next = 1;
};

Holds& holds()
{
    static Holds* all = new Holds; // never destroyed: writers may run until the very end
    return *all;
}

// Whether a hold is active at all: the one test every write call makes.
std::atomic<int> activeHolds{0};

bool below(const std::string& path, const std::string& folder)
{
    if (path.compare(0, folder.size(), folder) != 0)
        return false;
    return path.size() == folder.size() || folder == "/" || path[folder.size()] == '/';
}

bool heldLocked(const Holds& all, const std::string& path)
{
    for (const auto& [id, hold] : all.active) {
        if (hold.holder == std::this_thread::get_id())
            continue;
        for (const std::string& folder : hold.folders)
            if (below(path, folder))
                return true;
    }
    return false;
}

} // namespace

VolumeWriteHold::VolumeWriteHold(std::vector<std::string> folders)
{
    // Descriptors name their files by the resolved path: a folder reached through a link is held by both names.
    for (size_t i = 0, given = folders.size(); i < given; ++i) {
        char resolved[PATH_MAX];
        if (::realpath(folders[i].c_str(), resolved) && folders[i] != resolved)
            folders.push_back(resolved);
    }
    Holds& all = holds();
    std::lock_guard<std::mutex> lock(all.mutex);
    id_ = all.next++;
    all.active[id_] = Hold{std::move(folders), std::this_thread::get_id()};
    ++activeHolds;
}

VolumeWriteHold::~VolumeWriteHold()
{
    Holds& all = holds();
    {
        std::lock_guard<std::mutex> lock(all.mutex);
        all.active.erase(id_);
        --activeHolds;
    }
    all.released.notify_all();
}

void waitWhileWritesHeld(const std::string& linuxPath)
{
    if (activeHolds.load() == 0 || linuxPath.empty())
        return;
    Holds& all = holds();
    std::unique_lock<std::mutex> lock(all.mutex);
    all.released.wait(lock, [&] { return !heldLocked(all, linuxPath); });
}

void waitWhileWritesHeld(int fd)
{
    if (activeHolds.load() == 0 || fd < 0)
        return;
    char target[PATH_MAX];
    ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (length < 0 && errno == ENAMETOOLONG) {
        // A file deeper than the kernel spells a path for: it may lie below any held volume, so it waits for all.
        Holds& all = holds();
        std::unique_lock<std::mutex> lock(all.mutex);
        all.released.wait(lock, [&] {
            return std::none_of(all.active.begin(), all.active.end(),
                                [](const auto& hold) { return hold.second.holder != std::this_thread::get_id(); });
        });
        return;
    }
    if (length <= 0 || target[0] != '/')
        return; // a pipe or socket: no volume's
    waitWhileWritesHeld(std::string(target, static_cast<size_t>(length)));
}

} // namespace platform
