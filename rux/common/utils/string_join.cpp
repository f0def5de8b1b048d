/*
 * Joins in one pass: {"", "a", "", "b"} with "," gives "a,,b".
 */
#include "rux/common/utils/string_join.h"

std::string joinStrings(const std::vector<std::string>& elements, const std::string& separator)
{
    std::string out;
    for (const auto& element : elements) {
        if (!out.empty())
            out += separator;
        out += element;
    }
    return out;
}
