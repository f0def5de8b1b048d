/*
 * Measures operations between begin and stop in steady clock ticks and adds them, in whole
 * microseconds, to atomic counters that several threads may share.
 */
#include "hostagents/velmor/src/op_timer.h"

#include "hostagents/platform/clock.h"

#include <chrono>

namespace {

// Ticks per microsecond of the steady clock, worked out once.
const int64_t kTicksPerMicrosecond = [] {
    using Ticks = std::chrono::steady_clock::duration;
    int64_t perMicrosecond = std::chrono::duration_cast<Ticks>(std::chrono::microseconds(1)).count();
    // A clock coarser than a microsecond gives 0 here, and stop divides by this value.
    return perMicrosecond > 0 ? perMicrosecond : 1;
}();

} // namespace

int64_t OpTimer::currentTicks() { return platform::clock().steadyNow().time_since_epoch().count(); }

void OpTimer::begin()
{
    if (count)
        start = currentTicks();
}

void OpTimer::stop()
{
    if (!count)
        return;
    int64_t ticks = currentTicks() - start;
    // Fractions are dropped: at 1000 ticks a microsecond, 2500 ticks count as 2.
    uint64_t elapsed = ticks > 0 ? static_cast<uint64_t>(ticks / kTicksPerMicrosecond) : 0;
    if (total)
        total->fetch_add(elapsed, std::memory_order_relaxed);
    count->fetch_add(1, std::memory_order_relaxed);
    if (max) {
        uint64_t seen = max->load(std::memory_order_relaxed);
        // A failed exchange reloads seen, so the loop ends once another thread has stored a longer
        // time.
        while (seen < elapsed && !max->compare_exchange_weak(seen, elapsed, std::memory_order_relaxed)) {}
    }
}
