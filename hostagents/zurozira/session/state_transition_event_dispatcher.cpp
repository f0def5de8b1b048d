/*
 * Runs the controller's transition directly inside the output event's call.
 */
#include "hostagents/zurozira/session/state_transition_event_dispatcher.h"

#include "hostagents/zurozira/session/base_controller.h"

void StateTransitionEventDispatcher::onOutput(Messenger& messenger) { controller_.handleTransition(messenger); }
