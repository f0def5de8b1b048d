/*
 * Reads the performance counter and turns the ticks since an earlier reading into microseconds,
 * dropping any partial one.
 */
#include "hostagents/zurozira/core/stopwatch.h"

#include "hostagents/platform/performance_counter.h"

namespace {

constexpr int64_t kTicksPerMicrosecond = platform::kPerformanceFrequency / 1000000;

} // namespace

void readPerformanceCounter(int64_t& out) { out = platform::queryPerformanceCounter(); }

int64_t elapsedPerformanceCounter(int64_t start)
{
    return (platform::queryPerformanceCounter() - start) / kTicksPerMicrosecond;
}
