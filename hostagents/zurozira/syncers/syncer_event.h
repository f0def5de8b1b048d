#pragma once
// One event record that a syncer hands to its service for the job: the service writes it as an "event" element
// with the attributes "type", "id" and "eventmsg".
#include <cstdint>
#include <string>

struct SyncerEvent {
    int32_t type = 0;
    int32_t id = 0;
    std::string text;
};
