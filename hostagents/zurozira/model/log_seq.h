#pragma once
// One log sequence of a database: its thread, its first and last log sequence numbers and the point-in-time
// range it covers.
#include <cstdint>
#include <string>

struct LogSeq {
    std::string thread;
    std::string beginLSN;
    std::string endLSN;
    uint64_t beginPIT = 0;
    uint64_t endPIT = 0;
};
