/*
 * Checks isWithinFolder against a table of path and folder pairs, so a new rule needs only a new
 * row. A folder counts as within itself, and letter case, slash direction and doubled or trailing
 * separators make no difference.
 */
#include "hostagents/zurozira/disk/mount_path_rules.h"

#include <gtest/gtest.h>

namespace {

TEST(MountPathRulesTest, AFolderHoldsOnlyWhatLiesBelowItPartByPart)
{
    // Comparison goes part by part, not by prefix: "talk" starts with "tal" but is another part,
    // so the answer is no. An empty folder holds nothing, and a ".." in either argument gives
    // false.
    const struct {
        const char* path;
        const char* folder;
        bool within;
    } cases[] = {
        {"C:\\Windows\\tal", "C:\\Windows\\tal", true},
        {"C:\\Windows\\tal\\", "C:\\Windows\\tal", true},
        {"c:\\windows\\TAL\\Job_1_mountpoint_1\\", "C:\\Windows\\tal", true},
        {"C:\\Windows\\tal/Job_1", "C:\\Windows\\tal\\", true},
        {"C:\\Windows\\tal\\\\Job_1", "C:\\Windows\\tal", true},
        // A neighbour whose name begins like the folder's is not below it.
        {"C:\\Windows\\talk", "C:\\Windows\\tal", false},
        {"C:\\Windows\\talk\\Job_1", "C:\\Windows\\tal", false},
        {"C:\\Windows", "C:\\Windows\\tal", false},
        {"D:\\Windows\\tal\\x", "C:\\Windows\\tal", false},
        // Parts that could climb out are never trusted.
        {"C:\\Windows\\tal\\..\\System32", "C:\\Windows\\tal", false},
        {"C:\\Windows\\tal\\.\\x", "C:\\Windows\\tal", false},
        {"C:\\Windows\\tal\\x", "C:\\Windows\\tal\\..\\tal", false},
        {"C:\\x", "", false},
        {"", "C:\\Windows\\tal", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isWithinFolder(c.path, c.folder), c.within) << c.path << " in " << c.folder;
}

} // namespace
