/*
 * Tests how a state waits for a set of asynchronous calls: the code it answers with, the progress,
 * data-copied and heartbeat frames it sends meanwhile, and how it watches the appliance's
 * messages. The waits run on a test clock whose sleep hook changes the calls at chosen times, so
 * half an hour of failing heartbeats takes no real time. Frames are read at the appliance's end of
 * the link, or heartbeats are counted by a replacement messenger. The watching test runs the real
 * reactors instead.
 */
#include "hostagents/zurozira/session/base_agent_state.h"

#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/session/tests/wait_test_support.h"
#include "hostagents/zurozira/session/testing/wire.h"
#include "hostagents/zurozira/session/time_messenger.h"

#include <ace/Reactor.h>

#include <algorithm>

using waittest::Call;
using waittest::WaitTest;
using StartedSet = BaseAgentState::StartedSet;

namespace {

// The test clock counts in milliseconds.
constexpr int64_t kSecond = 1000;

// One shape for both kinds of report, so that a test can compare them in one list; progress has no
// duration and leaves it 0.
struct Report {
    uint32_t type;
    std::string element;
    int64_t value; // percentage or bytes
    double duration;
};

// The progress and data-copied reports among the frames, in order.
std::vector<Report> reportsIn(const std::vector<session_testing::RawFrame>& frames)
{
    std::vector<Report> reports;
    for (const auto& frame : frames) {
        // Checked for each frame, so an ordinary message sent during a wait fails the test too. A
        // frame that is neither kind of report is kept with its body as the element, which lets
        // the callers' checks notice it.
        EXPECT_EQ(ControlMessage::kCode, frame.code);
        int percentage = 0;
        int64_t bytes = 0;
        double duration = 0;
        if (ControlMessage::parseProgress(frame.body, percentage))
            reports.push_back({frame.type, "agentProgress", percentage, 0});
        else if (ControlMessage::parseDataCopied(frame.body, bytes, duration))
            reports.push_back({frame.type, "agentDatacopied", bytes, duration});
        else
            reports.push_back({frame.type, frame.body, 0, 0});
    }
    return reports;
}

TEST_F(WaitTest, EmptyStartedSetAnswersAtOnceAndSendsNothing)
{
    StartedSet started;
    EXPECT_EQ(0, state_->waitForAsyncEvents(started, false, false, false));
    // The clock has not moved, so the wait returned without a single sleep.
    EXPECT_EQ(0, clock_.elapsedMs());
    EXPECT_TRUE(framesSent().empty());
}

// Each case scripts the percentages of its calls and lists the values that must be sent. 40 and
// 100 average to 70, and 150 is cut to 100. In the falling case 80 and 40 give 60, then 40 and 40
// give 40, then 100 and 40 give 70; finishing the calls at 16 s leaves the average at 70, so
// nothing more is sent.
TEST_F(WaitTest, ProgressIsTheCappedAverageAndOnlyEverGoesUp)
{
    struct Step {
        int64_t atMs;
        std::vector<int> progress; // per call, -1 leaves it
        bool finishAll;
    };
    struct Case {
        const char* name;
        std::vector<int> initial;
        std::vector<Step> steps;
        bool noProgress;
        std::vector<int64_t> sent;
    } cases[] = {
        {"two calls", {40, 100}, {{0, {}, true}}, false, {70}},
        {"above 100", {150}, {{0, {}, true}}, false, {100}},
        // 60 at the first pass, 40 at the second (falls: nothing), 70 at the third.
        {"falling",
         {80, 40},
         {{6 * kSecond, {40, -1}, false}, {11 * kSecond, {100, -1}, false}, {16 * kSecond, {}, true}},
         false,
         {60, 70}},
        {"no progress", {40, 100}, {{0, {}, true}}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartedSet started;
        std::vector<Call*> calls;
        for (int percentage : c.initial) {
            calls.push_back(&queue(started));
            calls.back()->live->setProgress(percentage);
            calls.back()->start();
        }
        // The clock runs on from case to case, so step times are measured from here.
        const int64_t base = clock_.elapsedMs();
        size_t next = 0;
        // The position in the script is kept between calls: each step runs once, and a sleep that
        // passes several step times runs them all in order.
        auto runSteps = [&](int64_t elapsed) {
            for (; next < c.steps.size() && elapsed - base >= c.steps[next].atMs; ++next) {
                const Step& step = c.steps[next];
                for (size_t i = 0; i < step.progress.size(); ++i)
                    if (step.progress[i] >= 0)
                        calls[i]->live->setProgress(step.progress[i]);
                if (step.finishAll)
                    for (Call* call : calls)
                        call->finish();
            }
        };
        // Steps due at 0 must be done before the wait begins, since the hook first runs during a
        // sleep.
        runSteps(base);
        clock_.onSleep = runSteps;
        // The last argument turns heartbeats off, so only progress frames can reach the link.
        EXPECT_EQ(0, state_->waitForAsyncEvents(started, false, c.noProgress, true));
        // The hook refers to this case's local variables and must not outlive them.
        clock_.onSleep = nullptr;

        std::vector<int64_t> sent;
        for (const Report& report : reportsIn(framesSent())) {
            EXPECT_EQ("agentProgress", report.element);
            EXPECT_EQ(ControlMessage::kProgress, report.type);
            sent.push_back(report.value);
        }
        EXPECT_EQ(c.sent, sent);
    }
}

// Bytes and durations are averaged separately: 100 and 300 give 200, 2.0 and 4.0 give 3.0. No
// percentage was set, and the single report shows that no progress frame goes out for these calls.
TEST_F(WaitTest, BytesCopiedAreAveragedWithTheirDuration)
{
    StartedSet started;
    Call& first = queue(started);
    Call& second = queue(started);
    first.live->setDataCopied(100, 2.0);
    second.live->setDataCopied(300, 4.0);
    for (Call* call : {&first, &second}) {
        call->start();
        call->finish();
    }
    EXPECT_EQ(0, state_->waitForAsyncEvents(started, false, false, true));
    auto reports = reportsIn(framesSent());
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ("agentDatacopied", reports[0].element);
    EXPECT_EQ(ControlMessage::kDataCopied, reports[0].type);
    EXPECT_EQ(200, reports[0].value);
    EXPECT_DOUBLE_EQ(3.0, reports[0].duration);
}

// Twelve polls of five seconds make 60 s, when the heartbeat is due. The call starts and finishes
// at 62 s, after the twelfth poll and long before a second heartbeat could follow at 120 s.
TEST_F(WaitTest, TwelveEmptyPollsSendOneHeartbeatUnlessAskedNotTo)
{
    for (bool noHeartbeat : {false, true}) {
        SCOPED_TRACE(noHeartbeat ? "no heartbeat" : "heartbeat");
        StartedSet started;
        Call& call = queue(started);
        // Twelve polls of five seconds pass before the call starts.
        at(62 * kSecond, [&] {
            call.start();
            call.finish();
        });
        EXPECT_EQ(0, state_->waitForAsyncEvents(started, false, false, noHeartbeat));
        clock_.onSleep = nullptr;

        auto frames = framesSent();
        // Both rounds use the same link, so the expected 0 relies on framesSent giving only frames
        // not yet read.
        ASSERT_EQ(noHeartbeat ? 0u : 1u, frames.size());
        if (!noHeartbeat) {
            EXPECT_EQ(ControlMessage::kCode, frames[0].code);
            EXPECT_EQ(ControlMessage::kHeartbeat, frames[0].type);
            EXPECT_EQ("", frames[0].body);
        }
    }
}

// The limit is measured from the first failure, not from the start of the wait: 60 s plus 1,800 s
// is 1,860 s, the 31st heartbeat. Ending at 1,850 s allows only 30, the last at 1,800 s. A good
// send at 600 s moves the first failure to 660 s, so the limit would be reached at 2,460 s, well
// after the call ends at 1,900 s. Without heartbeats nothing can fail, however long the wait.
TEST_F(WaitTest, HeartbeatsFailingFor1800SecondsCancelTheJob)
{
    struct Case {
        const char* name;
        int64_t endAtS;           // when the call starts and finishes
        int64_t goodHeartbeatAtS; // the one heartbeat that succeeds (0: none)
        bool noHeartbeat;
        bool stopOnError;
        int answer;
        bool cancelled;
        size_t heartbeats;
    } cases[] = {
        // Heartbeats every 60 s from 60 s; the first failure at 60 s starts the measure, 1,800 s later it cancels.
        {"cancelled", 1900, 0, false, false, 5017, true, 31},
        {"just before", 1850, 0, false, false, 0, false, 30},
        {"good send resets", 1900, 600, false, false, 0, false, 31},
        {"no heartbeat", 3700, 0, true, false, 0, false, 0},
        {"stop on error", 100000, 0, false, true, 5017, true, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cancellation and job end are marks on the session and its messenger, so each case needs
        // a new pair.
        dropSession();
        makeSession();
        waittest::CountingMessenger& messenger = countHeartbeats();
        const int64_t base = clock_.elapsedMs();
        // An exact comparison works because the test clock reaches each full minute precisely. A
        // time of 0 matches no heartbeat, as the first comes at 60 s.
        messenger.failHeartbeats = [&] { return clock_.elapsedMs() - base != c.goodHeartbeatAtS * kSecond; };
        core_testing::LogCapture agentLog;
        StartedSet started;
        Call& call = queue(started);
        at(c.endAtS * kSecond, [&] {
            call.start();
            call.finish();
        });
        // With stop on error the wait must end at the cancellation, long before the call's 100,000
        // s; otherwise it goes on until the call finishes at 1,900 s and still answers 5017.
        EXPECT_EQ(c.answer, state_->waitForAsyncEvents(started, c.stopOnError, false, c.noHeartbeat));
        clock_.onSleep = nullptr;

        EXPECT_EQ(c.heartbeats, messenger.heartbeatTimes.size());
        EXPECT_EQ(c.cancelled, link_->session().isCancelled());
        EXPECT_EQ(c.cancelled, messenger.isJobEnd());
        const std::string line = "BaseAgentState::waitForAsyncEvents: heartbeat timeout after 1800 seconds, so "
                                 "canceling job";
        EXPECT_EQ(c.cancelled, agentLog.text().find(line) != std::string::npos);
    }
}

// The first call succeeds, so the answer must come from the second call's failure or from the job
// end. Without stop on error the wait lasts until the third call finishes at 20 s, and the earlier
// failure must survive that success.
TEST_F(WaitTest, FailedCallOrJobEndGivesTheWaitsCode)
{
    struct Case {
        const char* name;
        bool jobEnd;
        int failure;      // code of the second call (0: it succeeds)
        bool stopOnError; // with it the wait ends without waiting for the third call, which never finishes
        int answer;
        const char* jobEndLine;
    } cases[] = {
        {"failed call", false, 5118, false, 5118, nullptr},
        {"failed call, stop on error", false, 5118, true, 5118, nullptr},
        {"job end", true, 0, false, 5017, "BaseAgentState::waitForAsyncEventCompletion: detected jobEndFlag"},
        {"job end, stop on error", true, 0, true, 5017, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dropSession();
        makeSession();
        core_testing::LogCapture agentLog;
        // Set before the wait begins, so the job end is already there at the first look at the
        // calls.
        link_->messenger().setJobEnd(c.jobEnd);
        StartedSet started;
        Call& first = queue(started);
        Call& second = queue(started);
        Call& third = queue(started);
        first.start();
        first.finish();
        second.start();
        if (c.failure != 0)
            second.finish(c.failure);
        third.start();
        if (!c.stopOnError)
            at(20 * kSecond, [&] {
                second.finish();
                third.finish();
            });
        EXPECT_EQ(c.answer, state_->waitForAsyncEvents(started, c.stopOnError, false, true));
        clock_.onSleep = nullptr;
        // A null line means that the log is not checked for this case, not that the line must be
        // absent.
        if (c.jobEndLine) {
            EXPECT_NE(std::string::npos, agentLog.text().find(c.jobEndLine));
        }
    }
}

class WatchingStateTest : public WaitTest {
protected:
    // Runs both reactors until the condition holds (generous limit).
    bool pumpUntil(const std::function<bool()>& condition)
    {
        // 3,000 rounds of 10 ms allow about 30 s, but the loop stops as soon as the condition
        // holds, so only a failing test takes that long.
        for (int i = 0; i < 3000 && !condition(); ++i)
            link_->pump(10);
        return condition();
    }
};

// Follows one watching session from start to stop. An ordinary frame must become an input of the
// state, while a heartbeat frame must only restart the timer.
TEST_F(WatchingStateTest, ApplianceMessagesReachTheStateAndItsHeartbeatsRestartItsTimer)
{
    core_testing::LogCapture agentLog;
    const std::string restarted = "Received engine heartbeat message, restarting heartbeat timer";
    // Without a running timer a heartbeat changes nothing.
    state_->onHeartbeat(link_->messenger());
    EXPECT_EQ(std::string::npos, agentLog.text().find(restarted));

    // Has to be set before watching starts, since the timer gets its interval there.
    host_.setConfig(kConfigHeartbeatInterval, "240");
    state_->startWatchingSession();
    ASSERT_NE(nullptr, state_->heartbeatTimer());
    EXPECT_TRUE(state_->heartbeatTimer()->hasTimer());
    EXPECT_EQ(240, state_->heartbeatTimer()->getTimerInterval().sec());

    session_testing::writeAll(link_->applianceFd(), session_testing::binaryFrame(0, 0, "<job-reply/>"));
    ASSERT_TRUE(pumpUntil([&] { return !state_->inputs.empty(); }));
    EXPECT_EQ("<job-reply/>", state_->inputs[0]);
    session_testing::writeAll(link_->applianceFd(),
                              session_testing::binaryFrame(ControlMessage::kCode, ControlMessage::kHeartbeat, ""));
    // The timer is running both before and after a restart, so only the log line can show that the
    // heartbeat arrived.
    ASSERT_TRUE(pumpUntil([&] { return agentLog.text().find(restarted) != std::string::npos; }));
    EXPECT_TRUE(state_->heartbeatTimer()->hasTimer());

    // Done watching: nothing reaches the state any more.
    state_->stopWatchingSession();
    EXPECT_FALSE(state_->heartbeatTimer()->hasTimer());
    session_testing::writeAll(link_->applianceFd(), session_testing::binaryFrame(0, 0, "<late/>"));
    // There is no condition to wait for when nothing should happen, so the reactors get a fixed
    // time in which a late delivery would show.
    link_->pump(200);
    // Still just the job reply: neither the heartbeat nor the late frame was added.
    EXPECT_EQ(1u, state_->inputs.size());
}

// Numbers outside the range move to its nearest end, 0 to 1 and 999999 to 86400, while text that
// is no number gives 300 rather than the lower end.
TEST_F(WaitTest, HeartbeatIntervalIsTheConfiguredNumberHeldInItsRange)
{
    const std::pair<const char*, time_t> rows[] = {{"42", 42}, {"abc", 300}, {"0", 1}, {"999999", 86400}};
    for (const auto& [value, seconds] : rows) {
        // The same state object is asked after each change, so the value must be read from the
        // configuration at each call.
        host_.setConfig(kConfigHeartbeatInterval, value);
        ACE_Time_Value interval = state_->getHeartbeatInterval();
        EXPECT_EQ(seconds, interval.sec()) << value;
        EXPECT_EQ(0, interval.usec()) << value;
    }
}

} // namespace
