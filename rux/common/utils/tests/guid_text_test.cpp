/*
 * Checks the GUID text conversions in both directions against one sample pair, then against texts
 * that must be refused. Since parsing reports failure only as the all-zero GUID, the refusal test
 * compares with a default GUID. Each loop prints the text at fault, so a failure can be traced to
 * its row.
 */
#include "rux/common/utils/guid_text.h"

#include <gtest/gtest.h>

namespace {

// The structure and the text below describe the same GUID and must be changed together; the digits
// include letters, so that the case of the output is tested.
const GUID kSample = {0xAF9B60A0, 0x1431, 0x4F62, {0xBC, 0x68, 0x33, 0x11, 0x71, 0x4A, 0x69, 0xAD}};
const char kSampleText[] = "af9b60a0-1431-4f62-bc68-3311714a69ad";

TEST(GuidText, FormatsLowerCaseWithoutBraces)
{
    EXPECT_EQ(guidToString(kSample), kSampleText);
    // Small values show that each field is padded to its full width: 0xABC gives 00000abc and the
    // last byte 0f.
    GUID small = {0xABC, 0x1, 0x2, {0, 0, 0, 0, 0, 0, 0, 0xF}};
    EXPECT_EQ(guidToString(small), "00000abc-0001-0002-0000-00000000000f");
    EXPECT_EQ(guidToString(GUID{}), "00000000-0000-0000-0000-000000000000");
    // The largest value of every field shows that none prints wider than its place.
    GUID all = {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
    EXPECT_EQ(guidToString(all), "ffffffff-ffff-ffff-ffff-ffffffffffff");
}

TEST(GuidText, ParsesWithAndWithoutBraces)
{
    const std::string accepted[] = {
        kSampleText,
        "{af9b60a0-1431-4f62-bc68-3311714a69ad}",
        "{af9b60a0-1431-4f62-bc68-3311714a69ad",
        "af9b60a0-1431-4f62-bc68-3311714a69ad}",
        "AF9B60A0-1431-4F62-BC68-3311714A69AD",
    };
    for (const std::string& text : accepted)
        EXPECT_EQ(stringToGuid(text), kSample) << text;
    EXPECT_EQ(guidToString(stringToGuid(guidToString(kSample))), kSampleText);
}

TEST(GuidText, AnythingElseGivesTheZeroGuid)
{
    // The rows with a sign, "0x" or a blank have the right length and hyphens, so only the digit
    // check can refuse them. The doubly braced row fails on length, with 38 characters left after
    // one pair is dropped.
    const std::string rejected[] = {
        "",
        "af9b60a0-1431-4f62-bc68-3311714a69a",   // 35 characters
        "af9b60a0-1431-4f62-bc68-3311714a69ad0", // 37 characters
        "af9b60a-01431-4f62-bc68-3311714a69ad",  // hyphen moved by one place
        "af9b60a0-1431-4f62-bc683-311714a69ad",
        "{{af9b60a0-1431-4f62-bc68-3311714a69ad}}",
        "ag9b60a0-1431-4f62-bc68-3311714a69ad",
        "+f9b60a0-1431-4f62-bc68-3311714a69ad",
        "0x9b60a0-1431-4f62-bc68-3311714a69ad",
        " f9b60a0-1431-4f62-bc68-3311714a69ad",
        "af9b60a0 1431 4f62 bc68 3311714a69ad",
    };
    for (const std::string& text : rejected)
        EXPECT_EQ(stringToGuid(text), GUID{}) << text;
}

} // namespace
