#include "hostagents/velmor/src/in_flight_items.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace InFlightItems {
namespace {

// Every item of a copy is made and destroyed by one of many threads: the ids are spread over shards of their own
// lock, so that those threads seldom wait for each other.
constexpr size_t kShards = 16;

struct alignas(64) Shard {
    std::mutex lock;
    std::set<uint64_t> ids;
};

struct Registry {
    Shard shards[kShards];
    // Raised before an id goes in and lowered after it is out: never below the number of ids held.
    std::atomic<size_t> count{0};
    std::mutex emptyLock;
    std::condition_variable empty;
};

// Never destroyed: items held by static objects may still unregister while the process ends.
Registry& registry()
{
    static Registry* instance = new Registry;
    return *instance;
}

Shard& shardOf(Registry& r, uint64_t id) { return r.shards[id % kShards]; }

bool held(Registry& r, uint64_t id)
{
    Shard& shard = shardOf(r, id);
    std::lock_guard<std::mutex> guard(shard.lock);
    return shard.ids.count(id) != 0;
}

std::atomic<uint64_t> lastId{0};

} // namespace

uint64_t nextId() { return lastId.fetch_add(1, std::memory_order_relaxed) + 1; }

void insert(uint64_t id)
{
    Registry& r = registry();
    r.count.fetch_add(1);
    Shard& shard = shardOf(r, id);
    std::lock_guard<std::mutex> guard(shard.lock);
    shard.ids.insert(id);
}

void remove(uint64_t id)
{
    Registry& r = registry();
    Shard& shard = shardOf(r, id);
    size_t erased = 0;
    {
        std::lock_guard<std::mutex> guard(shard.lock);
        erased = shard.ids.erase(id);
    }
    // Only the wait for an empty registry listens: it is told when the last item goes.
    if (erased != 0 && r.count.fetch_sub(1) == 1) {
        std::lock_guard<std::mutex> guard(r.emptyLock);
        r.empty.notify_all();
    }
}

bool noneInFlight(const std::set<uint64_t>& ids)
{
    Registry& r = registry();
    for (uint64_t id : ids) {
        if (id != kNoItem && held(r, id))
            return false;
    }
    return true;
}

bool waitUntilEmpty(const std::atomic<int32_t>& stop)
{
    Registry& r = registry();
    std::unique_lock<std::mutex> guard(r.emptyLock);
    for (;;) {
        if (r.count.load() == 0)
            return true;
        if (stop.load() != 0)
            return false;
        // The stop flag is set without this lock, so its change may come without a notification: look again at
        // least every 2 s.
        r.empty.wait_for(guard, std::chrono::milliseconds(2000));
    }
}

void keepInFlight(std::vector<uint64_t>& ids)
{
    Registry& r = registry();
    std::vector<uint64_t> kept;
    kept.reserve(ids.size());
    for (uint64_t id : ids) {
        if (held(r, id))
            kept.push_back(id);
    }
    ids.swap(kept);
}

size_t count() { return registry().count.load(); }

} // namespace InFlightItems
