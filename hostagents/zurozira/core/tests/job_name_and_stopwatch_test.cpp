/*
 * Checks that a job name header marks the log lines of its own thread while it lives, and that the
 * stopwatch counts microseconds. The first test logs inside, beside and after the header's scope
 * and finds each captured line again by its last word. The stopwatch runs once against real time,
 * which proves its unit, and once against a fake clock, which allows exact values.
 */
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/zurozira/core/job_name_log_header.h"
#include "hostagents/zurozira/core/stopwatch.h"
#include "hostagents/zurozira/core/testing/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <thread>

TEST(JobNameLogHeaderTest, TheJobNameIsInEveryLineOfItsThreadWhileItLives)
{
    core_testing::LogCapture log;
    {
        JobNameLogHeader header("job-one");
        LOG_WARN("inside");
        // Joined at once, so this line is written while the header is still alive on the test's
        // own thread.
        std::thread([] { LOG_WARN("another thread"); }).join();
        // A name longer than the prefix's room is cut to it: the line itself stays whole.
        JobNameLogHeader longer(std::string(5000, 'n'));
        LOG_WARN("after a long name");
    }
    LOG_WARN("outside");
    std::istringstream lines(log.text());
    std::map<std::string, std::string> lineOf;
    // The last word is the key: "another thread" is stored under "thread" and "after a long name"
    // under "name".
    for (std::string line; std::getline(lines, line);)
        lineOf[line.substr(line.rfind(' ') + 1)] = line;
    EXPECT_NE(lineOf["inside"].find("job-one"), std::string::npos) << log.text();
    EXPECT_EQ(lineOf["thread"].find("job-one"), std::string::npos) << log.text();
    EXPECT_NE(lineOf["name"].find("job-one"), std::string::npos) << log.text();
    EXPECT_NE(lineOf["name"].find("after a long name"), std::string::npos) << log.text();
    EXPECT_EQ(lineOf["outside"].find("job-one"), std::string::npos) << log.text();
}

TEST(StopwatchTest, ReadingsASecondApartDifferByAMillionMicroseconds)
{
    int64_t start = 0;
    readPerformanceCounter(start);
    // Read after start, so elapsed may exceed slept by the gap between the two readings; the 1000
    // microseconds allowed below cover it.
    const auto before = std::chrono::steady_clock::now();
    // The stopwatch measures real time: nothing but a real interval can show its unit.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int64_t elapsed = elapsedPerformanceCounter(start);
    const auto slept =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before).count();
    EXPECT_GE(elapsed, 1000000);
    EXPECT_LE(elapsed, slept + 1000);
}

TEST(StopwatchTest, ReadsTheInjectedClocksSteadyTime)
{
    platform::testing::FakeClock clock;
    int64_t start = 0;
    readPerformanceCounter(start);
    // The wall clock moving back or forth is no interval: only the steady time counts.
    clock.setNow(std::chrono::system_clock::time_point(std::chrono::hours(24)));
    EXPECT_EQ(elapsedPerformanceCounter(start), 0);
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(elapsedPerformanceCounter(start), 1000000);
    int64_t later = 0;
    readPerformanceCounter(later);
    // The raw counter is in nanoseconds: one second adds 1000000000 here but 1000000 to the
    // elapsed value.
    EXPECT_EQ(later - start, 1000000000);
}
