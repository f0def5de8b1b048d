#include "hostagents/velmor/src/in_flight_items.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

namespace InFlightItems {
namespace {

// Every item of a copy is made and destroyed by one of many threads: the ids are spread over shards of their own
// lock, so that those threads seldom wait for each other.
constexpr size_t kShards = 16;

// The ids of one shard, by their place in it (id / kShards). Ids are handed out in ascending order and most items
// live briefly, so those in flight crowd a short range above the oldest: one bit each in a window of words that
// slides up as the oldest go, where a tree would cost a node (an allocation) per item. An item that stays in flight
// while the window moves on (a large file's metadata waiting for all its chunks, say) would stretch the window over
// every id made since; past a fixed span its bits move to a small set of long-lived places instead. The base only
// rises, so a place below it is in flight exactly when the set holds it: an id taken before others but inserted after
// the window left its word behind goes there too.
class IdWindow {
public:
    void insert(uint64_t place)
    {
        const uint64_t word = place / 64;
        if (word < base_) {
            longLived_.insert(place);
            return;
        }
        if (words_.empty()) {
            base_ = word;
        } else if (word - base_ >= kMaxWords) {
            const uint64_t newBase = word - kMaxWords + 1;
            while (!words_.empty() && base_ < newBase)
                spillFront();
            dropLeadingZeros();
            if (words_.empty())
                base_ = word;
        }
        if (word - base_ >= words_.size())
            words_.resize(word - base_ + 1, 0);
        words_[word - base_] |= bitOf(place);
    }

    // Whether the place was held (and is not any more).
    bool remove(uint64_t place)
    {
        const uint64_t word = place / 64;
        if (word < base_)
            return longLived_.erase(place) != 0;
        if (word - base_ >= words_.size())
            return false;
        uint64_t& bits = words_[word - base_];
        if ((bits & bitOf(place)) == 0)
            return false;
        bits &= ~bitOf(place);
        dropLeadingZeros();
        return true;
    }

    bool holds(uint64_t place) const
    {
        const uint64_t word = place / 64;
        if (word < base_)
            return longLived_.count(place) != 0;
        return word - base_ < words_.size() && (words_[word - base_] & bitOf(place)) != 0;
    }

    size_t storageSize() const { return words_.size() + longLived_.size(); }

private:
    // 64 Ki places: 8 KiB of words in a shard at most.
    static constexpr uint64_t kMaxWords = 1024;

    static uint64_t bitOf(uint64_t place) { return uint64_t{1} << (place % 64); }

    void spillFront()
    {
        const uint64_t bits = words_.front();
        for (unsigned bit = 0; bit < 64; ++bit) {
            if ((bits >> bit & 1) != 0)
                longLived_.insert(base_ * 64 + bit);
        }
        words_.pop_front();
        ++base_;
    }

    void dropLeadingZeros()
    {
        while (!words_.empty() && words_.front() == 0) {
            words_.pop_front();
            // Emptied, the window stays at its last word: the shard's next ids mostly fall in it.
            if (!words_.empty())
                ++base_;
        }
    }

    uint64_t base_ = 0; // the word of the window's first place
    std::deque<uint64_t> words_;
    std::set<uint64_t> longLived_;
};

struct alignas(64) Shard {
    std::mutex lock;
    IdWindow ids;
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

uint64_t placeOf(uint64_t id) { return id / kShards; }

bool held(Registry& r, uint64_t id)
{
    Shard& shard = shardOf(r, id);
    std::lock_guard<std::mutex> guard(shard.lock);
    return shard.ids.holds(placeOf(id));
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
    shard.ids.insert(placeOf(id));
}

void remove(uint64_t id)
{
    Registry& r = registry();
    Shard& shard = shardOf(r, id);
    bool erased = false;
    {
        std::lock_guard<std::mutex> guard(shard.lock);
        erased = shard.ids.remove(placeOf(id));
    }
    // Only the wait for an empty registry listens: it is told when the last item goes.
    if (erased && r.count.fetch_sub(1) == 1) {
        std::lock_guard<std::mutex> guard(r.emptyLock);
        r.empty.notify_all();
    }
}

bool noneInFlight(const uint64_t* ids, size_t count)
{
    // The newest first: those are the ones most likely still running. A folder's last item waits for every item of
    // its entries, and the queue asks it again at each take while its entries run: from the oldest, each ask would
    // pass the hundreds that ended long before, under the queue's lock.
    Registry& r = registry();
    for (size_t i = count; i-- > 0;) {
        if (ids[i] != kNoItem && held(r, ids[i]))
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

size_t storageSize()
{
    Registry& r = registry();
    size_t total = 0;
    for (Shard& shard : r.shards) {
        std::lock_guard<std::mutex> guard(shard.lock);
        total += shard.ids.storageSize();
    }
    return total;
}

} // namespace InFlightItems
