/*
 * Turns a version into a product name by scanning the caller's rows in order, so a row "10."
 * placed before "10.5" hides it.
 */
#include "hostagents/zurozira/constants/version_table.h"

#include <cstring>

namespace {

// Changes only A to Z, whatever the locale.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithIgnoringCase(const std::string& text, const char* prefix)
{
    size_t n = std::strlen(prefix);
    // Keeps text[i] within the string below.
    if (text.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        if (lowerAscii(text[i]) != lowerAscii(prefix[i]))
            return false;
    }
    return true;
}

} // namespace

std::string productNameFromVersion(const VersionTableRow* rows, size_t count, const std::string& version)
{
    for (size_t i = 0; i < count; ++i) {
        if (startsWithIgnoringCase(version, rows[i].versionPrefix))
            return rows[i].productName;
    }
    return kUnknownProductName;
}
