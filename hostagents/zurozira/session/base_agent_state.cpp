/*
 * Lets a job state wait for the calls it queued while it keeps the engine link alive and notices
 * the job's end. waitForAsyncEvents collects futures and live results from the started notices and
 * hands them to waitForAsyncEventCompletion, which reports progress until the last future is read.
 * Both poll through WaitPolls, each with its own failure count. Separately, a state can observe
 * its messenger and two timers, which stopWatchingSession takes down together. The waits and
 * startWatchingSession need a controller that has a session.
 */
#include "hostagents/zurozira/session/base_agent_state.h"
#include "hostagents/zurozira/session/async_event.h"

#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/config_numbers.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/session/async_event_completion_callback.h"
#include "hostagents/zurozira/session/base_agent_controller.h"
#include "hostagents/zurozira/session/control_message.h"
#include "hostagents/zurozira/session/messenger_event_observer.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/session/state_messenger_event_dispatcher.h"
#include "hostagents/zurozira/session/time_messenger.h"

#include <algorithm>
#include <chrono>

namespace {

constexpr const char* kStartedWaitName = "BaseAgentState::waitForAsyncEvents";
constexpr const char* kFinishedWaitName = "BaseAgentState::waitForAsyncEventCompletion";

// What the two waits share: the polls and the heartbeat rule.
class WaitPolls {
public:
    WaitPolls(SessionContext& session, const char* waitName, bool noHeartbeat)
        : session_(session), waitName_(waitName), noHeartbeat_(noHeartbeat),
          failureSince_(platform::clock().steadyNow())
    {}

    // One poll of the set; true when it gave a value. heartbeatCode gets the heartbeat rule's code (0 or
    // kErrorConnectionLost), when the rule ran at this poll.
    template <typename T>
    bool poll(AsyncEventCompletionCallback<T>& set, T& value, int& heartbeatCode)
    {
        heartbeatCode = 0;
        auto deadline = platform::clock().steadyNow() + std::chrono::seconds(BaseAgentState::kPollSeconds);
        if (set.nextResult(value, deadline) == 0)
            return true;
        // A poll that gives a value leaves the count as it is, so the empty polls need not follow
        // one another for a heartbeat to fall due.
        if (++emptyPolls_ == BaseAgentState::kEmptyPollsPerHeartbeat) {
            emptyPolls_ = 0;
            heartbeatCode = heartbeatRule();
        }
        return false;
    }

    // The job has ended elsewhere: its code, or 0. A job that a newer one stopped is cancelled; otherwise the
    // appliance's link gave up.
    int jobEndCode()
    {
        // The heartbeat rule below sets this same flag, so a lost link keeps giving a code at
        // later polls for as long as the flag stays set.
        MevEngineMessenger* messenger = session_.getMessenger();
        if (messenger == nullptr || !messenger->isJobEnd())
            return 0;
        return session_.isSuperseded() ? BaseAgentState::kErrorJobCancelled : BaseAgentState::kErrorConnectionLost;
    }

private:
    // The first failed heartbeat only starts the clock. If it fails at time t, the job is given up
    // at the first failed heartbeat at or after t plus the limit, and one success in between
    // clears the count. With noHeartbeat_ the rule counts as met without sending, so only
    // jobEndCode can end such a wait.
    int heartbeatRule()
    {
        const auto now = platform::clock().steadyNow();
        if (noHeartbeat_ || sendHeartbeat()) {
            heartbeatFailed_ = false;
            failureSince_ = now;
            return 0;
        }
        if (!heartbeatFailed_) {
            heartbeatFailed_ = true;
            failureSince_ = now;
            return 0;
        }
        if (now - failureSince_ < std::chrono::seconds(BaseAgentState::kHeartbeatFailureLimitSeconds))
            return 0;
        // Both marks are needed: the messenger's is what jobEndCode reads, the session's tells the
        // rest of the job that it is cancelled.
        if (MevEngineMessenger* messenger = session_.getMessenger())
            messenger->setJobEnd(true);
        session_.setCancelled();
        LOG_WARN("%s: heartbeat timeout after %d seconds, so canceling job\n", waitName_,
                 BaseAgentState::kHeartbeatFailureLimitSeconds);
        return BaseAgentState::kErrorConnectionLost;
    }

