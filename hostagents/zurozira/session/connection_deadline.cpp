/*
 * Shuts sockets down when their time runs out, using one background thread shared by all guards. A
 * guard's constructor registers a handle and deadline under a fresh id, and its destructor
 * withdraws them. The thread moves an overdue id from the live entries to the expired set, where
 * the guard can look it up. One mutex covers both collections and the shutdown itself.
 */
#include "hostagents/zurozira/session/connection_deadline.h"

#include "hostagents/platform/thread_start.h"

#include <ace/OS_NS_sys_socket.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Entry {
    ACE_HANDLE handle;
    SteadyClock::time_point deadline;
};

// One thread for the whole process, started with the first guard; it sleeps until the nearest deadline.
class Watchdog {
public:
    static Watchdog& instance()
    {
        static Watchdog* watchdog = new Watchdog; // never destroyed: guards may live until the process ends
        return *watchdog;
    }

    // 0 when the thread could not be started (a later guard tries again).
    uint64_t arm(ACE_HANDLE handle, SteadyClock::time_point deadline)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked under the mutex, so two first guards cannot start two threads. The new thread's
        // run blocks on the same mutex until arm has added its entry.
        if (!started_) {
            if (!platform::startDetachedThread([this] { run(); }, "ConnectionDeadline"))
                return 0;
            started_ = true;
        }
        // Ids start at 1, which leaves 0 free to mean that no deadline is armed.
        uint64_t id = ++lastId_;
        entries_[id] = Entry{handle, deadline};
        // The new deadline may be nearer than the one the thread is sleeping towards, so it must
        // recompute.
        wake_.notify_one();
        return id;
    }

    // Under the same mutex as the shut-down, so once this returns the watchdog never touches the handle.
    void disarm(uint64_t id)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.erase(id);
    }

    void expireAll()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the deadlines change here; the thread does the shutdowns after it wakes. Guards
        // armed later are not affected.
        for (auto& [id, entry] : entries_)
            entry.deadline = SteadyClock::now();
        wake_.notify_one();
    }

    void expire(uint64_t id)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(id);
        // The id is gone once its deadline has passed or the guard was disarmed.
        if (it == entries_.end())
            return;
        it->second.deadline = SteadyClock::now();
        wake_.notify_one();
    }

    bool expired(uint64_t id)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return expired_.count(id) != 0;
    }

    void forget(uint64_t id)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        expired_.erase(id);
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            auto now = SteadyClock::now();
            auto next = SteadyClock::time_point::max();
            for (auto it = entries_.begin(); it != entries_.end();) {
                if (it->second.deadline <= now) {
                    // Shutdown ends traffic but leaves the descriptor open, so its number cannot
                    // be reused until the owner closes it.
                    ACE_OS::shutdown(it->second.handle, ACE_SHUTDOWN_BOTH);
                    expired_.insert(it->first);
                    it = entries_.erase(it);
                } else {
                    next = std::min(next, it->second.deadline);
                    ++it;
                }
            }
            // With no entries left there is no deadline to wait for, so the thread sleeps until
            // notified. Both waits release the mutex, and an early wake merely repeats the scan.
            if (next == SteadyClock::time_point::max())
                wake_.wait(lock);
            else
                wake_.wait_until(lock, next);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<uint64_t, Entry> entries_;
    std::set<uint64_t> expired_;
    uint64_t lastId_ = 0;
    bool started_ = false;
};

} // namespace

ConnectionDeadline::ConnectionDeadline(ACE_HANDLE handle, int64_t milliseconds)
{
    // An invalid handle or a time of 0 or less gives an inactive guard: id_ stays 0 and failed()
    // is false.
    if (handle == ACE_INVALID_HANDLE || milliseconds <= 0)
        return;
    id_ = Watchdog::instance().arm(handle, SteadyClock::now() + std::chrono::milliseconds(milliseconds));
    failed_ = id_ == 0;
}

ConnectionDeadline::~ConnectionDeadline()
{
    if (id_ == 0)
        return;
    // Disarm comes first: after it the thread can no longer add this id to the expired set, so
    // forget leaves nothing behind.
    Watchdog::instance().disarm(id_);
    Watchdog::instance().forget(id_);
}

void ConnectionDeadline::expireAll() { Watchdog::instance().expireAll(); }

void ConnectionDeadline::expireNow()
{
    if (id_ != 0)
        Watchdog::instance().expire(id_);
}

bool ConnectionDeadline::expired() const { return id_ != 0 && Watchdog::instance().expired(id_); }
