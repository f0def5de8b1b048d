#include "hostagents/zurozira/oracle/rman_literals.h"

#include <algorithm>
#include <cctype>

bool isRmanTag(const std::string& tag)
{
    return !tag.empty() && tag.size() <= 30 && std::all_of(tag.begin(), tag.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
}

bool rmanLiteral(const std::string& text, std::string& literal)
{
    literal.clear();
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
        literal += c;
        if (c == '\'')
            literal += '\'';
    }
    return true;
}
