#pragma once
// A step of an agent job: watches the appliance with a heartbeat timer while it waits for the appliance, and waits
// for the connector services that run the job's work on their own threads, reporting their progress meanwhile.
//
// A wait is one call on the session thread that polls its futures at most kPollSeconds at a time, so the session
// dispatches nothing else meanwhile. To keep the appliance informed, a heartbeat goes out after every
// kEmptyPollsPerHeartbeat empty polls; once heartbeat sends have failed for kHeartbeatFailureLimitSeconds (counted
// from the first failure, a good send starting the count again) the job is cancelled. Time is the platform clock's.
#include "hostagents/zurozira/session/base_state.h"

#include <ace/Time_Value.h>

#include <memory>
#include <vector>

template <typename T>
class AsyncEventCompletionCallback;
class BaseAgentController;
class ExecutionContext;
class MessengerEventObserver;
class StateMessengerEventDispatcher;
class TimeMessenger;

class BaseAgentState : public BaseState {
public:
    // The appliance connection is lost (a job end, or heartbeats failing for too long).
    static constexpr int kErrorConnectionLost = 5017;
    // "Job canceled": the job's session was cancelled (the appliance's job-cancel, a newer job of the application).
    static constexpr int kErrorJobCancelled = 5140;
    static constexpr int kPollSeconds = 5;
    static constexpr int kEmptyPollsPerHeartbeat = 12;
    static constexpr int kHeartbeatFailureLimitSeconds = 1800;

    using StartedSet = AsyncEventCompletionCallback<ExecutionContext>;
    using FinishedSet = AsyncEventCompletionCallback<ExecutionResult>;
    using LiveResults = std::vector<std::shared_ptr<ExecutionResult>>;

    explicit BaseAgentState(BaseAgentController& controller);
    // Stops watching the session (if it still does) before its dispatcher and timer go.
    ~BaseAgentState() override;

    // A heartbeat from the appliance restarts the heartbeat timer, when one runs.
    void onHeartbeat(Messenger& messenger) override;

    BaseAgentController& getController();

    // Collects the "started" notices of the calls queued with the started set, then waits for their finished
    // results (waitForAsyncEventCompletion). 0 when every call succeeded and no job end was seen, otherwise the
    // last code seen; with stopOnError the first code ends the wait. A job end counts as kErrorJobCancelled for a
    // job that a newer one stopped (SessionContext::isSuperseded), else as kErrorConnectionLost. noProgress sends
    // no progress reports, noHeartbeat no heartbeats (and so never cancels the job).
    virtual int waitForAsyncEvents(StartedSet& started, bool stopOnError, bool noProgress, bool noHeartbeat);
    // The appliance's heartbeat interval (connector.conf HeartbeatInterval, seconds).
    virtual ACE_Time_Value getHeartbeatInterval();
    // Waits until every future of the finished set has been read, reporting the average progress and bytes copied
    // of the live results whenever they grow. An empty set answers 0 at once.
    virtual int waitForAsyncEventCompletion(FinishedSet& finished, const LiveResults& results, bool stopOnError,
                                            bool noProgress, bool noHeartbeat);

    // Has the state receive the session messenger's events and starts its heartbeat timer on the job reactor.
    void startWatchingSession();
    // Cancels the timer and stops receiving events.
    void stopWatchingSession();
    // The appliance's heartbeat did not come in time: logs it and sends one heartbeat of ours. True when that went
    // (the timer runs again and the state keeps waiting); false when it did not or there is no link (the state has
    // then stopped watching the session, and the caller fails the job).
    bool heartbeatStillAnswered();
    TimeMessenger* heartbeatTimer() { return heartbeatTimer_.get(); }
    // Also watches the session's cancel mark while the state watches the session: its timer, on the job reactor,
    // comes every kCancelWatchMs to the state's onCancelWatch, never to onHeartbeatTimeout, so that the heartbeat
    // keeps to its own interval and a state's heartbeat handling cannot swallow the watch. A job-cancel comes on
    // another session and reaches a waiting state by no other road. Stopped by stopWatchingSession.
    void watchCancel();
    static constexpr long kCancelWatchMs = 500;
    // The cancel watch's timer came: a state that watches looks at the session's cancel mark.
    virtual void onCancelWatch() {}

private:
    BaseAgentController* agentController_;
    std::unique_ptr<StateMessengerEventDispatcher> sessionDispatcher_;
    std::unique_ptr<TimeMessenger> heartbeatTimer_;
    std::unique_ptr<TimeMessenger> cancelWatch_;
    std::unique_ptr<MessengerEventObserver> cancelWatchObserver_;
};
