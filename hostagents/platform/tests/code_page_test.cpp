/*
 * Checks the Windows-style calls for code page conversion, NTSTATUS translation and system message
 * texts, on both their results and the last error they leave. Failing calls return 0 or null and
 * put the reason in the last error, so the tests look at both. Injected faults and message
 * overrides outlive the call that sets them, so the tests clear them after use.
 */
#include "hostagents/platform/code_page.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/nt_status.h"
#include "hostagents/platform/system_messages.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace platform {
namespace {

TEST(CodePage, SizeQueryThenConversion)
{
    // Five bytes for four characters, as the last letter takes two in UTF-8, so a count of bytes
    // cannot pass for a count of characters.
    const char text[] = "caf\xC3\xA9";
    int needed = multiByteToWideChar(kCodePageUtf8, 0, text, 5, nullptr, 0);
    ASSERT_EQ(needed, 4);
    wchar_t wide[4];
    ASSERT_EQ(multiByteToWideChar(kCodePageUtf8, 0, text, 5, wide, 4), 4);
    // The string is built with its length because an input length of 5 leaves out the terminator,
    // and four elements have no room for one.
    EXPECT_EQ(std::wstring(wide, 4), L"caf\u00E9");
    // Length -1 counts the terminator too.
    EXPECT_EQ(multiByteToWideChar(kCodePageAnsi, 0, text, -1, nullptr, 0), 5);

    EXPECT_EQ(wideCharToMultiByte(kCodePageUtf8, 0, L"\u4E2D", 1, nullptr, 0), 3);
    char narrow[8];
    // Latin-1 has no place for U+4E2D: it becomes a question mark and the call still succeeds with
    // 2 bytes.
    EXPECT_EQ(wideCharToMultiByte(kCodePageLatin1, 0, L"\u00E9\u4E2D", 2, narrow, 8), 2);
    EXPECT_EQ(std::string(narrow, 2), "\xE9?");
}

TEST(CodePage, ErrorsAsTheWindowsCallsReportThem)
{
    struct Case {
        const char* label;
        // A plain function pointer suffices because the lambdas capture nothing; each brings its
        // own buffers.
        int (*call)();
        uint32_t error;
    };
    const Case cases[] = {
        {"output too small",
         [] {
             wchar_t w[2];
             return multiByteToWideChar(kCodePageUtf8, 0, "abc", 3, w, 2);
         },
         ERROR_INSUFFICIENT_BUFFER},
        {"narrow output too small",
         [] {
             char n[2];
             return wideCharToMultiByte(kCodePageUtf8, 0, L"\u00E9", 1, n, 1);
         },
         ERROR_INSUFFICIENT_BUFFER},
        {"null input",
         [] {
             wchar_t w[2];
             return multiByteToWideChar(kCodePageUtf8, 0, nullptr, 3, w, 2);
         },
         ERROR_INVALID_PARAMETER},
        {"empty input",
         [] {
             char n[2];
             return wideCharToMultiByte(kCodePageUtf8, 0, L"", 0, n, 2);
         },
         ERROR_INVALID_PARAMETER},
        {"unknown code page",
         [] {
             wchar_t w[2];
             return multiByteToWideChar(12345, 0, "a", 1, w, 2);
         },
         ERROR_INVALID_PARAMETER},
        {"strict invalid UTF-8",
         [] { return multiByteToWideChar(kCodePageUtf8, kMbErrInvalidChars, "\xFF", 1, nullptr, 0); }, 1113},
        {"unknown flag", [] { return multiByteToWideChar(kCodePageUtf8, 0x40, "a", 1, nullptr, 0); }, 1004},
        {"injected fault",
         [] {
             setFault("WideCharToMultiByte", 8);
             // The result is kept so that the fault can be cleared before returning, or it would
             // reach later calls. Clearing must leave the last error alone, as the loop reads it
             // afterwards.
             int r = wideCharToMultiByte(kCodePageUtf8, 0, L"a", 1, nullptr, 0);
             clearFaults();
             return r;
         },
         8},
    };
    for (const Case& c : cases) {
        // Reset before each call, so a code left by the previous case cannot pass for this one's.
        setLastError(0);
        EXPECT_EQ(c.call(), 0) << c.label;
        EXPECT_EQ(getLastError(), c.error) << c.label;
    }
    // Without the strict flag invalid input is replaced, not refused.
    wchar_t wide[2];
    EXPECT_EQ(multiByteToWideChar(kCodePageUtf8, 0, "\xFF", 1, wide, 2), 1);
    EXPECT_EQ(wide[0], static_cast<wchar_t>(0xFFFD));
}

TEST(NtStatus, FoundOnlyUnderItsOwnNames)
{
    clearFaults();
    // The module name matches in upper case here and in lower case further down.
    NtStatusToDosErrorFn fn = findNtStatusToDosError(L"NTDLL.DLL", "RtlNtStatusToDosError");
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(0xC0000022), 5u);
    // 0x80070057 wraps a Win32 error in its low 16 bits: 0x57 is 87.
    EXPECT_EQ(fn(0x80070057), 87u);
    EXPECT_EQ(fn(0xC0DE0001), kErrorMrMidNotFound);

    EXPECT_EQ(findNtStatusToDosError(L"kernel32.dll", "RtlNtStatusToDosError"), nullptr);
    // 126 stands for a module that is not found, 127 below for a function missing from a module
    // that is.
    EXPECT_EQ(getLastError(), 126u);
    EXPECT_EQ(findNtStatusToDosError(L"ntdll.dll", "NtQueryObject"), nullptr);
    EXPECT_EQ(getLastError(), 127u);
    setFault("GetModuleHandleW", 126);
    EXPECT_EQ(findNtStatusToDosError(L"ntdll.dll", "RtlNtStatusToDosError"), nullptr);
    clearFaults();
}

TEST(SystemMessages, TextsEndInALineBreak)
{
    clearFaults();
    char buffer[128];
    uint32_t n = formatSystemMessage(5, kLanguageEnglishUs, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, n), "Access is denied.\r\n");
    EXPECT_EQ(formatSystemMessage(5, 1031, buffer, sizeof buffer), 0u);
    EXPECT_EQ(getLastError(), 1815u);
    EXPECT_EQ(formatSystemMessage(0xC0DE0001, kLanguageEnglishUs, buffer, sizeof buffer), 0u);
    EXPECT_EQ(getLastError(), 317u);
    // The text has 17 characters and its line break 2 more, so 10 are too few.
    EXPECT_EQ(formatSystemMessage(5, kLanguageEnglishUs, buffer, 10), 0u);
    EXPECT_EQ(getLastError(), ERROR_INSUFFICIENT_BUFFER);
    // Given without a line break, to show that one is added to overrides too.
    overrideSystemMessage(5, "Other text.");
    n = formatSystemMessage(5, kLanguageEnglishUs, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, n), "Other text.\r\n");
    clearSystemMessageOverrides();
}

} // namespace
} // namespace platform
