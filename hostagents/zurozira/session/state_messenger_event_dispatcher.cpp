/*
 * Messenger events go straight to the job state inside the messenger's own call, with nothing
 * queued. Only a reference to the state is kept, so the state must outlive this object. The
 * timeout's argument and the signal's details are dropped on the way.
 */
#include "hostagents/zurozira/session/state_messenger_event_dispatcher.h"

#include "hostagents/zurozira/session/base_state.h"

void StateMessengerEventDispatcher::onInput(Messenger& messenger, const std::string& text, uint32_t code, uint32_t type)
{
    state_.onInput(messenger, text, code, type);
}

void StateMessengerEventDispatcher::onClose(Messenger& messenger) { state_.onSessionClosed(messenger); }

void StateMessengerEventDispatcher::onTimeout(Messenger& messenger, const void*)
{
    state_.onHeartbeatTimeout(messenger);
}

void StateMessengerEventDispatcher::onHeartbeat(Messenger& messenger) { state_.onHeartbeat(messenger); }

void StateMessengerEventDispatcher::onSignal(Messenger& messenger, int signalNumber, siginfo_t*, ucontext_t*)
{
    state_.onSignal(messenger, signalNumber);
}

void StateMessengerEventDispatcher::onOutput(Messenger& messenger) { state_.onOutput(messenger); }
