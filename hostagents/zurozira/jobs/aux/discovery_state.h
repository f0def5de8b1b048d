#pragma once
// What the four states of the discover job share: their controller, reached only through its operations, and the
// two outcomes of a step. No step waits for the appliance: each is done, or failed, when execute returns.
#include "hostagents/zurozira/jobs/aux/discovery_controller.h"
#include "hostagents/zurozira/session/base_agent_state.h"

class DiscoveryState : public BaseAgentState {
public:
    explicit DiscoveryState(DiscoveryController& controller) : BaseAgentState(controller), discovery_(&controller) {}

    // An empty result: the state is to run.
    ExecutionResult newResult() override { return ExecutionResult(); }

    DiscoveryController& discoveryController() const { return *discovery_; }

    // The step is done: the controller moves on to its next phase.
    static ExecutionResult done() { return ExecutionResult(ExecutionResult::kStatusSuccess, 0); }
    static ExecutionResult failed(int code) { return ExecutionResult(ExecutionResult::kStatusFailed, code); }

private:
    DiscoveryController* discovery_;
};
