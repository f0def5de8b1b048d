#pragma once
// Phase 2 of the discover job: the host the agent runs on, as one Host entity of the controller's list. Touches
// no session, so post-mount discovery runs it on a controller without one.
#include "hostagents/zurozira/jobs/aux/discovery_state.h"

class PlatformDiscoverer : public DiscoveryState {
public:
    using DiscoveryState::DiscoveryState;

    // Done with the host added; failed with the host's initialisation code (1 when the machine has no name).
    ExecutionResult execute() override;
};
