#pragma once
// A timer only: the request time-out of a dispatcher and the heartbeat time-out of a job state. Going online
// registers nothing, so the messenger receives nothing but its timer's expiries (onTimeout).
#include "hostagents/zurozira/session/messenger.h"

class TimeMessenger : public Messenger {
public:
    explicit TimeMessenger(ACE_Reactor* reactor) : Messenger(reactor, kOffline) {}

    int makeOnline() override
    {
        setState(kOnline);
        return 0;
    }
    int makeOffline(bool) override
    {
        setState(kOffline);
        return 0;
    }
    ACE_Reactor_Mask eventMask() const override { return ACE_Event_Handler::TIMER_MASK; }
};
