/*
 * Pins down the edge cases of searching, comparing, trimming, splitting, unescaping and number
 * parsing, mostly by looping over tables of inputs and expected results. Checks are non-fatal, so
 * one bad row does not hide the rows after it. The tests share no data, but the decimal text test
 * replaces the process-wide locale and has to put it back before it ends.
 */
#include "rux/common/utils/filename_escape.h"
#include "rux/common/utils/number_parse.h"
#include "rux/common/utils/string_split.h"
#include "rux/common/utils/string_utils.h"

#include <gtest/gtest.h>

#include <climits>
#include <locale>
#include <stdexcept>

namespace {

using Fields = std::vector<std::string>;

TEST(StringUtils, FindNoCase)
{
    struct Case {
        const char* text;
        const char* pattern;
        size_t expected;
    };
    // The result is the offset of the first match, so "AA" is found at 0 in "aAaA" and an empty
    // pattern matches at 0 even in empty text. Bytes above ASCII do not fold: 0xC9 and 0xE9 stay
    // different.
    const Case cases[] = {
        {"Hello World", "world", 6},
        {"Hello World", "WORLD", 6},
        {"abc", "", 0},
        {"", "", 0},
        {"abc", "d", std::string::npos},
        {"", "a", std::string::npos},
        {"aAaA", "AA", 0},
        {"x\xC9y", "\xE9", std::string::npos},
    };
    for (const Case& c : cases)
        EXPECT_EQ(findNoCase(c.text, c.pattern), c.expected) << c.text << " / " << c.pattern;
}

TEST(StringUtils, EqualsNoCase)
{
    struct Case {
        std::string a;
        std::string b;
        bool equal;
    };
    const Case cases[] = {
        {"LogLevel", "loglevel", true},
        {"NT AUTHORITY\\NetworkService", "nt authority\\networkservice", true},
        {"", "", true},
        {"abc", "abcd", false},
        {"abc", "ab", false},
        {"a[", "A{", false},     // '[' and '{' are 32 apart but are not letters
        {"\xC9", "\xE9", false}, // only A to Z fold
        {std::string("a\0b", 3), std::string("A\0B", 3), true},
        {std::string("a\0b", 3), "a", false},
    };
    // Each pair is compared both ways round, so a result that depends on which argument is shorter
    // or holds the capitals shows up.
    for (const Case& c : cases) {
        EXPECT_EQ(equalsNoCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(equalsNoCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

TEST(StringUtils, WideOrderFoldsOnlyTheAsciiCapitals)
{
    struct Case {
        std::wstring a;
        std::wstring b;
        int sign; // of compareNoCase(a, b)
    };
    // The rows with '[' and '_' fix the direction of folding, because both characters lie between
    // the capitals and the small letters. 'Y' folded to 'y' is 121 and sorts after '_' at 95;
    // folded to capitals it would be 89 and sort before it.
    const Case cases[] = {
        {L"README", L"readme", 0},
        {L"README", L"readme.txt", -1}, // a prefix comes first
        {L"[", L"A", -1},               // "A" compares as "a"
        {L"Y", L"_x", 1},
        {L"\u00c9", L"\u00e9", -1}, // letters beyond ASCII keep their code
        {L"", L"", 0},
        {L"", L"a", -1},
    };
    // Only the sign of the result is part of the contract, so any negative or positive number is
    // reduced to -1 or 1.
    auto sign = [](int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; };
    for (const Case& c : cases) {
        EXPECT_EQ(sign(compareNoCase(c.a, c.b)), c.sign);
        // Swapping the arguments must flip the sign, as a sort that uses this order relies on.
        EXPECT_EQ(sign(compareNoCase(c.b, c.a)), -c.sign);
    }
}

TEST(StringUtils, PrefixAndSuffixWithoutCase)
{
    EXPECT_TRUE(startsWithNoCase("job_1", "JOB_"));
    EXPECT_TRUE(startsWithNoCase("Job_", "job_"));
    // Text shorter than the prefix is a mismatch, even though all of its characters agree.
    EXPECT_FALSE(startsWithNoCase("Job", "Job_"));
    EXPECT_TRUE(startsWithNoCase("x", ""));
    EXPECT_TRUE(endsWithNoCase("E:\\db_transactionlog", "_TransactionLog"));
    EXPECT_FALSE(endsWithNoCase("Log", "_TransactionLog"));
    EXPECT_FALSE(endsWithNoCase("a_TransactionLogs", "_TransactionLog"));
}

TEST(StringUtils, Trimming)
{
    EXPECT_EQ(trim("  \t a b \r\n"), "a b");
    EXPECT_EQ(trim(" \t\r\n"), "");
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim("x"), "x");
    // trim keeps vertical tabs and form feeds; trimSpace removes every isspace character.
    EXPECT_EQ(trim("\v\fa b\f"), "\v\fa b\f");
    EXPECT_EQ(trimSpace(" \v\f\t a b \r\n\f"), "a b");
    EXPECT_EQ(trimSpace(" \v\f\r\n"), "");
    EXPECT_EQ(trimSpace(""), "");
    EXPECT_EQ(trimSpace("x"), "x");

    struct Case {
        std::string text;
        const char* set;
        std::string expected;
    };
    // The set is a list of single characters removed from the right end only: leading blanks stay,
    // and an empty set removes nothing.
    const Case cases[] = {
        {"   ", " ", ""}, {"abc  ", " ", "abc"}, {"a b\r\n\r\n", "\r\n", "a b"}, {"path\\\\", "\\", "path"},
        {"", " ", ""},    {"abc", "", "abc"},    {"  abc", " ", "  abc"},
    };
    for (const Case& c : cases) {
        std::string s = c.text;
        // trimRight changes its argument as well as returning the result, so both are checked;
        // trimRightCopy is given the untouched c.text.
        EXPECT_EQ(trimRight(s, c.set), c.expected) << c.text;
        EXPECT_EQ(s, c.expected);
        EXPECT_EQ(trimRightCopy(c.text, c.set), c.expected);
    }

    std::wstring w = L"C:\\dir\\\\";
    EXPECT_EQ(trimRightCopy(w), L"C:\\dir");
    EXPECT_EQ(w, L"C:\\dir\\\\");
    EXPECT_EQ(trimRightCopy(std::wstring(L"\\\\")), L"");
    // The set here is two characters, a backslash and the letter r. Both trailing backslashes go,
    // then the r of "dir", and trimming stops at the i.
    EXPECT_EQ(trimRight(w, L"\\r"), L"C:\\di");
    std::wstring lead = L"//a/b/";
    EXPECT_EQ(trimLeftW(lead), L"a/b/");
    std::wstring slashes = L"///";
    EXPECT_EQ(trimLeftW(slashes), L"");
}

TEST(StringUtils, DecimalTextIgnoresGlobalLocale)
{
    // Groups digits in threes with dots, so a conversion that followed the global locale would
    // give "1.234.567" for the first value below.
    struct Grouping : std::numpunct<char> {
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };
    // The locale object takes ownership of the facet made with new and deletes it. The old global
    // locale is kept, since leaving this one installed would affect later tests in the same
    // process.
    std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Grouping));
    EXPECT_EQ(toString(int32_t{1234567}), "1234567");
    EXPECT_EQ(toString(int32_t{-42}), "-42");
    // The magnitude 2147483648 does not fit in int32_t, so negating the value before writing its
    // digits would overflow.
    EXPECT_EQ(toString(int32_t{INT32_MIN}), "-2147483648");
    EXPECT_EQ(toString(uint32_t{4294967295u}), "4294967295");
    EXPECT_EQ(toString(uint32_t{0}), "0");
    std::locale::global(previous);
}

TEST(StringSplit, SplitString)
{
    struct Case {
        std::string text;
        std::string separator;
        bool skip;
        Fields expected;
    };
    // The separator is matched as a whole string, not as a set: in "x \t y" only the tab and the
    // blank after it are cut, leaving "x " with its blank. Skipping drops the empty field between
    // two separators, yet "a\r\n" still ends with an empty one.
    const Case cases[] = {
        {"", ":", false, {""}},
        {"a:", ":", false, {"a", ""}},
        {":a", ":", false, {"", "a"}},
        {"a::b", ":", false, {"a", "", "b"}},
        {"1.2.3", ".", false, {"1", "2", "3"}},
        {"a\r\n\r\nb", "\r\n", true, {"a", "b"}},
        {"a\r\n", "\r\n", true, {"a", ""}},
        {"a\r\n\r\nb", "\r\n", false, {"a", "", "b"}},
        {"x \t y", "\t ", true, {"x ", "y"}},
        {"abc", "abc", false, {"", ""}},
        // An empty separator leaves the text whole instead of matching forever.
        {"a:b", "", false, {"a:b"}},
    };
    for (const Case& c : cases) {
        // The old entry proves that the call replaces the contents of the vector instead of
        // appending to them.
        Fields fields = {"stale"};
        splitString(fields, c.text, c.separator, c.skip);
        EXPECT_EQ(fields, c.expected) << c.text;
    }
}

TEST(StringSplit, Tokenize)
{
    struct Case {
        std::string text;
        char separator;
        unsigned mode;
        Fields expected;
    };
    // Mode 0 splits at every separator, mode 1 treats a run as one, and mode 2 turns a doubled
    // separator into a literal one. In mode 2 "a,,,b" pairs the first two commas into a literal
    // and splits at the third, giving "a," and "b". Empty text yields no tokens, unlike
    // splitString, which yields one empty field.
    const Case cases[] = {
        {"", ',', 0, {}},
        {"", ',', 1, {}},
        {"a", ',', 0, {"a"}},
        {"a,,b", ',', 0, {"a", "", "b"}},
        {"a,,b", ',', 1, {"a", "b"}},
        {"a,,b", ',', 2, {"a,b"}},
        {",a", ',', 0, {"", "a"}},
        {"a,", ',', 0, {"a", ""}},
        {",,a", ',', 1, {"", "a"}},
        {"a,,", ',', 1, {"a", ""}},
        {"a,,,b", ',', 2, {"a,", "b"}},
        {"a,,", ',', 2, {"a,"}},
        {"a,,b", ',', 3, {"a", "b"}}, // mode 3 behaves as mode 1
        {",", ',', 0, {"", ""}},
        {"volume=C:\\|label=a||b|pt=MBR", '|', 2, {"volume=C:\\", "label=a|b", "pt=MBR"}},
        {"C:\\dir\\file", '\\', 0, {"C:", "dir", "file"}},
        {"a  b", ' ', 1, {"a", "b"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tokenize(c.text, c.separator, c.mode), c.expected) << c.text << " mode " << c.mode;
}

TEST(FilenameEscape, DecodesAllowedEscapes)
{
    struct Case {
        std::string text;
        unsigned flags;
        std::string expected;
    };
    // Octal escapes take up to three digits and keep the low eight bits: \123 is 83, the letter S,
    // and \777 becomes 0xFF. A digit that is not octal ends the escape, so \18 is byte 1 followed
    // by '8'. That expected text is written as two literals because "\x018" would be read as a
    // single hex escape.
    const Case cases[] = {
        {"a\\040b", 15, "a b"},
        {"a\\\\b", 15, "a\\b"},
        {"a\\nb\\tc", 7, "a\nb\tc"},
        {"\\777", 8, "\xFF"},
        {"\\1234", 8, "S4"}, // three digits at most
        {"\\0", 8, std::string(1, '\0')},
        {"\\12x", 8, "\nx"},
        {"\\18", 8,
         "\x01"
         "8"},
        {"plain name", 0, "plain name"},
        {"", 15, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(unescapeFilename(c.text, c.flags), c.expected) << c.text;
}

TEST(FilenameEscape, RejectsEscapesNotAllowed)
{
    struct Case {
        std::string text;
        unsigned flags;
    };
    // The flags decide which escapes are accepted: octal passes with 8 but fails with 7. A lone
    // backslash at the end and \x are refused even with 15.
    const Case cases[] = {{"a\\nb", 2}, {"a\\", 15}, {"\\x41", 15}, {"\\040", 7}, {"\\t", 3}, {"\\\\", 1}};
    for (const Case& c : cases) {
        try {
            unescapeFilename(c.text, c.flags);
            // Reached only if nothing was thrown; it records the failure without leaving the loop.
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "unescapeFilename: invalid escape sequence found");
        }
    }
}

TEST(NumberParse, ReadsLikeTheStandardConversionsWithoutThrowing)
{
    struct Case {
        const char* text;
        std::optional<long long> value;
    };
    // Parsing skips leading blanks and stops at the first character that is not a decimal digit,
    // so "0x10" gives 0. No digits at all, or a value out of range, gives an empty optional
    // instead of a clamped number.
    const Case signedCases[] = {
        {"42", 42},
        {"-7", -7},
        {"+5", 5},
        {"  12", 12},
        {"05", 5},
        {"12ab", 12},
        {"0x10", 0},
        {"", std::nullopt},
        {"ab", std::nullopt},
        {"-", std::nullopt},
        {" ", std::nullopt},
        {"9223372036854775807", LLONG_MAX},
        {"-9223372036854775808", LLONG_MIN},
        {"9223372036854775808", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const Case& c : signedCases) {
        EXPECT_EQ(parseLongLong(c.text), c.value) << c.text;
        EXPECT_EQ(parseLong(c.text), c.value ? std::optional<long>(static_cast<long>(*c.value)) : std::nullopt)
            << c.text;
    }

    struct UCase {
        const char* text;
        std::optional<unsigned long long> value;
    };
    // "-1" must be refused, whereas strtoull would accept it and wrap it to ULLONG_MAX.
    const UCase unsignedCases[] = {
        {"42", 42u},
        {"+3", 3u},
        {"18446744073709551615", ULLONG_MAX},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"x", std::nullopt},
        {"", std::nullopt},
        {" 7/8", 7u},
    };
    for (const UCase& c : unsignedCases) {
        EXPECT_EQ(parseUnsignedLongLong(c.text), c.value) << c.text;
        EXPECT_EQ(parseUnsignedLong(c.text),
                  c.value ? std::optional<unsigned long>(static_cast<unsigned long>(*c.value)) : std::nullopt)
            << c.text;
    }
}

} // namespace
