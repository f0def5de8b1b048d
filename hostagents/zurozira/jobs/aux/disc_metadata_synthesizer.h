#pragma once
// Phase 5 of the discover job: the controller's entity list into the "discover" reply, logged with its secrets
// masked and stored in the controller (unmasked) for phase 6 to send. Touches no session, so post-mount discovery
// runs it on a controller without one.
#include "hostagents/zurozira/jobs/aux/discovery_state.h"

#include <string>

class DiscMetadataSynthesizer : public DiscoveryState {
public:
    using DiscoveryState::DiscoveryState;

    // Always done: an entity whose XML cannot be had is left out of the reply.
    ExecutionResult execute() override;

    // The log form of a reply: every character of a value after `password="` up to the next double quote (to the
    // end of the text when none follows) becomes "*", and so does every other secret the text holds; the text
    // keeps its length.
    static std::string maskForLog(const std::string& reply);
};
