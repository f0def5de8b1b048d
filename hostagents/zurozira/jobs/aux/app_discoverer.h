#pragma once
// Phase 4 of the discover job: every connector's discovery service discovers, all at once on their own threads,
// and the applications they found join the controller's list once every one has finished. One failing connector
// fails the job.
#include "hostagents/zurozira/jobs/aux/discovery_state.h"

#include <string>

class AppDiscoverer : public DiscoveryState {
public:
    // What every connector is asked besides the depth: the request's root attributes and the whole request.
    struct RequestAttributes {
        std::string name;
        std::string type;
        std::string path;
        std::string options;
    };

    using DiscoveryState::DiscoveryState;

    // Done at once when the request turned application discovery off.
    ExecutionResult execute() override;
    // Done with the applications added; failed with the code of a call that could not be queued or failed.
    ExecutionResult discoverApplications();

    // The connectors' depth of a level: 0, 1 and 3 as they are, any other as 2.
    static int depthOf(int level);
    // name, type and path of the request's root (empty when missing or when the text is no XML), and the text.
    static RequestAttributes getRequestAttributes(const std::string& request);
};
