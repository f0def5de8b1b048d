#pragma once
// One injectable clock and sleep, so that retry loops that wait seconds or hours run at once in tests.
#include <chrono>
#include <cstdint>

namespace platform {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time (what time stamps and "seconds since 1970" are made of).
    virtual std::chrono::system_clock::time_point now() = 0;
    // Monotonic time for measuring intervals and time-outs.
    virtual std::chrono::steady_clock::time_point steadyNow() = 0;
    virtual void sleepFor(std::chrono::milliseconds duration) = 0;
    // WaitForMultipleObjects over descriptors that poll readable while their object is signalled (events, change
    // notifications): the index of the first readable one, kWaitTimedOut once `timeout` has passed on this clock
    // (negative: no limit), or kWaitFailed with the last error set. The real clock polls; a test clock ends the
    // wait when its own time reaches the limit.
    virtual int waitReadable(const int* descriptors, int count, std::chrono::milliseconds timeout);

    static constexpr int kWaitTimedOut = -1;
    static constexpr int kWaitFailed = -2;
};

// The process-wide clock: the real one unless a test installed another.
Clock& clock();
// Installs a clock (nullptr restores the real one). The caller keeps ownership and must outlive its use.
void setClock(Clock* replacement);

// Shorthands for the common calls.
inline void sleepMs(int64_t ms) { clock().sleepFor(std::chrono::milliseconds(ms)); }
int64_t steadyMs();
int64_t unixSeconds();

} // namespace platform