    // An empty heartbeat, tried once: a wait cannot stand still for the reconnect waits of the messenger.
    bool sendHeartbeat()
    {
        MevEngineMessenger* messenger = session_.getMessenger();
        const uint32_t type = ControlMessage::kHeartbeat;
        return messenger != nullptr && messenger->sendHeartBeat(std::string(), &type, false) == 0;
    }

    SessionContext& session_;
    const char* waitName_;
    bool noHeartbeat_;
    int emptyPolls_ = 0;
    bool heartbeatFailed_ = false;
    std::chrono::steady_clock::time_point failureSince_;
};

// Carries the cancel watch's timer to the state's onCancelWatch.
class CancelWatchObserver : public MessengerEventObserver {
public:
    explicit CancelWatchObserver(BaseAgentState& state) : state_(state) {}
    void onTimeout(Messenger&, const void*) override { state_.onCancelWatch(); }

private:
    BaseAgentState& state_;
};

} // namespace

BaseAgentState::BaseAgentState(BaseAgentController& controller)
    : BaseState(controller), agentController_(&controller),
      sessionDispatcher_(std::make_unique<StateMessengerEventDispatcher>(*this))
{}

// The messenger must not keep a pointer to the dispatcher that goes with this state, so the
// controller has to be alive still.
BaseAgentState::~BaseAgentState() { stopWatchingSession(); }

void BaseAgentState::onHeartbeat(Messenger&)
{
    // Only a running timer is restarted, so a heartbeat that arrives while no watch is on does not
    // start one.
    if (heartbeatTimer_ && heartbeatTimer_->hasTimer()) {
        LOG_INFO("Received engine heartbeat message, restarting heartbeat timer");
        heartbeatTimer_->restartTimer();
    }
}

BaseAgentController& BaseAgentState::getController() { return *agentController_; }

ACE_Time_Value BaseAgentState::getHeartbeatInterval()
{
    return ACE_Time_Value(configIntInRange(kConfigHeartbeatInterval, kHeartbeatIntervalRange));
}

int BaseAgentState::waitForAsyncEvents(StartedSet& started, bool stopOnError, bool noProgress, bool noHeartbeat)
{
    FinishedSet finished;
    // The events of the started calls, held until the wait ends whatever their calls do with theirs.
    std::vector<std::shared_ptr<ExecutionContext::Event>> events;
    LiveResults results;
    WaitPolls polls(getController().getSession(), kStartedWaitName, noHeartbeat);

    while (!started.isEmpty()) {
        ExecutionContext context;
        int code = 0;
        if (polls.poll(started, context, code)) {
            // Each started call brings the future for its end. A call without an event adds
            // nothing to the second wait, though its result, if it has one, still counts in the
            // progress.
            if (std::shared_ptr<ExecutionContext::Event> event = context.getEvent()) {
                finished.addFuture(event->getFuture());
                events.push_back(event);
            }
            if (std::shared_ptr<ExecutionResult> result = context.getResult())
                results.push_back(result);
        }
        if (code == 0)
            code = polls.jobEndCode();
        if (code != 0 && stopOnError)
            return code;
    }
    return waitForAsyncEventCompletion(finished, results, stopOnError, noProgress, noHeartbeat);
}

