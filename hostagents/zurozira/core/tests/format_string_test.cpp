/*
 * Pins down a printf-like formatter in which the type of the argument, more than the conversion
 * letter, decides how it is printed. Most tests build a list of Case rows, each holding text that
 * is already formatted, and pass it to expectAll, which compares every row. The later tests cover
 * the two ways of output: a string that grows to the whole text, and a caller's buffer of fixed
 * size that cuts the text and reports it. Others check that the caller's errno survives and that
 * the C locale has no influence.
 */
#include "hostagents/zurozira/core/format_string.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cinttypes>
#include <clocale>
#include <climits>
#include <cstdio>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The actual text is computed while the list is being built, before expectAll runs, so the label
// is what ties a mismatch back to its call.
struct Case {
    const char* label;
    std::string actual;
    std::string expected;
};

void expectAll(std::initializer_list<Case> cases)
{
    for (const Case& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.label;
}

// The underlying type is a byte, yet the value must print as the number 3 and not as a character.
enum class Colour : uint8_t { Red = 3 };

TEST(FormatString, ArgumentPrintsByItsOwnKindWhateverTheConversion)
{
    const char* text = "abc";
    std::string str = "str";
    // Numbers keep their full value and sign whatever the letter says: 5000000000 survives %d, -1
    // stays -1 under %u, and 70000 under %hd is not cut to 4464. For bool and char the letter does
    // choose the form: true is "true" with %s and 1 with %d, and 'A' is 65 with %d. Null text of
    // either width prints "(null)".
    expectAll({
        {"%s int", formatString("%s", 42), "42"},
        {"%d text", formatString("%d", text), "abc"},
        {"%d string", formatString("%d", str), "str"},
        {"%d 64-bit", formatString("%d", int64_t{5000000000}), "5000000000"},
        {"%u negative int", formatString("%u", -1), "-1"},
        {"%d unsigned", formatString("%d", 4294967295u), "4294967295"},
        {"%lu 64-bit", formatString("%lu", uint64_t{12345678901}), "12345678901"},
        {"%I64u 64-bit", formatString("%I64u", uint64_t{12345678901}), "12345678901"},
        {"%zu size", formatString("%zu", size_t{7}), "7"},
        {"%hd int", formatString("%hd", 70000), "70000"},
        {"%s bool", formatString("%s %s", true, false), "true false"},
        {"%d bool", formatString("%d%d", true, false), "10"},
        {"%s char", formatString("[%s]", 'x'), "[x]"},
        {"%d char", formatString("%d", 'A'), "65"},
        {"%d signed char", formatString("%d", static_cast<signed char>(-5)), "-5"},
        {"%d unsigned char", formatString("%d", static_cast<unsigned char>(200)), "200"},
        {"%d short", formatString("%d", static_cast<short>(-300)), "-300"},
        {"%d ushort", formatString("%d", static_cast<unsigned short>(65535)), "65535"},
        {"%s double", formatString("%s", 2.5), "2.5"},
        {"%d float", formatString("%d", 0.25f), "0.25"},
        {"%s long double", formatString("%s", 1.5L), "1.5"},
        {"%s wide", formatString("%s", L"wide"), "wide"},
        {"%s wstring", formatString("%s", std::wstring(L"ws")), "ws"},
        {"%c wide char", formatString("%c", L'w'), "w"},
        {"%s enum", formatString("%s", Colour::Red), "3"},
        {"%s null text", formatString("%s", static_cast<const char*>(nullptr)), "(null)"},
        {"%s nullptr", formatString("%s", nullptr), "(null)"},
        {"%s null wide", formatString("%s", static_cast<const wchar_t*>(nullptr)), "(null)"},
        {"%s empty", formatString("[%s]", ""), "[]"},
        {"%S %Z %A letters", formatString("%S %Z %A %m", 1, 2, 3, 4), "1 2 3 4"},
        {"%I alone", formatString("%I", 9), "9"},
    });
}

TEST(FormatString, MissingAndSurplusArguments)
{
    // A conversion without an argument leaves a visible marker and reads nothing, whatever its
    // letter; surplus arguments are dropped without a trace.
    expectAll({
        {"one of two", formatString("%s %s", "a"), "a <missing parameter>"},
        {"none", formatString("%d"), "<missing parameter>"},
        {"pointer", formatString("%p"), "<missing parameter>"},
        {"surplus", formatString("%d", 1, 2, 3), "1"},
        {"no conversions", formatString("plain", 1), "plain"},
    });
}

TEST(FormatString, PercentSignsAndLoneConversions)
{
    // A conversion cut off by the end of the format disappears together with its flags, width and
    // length letters, so "x%-5" gives "x". A null format counts as an empty one.
    expectAll({
        {"doubled", formatString("100%%"), "100%"},
        {"lone at end", formatString("50%"), "50"},
        {"unfinished at end", formatString("x%-5"), "x"},
        {"length letters only", formatString("a%ll"), "a"},
        {"empty format", formatString(""), ""},
        {"null format", formatString(static_cast<const char*>(nullptr)), ""},
    });
}

TEST(FormatString, FlagsWidthAndPrecision)
{
    // Width pads numbers but is ignored for text. It includes the sign, so %05d of -42 is "-0042".
    // An integer under %f stays an integer, while a double under %.3s gets three significant
    // digits: 1.23456 becomes 1.23. The 2.25 row gives 2.2 because it is an exact tie and rounds
    // to the even digit.
    expectAll({
        {"%5d", formatString("%5d", 42), "   42"},
        {"%-5d", formatString("%-5d|", 42), "42   |"},
        {"%05d", formatString("%05d", -42), "-0042"},
        {"%+d", formatString("%+d", 7), "+7"},
        {"%-10s ignores width", formatString("%-10s|", "text"), "text|"},
        {"%10s ignores width", formatString("%10s|", "text"), "text|"},
        {"%.2f", formatString("%.2f", 3.14159), "3.14"},
        {"%e", formatString("%e", 1500.0), "1.500000e+03"},
        {"%G", formatString("%G", 0.00001), "1E-05"},
        {"%f of int", formatString("%f", 3), "3"},
        {"%.3s of double", formatString("%.3s", 1.23456), "1.23"},
        {"%Lf of double", formatString("%Lf", 2.0), "2.000000"},
        {"%f of long double", formatString("%.1f", 2.25L), "2.2"},
        {"%20d wide", formatString("%20d", 1), std::string(19, ' ') + "1"},
        {"%300d long", formatString("%300d", 1), std::string(299, ' ') + "1"},
    });
}

// Unsupported characters are dropped and the rest of the specification still applies. "%.*f" is
// left as "%.f", which means no decimals, so 1.5 rounds to the even neighbour 2. "%n" prints its
// argument and stores nothing through it.
TEST(FormatString, UnsafeSpecificationCharactersNeverReachTheCLibrary)
{
    // A "*" or a length letter the engine does not know must not make the C library read another argument.
    expectAll({
        {"%*d", formatString("%*d", 42), "42"},
        {"%.*f", formatString("%.*f", 1.5), "2"},
        {"%jd", formatString("%jd", 42), "42"},
        {"%Ld", formatString("%Ld", 42), "42"},
        {"%1$d", formatString("%1$d", 42), "42"},
        {"%n stays text", formatString("%n", 5), "5"},
    });
}

TEST(FormatString, ThousandsGrouping)
{
    // Commas go in after the padding, so the width counts digits but not separators: 1234 in width
    // 8 becomes four blanks and four digits, and the comma makes it nine characters. Text passes
    // unchanged even when it consists of digits.
    expectAll({
        {"1234567", formatString("%,d", 1234567), "1,234,567"},
        {"999", formatString("%,d", 999), "999"},
        {"1000", formatString("%,d", 1000), "1,000"},
        {"negative", formatString("%,d", -123456), "-123,456"},
        {"64-bit", formatString("%,u", uint64_t{18446744073709551615u}), "18,446,744,073,709,551,615"},
        {"padded", formatString("%,8d", 1234), "    1,234"},
        {"text ignores it", formatString("%,d", "12345"), "12345"},
    });
}

TEST(FormatString, OctalAndHexadecimalUseTheArgumentsWidth)
{
    // The argument's size sets how many digits a negative value shows: -1 is ffffffff as an int
    // and ffff as a short. A signed char is widened to 16 bits first, hence ffff and octal 177777,
    // while an unsigned char keeps its 8 bits. Text and doubles ignore the base.
    expectAll({
        {"%x int", formatString("%x", 255), "ff"},
        {"%X int", formatString("%X", 255), "FF"},
        {"%08x", formatString("%08x", 0xBEEF), "0000beef"},
        {"%#x", formatString("%#x", 16), "0x10"},
        {"%x negative int", formatString("%x", -1), "ffffffff"},
        {"%x negative short", formatString("%x", static_cast<short>(-1)), "ffff"},
        {"%x negative char", formatString("%x", static_cast<char>(-1)), "ffff"},
        {"%x unsigned char", formatString("%x", static_cast<unsigned char>(0xAB)), "ab"},
        {"%x bool", formatString("%x", true), "1"},
        {"%x 64-bit", formatString("%x", uint64_t{0x123456789ABCDEF0}), "123456789abcdef0"},
        {"%llx 64-bit negative", formatString("%llx", int64_t{-1}), "ffffffffffffffff"},
        {"%x wide char", formatString("%x", L'A'), "41"},
        {"%o int", formatString("%o", 8), "10"},
        {"%o negative char", formatString("%o", static_cast<signed char>(-1)), "177777"},
        {"%o unsigned char", formatString("%o", static_cast<unsigned char>(255)), "377"},
        {"%x of text", formatString("%x", "txt"), "txt"},
        {"%o of double", formatString("%o", 0.5), "0.5"},
    });
}

// Addresses have a fixed form of 0x and 16 hex digits, null included. Character pointers are the
// special case: they print their text unless the letter is %p. An int under %p prints as a number.
TEST(FormatString, PointersPrintTheirAddress)
{
    const char* text = "abc";
    int value = 0;
    char expectedText[32];
    char expectedPointer[32];
    // The expected text is built with the C library, so it does not depend on the formatter under
    // test. The cast to unsigned long long matches %llx whatever the width of uintptr_t.
    std::snprintf(expectedText, sizeof expectedText, "0x%016llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(text)));
    std::snprintf(expectedPointer, sizeof expectedPointer, "0x%016llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&value)));
    expectAll({
        {"%p text", formatString("%p", text), expectedText},
        {"%p pointer", formatString("%p", &value), expectedPointer},
        {"%s pointer", formatString("%s", &value), expectedPointer},
        {"%d pointer", formatString("%d", &value), expectedPointer},
        {"%p int", formatString("%p", 42), "42"},
        {"%p null pointer", formatString("%p", static_cast<int*>(nullptr)), "0x0000000000000000"},
    });
}

TEST(FormatString, ThreadIdentifierConsumesNoArgument)
{
    // The expected number comes straight from the kernel. The 5 must land on %d, which shows that
    // %t took nothing from the argument list.
    std::string expected = "[" + std::to_string(static_cast<long long>(::syscall(SYS_gettid))) + "] 5";
    EXPECT_EQ(formatString("[%t] %d", 5), expected);
}

TEST(FormatString, GuidPrintsAsLowerCaseText)
{
    // The first field has fewer than eight digits on purpose: 0xABC must be padded to 00000abc.
    // The first two bytes of the array form the fourth group and the other six the last.
    GUID guid = {0xABC, 0x1234, 0xABCD, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    EXPECT_EQ(formatString("%s", guid), "00000abc-1234-abcd-0123-456789abcdef");
    EXPECT_EQ(formatString("{%s}", guid), "{00000abc-1234-abcd-0123-456789abcdef}");
    FormatArg record = formatGuid(guid);
    EXPECT_EQ(record.kind, kArgText);
    // Building a std::string from a null pointer is undefined, so the test must stop here if there
    // is no text.
    ASSERT_NE(record.ownedText, nullptr);
    EXPECT_EQ(std::string(record.ownedText), "00000abc-1234-abcd-0123-456789abcdef");
}

TEST(FormatString, BufferModeCutsAndReportsTruncation)
{
    // expectedResult tells the two outcomes apart: a text that fits returns its length, a cut one
    // returns the buffer size. With size 8, seven characters plus the terminator fit and return 7,
    // while ten are cut to seven and return 8.
    struct BufferCase {
        const char* label;
        unsigned size;
        const char* format;
        const char* arg;
        const char* expectedText;
        unsigned expectedResult;
    };
    const BufferCase cases[] = {
        {"plain text cut", 8, "abcdefghij", "", "abcdefg", 8},
        {"fits exactly", 8, "abcdefg", "", "abcdefg", 7},
        {"argument cut", 8, "ab%s", "cdefghij", "abcdefg", 8},
        {"rest of format dropped", 6, "%s-tail", "abcdefgh", "abcde", 6},
        {"short", 32, "x=%s", "1", "x=1", 3},
        {"one byte", 1, "abc", "", "", 1},
    };
    // Some formats have no conversion; their empty argument is then surplus and has no effect.
    for (const BufferCase& c : cases) {
        char buffer[64];
        // The array is larger than any size in the table and filled with '#', so buffer[c.size] is
        // a valid element that shows a write past the stated size.
        std::memset(buffer, '#', sizeof buffer);
        unsigned result = formatString(buffer, c.size, c.format, c.arg);
        EXPECT_EQ(result, c.expectedResult) << c.label;
        EXPECT_STREQ(buffer, c.expectedText) << c.label;
        EXPECT_EQ(buffer[c.size], '#') << c.label << ": wrote past the buffer";
    }
    // A zero-sized buffer is never written.
    char untouched = '#';
    formatString(&untouched, 0, "abc");
    EXPECT_EQ(untouched, '#');
}

// Digits come before separators: a comma is added just while the text still fits. The result 7 in
// a buffer of 8 is a plain length, so left-out commas are not reported as a cut.
TEST(FormatString, GroupingInBufferModeOnlyWhileItFits)
{
    char buffer[16];
    // Room for 7 characters: the digits fit, a separator would not.
    EXPECT_EQ(formatString(buffer, 8, "%,d", 1234567), 7u);
    EXPECT_STREQ(buffer, "1234567");
    // Room for 8: one separator fits, counted from the right.
    EXPECT_EQ(formatString(buffer, 9, "%,d", 1234567), 8u);
    EXPECT_STREQ(buffer, "1234,567");
    // Here both commas fit: seven digits and two separators make 9 characters.
    EXPECT_EQ(formatString(buffer, 16, "%,d", 1234567), 9u);
    EXPECT_STREQ(buffer, "1,234,567");
}

TEST(FormatString, StringModeGrowsToTheWholeText)
{
    // Two copies of 5000 characters plus three signs are far more than a small fixed work buffer
    // would hold, so the string has to grow.
    std::string longText(5000, 'z');
    std::string out = formatString("<%s|%s>", longText, longText);
    EXPECT_EQ(out, "<" + longText + "|" + longText + ">");

    std::string reused = "previous content that is long";
    FormatArg records[2] = {makeFormatArg(7), FormatArg()};
    // A string target with a null buffer and size 0 selects string mode. The old content is
    // replaced, not appended to, and the result is the new length. The count of 1 keeps the second
    // record out of use.
    EXPECT_EQ(formatArgs(&reused, nullptr, 0, "n=%d", records, 1), 3u);
    EXPECT_EQ(reused, "n=7");
}

// A caller may format a message and look at errno afterwards, so the formatter must not disturb
// it, even while converting wide text.
TEST(FormatString, LeavesErrnoAsItWas)
{
    errno = ENOENT;
    // The literal is split before "b" because a hex escape takes every hex digit that follows, and
    // b is one.
    EXPECT_EQ(formatString("[%s]", L"a\u00E9b"), "[a\xC3\xA9" "b]");
    EXPECT_EQ(errno, ENOENT);
}

TEST(FormatString, WideTextIsWrittenAsUtf8WhateverTheLocale)
{
    // The programs set the "C" locale, which has no form for anything past ASCII.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    // The characters cover UTF-8 forms of two, three and four bytes, passed as a wide string, a
    // single wide character and a wide literal.
    EXPECT_EQ(formatString("%s|%c|%W", std::wstring(L"gr\u00FC\u00DFe \U0001F600"), L'\u00E9', L"\u20AC"),
              "gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80|\xC3\xA9|\xE2\x82\xAC");
    // The locale belongs to the whole process, so later tests would otherwise inherit "C".
    std::setlocale(LC_ALL, before.c_str());
}

} // namespace
