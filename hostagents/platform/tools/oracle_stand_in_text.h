#pragma once
// Text helpers the Oracle stand-in's command sides share: SQL literals, blanks and letter case as the tools read them.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

namespace oracle_stand_in_text {

// A quoted literal's inside as a regular-expression group: any character, "''" standing for one quote.
inline const std::string kQuotedLiteral = "((?:[^']|'')*)";

// The literal's text with each "''" read as one quote.
inline std::string unquoted(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '\'' && i + 1 < text.size() && text[i + 1] == '\'')
            ++i;
    }
    return out;
}

// Runs of blanks as one blank, none at either end.
inline std::string collapsed(const std::string& text)
{
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            blank = !out.empty();
            continue;
        }
        if (blank)
            out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

inline std::string upperText(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// A record line keeps to one line: control characters and line breaks as "%XX".
inline std::string recordedText(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace oracle_stand_in_text
