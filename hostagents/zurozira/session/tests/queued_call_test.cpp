/*
 * Pins down how a wait behaves when an asynchronous call fails before it is queued. queueAsyncCall
 * hands each entry point a future and records it in a StartedSet; waitForAsyncEvents then waits on
 * that set while the fixture's clock_ drives scripted steps through its onSleep hook. A refused
 * call must not leave the wait stuck, and settling its future must not disturb a call that did
 * start.
 */
#include "hostagents/zurozira/session/queued_call.h"

#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/session/tests/wait_test_support.h"

#include <stdexcept>

using waittest::Call;
using waittest::WaitTest;
using StartedSet = BaseAgentState::StartedSet;

namespace {

constexpr int64_t kHour = 3600 * 1000;

TEST_F(WaitTest, CallThatWasNotQueuedLeavesTheWaitWithItsCode)
{
    struct Case {
        const char* name;
        AsyncEntryPoint refusal;
        // Expected from both queueAsyncCall and the wait: a returned code passes through
        // unchanged, while an exception of either kind becomes 5000.
        int code;
        const char* line;
    } cases[] = {
        {"refused", [](ACE_Future<ExecutionContext>&) { return 5042; }, 5042, "BackupService::snapshot returned 5042"},
        {"threw", [](ACE_Future<ExecutionContext>&) -> int { throw std::runtime_error("queue is gone"); }, 5000,
         "BackupService::snapshot threw: queue is gone"},
        {"threw something else", [](ACE_Future<ExecutionContext>&) -> int { throw 7; }, 5000,
         "BackupService::snapshot returned 5000"},
    };
    for (bool stopOnError : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (stopOnError ? ", stop on error" : ""));
            core_testing::LogCapture agentLog;
            StartedSet started;
            // A call that is queued and runs, beside the one that could not be queued.
            Call* good = nullptr;
            EXPECT_EQ(0, queueAsyncCall(started, "BackupService::prepare", [&](ACE_Future<ExecutionContext>& f) {
                          calls_.push_back(std::make_unique<Call>());
                          good = calls_.back().get();
                          // The copied future shares its state with the one in the set, so start()
                          // can settle it later.
                          good->started = f;
                          return 0;
                      }));
            EXPECT_EQ(c.code, queueAsyncCall(started, "BackupService::snapshot", c.refusal));
            EXPECT_NE(std::string::npos, agentLog.text().find(c.line));

            // The good call ends ten seconds in, so the wait has real work beside the refused
            // call.
            at(10 * 1000, [&] {
                good->start();
                good->finish();
            });
            // Should the wait never end, a day later the unset future is settled and the test fails instead.
            const int64_t base = clock_.elapsedMs();
            auto scripted = clock_.onSleep;
            clock_.onSleep = [&, scripted](int64_t elapsed) {
                scripted(elapsed);
                if (elapsed - base > 24 * kHour && !good->started.ready()) {
                    ADD_FAILURE() << "the wait did not end";
                    finishUnqueuedCall(good->started, 1);
                }
            };
            EXPECT_EQ(c.code, state_->waitForAsyncEvents(started, stopOnError, false, true));
            // The hook refers to locals of this loop pass, so it must go before they do.
            clock_.onSleep = nullptr;
            EXPECT_LT(clock_.elapsedMs() - base, kHour);
        }
    }
}

TEST_F(WaitTest, SettlingAFutureThatWasSetChangesNothing)
{
    StartedSet started;
    Call& call = queue(started);
    call.start();
    finishUnqueuedCall(call.started, 5042);
    ExecutionContext context;
    call.started.get(context);
    // The result is still the live object with error code 0; an overwrite would have brought in
    // 5042.
    EXPECT_EQ(call.live, context.getResult());
    EXPECT_EQ(0, call.live->getErrorCode());
}

} // namespace
