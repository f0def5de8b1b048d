/*
 * Checks that the integer formatters write plain digits at the limits of their types and whatever
 * the global locale is.
 */
#include "hostagents/zurozira/common/number_to_string.h"

#include <gtest/gtest.h>

#include <clocale>
#include <locale>

namespace {

TEST(NumberToString, WritesPlainDecimalText)
{
    EXPECT_EQ(intToString(0), "0");
    EXPECT_EQ(intToString(-7), "-7");
    // The smallest value has no positive counterpart in its type, so it catches code that negates
    // before formatting.
    EXPECT_EQ(intToString(INT32_MIN), "-2147483648");
    EXPECT_EQ(intToString(INT32_MAX), "2147483647");
    EXPECT_EQ(uintToString(UINT32_MAX), "4294967295");
    EXPECT_EQ(int64ToString(INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(uint64ToString(UINT64_MAX), "18446744073709551615");
    EXPECT_EQ(ushortToString(65535), "65535");
    EXPECT_EQ(ushortToString(0), "0");
}

TEST(NumberToString, IgnoresAGroupingGlobalLocale)
{
    struct Grouping : std::numpunct<char> {
        char do_thousands_sep() const override { return '.'; }
        // Groups of three: a stream using this locale would write 1.234.567.
        std::string do_grouping() const override { return "\3"; }
    };
    // The locale owns the new facet and deletes it.
    std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Grouping));
    EXPECT_EQ(uint64ToString(1234567), "1234567");
    EXPECT_EQ(intToString(-1234567), "-1234567");
    // The global locale is shared by the whole process, so it is put back for later tests.
    std::locale::global(previous);
}

} // namespace
