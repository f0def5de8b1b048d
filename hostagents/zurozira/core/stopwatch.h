#pragma once
// A microsecond stopwatch over the high-resolution performance counter: a reading is the raw counter value.
#include <cstdint>

void readPerformanceCounter(int64_t& out);
// Whole microseconds since a reading.
int64_t elapsedPerformanceCounter(int64_t start);
