/*
 * Keeps the memo in a thread-local pointer that the thread's outermost scope fills and empties, so
 * threads share no entries and need no lock.
 */
#include "hostagents/zurozira/disk/thread_volume_cache.h"

#include <memory>

namespace {

thread_local std::unique_ptr<ThreadVolumeCache> memo;

} // namespace

ThreadVolumeCache* threadVolumeCache() { return memo.get(); }

ThreadVolumeCacheScope::ThreadVolumeCacheScope()
{
    if (!memo) {
        memo = std::make_unique<ThreadVolumeCache>();
        created_ = true;
    }
}

ThreadVolumeCacheScope::~ThreadVolumeCacheScope()
{
    if (created_)
        memo.reset();
}
