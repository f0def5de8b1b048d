/*
 * Weighs the open descriptors, the needs of sessions being set up and a reserve against the
 * process limit.
 */
#include "hostagents/zurozira/session/descriptor_budget.h"

#include "hostagents/platform/handle_information.h"
#include "hostagents/zurozira/core/format_string.h"

#include <algorithm>
#include <cstdint>

bool DescriptorBudget::admits(unsigned open, unsigned limit, unsigned settingUp)
{
    // Summed in 64 bits so that it cannot wrap. With 100 open, a limit of 1024 and 2 setting up:
    // 100 + 4 * 3 + 128 = 240, admitted.
    const uint64_t wanted =
        uint64_t{open} + uint64_t{kDescriptorsPerSetUp} * (uint64_t{settingUp} + 1) + keptFree(limit);
    return wanted <= limit;
}

unsigned DescriptorBudget::keptFree(unsigned limit) { return std::max(kMinimumKeptFree, limit / 8); }

bool DescriptorBudget::admitsNow(unsigned settingUp, std::string& why)
{
    unsigned open = 0;
    unsigned limit = 0;
    // Without figures the answer is no.
    if (!platform::descriptorUse(open, limit)) {
        why = "its descriptors cannot be counted";
        return false;
    }
    if (admits(open, limit, settingUp))
        return true;
    why = formatString("%d of its %d descriptors are open and %d sessions are being set up; %d stay free for the "
                       "jobs and the agent",
                       open, limit, settingUp, keptFree(limit));
    return false;
}
