/*
 * Supplies the process-wide clock behind `clock()` and the default wait on descriptors. Callers
 * reach time through one atomic pointer, which starts at the real clock and which `setClock`
 * swaps, so `steadyMs` and `unixSeconds` follow an installed replacement too. The base class's
 * `waitReadable` is built on `poll` and measures its limit with the system's steady clock.
 */
#include "hostagents/platform/clock.h"

#include "hostagents/platform/last_error.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <poll.h>
#include <thread>
#include <vector>

namespace platform {

namespace {

class RealClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steadyNow() override { return std::chrono::steady_clock::now(); }
    void sleepFor(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

RealClock realClock;
std::atomic<Clock*> current{&realClock};

} // namespace

int Clock::waitReadable(const int* descriptors, int count, std::chrono::milliseconds timeout)
{
    std::vector<pollfd> polled;
    for (int i = 0; i < count; ++i)
        polled.push_back(pollfd{descriptors[i], POLLIN, 0});
    // Fixed once before the loop, so a `poll` restarted after a signal waits for what is left and
    // not for the whole time-out again. A negative time-out leaves it unused, and `waitMs` stays
    // -1, which `poll` takes as no limit.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int waitMs = -1;
        if (timeout.count() >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            waitMs = left.count() > 0 ? static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)) : 0;
        }
        int n = ::poll(polled.data(), polled.size(), waitMs);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            setLastErrorFromErrno(errno);
            return kWaitFailed;
        }
        if (n == 0)
            return kWaitTimedOut;
        // The first object signalled wins, as in a wait on several handles.
        for (int i = 0; i < count; ++i)
            if (polled[i].revents)
                return i;
        return kWaitTimedOut;
    }
}

// The acquire load pairs with the release store in `setClock`: a thread that sees a new clock also
// sees it fully constructed.
Clock& clock() { return *current.load(std::memory_order_acquire); }

void setClock(Clock* replacement) { current.store(replacement ? replacement : &realClock, std::memory_order_release); }

int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock().steadyNow().time_since_epoch()).count();
}

int64_t unixSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(clock().now().time_since_epoch()).count();
}

} // namespace platform
