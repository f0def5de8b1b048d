#include "hostagents/velmor/src/in_flight_items.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace InFlightItems {
namespace {

struct Registry {
    std::mutex lock;
    std::condition_variable changed;
    std::set<uint64_t> ids;
};

// Never destroyed: items held by static objects may still unregister while the process ends.
Registry& registry()
{
    static Registry* instance = new Registry;
    return *instance;
}

std::atomic<uint64_t> lastId{0};

} // namespace

uint64_t nextId() { return lastId.fetch_add(1, std::memory_order_relaxed) + 1; }

void insert(uint64_t id)
{
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> guard(r.lock);
        r.ids.insert(id);
    }
    r.changed.notify_all();
}

void remove(uint64_t id)
{
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> guard(r.lock);
        r.ids.erase(id);
    }
    r.changed.notify_all();
}

bool noneInFlight(const std::set<uint64_t>& ids)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (uint64_t id : ids) {
        if (id != kNoItem && r.ids.count(id) != 0)
            return false;
    }
    return true;
}

bool waitUntilEmpty(const std::atomic<int32_t>& stop)
{
    Registry& r = registry();
    std::unique_lock<std::mutex> guard(r.lock);
    for (;;) {
        if (r.ids.empty())
            return true;
        if (stop.load() != 0)
            return false;
        // The stop flag is set without this lock, so its change may come without a notification: look again at
        // least every 2 s.
        r.changed.wait_for(guard, std::chrono::milliseconds(2000));
    }
}

void keepInFlight(std::vector<uint64_t>& ids)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    std::vector<uint64_t> kept;
    kept.reserve(ids.size());
    for (uint64_t id : ids) {
        if (r.ids.count(id) != 0)
            kept.push_back(id);
    }
    ids.swap(kept);
}

size_t count()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.ids.size();
}

} // namespace InFlightItems
