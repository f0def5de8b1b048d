/*
 * Turns text into a form that stays on one output line, copying it byte by byte and escaping
 * control characters.
 */
#include "hostagents/velmor/src/result_line_text.h"

#include "rux/common/utils/encoding.h"

#include <cstdio>

namespace {

// Bytes from 0x80 up don't count as control, so multi-byte UTF-8 sequences pass unchanged.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

} // namespace

std::string printableText(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!isControl(c)) {
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            // Backslash, x, two digits and the terminating null: byte 0x1b fills all five.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

std::string printableText(const std::wstring& text) { return printableText(wideToUtf8(text)); }
