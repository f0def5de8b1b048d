#pragma once
// What every state of a restore job shares: its controller, the results it hands the controller, the end of a
// wait for the appliance by a lost session or heartbeat, one step queued on every restore service, and the answer
// of a state whose work this agent does not carry yet.
//
// Results of the entry check (newResult): runs (the controller calls execute next) or passes (the state does not
// apply; the phase is done). Results of execute: waiting (the state reports later, from its own handlers), phase
// done, or failed (the job fails with the code).
#include "hostagents/zurozira/session/base_agent_state.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

template <class T>
class ACE_Future;
class ExecutionContext;
class RestoreController;
class RestoreService;
class XmlCommand;

class RestoreState : public BaseAgentState {
public:
    // "Unsupported restore command": the answer of a state whose step is not built into this agent.
    static constexpr int32_t kErrorNotCarried = 5031;
    static constexpr int32_t kErrorHeartbeatTimeout = 5063;
    // The appliance's answer to a state that waits is empty, or not the request the state waits for ("Talvoro
    // Connector: Encountered malformed mount command").
    static constexpr int32_t kErrorEmptyAnswer = 5001;
    static constexpr int32_t kErrorMalformedAnswer = 5028;

    // The name is the state's class name, for the log lines.
    RestoreState(RestoreController& controller, const char* name);

    // The state runs in every job unless it says otherwise.
    ExecutionResult newResult() override { return runs(); }
    // Logs that the step is not available in this build and fails the job with kErrorNotCarried. Each state
    // replaces it with its own step.
    ExecutionResult execute() override;

    // While a state waits for the appliance: a lost session fails the job with kErrorConnectionLost ("<name>:
    // MEVEngine session got terminated"), a heartbeat time-out that a heartbeat of ours cannot answer with
    // kErrorHeartbeatTimeout.
    void onSessionClosed(Messenger& messenger) override;
    void onHeartbeatTimeout(Messenger& messenger) override;

    RestoreController& restoreController() const { return *restore_; }
    const char* name() const { return name_; }

    static ExecutionResult runs() { return ExecutionResult(); }
    static ExecutionResult passes() { return ExecutionResult(ExecutionResult::kStatusSuccess, 0); }
    static ExecutionResult waiting() { return ExecutionResult(); }
    static ExecutionResult phaseDone() { return ExecutionResult(ExecutionResult::kStatusSuccess, 0); }
    static ExecutionResult failed(int32_t code) { return ExecutionResult(ExecutionResult::kStatusFailed, code); }

protected:
    // Ends a wait with the code (0: the phase is done).
    void report(int code);
    // The appliance's answer has ended the wait, whatever it is: the state stops watching the session and logs the
    // text with every secret masked ("<name>: Received MEVEngine response : %s"). The text parsed (an element
    // without a name when it is not XML), or null when it is empty.
    std::unique_ptr<XmlCommand> takeAnswer(const std::string& text);
    // takeAnswer for a wait that only the request named `root` ends well: 0 when it is that one (it becomes the
    // job's current request), kErrorEmptyAnswer for an empty text, kErrorMalformedAnswer for anything else.
    int takeAnswerNamed(const std::string& text, const char* root);

    // Queues one service's step, handing it the future to set; 0 or the refusal.
    using Queue = std::function<int(RestoreService& service, ACE_Future<ExecutionContext>& started)>;

    // Queues the step on every service of the job in order and waits for those queued; a refusal stops the
    // queuing, and its code is the answer once the queued ones have finished (they may hold the caller's objects,
    // and a service is never let go while it works). The lines (either may be null) log the refusal and the
    // services' failure, with the code.
    int runOnEveryService(const Queue& queue, const char* refusedLine, const char* failedLine);

private:
    RestoreController* restore_;
    const char* name_;
};
