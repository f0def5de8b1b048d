#include "hostagents/velmor/src/work_queue.h"

#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <chrono>

namespace {

int64_t nowMicroseconds()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(platform::clock().steadyNow().time_since_epoch())
        .count();
}

} // namespace

WorkQueue::WorkQueue() : createdAt_(nowMicroseconds()), lastEmptyAt_(createdAt_) {}

WorkQueue::~WorkQueue() = default;

bool WorkQueue::add(std::shared_ptr<WorkItem> item)
{
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!closed_ && items_.size() >= kCapacity)
            notFull_.wait(lock);
        if (!closed_) {
            if (items_.empty())
                idleMicroseconds_ += static_cast<uint64_t>(nowMicroseconds() - lastEmptyAt_);
            items_.push_back(std::move(item));
            notEmpty_.notify_one();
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
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (items_.empty() && closed_)
            return false;
        for (auto it = items_.begin(); it != items_.end(); ++it) {
            if (!(*it)->isReady())
                continue;
            item = std::move(*it);
            items_.erase(it);
            notFull_.notify_one();
            if (items_.empty())
                lastEmptyAt_ = nowMicroseconds();
            return true;
        }
        notEmpty_.wait(lock);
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
