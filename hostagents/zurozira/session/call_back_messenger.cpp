/*
 * Turns trigger calls into reactor notifications for this object, with online state tracking only
 * the handler registration.
 */
#include "hostagents/zurozira/session/call_back_messenger.h"

#include <ace/Reactor.h>

CallBackMessenger::CallBackMessenger(ACE_Reactor* reactor) : MessengerImpl(reactor, kOffline) {}

CallBackMessenger::~CallBackMessenger()
{
    if (ACE_Reactor* r = reactor()) {
        // DONT_CALL keeps the reactor from calling handle_close on an object being destroyed.
        if (isOnline())
            r->remove_handler(this, eventMask() | ACE_Event_Handler::DONT_CALL);
        // Queued notifications hold a plain pointer to this object and are separate from the
        // registration, so they are purged even when offline.
        r->purge_pending_notifications(this);
    }
}

int CallBackMessenger::makeOnline()
{
    if (!isOnline()) {
        if (ACE_Reactor* r = reactor())
            r->register_handler(this, eventMask());
        // Set whatever register_handler answered, since trigger does not depend on it.
        setState(kOnline);
    }
    return 0;
}

int CallBackMessenger::makeOffline(bool triggerCloseEvent)
{
    if (isOnline()) {
        if (ACE_Reactor* r = reactor()) {
            ACE_Reactor_Mask mask = eventMask();
            if (!triggerCloseEvent)
                mask |= ACE_Event_Handler::DONT_CALL;
            r->remove_handler(this, mask);
        }
        setState(kOffline);
    }
    return 0;
}

int CallBackMessenger::trigger()
{
    if (reactor() == nullptr)
        return -1;
    return reactor()->notify(this, eventMask());
}
