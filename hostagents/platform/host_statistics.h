#pragma once
// What the performance counters of Windows say about the host and its processes, read from the kernel's own
// figures: /proc/stat (processor load), /proc/meminfo (memory) and per process /proc/<pid>/status, /stat and /fd.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct HostStatistics {
    // Percent busy of all processors since the previous reading in this process (since boot on the first).
    uint64_t processorPercent = 0;
    uint64_t availableBytes = 0;
    uint64_t totalBytes = 0;
};

struct ProcessStatistics {
    // The program's file name without directory and ".exe", as text without control characters; a second process
    // of one program is "<name>#1" and so on (letter case ignored), as the counters name instances. No two
    // processes have names that differ in letter case alone.
    std::string name;
    uint32_t processId = 0;
    uint32_t handleCount = 0;
    // Percent of one processor used over the process's life.
    uint64_t processorPercent = 0;
    uint64_t privateBytes = 0;
};

// False when /proc cannot be read; values that cannot be read stay 0.
bool readHostStatistics(HostStatistics& statistics);

// Every process that can be looked at and runs through the reading of its figures, in process-id order: one that
// ended (a zombie too) or ends meanwhile is left out.
std::vector<ProcessStatistics> readProcessStatistics();

} // namespace platform
