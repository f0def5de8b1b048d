#include "hostagents/zurozira/oracle/asm_sql_text.h"

#include <cctype>

namespace asm_sql {

// A value that goes into SQL or a command as one item: not empty, no line break or other control character.
bool isPlainValue(const std::string& value)
{
    if (value.empty())
        return false;
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

// The text as a SQL literal's content: each "'" doubled.
std::string literalContent(const std::string& value)
{
    std::string out;
    for (char c : value) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    return out;
}

std::string literal(const std::string& value) { return "'" + literalContent(value) + "'"; }

// Reads a list of SQL literals separated by commas ("'a', 'b'"): their values, or false for anything else.
bool parseLiteralList(const std::string& text, std::vector<std::string>& values)
{
    values.clear();
    size_t at = 0;
    auto skipBlanks = [&] {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
            ++at;
    };
    for (;;) {
        skipBlanks();
        if (at >= text.size() || text[at] != '\'')
            return false;
        std::string value;
        bool closed = false;
        for (++at; at < text.size(); ++at) {
            if (text[at] == '\'') {
                if (at + 1 < text.size() && text[at + 1] == '\'') {
                    value += '\'';
                    ++at;
                    continue;
                }
                ++at;
                closed = true;
                break;
            }
            value += text[at];
        }
        if (!closed || !isPlainValue(value))
            return false;
        values.push_back(value);
        skipBlanks();
        if (at == text.size())
            return true;
        if (text[at] != ',')
            return false;
        ++at;
    }
}

} // namespace asm_sql
