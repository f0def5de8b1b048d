/*
 * Pins down the text conversions between wide, ANSI, UTF-8 and other code pages. The expectations
 * treat the ANSI code page as UTF-8, which is why one sample serves both families of functions.
 * Besides plain conversion the tests fix the edge rules: null and empty input give empty text,
 * malformed input becomes U+FFFD, long results are not cut, and a failing platform call gives
 * empty text. Failures are provoked through the platform layer's fault switches, which are shared
 * by the whole process.
 */
#include "rux/common/utils/encoding.h"

#include "hostagents/platform/code_page.h"
#include "hostagents/platform/faults.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

// Clears the faults on both sides of each test, so that one left set cannot make another test's
// conversions fail.
class EncodingTest : public ::testing::Test {
protected:
    void SetUp() override { platform::clearFaults(); }
    void TearDown() override { platform::clearFaults(); }
};

// Mixes characters of one, two, three and four UTF-8 bytes: 15 bytes in all, against 9 wide
// characters where wchar_t has 32 bits.
const std::string kUtf8Sample = "h\xC3\xA9llo \xE4\xB8\xAD \xF0\x9F\x98\x80";
const std::wstring kWideSample = L"h\u00E9llo \u4E2D \U0001F600";

TEST_F(EncodingTest, ConvertsBetweenWideAnsiAndUtf8)
{
    EXPECT_EQ(toWString(kUtf8Sample), kWideSample);
    EXPECT_EQ(toWString(kUtf8Sample.c_str()), kWideSample);
    EXPECT_EQ(wideToAnsiString(kWideSample), kUtf8Sample);
    EXPECT_EQ(wideToAnsiString(kWideSample.c_str()), kUtf8Sample);
    EXPECT_EQ(utf8ToWide(kUtf8Sample), kWideSample);
    EXPECT_EQ(utf8ToWide(kUtf8Sample.c_str()), kWideSample);
    EXPECT_EQ(wideToUtf8(kWideSample), kUtf8Sample);
    EXPECT_EQ(wideToUtf8(kWideSample.c_str()), kUtf8Sample);
    EXPECT_EQ(wideToUtf8(kWideSample.data(), kWideSample.size()), kUtf8Sample);
    EXPECT_EQ(ansiToUtf8(kUtf8Sample), kUtf8Sample);
    EXPECT_EQ(utf8ToAnsi(kUtf8Sample.c_str()), kUtf8Sample);
    // The source code page comes before the target: é is C3 A9 in UTF-8 and the single byte E9 in
    // Latin-1.
    EXPECT_EQ(convertCodePage("caf\xC3\xA9", platform::kCodePageUtf8, platform::kCodePageLatin1), "caf\xE9");
    EXPECT_EQ(convertCodePage("caf\xE9", platform::kCodePageLatin1, platform::kCodePageUtf8), "caf\xC3\xA9");
}

TEST_F(EncodingTest, NullAndEmptyGiveEmpty)
{
    EXPECT_EQ(toWString(static_cast<const char*>(nullptr)), L"");
    EXPECT_EQ(toWString(std::string()), L"");
    EXPECT_EQ(wideToAnsiString(static_cast<const wchar_t*>(nullptr)), "");
    EXPECT_EQ(wideToAnsiString(std::wstring()), "");
    EXPECT_EQ(utf8ToWide(static_cast<const char*>(nullptr)), L"");
    EXPECT_EQ(utf8ToWide(std::string()), L"");
    EXPECT_EQ(wideToUtf8(static_cast<const wchar_t*>(nullptr)), "");
    // A null pointer gives empty text even with a count of 3, and a count of 0 does so even with a
    // valid pointer.
    EXPECT_EQ(wideToUtf8(nullptr, 3), "");
    EXPECT_EQ(wideToUtf8(L"abc", 0), "");
    EXPECT_EQ(convertCodePage(nullptr, 0, 65001), "");
    EXPECT_EQ(convertCodePage("", 0, 65001), "");
    EXPECT_EQ(ansiToUtf8(std::string()), "");
    EXPECT_EQ(toNarrowString(std::filesystem::path()), "");
}

