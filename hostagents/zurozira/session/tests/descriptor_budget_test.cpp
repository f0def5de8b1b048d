#include "hostagents/zurozira/session/descriptor_budget.h"

#include <gtest/gtest.h>

namespace {

TEST(DescriptorBudgetTest, ASessionIsSetUpOnlyWhileWhatItAndThoseBeforeItStillOpenLeavesAShareFree)
{
    struct Case {
        unsigned open;
        unsigned limit;
        unsigned settingUp;
        bool admitted;
    } cases[] = {
        // 32 of 256 kept free; 4 for the session's reactors.
        {220, 256, 0, true},
        {221, 256, 0, false},
        // Each session not yet holding its reactors takes 4 more.
        {200, 256, 5, true},
        {200, 256, 6, false},
        // An eighth of a larger limit.
        {16000 - 2000 - 4, 16000, 0, true},
        {16000 - 2000 - 3, 16000, 0, false},
        // A limit too low for anything beyond the share kept free.
        {0, 36, 0, true},
        {1, 36, 0, false},
        {0, 0, 0, false},
        // Counts far beyond any limit never wrap around.
        {4294967295u, 4294967295u, 4294967295u, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.open) + " of " + std::to_string(c.limit) + ", " + std::to_string(c.settingUp) +
                     " setting up");
        EXPECT_EQ(c.admitted, DescriptorBudget::admits(c.open, c.limit, c.settingUp));
    }
}

} // namespace
