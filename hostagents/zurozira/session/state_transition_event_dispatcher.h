#pragma once
// Carries the notifications of a controller's own messenger to the controller: each output event is one
// transition. Every other event is ignored.
#include "hostagents/zurozira/session/messenger_event_observer.h"

class BaseController;

class StateTransitionEventDispatcher : public MessengerEventObserver {
public:
    explicit StateTransitionEventDispatcher(BaseController& controller) : controller_(controller) {}

    void onOutput(Messenger& messenger) override;

private:
    BaseController& controller_;
};
