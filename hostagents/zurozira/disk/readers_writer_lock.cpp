/*
 * One mutex guards the reader count, the waiting-writer count and the writer flag, while readers
 * and writers sleep on separate condition variables. Each release updates that state under the
 * mutex and notifies after letting it go.
 */
#include "hostagents/zurozira/disk/readers_writer_lock.h"

void ReadersWriterLock::lock()
{
    std::unique_lock<std::mutex> guard(mutex_);
    // Counted before the wait, so new readers hold back while the current ones drain.
    ++waitingWriters_;
    writersGate_.wait(guard, [this] { return !writer_ && readers_ == 0; });
    --waitingWriters_;
    writer_ = true;
}

bool ReadersWriterLock::try_lock()
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Waiting writers are not consulted, so this call can overtake one that is queued.
    if (writer_ || readers_ != 0)
        return false;
    writer_ = true;
    return true;
}

void ReadersWriterLock::unlock()
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        writer_ = false;
    }
    // A waiting writer goes first; readers are let in only when none waits.
    writersGate_.notify_one();
    readersGate_.notify_all();
}

void ReadersWriterLock::lock_shared()
{
    std::unique_lock<std::mutex> guard(mutex_);
    readersGate_.wait(guard, [this] { return !writer_ && waitingWriters_ == 0; });
    ++readers_;
}

bool ReadersWriterLock::try_lock_shared()
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (writer_ || waitingWriters_ != 0)
        return false;
    ++readers_;
    return true;
}

void ReadersWriterLock::unlock_shared()
{
    bool last = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        last = --readers_ == 0;
    }
    // A writer needs zero readers, so earlier releases have nobody to wake.
    if (last)
        writersGate_.notify_one();
}

bool ReadersWriterLock::releaseShared()
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (readers_ == 0)
            return false;
    }
    unlock_shared();
    return true;
}
