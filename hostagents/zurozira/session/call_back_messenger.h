#pragma once
// The notification channel of a job controller: trigger() has the controller's reactor thread call the
// observers' onOutput, so a controller advances on its own thread and never inside the call that reported a step.
#include "hostagents/zurozira/session/messenger_impl.h"

class CallBackMessenger : public MessengerImpl {
public:
    explicit CallBackMessenger(ACE_Reactor* reactor);
    // Drops notifications still queued for this messenger, so the reactor never calls it after it is gone.
    ~CallBackMessenger() override;

    // Registers for WRITE without a handle (the reactor may refuse that; notifications work either way).
    int makeOnline() override;
    int makeOffline(bool triggerCloseEvent) override;
    ACE_Reactor_Mask eventMask() const override { return ACE_Event_Handler::WRITE_MASK; }

    // May be called from any thread; the reactor's result (-1 without a reactor).
    virtual int trigger();
};
