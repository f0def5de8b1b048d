/*
 * Converts text between wide strings with one code point per element, UTF-8 and UTF-16LE bytes.
 * The UTF-8 directions replace what is not a valid character with U+FFFD, while the UTF-16
 * directions let lone surrogates through. Apart from the path set-up near the end, the functions
 * share no state.
 */
#include "hostagents/platform/wide_text.h"

#include <boost/filesystem/path.hpp>

namespace platform {

namespace {

constexpr char32_t kWideTextReplacement = 0xFFFD;

} // namespace

// The length follows from the size of the value: U+20AC is below 0x10000, so it takes three bytes,
// E2 82 AC.
void appendUtf8(std::string& out, char32_t cp)
{
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = kWideTextReplacement;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string toUtf8(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text)
        appendUtf8(out, static_cast<char32_t>(static_cast<uint32_t>(c)));
    return out;
}

std::wstring fromUtf8(const std::string& text)
{
    std::wstring out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            out.push_back(static_cast<wchar_t>(c));
            ++i;
            continue;
        }
        size_t len = 0;
        char32_t cp = 0;
        // The smallest value that needs this length. Without it an overlong form would pass: C0 80
        // decodes to 0, below 0x80, so it is refused and gives two U+FFFD.
        char32_t min = 0;
        if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07, min = 0x10000;
        }
        // The length check comes before the loop reads further bytes, so a sequence cut off at the
        // end of the text is not read past it.
        bool ok = len != 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(static_cast<wchar_t>(kWideTextReplacement));
            // Only the lead byte is skipped, so a good character after it is kept: E2 41 gives
            // U+FFFD and "A".
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += len;
    }
    return out;
}

std::vector<uint8_t> toUtf16Le(const std::wstring& text)
{
    std::vector<uint8_t> out;
    out.reserve(text.size() * 2);
    auto unit = [&out](uint32_t u) {
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>((u >> 8) & 0xFF));
    };
    for (wchar_t wc : text) {
        uint32_t cp = static_cast<uint32_t>(wc);
        if (cp > 0x10FFFF)
            cp = kWideTextReplacement;
        // Values above the 16-bit range become a surrogate pair: U+1F600 less 0x10000 is 0xF600,
        // giving D83D and DE00, stored as 3D D8 00 DE.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            // A lone surrogate code unit held in the wide string is passed through, so UTF-16 round-trips.
            unit(cp);
        }
    }
    return out;
}

std::wstring fromUtf16Le(const uint8_t* data, size_t size)
{
    std::wstring out;
    size_t units = size / 2;
    out.reserve(units);
    for (size_t i = 0; i < units; ++i) {
        uint32_t u = data[2 * i] | (static_cast<uint32_t>(data[2 * i + 1]) << 8);
        // A high surrogate needs a whole unit after it; at the end of the data, or before anything
        // but a low surrogate, it is kept as it is.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            uint32_t low = data[2 * i + 2] | (static_cast<uint32_t>(data[2 * i + 3]) << 8);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
                // Steps over the low surrogate, which the pair has used up.
                ++i;
                continue;
            }
        }
        out.push_back(static_cast<wchar_t>(u));
    }
    return out;
}

void preparePathConversion()
{
    // The path's text does not matter. Asking for its wide form makes the library set up its
    // conversion, and the result is dropped.
    boost::filesystem::path first("WARNING!!! Do not delete this line");
    (void)first.wstring();
}

std::wstring upperAscii(std::wstring text)
{
    for (auto& c : text)
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - L'a' + L'A');
    return text;
}

} // namespace platform
