#pragma once
// What the tests of the waits share: a clock on which the waits' polls take no real time and whose sleeps run the
// test's script at given virtual times, queued calls that a test starts and finishes by hand, an agent state on a
// toy job over a socket session, and the session messenger's heartbeats counted (and failed on demand).
#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/session/async_event.h"
#include "hostagents/zurozira/session/async_event_completion_callback.h"
#include "hostagents/zurozira/session/base_agent_state.h"
#include "hostagents/zurozira/session/control_message.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/session/testing/challenge_test_host.h"
#include "hostagents/zurozira/session/testing/socket_session.h"
#include "hostagents/zurozira/session/testing/toy_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace waittest {

// Sleeps advance the time at once and then run the script with the virtual milliseconds since installation.
class VirtualClock : public platform::Clock {
public:
    VirtualClock() { platform::setClock(this); }
    ~VirtualClock() override { platform::setClock(nullptr); }

    std::chrono::system_clock::time_point now() override
    {
        return std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50) + elapsed_);
    }
    std::chrono::steady_clock::time_point steadyNow() override
    {
        return std::chrono::steady_clock::time_point(std::chrono::hours(1) + elapsed_);
    }
    void sleepFor(std::chrono::milliseconds duration) override
    {
        elapsed_ += duration;
        if (onSleep)
            onSleep(elapsed_.count());
    }
    int64_t elapsedMs() const { return elapsed_.count(); }

    std::function<void(int64_t elapsedMs)> onSleep;

private:
    std::chrono::milliseconds elapsed_{0};
};

// One queued call as a service would run it: started (its context delivered) and finished by the test.
struct Call {
    ACE_Future<ExecutionContext> started;
    std::shared_ptr<ExecutionContext::Event> event = std::make_shared<ExecutionContext::Event>();
    std::shared_ptr<ExecutionResult> live = std::make_shared<ExecutionResult>();

    void start() { started.set(ExecutionContext(event, live)); }
    void finish(int code = 0)
    {
        if (code != 0)
            live->setErrorCode(code);
        else
            live->setStatus(ExecutionResult::kStatusSuccess);
        event->getFuture().set(*live);
    }
};

// The appliance session's messenger with its heartbeats counted; a heartbeat fails while failHeartbeats says so.
// It has no reactor of its own: the waits only send.
class CountingMessenger : public MevEngineMessenger {
public:
    explicit CountingMessenger(ByteStream& stream) : MevEngineMessenger(nullptr, stream) {}

    int sendHeartBeat(const std::string& text, const uint32_t* type, bool makeOffline) override
    {
        if (type == nullptr || *type != ControlMessage::kHeartbeat)
            return MevEngineMessenger::sendHeartBeat(text, type, makeOffline);
        heartbeatTimes.push_back(platform::steadyMs());
        return failHeartbeats && failHeartbeats() ? -1 : 0;
    }

    std::function<bool()> failHeartbeats;
    std::vector<int64_t> heartbeatTimes;
};

class WaitingState : public BaseAgentState {
public:
    using BaseAgentState::BaseAgentState;
    ExecutionResult newResult() override { return ExecutionResult(); }
    ExecutionResult execute() override { return ExecutionResult(); }
    void onInput(Messenger&, const std::string& text, uint32_t, uint32_t) override { inputs.push_back(text); }

    std::vector<std::string> inputs;
};

class WaitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_.setConfig(kConfigLinkMode, "plain-text");
        host_.setConfig(kConfigChallengeClient, "false");
        makeSession();
    }
    void TearDown() override { dropSession(); }

    // A fresh session with a toy job and a waiting state of it.
    void makeSession()
    {
        link_ = std::make_unique<session_testing::SocketSession>();
        controller_ = std::make_unique<session_testing::ToyController>(
            link_->session(), std::make_shared<session_testing::ToyJobLog>(), session_testing::ToyController::Script{});
        state_ = std::make_unique<WaitingState>(*controller_);
    }
    void dropSession()
    {
        if (counting_)
            link_->session().adoptMessenger(original_);
        state_.reset();
        controller_.reset();
        counting_.reset();
        original_.reset();
        link_.reset();
    }

    // Runs the action once, at the first sleep at or after the virtual time (milliseconds from now).
    void at(int64_t afterMs, std::function<void()> action)
    {
        const int64_t when = clock_.elapsedMs() + afterMs;
        auto done = std::make_shared<bool>(false);
        clock_.onSleep = [when, done, action](int64_t elapsed) {
            if (!*done && elapsed >= when) {
                *done = true;
                action();
            }
        };
    }

    // Puts the counting messenger in the session's place.
    CountingMessenger& countHeartbeats()
    {
        original_ = link_->session().messengerRef();
        counting_ = std::make_shared<CountingMessenger>(link_->session().peer());
        link_->session().adoptMessenger(counting_);
        return *counting_;
    }

    // A call queued with the started set.
    Call& queue(BaseAgentState::StartedSet& started)
    {
        calls_.push_back(std::make_unique<Call>());
        calls_.back()->started = started.createFuture();
        return *calls_.back();
    }

    // The control frames the agent sent, up to a marker message sent now.
    std::vector<session_testing::RawFrame> framesSent()
    {
        link_->messenger().send(std::string("marker"));
        std::vector<session_testing::RawFrame> frames;
        session_testing::RawFrame frame;
        while (session_testing::readRawFrame(link_->applianceFd(), frame) && frame.body != "marker")
            frames.push_back(frame);
        return frames;
    }

    session_testing::ChallengeTestHost host_;
    VirtualClock clock_;
    std::unique_ptr<session_testing::SocketSession> link_;
    std::unique_ptr<session_testing::ToyController> controller_;
    std::unique_ptr<WaitingState> state_;
    std::vector<std::unique_ptr<Call>> calls_;
    std::shared_ptr<MevEngineMessenger> original_;
    std::shared_ptr<CountingMessenger> counting_;
};

} // namespace waittest
