/*
 * Counts the CPUs in the calling thread's affinity mask, giving 1 when it is unreadable or empty.
 */
#include "hostagents/platform/processor_count.h"

#include <sched.h>

namespace platform {

uint32_t processorsOfProcess()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<uint32_t>(count) : 1;
}

} // namespace platform
