#pragma once
// A timer only: the request time-out of a dispatcher and the heartbeat time-out of a job state. Going online
// registers nothing, so the messenger receives nothing but its timer's expiries (onTimeout).
#include "hostagents/zurozira/session/messenger_impl.h"

class TimeMessenger : public MessengerImpl {
public:
    explicit TimeMessenger(ACE_Reactor* reactor) : MessengerImpl(reactor, kOffline) {}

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
