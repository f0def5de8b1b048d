#pragma once
// What every state of a restore job shares: its controller, the results it hands the controller, and the answer
// of a state whose work this agent does not carry yet.
//
// Results of the entry check (newResult): runs (the controller calls execute next) or passes (the state does not
// apply; the phase is done). Results of execute: waiting (the state reports later, from its own handlers), phase
// done, or failed (the job fails with the code).
#include "hostagents/zurozira/session/base_agent_state.h"

#include <cstdint>

class RestoreController;

class RestoreState : public BaseAgentState {
public:
    // "Unsupported restore command": the answer of a state whose step is not built into this agent.
    static constexpr int32_t kErrorNotCarried = 5031;

    // The name is the state's class name, for the log lines.
    RestoreState(RestoreController& controller, const char* name);

    // The state runs in every job unless it says otherwise.
    ExecutionResult newResult() override { return runs(); }
    // Logs that the step is not available in this build and fails the job with kErrorNotCarried. Each state
    // replaces it with its own step.
    ExecutionResult execute() override;

    RestoreController& restoreController() const { return *restore_; }
    const char* name() const { return name_; }

    static ExecutionResult runs() { return ExecutionResult(); }
    static ExecutionResult passes() { return ExecutionResult(ExecutionResult::kStatusSuccess, 0); }
    static ExecutionResult waiting() { return ExecutionResult(); }
    static ExecutionResult phaseDone() { return ExecutionResult(ExecutionResult::kStatusSuccess, 0); }
    static ExecutionResult failed(int32_t code) { return ExecutionResult(ExecutionResult::kStatusFailed, code); }

private:
    RestoreController* restore_;
    const char* name_;
};
