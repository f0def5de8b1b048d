/*
 * Keeps the process-wide set of running children behind one mutex. Registration and removal work
 * on the shared RunningChild of a ChildProcess, while shut-down takes the whole set out under the
 * lock and ends its members afterwards.
 */
#include "hostagents/zurozira/common/running_children.h"

#include <mutex>

namespace {

// Held for one insert, erase or swap only; no other lock is taken under it.
std::mutex& registryMutex()
{
    // Never deleted, like the set below, so both stay usable while static objects are destroyed at
    // exit.
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

RunningChildren& registry()
{
    static RunningChildren* children = new RunningChildren;
    return *children;
}

} // namespace

void registerRunningChild(const ChildProcess& child)
{
    std::shared_ptr<RunningChild> entry = child.runningChild();
    std::lock_guard<std::mutex> lock(registryMutex());
    registry().insert(std::move(entry));
}

void unregisterRunningChild(const ChildProcess& child)
{
    std::shared_ptr<RunningChild> entry = child.runningChild();
    std::lock_guard<std::mutex> lock(registryMutex());
    registry().erase(entry);
}

RunningChildren resetRunningChildren()
{
    RunningChildren former;
    std::lock_guard<std::mutex> lock(registryMutex());
    former.swap(registry());
    return former;
}

size_t endRunningChildren()
{
    size_t ended = 0;
    // The lock is already released here, so other threads can unregister while children are being
    // ended; erasing an entry that is gone does nothing.
    for (const std::shared_ptr<RunningChild>& child : resetRunningChildren())
        if (child->endForShutDown() == 0)
            ++ended;
    return ended;
}

size_t runningChildCount()
{
    std::lock_guard<std::mutex> lock(registryMutex());
    return registry().size();
}
