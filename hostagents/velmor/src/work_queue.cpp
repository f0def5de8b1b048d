#include "hostagents/velmor/src/work_queue.h"

#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <algorithm>
#include <chrono>
#include <set>

namespace {

// Every queue that exists, for the wake-up of an item ending outside a release. Lock order: this lock, then a
// queue's mutex.
std::mutex& queuesLock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}
std::set<WorkQueue*>& queues()
{
    static std::set<WorkQueue*>* all = new std::set<WorkQueue*>;
    return *all;
}

thread_local bool t_releasing = false;

int64_t nowMicroseconds()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(platform::clock().steadyNow().time_since_epoch())
        .count();
}

} // namespace

WorkQueue::WorkQueue() : createdAt_(nowMicroseconds()), lastEmptyAt_(createdAt_)
{
    std::lock_guard<std::mutex> lock(queuesLock());
    queues().insert(this);
}

WorkQueue::~WorkQueue()
{
    // Before the items still held go: their ends look for the queues.
    std::lock_guard<std::mutex> lock(queuesLock());
    queues().erase(this);
}

void WorkQueue::release(std::shared_ptr<WorkItem>& item)
{
    t_releasing = true;
    item.reset();
    t_releasing = false;
}

void WorkQueue::itemEnded()
{
    if (t_releasing)
        return;
    std::lock_guard<std::mutex> lock(queuesLock());
    for (WorkQueue* queue : queues())
        queue->wakeAllWorkers();
}

bool WorkQueue::add(std::shared_ptr<WorkItem> item)
{
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!closed_ && items_.size() >= kCapacity)
            notFull_.wait(lock);
        if (!closed_) {
            if (items_.empty())
                idleMicroseconds_ += static_cast<uint64_t>(nowMicroseconds() - lastEmptyAt_);
            // An item not ready yet becomes so when a dependency ends, and that end wakes a taker.
            if (waiting_ > 0 && item->isReady())
                notEmpty_.notify_one();
            items_.push_back(std::move(item));
            return true;
        }
    }
    LOG_DEBUG("Cannot add items to a closed WorkQueue, returning false\n");
    return false;
}

bool WorkQueue::addAll(WorkItemList& items)
{
    for (auto& item : items) {
        if (!item)
            continue;
        if (!add(item))
            return false;
        item.reset();
    }
    items.clear();
    return true;
}

bool WorkQueue::get(std::shared_ptr<WorkItem>& item)
{
    // An item the caller still holds ends here, before the lock: its end wakes the takers, and would wait for it.
    item.reset();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (items_.empty() && closed_)
            return false;
        for (auto it = items_.begin(); it != items_.end(); ++it) {
            if (!(*it)->isReady())
                continue;
            item = std::move(*it);
            it = items_.erase(it);
            notFull_.notify_one();
            if (items_.empty())
                lastEmptyAt_ = nowMicroseconds();
            // One taker more for another ready item; it passes the word on in turn.
            if (waiting_ > 0 && std::any_of(it, items_.end(), [](const auto& next) { return next->isReady(); }))
                notEmpty_.notify_one();
            return true;
        }
        ++waiting_;
        notEmpty_.wait(lock);
        --waiting_;
    }
}

void WorkQueue::close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    notEmpty_.notify_all();
    notFull_.notify_all();
    closed_ = true;
}

void WorkQueue::wakeAllWorkers()
{
    // Taking the mutex orders the wake-up after any scan in progress: a worker that found nothing ready is then
    // already waiting and cannot miss it.
    std::lock_guard<std::mutex> lock(mutex_);
    notEmpty_.notify_all();
}

size_t WorkQueue::size()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
}

bool WorkQueue::isClosed()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

uint64_t WorkQueue::idleMicroseconds()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return idleMicroseconds_;
}

uint64_t WorkQueue::elapsedMicroseconds()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<uint64_t>(nowMicroseconds() - createdAt_);
}
