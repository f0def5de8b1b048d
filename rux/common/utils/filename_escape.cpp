/*
 * Makes file names fit in one tab-separated field and turns them back into raw bytes. Both
 * directions walk their input once and build a new string, with no state kept between calls.
 * Reading back whatever the encoder can write takes the newline, backslash and tab flags together;
 * the octal form is accepted only on input, since the encoder never writes it.
 */
#include "rux/common/utils/filename_escape.h"

#include <stdexcept>

namespace {

bool isOctal(char c) { return c >= '0' && c <= '7'; }

} // namespace

std::string escapeFilename(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else
            out.push_back(c);
    }
    return out;
}

std::string unescapeFilename(const std::string& text, unsigned flags)
{
    std::string out;
    out.reserve(text.size());
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        // A backslash at the very end yields NUL here, which matches no branch and so reaches the
        // throw.
        char next = i + 1 < n ? text[i + 1] : '\0';
        if (next == 'n' && (flags & kUnescapeNewline)) {
            out.push_back('\n');
            ++i;
        } else if (next == '\\' && (flags & kUnescapeBackslash)) {
            out.push_back('\\');
            ++i;
        } else if (next == 't' && (flags & kUnescapeTab)) {
            out.push_back('\t');
            ++i;
        } else if (isOctal(next) && (flags & kUnescapeOctal)) {
            unsigned value = 0;
            size_t j = i + 1;
            // Stops after three digits: "\1012" becomes byte 65 ('A') followed by a plain '2'.
            for (int digits = 0; digits < 3 && j < n && isOctal(text[j]); ++digits, ++j)
                value = value * 8 + static_cast<unsigned>(text[j] - '0');
            out.push_back(static_cast<char>(value & 0xFF));
            // j is already past the last digit, and the loop's ++i moves onto it.
            i = j - 1;
        } else {
            throw std::runtime_error("unescapeFilename: invalid escape sequence found");
        }
    }
    return out;
}
