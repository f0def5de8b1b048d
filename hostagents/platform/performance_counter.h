#pragma once
// QueryPerformanceCounter and its frequency: the injectable clock's steady time in nanoseconds (platform/clock.h),
// so that a test clock moves what a stopwatch measures as it moves every other interval.
#include <cstdint>

namespace platform {

constexpr int64_t kPerformanceFrequency = 1000000000;

int64_t queryPerformanceCounter();

} // namespace platform
