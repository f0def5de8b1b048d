/*
 * Takes a threaded service from creation through start, queued steps and stop to deletion, and
 * checks what its callers are told at each point. A caller passes runStep a future that is set
 * with an execution context once the step begins; the event in that context holds a second future,
 * set with the step's result. Tests that hold a step back do so with a promise, so the order of
 * events does not depend on timing. A service must be stopped and report itself closed before it
 * is deleted.
 */
#include "hostagents/platform/faults.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/services/provider_managed_service.h"
#include "hostagents/zurozira/services/testing/test_connector.h"
#include "hostagents/zurozira/session/async_event.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

using services_testing::eventually;
using services_testing::StepService;
using services_testing::TestConnector;
using services_testing::waitFor;

// One queued call as a waiting state sees it.
struct Call {
    // Set when the step begins, not when it is queued; a refused call leaves it unset.
    ACE_Future<ExecutionContext> started;
    ExecutionResult finished() // waits for both futures
    {
        ExecutionContext context;
        EXPECT_TRUE(waitFor(started, context));
        ExecutionResult result;
        // A context without an event has no result to wait for, so the default result is returned.
        if (context.getEvent()) {
            EXPECT_TRUE(waitFor(context.getEvent()->getFuture(), result));
        }
        return result;
    }
};

class ProviderManagedServiceTest : public ::testing::Test {
protected:
    void SetUp() override { log_.emplace(); }
    void TearDown() override
    {
        // Null when a test failed before the service was created. A test may have stopped the
        // service already, so stop has to bear a second call. The wait is needed because the
        // service's thread could still be using the object that is deleted next.
        if (service_) {
            service_->stop();
            EXPECT_TRUE(eventually([&] { return service_->isClosed(); }));
            delete service_;
        }
        platform::clearFaults();
        log_.reset();
    }
    StepService* startedService()
    {
        // The connector writes the new service into service_, which makes the fixture its owner: a
        // test must not delete what it gets from here.
        EXPECT_EQ(connector_.createStepService(&service_, nullptr), 0);
        EXPECT_EQ(service_->start(), 0);
        EXPECT_TRUE(eventually([&] { return service_->isRunning(); }));
        return service_;
    }
    bool logged(const std::string& text) { return log_->text().find(text) != std::string::npos; }

    std::optional<core_testing::LogCapture> log_;
    TestConnector connector_;
    StepService* service_ = nullptr;
};

