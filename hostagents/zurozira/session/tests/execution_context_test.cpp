/*
 * Checks that an ExecutionContext is a pair of shared pointers, one to an event and one to a
 * result, so that a copy given to another thread still refers to the same two objects. In the
 * threaded test one future delivers the context at the start, and the future inside the event
 * delivers the finished result.
 */
#include "hostagents/zurozira/session/execution_context.h"

#include "hostagents/zurozira/session/async_event.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

TEST(ExecutionContextTest, DefaultHoldsTwoEmptyPointers)
{
    ExecutionContext ctx;
    EXPECT_EQ(ctx.getEvent(), nullptr);
    EXPECT_EQ(ctx.getResult(), nullptr);
}

TEST(ExecutionContextTest, CopiesShareBothObjects)
{
    auto event = std::make_shared<ExecutionContext::Event>();
    auto result = std::make_shared<ExecutionResult>();
    // Weak pointers watch the objects without counting as owners, so expired() shows the moment
    // the last context lets go.
    std::weak_ptr<ExecutionContext::Event> weakEvent = event;
    std::weak_ptr<ExecutionResult> weakResult = result;

    auto first = std::make_unique<ExecutionContext>(event, result);
    // One owner is the local pointer and the other is the context.
    EXPECT_EQ(event.use_count(), 2);
    event.reset();
    result.reset();
    ExecutionContext second(*first);
    EXPECT_EQ(second.getEvent().get(), first->getEvent().get());
    EXPECT_EQ(second.getResult().get(), first->getResult().get());

    // Dropping the first copy leaves both objects alive for the second.
    first.reset();
    EXPECT_FALSE(weakEvent.expired());
    EXPECT_FALSE(weakResult.expired());
    second = ExecutionContext();
    EXPECT_TRUE(weakEvent.expired());
    EXPECT_TRUE(weakResult.expired());
}

// The queued-call protocol: a "started" context, live figures written by the service thread, and the finished
// copy delivered through the event's future.
TEST(ExecutionContextTest, StartedLiveAndFinishedNotices)
{
    ACE_Future<ExecutionContext> started;
    // The captured future is a copy that shares its state with the outer one, so setting it here
    // wakes the get() below. The lambda is mutable because set() changes the captured copy.
    std::thread service([started]() mutable {
        auto event = std::make_shared<ExecutionContext::Event>();
        auto result = std::make_shared<ExecutionResult>();
        ExecutionContext ctx(event, result);
        // The context goes out before the figures are written, so the waiting side can hold the
        // live result while the work is still going on.
        started.set(ctx);
        result->setProgress(50);
        result->setDataCopied(4096, 1.5);
        result->addErrorMsg("volume busy");
        result->setErrorCode(5059);
        // Comes last, because the future takes a copy: a figure written after this would reach the
        // live object but not the finished one.
        event->getFuture().set(*result);
    });

    ExecutionContext ctx;
    ASSERT_EQ(started.get(ctx), 0);
    ASSERT_NE(ctx.getEvent(), nullptr);
    ASSERT_NE(ctx.getResult(), nullptr);

    ExecutionResult finished;
    ASSERT_EQ(ctx.getEvent()->getFuture().get(finished), 0);
    // After the join nothing writes to the live object any more, so it can be compared below.
    service.join();

    EXPECT_TRUE(finished.isFailed());
    EXPECT_EQ(finished.getErrorCode(), 5059);
    EXPECT_EQ(finished.getProgress(), 50);
    EXPECT_EQ(finished.getBytesCopied(), 4096u);
    EXPECT_EQ(finished.getMessage(), "volume busy");
    // The live object holds the same outcome.
    EXPECT_EQ(ctx.getResult()->getErrorCode(), 5059);
    EXPECT_EQ(ctx.getResult()->getDuration(), 1.5);
}

TEST(ExecutionContextTest, AFreshEventIsNotReady)
{
    ExecutionContext::Event event;
    EXPECT_EQ(event.getFuture().ready(), 0);
}

} // namespace
