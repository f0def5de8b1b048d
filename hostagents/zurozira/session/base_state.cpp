/*
 * Lets a state advance its job through the controller's scheduled transition.
 */
#include "hostagents/zurozira/session/base_state.h"

#include "hostagents/zurozira/session/base_controller.h"

void BaseState::transition() { controller_->scheduleTransition(); }
