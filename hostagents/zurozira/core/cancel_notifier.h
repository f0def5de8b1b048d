#pragma once
// Wakes the threads that wait for their turn (the process-wide locks that serialise snapshot work) when a job is
// cancelled, so that a waiter re-checks whether its work is still wanted instead of sleeping through the cancel.
#include <functional>
#include <map>
#include <mutex>

class CancelNotifier {
public:
    using WakeUp = std::function<void()>;

    // The process-wide registry, created once even when first used by several threads at the same time.
    static CancelNotifier* instance();

    // One wake-up function per object address; registering the same address again replaces it.
    void add(const void* owner, WakeUp wakeUp);
    void remove(const void* owner);
    // Calls every registered function, in address order, under the registry's mutex: an object that removes its
    // function waits until no call to it is running.
    void notifyAll();
    size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<const void*, WakeUp> wakeUps_;
};
