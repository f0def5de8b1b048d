#include "hostagents/zurozira/vss/queued_lock.h"

#include "hostagents/zurozira/core/cancel_notifier.h"

#include <algorithm>

QueuedLock::QueuedLock()
{
    CancelNotifier::instance()->add(this, [this] {
        // Taking the mutex for a moment puts the wake-up after a waiter's test of its condition or before it, never
        // between the test and the wait, where it would be lost for a whole wait interval.
        {
            std::lock_guard<std::mutex> hold(mutex_);
        }
        changed_.notify_all();
    });
}

QueuedLock::~QueuedLock() { CancelNotifier::instance()->remove(this); }

bool QueuedLock::acquire(const GiveUp& giveUp, std::chrono::milliseconds waitInterval)
{
    std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> hold(mutex_);
    queue_.push_back(self);
    for (;;) {
        if (giveUp && giveUp()) {
            queue_.remove(self);
            hold.unlock();
            changed_.notify_all(); // when it was the head, the next one holds the lock now
            return false;
        }
        if (queue_.front() == self)
            return true;
        if (waitInterval.count() > 0) {
            changed_.wait_for(hold, waitInterval);
        } else {
            hold.unlock();
            std::this_thread::yield();
            hold.lock();
        }
    }
}

void QueuedLock::release()
{
    std::lock_guard<std::mutex> hold(mutex_);
    if (!queue_.empty() && queue_.front() == std::this_thread::get_id())
        queue_.pop_front();
    changed_.notify_all();
}

size_t QueuedLock::queueLength()
{
    std::lock_guard<std::mutex> hold(mutex_);
    return queue_.size();
}

QueuedLock& snapshotSetLock()
{
    static QueuedLock lock;
    return lock;
}

QueuedLock& outOfBandSnapshotLock()
{
    static QueuedLock lock;
    return lock;
}

QueuedLock& hyperVJobLock()
{
    static QueuedLock lock;
    return lock;
}
