/*
 * Converts text between wide characters, the ANSI code page and UTF-8 on top of two platform
 * calls. The functions differ mainly in how they size the output: the two helpers ask the platform
 * first, toWString and the narrow half of convertCodePage allocate generously at once, and the
 * counted wideToUtf8 starts with a guess and doubles it. An empty string stands for a failure as
 * well as for empty input, so callers cannot tell the two apart.
 */
#include "rux/common/utils/encoding.h"

#include "hostagents/platform/code_page.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"

#include <climits>
#include <cstring>
#include <cwchar>
#include <vector>

namespace {

// The platform takes int counts; longer texts are refused rather than cut.
bool fitsInt(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

// Measures with a null output buffer, then converts with the same arguments. The length is
// explicit, so NULs inside the text are converted like other characters and no terminator is
// added.
std::wstring multiByteToWide(uint32_t codePage, const char* text, size_t n)
{
    if (!text || n == 0 || !fitsInt(n))
        return std::wstring();
    int needed = platform::multiByteToWideChar(codePage, 0, text, static_cast<int>(n), nullptr, 0);
    if (needed <= 0)
        return std::wstring();
    std::wstring out(static_cast<size_t>(needed), L'\0');
    int written = platform::multiByteToWideChar(codePage, 0, text, static_cast<int>(n), out.data(), needed);
    if (written <= 0)
        return std::wstring();
    out.resize(static_cast<size_t>(written));
    return out;
}

// The same two calls in the other direction; the code page and text must match in both, or the
// measured size would not fit.
std::string wideToMultiByte(uint32_t codePage, const wchar_t* text, size_t n)
{
    if (!text || n == 0 || !fitsInt(n))
        return std::string();
    int needed = platform::wideCharToMultiByte(codePage, 0, text, static_cast<int>(n), nullptr, 0);
    if (needed <= 0)
        return std::string();
    std::string out(static_cast<size_t>(needed), '\0');
    int written = platform::wideCharToMultiByte(codePage, 0, text, static_cast<int>(n), out.data(), needed);
    if (written <= 0)
        return std::string();
    out.resize(static_cast<size_t>(written));
    return out;
}

} // namespace

// The null test comes first because building a std::string from a null pointer is undefined.
std::wstring toWString(const char* text) { return text ? toWString(std::string(text)) : std::wstring(); }

std::wstring toWString(const std::string& text)
{
    size_t n = text.size();
    // The margin of 10 keeps n + 10 within int for the buffer size passed below: the longest
    // accepted text, INT_MAX - 10, gives a buffer of exactly INT_MAX.
    if (n == 0 || !fitsInt(n) || n > static_cast<size_t>(INT_MAX) - 10)
        return std::wstring();
    // One conversion into a zeroed buffer with room to spare: no text grows when it becomes wide.
    std::vector<wchar_t> buffer(n + 10, L'\0');
    int written = platform::multiByteToWideChar(platform::kCodePageAnsi, 0, text.data(), static_cast<int>(n),
                                                buffer.data(), static_cast<int>(buffer.size()));
    if (written <= 0)
        return std::wstring();
    // Built from the written count, so the spare zeros are dropped and NULs inside the text
    // survive.
    return std::wstring(buffer.data(), static_cast<size_t>(written));
}

std::string wideToAnsiString(const wchar_t* text)
{
    return text ? wideToAnsiString(std::wstring(text)) : std::string();
}

std::string wideToAnsiString(const std::wstring& text)
{
    // The ANSI code page here is UTF-8, where one character takes up to four bytes, so the output is sized by the
    // platform rather than guessed from the input length.
    return wideToMultiByte(platform::kCodePageAnsi, text.data(), text.size());
}

// Ten euro signs show the loop: the first buffer has 2 * 10 + 2 = 22 bytes, UTF-8 needs 30, so the
// call fails, the size becomes 44 and the result is cut to 30.
std::string wideToUtf8(const wchar_t* text, size_t count)
{
    // The upper bound keeps 2 * count + 2 within int.
    if (!text || count == 0 || !fitsInt(count) || count > (static_cast<size_t>(INT_MAX) - 2) / 2)
        return std::string();
    size_t size = 2 * count + 2;
    for (;;) {
        std::string out(size, '\0');
        int written = platform::wideCharToMultiByte(platform::kCodePageUtf8, 0, text, static_cast<int>(count),
                                                    out.data(), static_cast<int>(size));
        if (written > 0) {
            out.resize(static_cast<size_t>(written));
            return out;
        }
        // Another error would not go away with more room, so a short buffer is the sole reason to
        // retry. The size test keeps the doubled value within int and so ends the loop.
        if (platform::getLastError() != platform::ERROR_INSUFFICIENT_BUFFER || size > static_cast<size_t>(INT_MAX) / 2)
            return std::string();
        size *= 2;
    }
}

std::string wideToUtf8(const std::wstring& text) { return wideToUtf8(text.data(), text.size()); }

// Stops at the first NUL and takes the measuring helper, unlike the counted form.
std::string wideToUtf8(const wchar_t* text)
{
    return text ? wideToMultiByte(platform::kCodePageUtf8, text, std::wcslen(text)) : std::string();
}

std::wstring utf8ToWide(const char* text)
{
    return text ? multiByteToWide(platform::kCodePageUtf8, text, std::strlen(text)) : std::wstring();
}

std::wstring utf8ToWide(const std::string& text)
{
    return multiByteToWide(platform::kCodePageUtf8, text.data(), text.size());
}

// With "abc" the wide size is 4, terminator included, the narrow buffer has 16 bytes, 4 are
// written, and the terminator is cut off to leave 3.
std::string convertCodePage(const char* text, uint32_t fromCodePage, uint32_t toCodePage)
{
    if (!text || !*text)
        return std::string();
    // Through wide text, terminator included; the result is cut at its first NUL.
    int wideSize = platform::multiByteToWideChar(fromCodePage, 0, text, -1, nullptr, 0);
    if (wideSize <= 0)
        return std::string();
    std::vector<wchar_t> wide(static_cast<size_t>(wideSize));
    if (platform::multiByteToWideChar(fromCodePage, 0, text, -1, wide.data(), wideSize) <= 0)
        return std::string();
    // Keeps four bytes per wide character within int, which the cast of the buffer size below
    // relies on.
    if (static_cast<size_t>(wideSize) > static_cast<size_t>(INT_MAX) / 4)
        return std::string();
    std::vector<char> narrow(static_cast<size_t>(wideSize) * 4);
    int written = platform::wideCharToMultiByte(toCodePage, 0, wide.data(), wideSize, narrow.data(),
                                                static_cast<int>(narrow.size()));
    if (written <= 0)
        return std::string();
    // strnlen is bounded by the written count, so the scan stays inside the converted bytes.
    return std::string(narrow.data(), ::strnlen(narrow.data(), static_cast<size_t>(written)));
}

std::string ansiToUtf8(const char* text)
{
    return convertCodePage(text, platform::kCodePageAnsi, platform::kCodePageUtf8);
}
// Goes through c_str(), so text after an embedded NUL is lost; utf8ToAnsi does the same.
std::string ansiToUtf8(const std::string& text) { return ansiToUtf8(text.c_str()); }
std::string utf8ToAnsi(const char* text)
{
    return convertCodePage(text, platform::kCodePageUtf8, platform::kCodePageAnsi);
}
std::string utf8ToAnsi(const std::string& text) { return utf8ToAnsi(text.c_str()); }

std::string toNarrowString(const std::string& path) { return path; }

std::string toNarrowString(const std::wstring& path) { return wideToAnsiString(path); }

// A null path gives an empty string, through the check in wideToAnsiString.
std::string toNarrowString(const wchar_t* path) { return wideToAnsiString(path); }
