/*
 * Holds the process's one change tracker under a mutex: the getter builds the default
 * implementation when none is set, and the setter replaces and frees the previous one.
 */
#include "hostagents/zurozira/jobs/aux/file_change_tracker.h"

#include "hostagents/zurozira/jobs/aux/file_change_tracker_impl.h"

#include <mutex>

namespace {

std::mutex gTrackerLock;
std::unique_ptr<FileChangeTracker> gTracker;

} // namespace

FileChangeTracker& getFileChangeTracker()
{
    std::lock_guard<std::mutex> hold(gTrackerLock);
    if (!gTracker)
        gTracker = std::make_unique<FileChangeTrackerImpl>();
    // The reference outlives the lock, so it must not be used after a setFileChangeTracker call.
    return *gTracker;
}

void setFileChangeTracker(std::unique_ptr<FileChangeTracker> tracker)
{
    std::lock_guard<std::mutex> hold(gTrackerLock);
    gTracker = std::move(tracker);
}
