#pragma once
// Carries the events of the session's messenger and of a state's heartbeat timer to the job state. Progress,
// data-copied and abort reports are not a state's business; a message with an empty text never reaches a state.
#include "hostagents/zurozira/session/messenger_event_observer.h"

class BaseState;

class StateMessengerEventDispatcher : public MessengerEventObserver {
public:
    explicit StateMessengerEventDispatcher(BaseState& state) : state_(state) {}

    void onInput(Messenger& messenger, const std::string& text, uint32_t code, uint32_t type) override;
    void onClose(Messenger& messenger) override;
    void onTimeout(Messenger& messenger, const void* argument) override;
    void onHeartbeat(Messenger& messenger) override;
    void onSignal(Messenger& messenger, int signalNumber, siginfo_t* information, ucontext_t* context) override;
    void onOutput(Messenger& messenger) override;
    bool acceptsEmptyMessage() override { return false; }

private:
    BaseState& state_;
};