TEST_F(ProviderManagedServiceTest, CallsRunOneAfterTheOtherInQueueOrder)
{
    StepService* service = startedService();
    std::promise<void> release;
    // The first step blocks on this until the test sets the promise. The steps capture these
    // locals by reference, so the test has to see both results before it returns.
    std::shared_future<void> released = release.get_future().share();
    std::mutex orderLock;
    std::vector<int> order;
    Call first, second;
    ASSERT_EQ(service->runStep(first.started,
                               [&](ExecutionResult&) {
                                   released.wait();
                                   std::lock_guard<std::mutex> lock(orderLock);
                                   order.push_back(1);
                                   return 0;
                               }),
              0);
    ASSERT_EQ(service->runStep(second.started,
                               [&](ExecutionResult&) {
                                   std::lock_guard<std::mutex> lock(orderLock);
                                   order.push_back(2);
                                   return 0;
                               }),
              0);

    ExecutionContext firstContext;
    // With the promise still unset the first step cannot have ended, so the two checks that follow
    // look at a call in progress.
    ASSERT_TRUE(waitFor(first.started, firstContext));
    EXPECT_TRUE(firstContext.getResult()->isUnset()); // the live result of the running call
    // The second call has not started while the first one runs.
    EXPECT_FALSE(second.started.ready());
    release.set_value();
    ExecutionResult firstResult;
    ASSERT_TRUE(waitFor(firstContext.getEvent()->getFuture(), firstResult));
    EXPECT_TRUE(second.finished().isSuccess());
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// Zero gives success, 5020 gives failure with the same code, and an exception gives failure with
// 5000. The message added by the step survives in all three cases.
TEST_F(ProviderManagedServiceTest, TheOperationsCodeBecomesTheResult)
{
    const struct {
        int code;
        bool throws;
        int32_t status;
        int32_t errorCode;
    } cases[] = {
        {0, false, ExecutionResult::kStatusSuccess, 0},
        {5020, false, ExecutionResult::kStatusFailed, 5020},
        {0, true, ExecutionResult::kStatusFailed, 5000}, // the thread goes on with the next case
    };
    StepService* service = startedService();
    for (const auto& c : cases) {
        Call call;
        ASSERT_EQ(service->runStep(call.started,
                                   [&](ExecutionResult& result) {
                                       result.addErrorMsg("step ran");
                                       if (c.throws)
                                           throw std::runtime_error("disk on fire");
                                       return c.code;
                                   }),
                  0);
        ExecutionResult result = call.finished();
        EXPECT_EQ(result.getStatus(), c.status) << c.code;
        EXPECT_EQ(result.getErrorCode(), c.errorCode) << c.code;
        EXPECT_EQ(result.getMessage(), "step ran");
    }
    EXPECT_TRUE(logged("the service's operation failed with an exception: disk on fire"));
}

TEST_F(ProviderManagedServiceTest, AnIdleStopEndsTheLoopWithBothLines)
{
    StepService* service = startedService();
    // Nothing is queued here, so the stop itself has to end the loop's wait for work.
    service->stop();
    ASSERT_TRUE(eventually([&] { return service->isClosed(); }));
    EXPECT_TRUE(logged("Begin eventloop ( Provider: TestConnector ServiceType:DISCOVERY )"));
    EXPECT_TRUE(logged("End eventloop ( Provider: TestConnector ServiceType:DISCOVERY )"));
}

TEST_F(ProviderManagedServiceTest, NoCallerWaitsOnAStoppedService)
{
    StepService* service = startedService();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> runs{0};
    Call running, queued1, queued2;
    ASSERT_EQ(service->runStep(running.started,
                               [&](ExecutionResult&) {
                                   released.wait();
                                   ++runs;
                                   return 0;
                               }),
              0);
    ExecutionContext context;
    ASSERT_TRUE(waitFor(running.started, context));
    auto count = [&](ExecutionResult&) {
        ++runs;
        return 0;
    };
    ASSERT_EQ(service->runStep(queued1.started, count), 0);
    ASSERT_EQ(service->runStep(queued2.started, count), 0);
    // The stop comes before the release: the other way round the thread could take up queued1 and
    // runs would exceed 1. It must also return while a step is still running, or the release below
    // would not be reached.
    service->stop();
    release.set_value();

    // The running call finishes; the queued ones are never run, but their callers hear of it.
    ExecutionResult result;
    ASSERT_TRUE(waitFor(context.getEvent()->getFuture(), result));
    EXPECT_TRUE(result.isSuccess());
    for (Call* call : {&queued1, &queued2}) {
        ExecutionResult notRun = call->finished();
        EXPECT_TRUE(notRun.isFailed());
        EXPECT_EQ(notRun.getErrorCode(), BaseService::kRequestNotRun);
    }
    EXPECT_EQ(runs.load(), 1);

    // A call offered after the stop is refused at once; its futures are never set.
    Call late;
    // The refusal has to hold right after the stop, when the thread may still be winding down, and
    // again once the service has closed.
    EXPECT_EQ(service->runStep(late.started, count), 5042);
    ASSERT_TRUE(eventually([&] { return service->isClosed(); }));
    EXPECT_EQ(service->runStep(late.started, count), 5042);
    EXPECT_FALSE(late.started.ready());
    EXPECT_EQ(runs.load(), 1);
}

TEST_F(ProviderManagedServiceTest, AFailedActivationIsReturned)
{
    // Makes the activation of the thread fail, so start returns -1 and the service does not reach
    // the running state.
    platform::setFault("ACE_Task::activate", 8);
    ASSERT_EQ(connector_.createStepService(&service_, nullptr), 0);
    EXPECT_EQ(service_->start(), -1);
    EXPECT_TRUE(logged("ACE_Task::activate() failed with an error -1"));
    EXPECT_FALSE(service_->isRunning());
    // Calls queued on a service that never ran fail when it is stopped, and it counts as ended.
    Call call;
    ASSERT_EQ(service_->runStep(call.started, [](ExecutionResult&) { return 0; }), 0);
    // No thread exists to empty the queue, so stop must fail the waiting call and mark the service
    // closed by itself; isClosed is therefore checked without polling.
    service_->stop();
    EXPECT_TRUE(service_->isClosed());
    EXPECT_EQ(call.finished().getErrorCode(), BaseService::kRequestNotRun);
}

TEST_F(ProviderManagedServiceTest, RepeatedMessagesAreKept)
{
    ASSERT_EQ(connector_.createStepService(&service_, nullptr), 0);
    service_->setErrorMsg("Volume E: is offline");
    // The held text "Volume E: is offline" already contains "E: is off", so it stays. A text that
    // is not contained, such as "Another", replaces it.
    service_->setErrorMsg("E: is off");
    EXPECT_EQ(service_->getErrorMsg(), "Volume E: is offline");
    service_->setErrorMsg("Another");
    EXPECT_EQ(service_->getErrorMsg(), "Another");
    // An empty text is contained in any string, yet it clears the message, so it has to be handled
    // apart from the containment rule.
    service_->setErrorMsg("");
    EXPECT_EQ(service_->getErrorMsg(), "");
    service_->setWarningMsg("slow disk");
    service_->setWarningMsg("slow");
    EXPECT_EQ(service_->getWarningMsg(), "slow disk");
    service_->addEvents({{1, 2, "a"}, {3, 4, "b"}});
    service_->addEvent({5, 6, "c"});
    EXPECT_EQ(service_->getEvents().size(), 3u);
    EXPECT_EQ(service_->getEvents().back().message, "c");
    service_->clearEvents();
    EXPECT_TRUE(service_->getEvents().empty());
    service_->stop(); // never started: ends at once
}

} // namespace
