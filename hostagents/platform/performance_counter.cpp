#include "hostagents/platform/performance_counter.h"

#include <chrono>

namespace platform {

int64_t queryPerformanceCounter()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace platform
