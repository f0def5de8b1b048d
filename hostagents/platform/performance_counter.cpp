/*
 * Reads the injectable clock's steady time and returns it as a count of nanoseconds.
 */
#include "hostagents/platform/performance_counter.h"

#include "hostagents/platform/clock.h"

#include <chrono>

namespace platform {

int64_t queryPerformanceCounter()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock().steadyNow().time_since_epoch()).count();
}

} // namespace platform
