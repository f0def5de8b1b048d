#include "hostagents/platform/thread_start.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace platform {
namespace {

TEST(ThreadStartTest, AStartedThreadRunsItsBody)
{
    std::thread thread;
    std::atomic<bool> ran{false};
    ASSERT_TRUE(startThread(
        thread, [&] { ran = true; }, "test"));
    thread.join();
    EXPECT_TRUE(ran);

    std::promise<void> done;
    ASSERT_TRUE(startDetachedThread([&] { done.set_value(); }, "test"));
    EXPECT_EQ(std::future_status::ready, done.get_future().wait_for(std::chrono::seconds(60)));
}

// What a caller gets when the system has no thread to give: a failure it can act on, never a throw.
TEST(ThreadStartTest, AThreadThatCannotStartIsAFailureAndItsBodyNeverRuns)
{
    setFault("CreateThread", ERROR_NOT_ENOUGH_MEMORY);
    std::atomic<int> runs{0};
    std::thread thread;
    setLastError(0);
    EXPECT_FALSE(startThread(
        thread, [&] { ++runs; }, "test"));
    EXPECT_EQ(ERROR_NOT_ENOUGH_MEMORY, getLastError());
    EXPECT_FALSE(thread.joinable());
    EXPECT_FALSE(startDetachedThread([&] { ++runs; }, "test"));
    clearFaults();
    EXPECT_EQ(0, runs.load());
}

} // namespace
} // namespace platform
