#include "hostagents/zurozira/hyperv/extent.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

void PrintTo(const Extent& extent, std::ostream* out) { *out << "{" << extent.offset << ", " << extent.length << "}"; }

namespace {

// The allocated ranges of a virtual disk come out ascending, disjoint and never empty, as the readers of a VHDX file
// expect them.
TEST(ExtentTest, SortAndMergeDropsEmptyRangesThenJoinsTheRest)
{
    struct Case {
        const char* what;
        std::vector<Extent> in, out;
    };
    const Case cases[] = {
        {"unsorted, touching and overlapping", {{200, 50}, {0, 100}, {100, 50}, {120, 10}}, {{0, 150}, {200, 50}}},
        {"an empty range alone goes", {{0, 10}, {50, 0}, {100, 10}}, {{0, 10}, {100, 10}}},
        {"an empty range at a join goes", {{10, 0}, {0, 10}, {10, 5}}, {{0, 15}}},
        {"only empty ranges", {{5, 0}, {9, 0}}, {}},
        {"one empty range", {{5, 0}}, {}},
        {"none", {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<Extent> list = c.in;
        sortAndMergeExtents(list);
        EXPECT_EQ(list, c.out) << c.what;
    }
}

} // namespace
