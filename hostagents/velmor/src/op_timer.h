#pragma once
// Times one operation and adds its duration to the statistics' counters. A zeroed timer (no count counter) times
// nothing and costs nothing.
#include <atomic>
#include <cstdint>

class OpTimer {
public:
    OpTimer() = default;
    // A timer that feeds these counters (microseconds and, optionally, the longest single operation).
    OpTimer(std::atomic<uint64_t>* count, std::atomic<uint64_t>* total, std::atomic<uint64_t>* max = nullptr)
        : count(count), total(total), max(max)
    {}

    // Stores the current tick count in start (when timing is on).
    void begin();
    // Adds the time since start to total and one to count, and raises max; nothing when count is null.
    void stop();

    // The steady clock's ticks: nanoseconds since an arbitrary origin.
    static int64_t currentTicks();

    int64_t start = 0;
    std::atomic<uint64_t>* count = nullptr;
    std::atomic<uint64_t>* total = nullptr;
    std::atomic<uint64_t>* max = nullptr;
};
