/*
 * Keeps a map from owner address to wake-up function, with one mutex held for every access,
 * including the calls that notifyAll makes.
 */
#include "hostagents/zurozira/core/cancel_notifier.h"

CancelNotifier* CancelNotifier::instance()
{
    // Never destroyed: threads may still cancel while the process ends.
    static CancelNotifier* notifier = new CancelNotifier;
    return notifier;
}

void CancelNotifier::add(const void* owner, WakeUp wakeUp)
{
    std::lock_guard<std::mutex> lock(mutex_);
    wakeUps_[owner] = std::move(wakeUp);
}

void CancelNotifier::remove(const void* owner)
{
    std::lock_guard<std::mutex> lock(mutex_);
    wakeUps_.erase(owner);
}

void CancelNotifier::notifyAll()
{
    // A wake-up that calls back into this object would lock mutex_ twice, which std::mutex
    // forbids.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [owner, wakeUp] : wakeUps_) {
        // Calling an empty std::function would throw.
        if (wakeUp)
            wakeUp();
    }
}

size_t CancelNotifier::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return wakeUps_.size();
}
