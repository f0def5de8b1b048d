#pragma once
// A clock whose sleeps advance time at once; installed for the life of the object.
#include "hostagents/platform/clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace platform::testing {

class FakeClock final : public Clock {
public:
    FakeClock();
    ~FakeClock() override;

    std::chrono::system_clock::time_point now() override;
    std::chrono::steady_clock::time_point steadyNow() override;
    void sleepFor(std::chrono::milliseconds duration) override;
    // Ends with a descriptor that becomes readable, or once advance, setNow or a sleep has moved this clock's time
    // to the wait's limit; real time plays no part.
    int waitReadable(const int* descriptors, int count, std::chrono::milliseconds timeout) override;

    // Sleeps of exactly `duration` then also take that long in real time (this clock still moves on at once): for
    // code that pauses while it waits for a party that keeps the real time, such as a stand-in database's date.
    void alsoSleepInRealTime(std::chrono::milliseconds duration);
    void advance(std::chrono::milliseconds duration);
    void setNow(std::chrono::system_clock::time_point when);
    // Every sleep asked for, in order.
    std::vector<std::chrono::milliseconds> sleeps() const;
    // Blocks until the nth wait (counted from 1 over the clock's life) with this time limit has begun on some
    // thread, so that a test advances the time only once the thread is waiting; false after `realLimit` of real
    // time without it.
    bool awaitWait(std::chrono::milliseconds timeout, size_t nth,
                   std::chrono::milliseconds realLimit = std::chrono::seconds(20));

private:
    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point wall_;
    std::chrono::steady_clock::time_point steady_;
    std::vector<std::chrono::milliseconds> sleeps_;
    std::set<int64_t> realSleeps_; // durations in ms
    // Each waiting thread's wake-up descriptor, told whenever the time moves.
    std::vector<int> waiters_;
    std::map<int64_t, size_t> waitsBegun_; // by time limit in ms
    std::condition_variable waitBegun_;

    void wakeWaiters(); // with mutex_ held
};

} // namespace platform::testing