int BaseAgentState::waitForAsyncEventCompletion(FinishedSet& finished, const LiveResults& results, bool stopOnError,
                                                bool noProgress, bool noHeartbeat)
{
    // With no future to wait for the answer is 0 at once, and the results are not looked at.
    if (finished.isEmpty())
        return 0;
    WaitPolls polls(getController().getSession(), kFinishedWaitName, noHeartbeat);
    int answer = 0;
    int highestProgress = 0;
    uint64_t highestBytes = 0;

    for (;;) {
        // The value read is dropped; what matters is that reading takes the future out of the set,
        // which in the end stops the loop. Error codes and figures come from the live results
        // instead.
        ExecutionResult drained;
        int code = 0;
        polls.poll(finished, drained, code);
        if (code == 0 && (code = polls.jobEndCode()) != 0)
            LOG_WARN("%s: detected jobEndFlag, ZUROZIRA_MEV_ENGINE_DISCONNECT", kFinishedWaitName);
        if (code != 0) {
            // Without stopOnError the wait goes on and the latest code wins. The results are gone
            // through after this, in list order, so two failed calls with codes 5 and 7 leave 7,
            // even if the link was lost in the same round.
            answer = code;
            if (stopOnError)
                return answer;
        }

        // The live results are written by the service threads meanwhile; each figure is read once, as one value.
        int64_t live = 0;
        int64_t progressSum = 0;
        uint64_t bytesSum = 0;
        double durationSum = 0.0;
        for (const std::shared_ptr<ExecutionResult>& result : results) {
            if (!result)
                continue;
            if (int32_t error = result->getErrorCode()) {
                answer = error;
                if (stopOnError)
                    return answer;
            }
            ++live;
            progressSum += result->getProgress();
            bytesSum += result->getBytesCopied();
            durationSum += result->getDuration();
        }
        MevEngineMessenger* messenger = getController().getSession().getMessenger();
        if (!noProgress && live > 0 && messenger != nullptr) {
            // The engine gets averages over the calls, not sums: progress of 40, 75 and 80 makes
            // 195 / 3 = 65. Failed calls count as well, null results do not, and the check for
            // live above keeps the divisions from dividing by zero.
            const int progress = static_cast<int>(std::min<int64_t>(progressSum / live, 100));
            const uint64_t bytes = bytesSum / static_cast<uint64_t>(live);
            // Only a new highest figure is sent, so the reported progress never falls within a
            // wait, and an average of 0 is not reported.
            if (progress > highestProgress) {
                highestProgress = progress;
                messenger->sendProgress(progress);
            }
            if (bytes > highestBytes) {
                highestBytes = bytes;
                messenger->sendDataCopied(bytes, durationSum / static_cast<double>(live));
            }
        }
        // Looked at after the figures, so that the round which reads the last future still picks
        // up the final errors and progress.
        if (finished.isEmpty())
            return answer;
    }
}

void BaseAgentState::startWatchingSession()
{
    // Clears an earlier watch first, so that a second start does not register the dispatcher
    // twice. This also stops the cancel watch, so watchCancel has to come after this call.
    stopWatchingSession();
    if (MevEngineMessenger* messenger = getController().getSession().getMessenger())
        messenger->addObserver(sessionDispatcher_.get());
    if (!heartbeatTimer_)
        heartbeatTimer_ = std::make_unique<TimeMessenger>(getController().getReactor());
    heartbeatTimer_->makeOnline();
    heartbeatTimer_->startTimer(getHeartbeatInterval(), nullptr);
    heartbeatTimer_->addObserver(sessionDispatcher_.get());
}

// May be called from within the state's own event handlers, so the dispatcher and the timer stay (unregistered)
// until the state goes.
void BaseAgentState::stopWatchingSession()
{
    for (TimeMessenger* timer : {heartbeatTimer_.get(), cancelWatch_.get()}) {
        if (timer == nullptr)
            continue;
        timer->cancelTimer();
        timer->removeObserver(sessionDispatcher_.get());
        timer->removeObserver(cancelWatchObserver_.get());
        timer->makeOffline(false);
    }
    // getSession dereferences the session pointer, and the destructor comes through here for
    // states of controllers without a session too.
    if (!getController().hasSession())
        return;
    if (MevEngineMessenger* messenger = getController().getSession().getMessenger())
        messenger->removeObserver(sessionDispatcher_.get());
}

void BaseAgentState::watchCancel()
{
    // The timer and its observer are made together, once, and used again by later calls.
    // stopWatchingSession only switches them off, since it may be running inside their own
    // callback.
    if (!cancelWatch_) {
        cancelWatch_ = std::make_unique<TimeMessenger>(getController().getReactor());
        cancelWatchObserver_ = std::make_unique<CancelWatchObserver>(*this);
    }
    cancelWatch_->makeOnline();
    // The second argument is in microseconds, so 250 ms would be passed as 250000.
    cancelWatch_->startTimer(ACE_Time_Value(0, kCancelWatchMs * 1000), nullptr);
    cancelWatch_->addObserver(cancelWatchObserver_.get());
}

bool BaseAgentState::heartbeatStillAnswered()
{
    LOG_WARN("Timedout receiving heartbeat from rovuzadir");
    MevEngineMessenger* engine = getController().hasSession() ? getController().getSession().getMessenger() : nullptr;
    // Silence alone does not end the watch: if a heartbeat can still be sent, the timer starts
    // over and the answer is true. Without a session or messenger, or when sending fails, all
    // watches stop and the caller gets false.
    if (engine != nullptr && engine->rsendHeartBeat() == 0) {
        if (heartbeatTimer_)
            heartbeatTimer_->restartTimer();
        return true;
    }
    stopWatchingSession();
    return false;
}
