#pragma once
// One step of a job. When its controller's phase comes, the controller asks the state for its initial result
// (newResult): an unset one means the step is to run (execute), any other may stand for the step. A state that
// waits for the appliance receives the messenger events through its StateMessengerEventDispatcher and reports each
// outcome to its controller (BaseController::processStateResult). The event operations do nothing here.
#include "hostagents/zurozira/session/execution_result.h"

#include <cstdint>
#include <string>

class BaseController;
class Messenger;

class BaseState {
public:
    explicit BaseState(BaseController& controller) : controller_(&controller) {}
    virtual ~BaseState() = default;
    BaseState(const BaseState&) = delete;
    BaseState& operator=(const BaseState&) = delete;

    // The result before acting: unset means "run me".
    virtual ExecutionResult newResult() = 0;
    // The state's action; an unset result when the outcome comes later, from an event.
    virtual ExecutionResult execute() = 0;
    // Has the controller take its next transition (on the next pass of the session's job reactor).
    virtual void transition();

    // A message from the appliance.
    virtual void onInput(Messenger& messenger, const std::string& text, uint32_t code, uint32_t type) {}
    virtual void onSessionClosed(Messenger& messenger) {}
    // The state's heartbeat timer expired: the appliance sent no heartbeat for a whole interval.
    virtual void onHeartbeatTimeout(Messenger& messenger) {}
    // A heartbeat control message from the appliance.
    virtual void onHeartbeat(Messenger& messenger) {}
    virtual void onSignal(Messenger& messenger, int signalNumber) {}
    virtual void onOutput(Messenger& messenger) {}

protected:
    BaseController& controller() { return *controller_; }

private:
    BaseController* controller_;
};
