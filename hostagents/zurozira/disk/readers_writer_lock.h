#pragma once
// A readers-writer lock that prefers writers: a reader waits while a writer holds the lock or waits for it, so a
// stream of readers (lookups of the cache) never starves a re-enumeration. It is not re-entrant: a thread that
// takes it twice, even shared, can block itself behind a waiting writer. Meets the standard's SharedMutex
// requirements, so std::unique_lock and std::shared_lock take it.
#include <condition_variable>
#include <mutex>

class ReadersWriterLock {
public:
    ReadersWriterLock() = default;
    ReadersWriterLock(const ReadersWriterLock&) = delete;
    ReadersWriterLock& operator=(const ReadersWriterLock&) = delete;

    void lock();
    bool try_lock();
    void unlock();
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();
    // Releases one shared hold; false, with nothing changed, when no reader holds the lock (an unmatched release).
    bool releaseShared();

private:
    std::mutex mutex_;
    std::condition_variable readersGate_;
    std::condition_variable writersGate_;
    unsigned readers_ = 0;
    unsigned waitingWriters_ = 0;
    bool writer_ = false;
};