TEST_F(EncodingTest, InvalidInputIsReplacedNotRefused)
{
    // The literal is split because a hexadecimal escape takes every hex digit that follows:
    // "\xFFb" would be read as one escape.
    EXPECT_EQ(utf8ToWide("a\xFF"
                         "b"),
              L"a\uFFFD"
              "b");
    // C3 opens a two-byte sequence that never continues; the unfinished sequence gives one
    // replacement character.
    EXPECT_EQ(toWString(std::string("\xC3")), L"\uFFFD");
    // A lone surrogate has no UTF-8 form.
    EXPECT_EQ(wideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
    // FE occurs nowhere in valid UTF-8, and EF BF BD is U+FFFD encoded.
    EXPECT_EQ(ansiToUtf8("x\xFE"), "x\xEF\xBF\xBD");
}

TEST_F(EncodingTest, TextThatGrowsWhenNarrowedStaysWhole)
{
    // Three UTF-8 bytes per character: more than twice the length plus two or ten.
    std::wstring wide(1000, L'\u4E2D');
    std::string utf8;
    for (int i = 0; i < 1000; ++i)
        utf8 += "\xE4\xB8\xAD";
    // The result is 3000 bytes long, while a buffer of 2 * 1000 + 10 would hold only 2010.
    EXPECT_EQ(wideToUtf8(wide.data(), wide.size()), utf8);
    EXPECT_EQ(wideToUtf8(wide), utf8);
    EXPECT_EQ(wideToAnsiString(wide), utf8);
    EXPECT_EQ(utf8ToAnsi(utf8), utf8);
    // Needs a wchar_t wider than 16 bits, since the cast would otherwise cut 0x1F600 to 0xF600.
    // Each character takes four bytes, so the round trip passes through 1200 bytes.
    std::wstring emoji(300, static_cast<wchar_t>(0x1F600));
    EXPECT_EQ(utf8ToWide(wideToUtf8(emoji.data(), emoji.size())), emoji);
}

TEST_F(EncodingTest, CountedFormKeepsEmbeddedNulsTerminatedFormStopsAtThem)
{
    // The array holds four units, and a count of 3 leaves out the terminator. The expected string
    // needs its length too, or it would end at the inner NUL.
    const wchar_t text[] = L"a\0b";
    EXPECT_EQ(wideToUtf8(text, 3), std::string("a\0b", 3));
    EXPECT_EQ(wideToUtf8(text), "a");
    EXPECT_EQ(wideToUtf8(L"abc"), "abc");
    EXPECT_EQ(wideToUtf8(L"abc").size(), 3u);
}

TEST_F(EncodingTest, PlatformFailureGivesEmpty)
{
    struct Case {
        const char* call;
        // Lambdas without captures convert to this pointer type, which delays each conversion
        // until its fault has been set.
        std::string (*narrow)();
    };
    // convertCodePage is listed under both platform calls because a failure in either direction
    // must empty its result.
    const Case toNarrow[] = {
        {"WideCharToMultiByte", [] { return wideToAnsiString(L"abc"); }},
        {"WideCharToMultiByte", [] { return wideToUtf8(L"abc", 3); }},
        {"WideCharToMultiByte", [] { return wideToUtf8(L"abc"); }},
        {"WideCharToMultiByte", [] { return convertCodePage("abc", 0, 65001); }},
        {"MultiByteToWideChar", [] { return convertCodePage("abc", 0, 65001); }},
        {"MultiByteToWideChar", [] { return ansiToUtf8("abc"); }},
        {"MultiByteToWideChar", [] { return utf8ToAnsi("abc"); }},
    };
    for (const Case& c : toNarrow) {
        platform::setFault(c.call, 87);
        EXPECT_EQ(c.narrow(), "") << c.call;
        // Without this, the fault would still be active for the next row, which may name a
        // different call.
        platform::clearFaults();
    }
    // These two return wide text and so do not fit the table's function pointer type.
    platform::setFault("MultiByteToWideChar", 87);
    EXPECT_EQ(toWString("abc"), L"");
    EXPECT_EQ(utf8ToWide("abc"), L"");
    platform::clearFaults();
    // A code page the platform does not know fails the same way.
    EXPECT_EQ(convertCodePage("abc", 12345, 65001), "");
    // The unknown code page is tried as the source above and as the target here.
    EXPECT_EQ(convertCodePage("abc", 65001, 12345), "");
}

TEST_F(EncodingTest, NarrowPathText)
{
    // Backslashes come through unchanged; only the é grows, to two bytes.
    EXPECT_EQ(toNarrowString(L"C:\\Program Files\\caf\u00E9"), "C:\\Program Files\\caf\xC3\xA9");
    EXPECT_EQ(toNarrowString(std::wstring(L"\u4E2D")), "\xE4\xB8\xAD");
    EXPECT_EQ(toNarrowString(std::wstring()), "");
    EXPECT_EQ(toNarrowString(std::filesystem::path("caf\xC3\xA9/dir")), "caf\xC3\xA9/dir");
    EXPECT_EQ(toNarrowString(std::filesystem::path(L"rel/dir")), "rel/dir");
}

} // namespace
