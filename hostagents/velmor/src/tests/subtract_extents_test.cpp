#include "hostagents/velmor/src/rct.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

std::string text(const std::vector<Extent>& extents)
{
    std::string out;
    for (const Extent& e : extents)
        out += "{" + std::to_string(e.offset) + "," + std::to_string(e.length) + "}";
    return out;
}

TEST(SubtractExtentsTest, UncoveredParts)
{
    struct Case {
        std::vector<Extent> a;
        std::vector<Extent> b;
        const char* result;
    } cases[] = {
        {{{0, 100}}, {{10, 20}}, "{0,10}{30,70}"},
        {{{0, 100}}, {}, "{0,100}"},
        {{{0, 100}}, {{0, 100}}, ""},
        {{}, {{0, 100}}, ""},
        {{{0, 100}}, {{0, 10}, {20, 10}, {90, 50}}, "{10,10}{30,60}"},
        {{{10, 10}, {30, 10}, {50, 10}}, {{0, 35}}, "{35,5}{50,10}"},
        {{{0, 10}, {20, 10}}, {{10, 10}, {30, 5}}, "{0,10}{20,10}"},
        {{{100, 50}}, {{0, 10}, {200, 10}}, "{100,50}"},
        {{{0, 100}, {200, 100}}, {{50, 200}}, "{0,50}{250,50}"},
        // Zero-length ranges on the edges of the other side's ranges are no overlap.
        {{{0, 100}}, {{0, 0}, {100, 0}}, "{0,100}"},
        {{{100, 0}}, {{0, 100}}, "{100,0}"},
        {{{0, 0}}, {{0, 100}}, "{0,0}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text(subtractExtents(c.a, c.b)), c.result) << text(c.a) << " - " << text(c.b);
}

TEST(SubtractExtentsTest, ZeroLengthRangesInsideTheOtherSideAreRefused)
{
    struct Case {
        std::vector<Extent> a;
        std::vector<Extent> b;
        const char* message;
    } cases[] = {
        {{{0, 100}}, {{50, 0}}, "Expected r {50, 0} to be wholly after l {0, 100}"},
        {{{50, 0}}, {{0, 100}}, "Expected r {0, 100} to be wholly after l {50, 0}"},
        {{{0, 10}, {20, 100}}, {{5, 5}, {60, 0}}, "Expected r {60, 0} to be wholly after l {20, 100}"},
    };
    for (const Case& c : cases) {
        try {
            subtractExtents(c.a, c.b);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

} // namespace
