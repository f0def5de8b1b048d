/*
 * Converts between a GUID structure and its hyphenated text. Parsing drops the braces, checks the
 * length and then every position, and only after that lets sscanf split the fields, so the scan
 * sees nothing but digits and hyphens in fixed places. A caller cannot tell a rejected text from
 * the text of the all-zero GUID, as both give zero.
 */
#include "rux/common/utils/guid_text.h"

#include <cctype>
#include <cstdio>

std::string guidToString(const GUID& guid)
{
    char text[64];
    std::snprintf(text, sizeof text, "%08lx-%04hx-%04hx-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

GUID stringToGuid(const std::string& text)
{
    GUID zero{};
    std::string s = text;
    if (!s.empty() && s.front() == '{')
        s.erase(0, 1);
    if (!s.empty() && s.back() == '}')
        s.pop_back();
    // Only one brace per side has been dropped, so a doubly braced GUID still has 38 characters
    // and is refused.
    if (s.size() != 36)
        return zero;
    for (size_t i = 0; i < s.size(); ++i) {
        bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
        // Every other place must hold a hexadecimal digit: scanf alone would also take signs, blanks and "0x".
        if (hyphenPlace ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i])))
            return zero;
    }
    unsigned long data1 = 0;
    unsigned short data2 = 0, data3 = 0;
    // %2hx stores an unsigned short, so the bytes are read into shorts and narrowed afterwards.
    unsigned short b[8] = {};
    int read = std::sscanf(s.c_str(), "%8lx-%4hx-%4hx-%2hx%2hx-%2hx%2hx%2hx%2hx%2hx%2hx", &data1, &data2, &data3, &b[0],
                           &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]);
    if (read != 11)
        return zero;
    GUID guid{};
    guid.Data1 = static_cast<uint32_t>(data1);
    guid.Data2 = data2;
    guid.Data3 = data3;
    for (int i = 0; i < 8; ++i)
        guid.Data4[i] = static_cast<uint8_t>(b[i]);
    return guid;
}
