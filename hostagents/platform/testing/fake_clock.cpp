/*
 * Gives the process a clock whose wall and steady times move only through sleepFor, advance and
 * setNow. Waits block for real in poll, each on its descriptors plus an eventfd of its own, and a
 * time change writes to the registered eventfds so that the waits recheck their deadlines. A test
 * calls awaitWait before advance to know that the wait has begun.
 */
#include "hostagents/platform/testing/fake_clock.h"

#include "hostagents/platform/last_error.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace platform::testing {

FakeClock::FakeClock()
    : wall_(std::chrono::system_clock::time_point(std::chrono::seconds(1590969787))), // 2020-06-01 00:03:07 UTC
      steady_(std::chrono::steady_clock::time_point(std::chrono::hours(1)))
{
    setClock(this);
}

FakeClock::~FakeClock() { setClock(nullptr); }

std::chrono::system_clock::time_point FakeClock::now()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return wall_;
}

std::chrono::steady_clock::time_point FakeClock::steadyNow()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return steady_;
}

void FakeClock::sleepFor(std::chrono::milliseconds duration)
{
    bool real;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sleeps_.push_back(duration);
        wall_ += duration;
        steady_ += duration;
        wakeWaiters();
        real = realSleeps_.count(duration.count()) != 0;
    }
    if (real)
        std::this_thread::sleep_for(duration);
}

void FakeClock::alsoSleepInRealTime(std::chrono::milliseconds duration)
{
    std::lock_guard<std::mutex> lock(mutex_);
    realSleeps_.insert(duration.count());
}

void FakeClock::advance(std::chrono::milliseconds duration)
{
    std::lock_guard<std::mutex> lock(mutex_);
    wall_ += duration;
    steady_ += duration;
    wakeWaiters();
}

void FakeClock::setNow(std::chrono::system_clock::time_point when)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Deadlines count steady time, which stays put here, so a woken wait goes back to polling.
    wall_ = when;
    wakeWaiters();
}

std::vector<std::chrono::milliseconds> FakeClock::sleeps() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
}

void FakeClock::wakeWaiters()
{
    uint64_t one = 1;
    for (int fd : waiters_)
        (void)!::write(fd, &one, sizeof one);
}

int FakeClock::waitReadable(const int* descriptors, int count, std::chrono::milliseconds timeout)
{
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        setLastErrorFromErrno(errno);
        return kWaitFailed;
    }
    std::chrono::steady_clock::time_point deadline;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Deadline and registration share one lock, so an advance either precedes both or finds
        // the eventfd and wakes this wait.
        deadline = steady_ + timeout;
        waiters_.push_back(wake);
        ++waitsBegun_[timeout.count()];
    }
    waitBegun_.notify_all();
    std::vector<pollfd> polled;
    for (int i = 0; i < count; ++i)
        polled.push_back(pollfd{descriptors[i], POLLIN, 0});
    polled.push_back(pollfd{wake, POLLIN, 0});
    int result = kWaitTimedOut;
    for (;;) {
        bool due;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A negative timeout never falls due, so such a wait ends only by a descriptor or a
            // failure.
            due = timeout.count() >= 0 && steady_ >= deadline;
        }
        // A signalled object wins over a limit reached at the same moment.
        int n = ::poll(polled.data(), polled.size(), due ? 0 : -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            setLastErrorFromErrno(errno);
            result = kWaitFailed;
            break;
        }
        int ready = -1;
        // The lowest index wins when several descriptors are ready; the eventfd, last in the list,
        // is not a result.
        for (int i = 0; i < count && ready < 0; ++i)
            if (polled[i].revents)
                ready = i;
        if (ready >= 0) {
            result = ready;
            break;
        }
        if (due)
            break;
        // Emptying the eventfd lets the next poll block again; left readable, it would make the
        // loop spin.
        uint64_t drained = 0;
        (void)!::read(wake, &drained, sizeof drained);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Unregistered under the lock before the close, so wakeWaiters cannot write to a closed or
        // reused descriptor.
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), wake));
    }
    ::close(wake);
    return result;
}

// Counts are kept per timeout value and include ended waits: nth 2 with 500 ms is met once two 500
// ms waits have begun. False means that realLimit, in real time, ran out.
bool FakeClock::awaitWait(std::chrono::milliseconds timeout, size_t nth, std::chrono::milliseconds realLimit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return waitBegun_.wait_for(lock, realLimit, [&] { return waitsBegun_[timeout.count()] >= nth; });
}

} // namespace platform::testing
