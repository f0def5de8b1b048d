#include "hostagents/zurozira/flr/stopwatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

TEST(StopwatchTest, ReadingsApartGiveTheMicrosecondsBetweenThem)
{
    int64_t start = 0;
    readPerformanceCounter(start);
    const auto before = std::chrono::steady_clock::now();
    // The stopwatch measures real time: nothing but a real interval can show its unit.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int64_t elapsed = elapsedPerformanceCounter(start);
    const auto slept =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before).count();
    EXPECT_GE(elapsed, 20000);
    EXPECT_LE(elapsed, slept + 1000);
}
