#pragma once
// How many processors this process may run on (GetProcessAffinityMask's mask, counted): what a program sizes its
// threads by when another program, or taskset, leaves it only some of the machine's.
#include <cstdint>

namespace platform {

// At least 1.
uint32_t processorsOfProcess();

} // namespace platform
