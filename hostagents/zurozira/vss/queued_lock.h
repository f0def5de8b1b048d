#pragma once
// A lock handed to its waiters strictly in the order they asked for it. A waiter may give up when a condition of its
// own turns true; a cancelled job anywhere in the agent wakes every waiter so that it tests its condition at once.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

class QueuedLock {
public:
    using GiveUp = std::function<bool()>;

    QueuedLock();
    ~QueuedLock();
    QueuedLock(const QueuedLock&) = delete;
    QueuedLock& operator=(const QueuedLock&) = delete;

    // true once the calling thread holds the lock, false when giveUp (may be empty) turned true first. Waits at most
    // waitInterval at a time between tests (0 or less: no waiting between them). The thread must not hold it already.
    bool acquire(const GiveUp& giveUp, std::chrono::milliseconds waitInterval);
    // Hands the lock to the next waiter when the calling thread holds it; wakes the waiters in any case.
    void release();
    // Threads queued, the holder included.
    size_t queueLength();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<std::thread::id> queue_; // the holder first
};

// Acquires in its constructor and releases in its destructor when the acquire succeeded.
class QueuedLockGuard {
public:
    QueuedLockGuard(QueuedLock& lock, const QueuedLock::GiveUp& giveUp, std::chrono::milliseconds waitInterval)
        : lock_(lock), acquired_(lock.acquire(giveUp, waitInterval))
    {}
    ~QueuedLockGuard()
    {
        if (acquired_)
            lock_.release();
    }
    QueuedLockGuard(const QueuedLockGuard&) = delete;
    QueuedLockGuard& operator=(const QueuedLockGuard&) = delete;
    bool acquired() const { return acquired_; }

private:
    QueuedLock& lock_;
    bool acquired_;
};

// The agent's process-wide queued locks: around every change of the record of persistent snapshot sets; around the
// creation of an out-of-band application snapshot set; and the queue of Hyper-V jobs beyond the concurrent ones.
QueuedLock& snapshotSetLock();
QueuedLock& outOfBandSnapshotLock();
QueuedLock& hyperVJobLock();
