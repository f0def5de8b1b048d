#pragma once
// QueryPerformanceCounter and its frequency: the monotonic clock in nanoseconds. Never the injected clock: what it
// measures is the program's real running time.
#include <cstdint>

namespace platform {

constexpr int64_t kPerformanceFrequency = 1000000000;

int64_t queryPerformanceCounter();

} // namespace platform
