/*
 * Checks digit lookup and conversion between bytes and hex text in both directions, including how
 * much of the output buffer is written when a conversion succeeds or fails.
 */
#include "rux/common/utils/hex_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(HexText, DigitValues)
{
    static_assert(hexDigitValue('f') == 15, "usable in constant expressions");
    const std::string digits = "0123456789abcdefABCDEF";
    const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
    for (size_t i = 0; i < digits.size(); ++i)
        EXPECT_EQ(hexDigitValue(digits[i]), values[i]) << digits[i];
    // The explicit length of 10 keeps the zero byte and the 0xff after it; built from the pointer
    // alone, the string would end at the zero.
    for (char c : std::string("gG/:@`x \0\xff", 10))
        EXPECT_EQ(hexDigitValue(c), -1) << static_cast<int>(c);
}

TEST(HexText, Conversions)
{
    const unsigned char ab01[] = {0xab, 0x01};
    EXPECT_EQ(bytesToHex(ab01, 2), "ab01");
    EXPECT_EQ(bytesToHex(ab01, 0), "");

    unsigned char out[32];
    // The fill value lets the check on out[2] tell an untouched byte from a written one.
    std::memset(out, 0xee, sizeof out);
    EXPECT_TRUE(hexToBytes("  \t0XAbCd \n", out, sizeof out));
    EXPECT_EQ(out[0], 0xab);
    EXPECT_EQ(out[1], 0xcd);
    EXPECT_EQ(out[2], 0xee); // bytes beyond the text are not touched

    struct Case {
        const char* text;
        size_t capacity;
        bool ok;
    };
    const Case cases[] = {
        {"", 32, true},     {"0x", 32, true},  {"abc", 32, false}, {"0g", 32, false},
        {"abcd", 1, false}, {"abcd", 2, true}, {"a b", 32, false}, {"0x0x", 32, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hexToBytes(c.text, out, c.capacity), c.ok) << c.text;
    // 66 digits make 33 bytes, one more than the capacity of 32.
    EXPECT_FALSE(hexToBytes(std::string(66, 'a'), out, 32));
    EXPECT_FALSE(hexToBytes("ab", nullptr, 32));

    // A foreign pair fails, but pairs before it were written.
    std::memset(out, 0, sizeof out);
    EXPECT_FALSE(hexToBytes("1122zz44", out, sizeof out));
    EXPECT_EQ(out[0], 0x11);
    EXPECT_EQ(out[1], 0x22);
}

} // namespace
