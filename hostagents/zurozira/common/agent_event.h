#pragma once

#include <cstdint>
#include <list>
#include <string>

// One entry of a job controller's event list: what happened during a job, reported to the appliance with the
// job's reply. The field order is the order in which controllers fill and readers expect them.
struct AgentEvent {
    int32_t type = 0;
    int32_t id = 0;
    std::string message;
};

using AgentEventList = std::list<AgentEvent>;
