/*
 * Checks and prepares text for RMAN and SQL commands, and splits and compares text.
 */
#include "hostagents/zurozira/oracle/rman_literals.h"

#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <cctype>

bool isRmanTag(const std::string& tag)
{
    // The cast matters: isalnum is undefined for negative char values.
    return !tag.empty() && tag.size() <= 30 && std::all_of(tag.begin(), tag.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
}

bool rmanLiteral(const std::string& text, std::string& literal)
{
    literal.clear();
    for (char c : text) {
        // Compared as unsigned, so bytes from 0x80 up, as in UTF-8 names, pass. On false the
        // literal holds only the part before the refused character and must not be used.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
        literal += c;
        if (c == '\'')
            literal += '\'';
    }
    return true;
}

std::vector<std::string> textLinesOf(const std::string& text)
{
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        // Empty lines in between are kept: "a\n\nb" gives three lines, while "a\n" gives one.
        begin = end + 1;
    }
    return lines;
}

bool beginsWithIgnoringCase(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
}
