/*
 * Checks the contract of a one-shot task: it runs once, keeps its result or its failure, and hands
 * that to a single get. A second run or get throws std::logic_error with a fixed text, which a
 * small helper turns into a string for comparison. A get that comes before the run has finished on
 * another thread waits for it.
 */
#include "hostagents/velmor/src/task.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

template <typename Call>
std::string logicErrorOf(Call call)
{
    try {
        call();
    } catch (const std::logic_error& e) {
        return e.what();
    }
    // A text rather than a failure, so that the caller's comparison shows what happened. An
    // exception that is no std::logic_error passes through to the test.
    return "(nothing thrown)";
}

TEST(TaskTest, HandsTheResultOverOnceAndRefusesASecondRunOrGet)
{
    // A unique_ptr cannot be copied, so this compiles and passes only if the task moves its result
    // out.
    detail::Task<std::unique_ptr<std::string>> task([] { return std::make_unique<std::string>("moved out"); });
    task.run();
    EXPECT_EQ(logicErrorOf([&] { task.run(); }), "Task has already been run");
    std::unique_ptr<std::string> result = task.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "moved out");
    EXPECT_EQ(logicErrorOf([&] { task.get(); }), "Task result was already returned");
}

TEST(TaskTest, AFailureStaysInTheTaskUntilGetRethrowsItOnce)
{
    detail::Task<void> task([] { throw std::runtime_error("disk gone"); });
    EXPECT_NO_THROW(task.run());
    try {
        task.get();
        FAIL() << "the failure was lost";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "disk gone");
    }
    EXPECT_EQ(logicErrorOf([&] { task.get(); }), "Task result was already returned");
}

TEST(TaskTest, GetWaitsForARunOnAnotherThread)
{
    auto task = std::make_shared<detail::Task<int>>([] { return 42; });
    // The thread holds its own shared_ptr, so the task outlives run whichever side finishes first.
    std::thread runner([task] { task->run(); });
    EXPECT_EQ(task->get(), 42);
    runner.join();
}

} // namespace
