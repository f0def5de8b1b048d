/*
 * Runs a table of lists through mergeExtents and compares each whole result, order included.
 */
#include "hostagents/zurozira/jobs/restore/extents/merge_extents.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <vector>

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Extent
// and not move into the unnamed one below.
void PrintTo(const Extent& extent, std::ostream* out) { *out << "{" << extent.offset << ", " << extent.length << "}"; }

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(MergeExtentsTest, SortsAndFoldsTouchingOverlappingAndContainedExtents)
{
    struct Case {
        const char* what;
        std::vector<Extent> in, out;
    };
    // In the long run the sorted input gives {0, 10}, {5, 10} and {15, 1}, which fold to {0, 16},
    // then {40, 5}, {45, 5} and {50, 10}, which fold to {40, 20}. In the "past the top" row the
    // distance is 5 and 5 + kMax is capped at kMax.
    const Case cases[] = {
        {"touching", {{0, 10}, {10, 5}}, {{0, 15}}},
        {"overlapping", {{0, 10}, {5, 20}}, {{0, 25}}},
        {"same start, shorter", {{0, 10}, {0, 4}}, {{0, 10}}},
        {"same start, longer first in the input", {{0, 4}, {0, 10}}, {{0, 10}}},
        {"a gap of one byte", {{0, 10}, {11, 1}}, {{0, 10}, {11, 1}}},
        {"contained", {{0, 100}, {10, 5}}, {{0, 100}}},
        {"unsorted run", {{20, 5}, {0, 10}, {10, 10}}, {{0, 25}}},
        {"a run collapses into the first, gaps stay",
         {{50, 10}, {0, 10}, {5, 10}, {15, 1}, {40, 5}, {45, 5}},
         {{0, 16}, {40, 20}}},
        {"one", {{7, 3}}, {{7, 3}}},
        {"none", {}, {}},
        // An empty extent is folded where it touches and kept where it stands alone.
        {"empty extents", {{10, 0}, {0, 10}, {30, 0}, {20, 5}}, {{0, 10}, {20, 5}, {30, 0}}},
        // Near the top of the 64-bit space nothing wraps: the end is never formed, lengths are capped.
        {"reaches the top", {{kMax - 9, 10}, {kMax - 4, 5}}, {{kMax - 9, 10}}},
        {"past the top, capped", {{kMax - 9, 20}, {kMax - 4, kMax}}, {{kMax - 9, kMax}}},
        {"whole space and more", {{0, kMax}, {1, kMax}}, {{0, kMax}}},
        {"beyond the top is no gap", {{kMax - 1, 5}, {kMax, 1}}, {{kMax - 1, 5}}},
    };
    for (const Case& c : cases) {
        // The merge works in place and the table is const, so each row is copied.
        std::vector<Extent> list = c.in;
        mergeExtents(list);
        // The row's text names the case that failed, since all rows share this one check.
        EXPECT_EQ(list, c.out) << c.what;
    }
}

} // namespace
