/*
 * Turns GUIDs into text and back, with the brace form as the base of both directions. Parsing
 * moves one position through the text: each helper advances it past what it accepts, and the first
 * mismatch stops the rest. The UUID calls strip or add the braces around the same two functions,
 * so both forms share one set of rules.
 */
#include "hostagents/platform/guid_text.h"

#include <cstdio>

namespace platform {

namespace {

int hexDigit(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

// Reads `digits` hexadecimal digits at `pos`; false when one is missing.
bool readHex(const std::wstring& text, size_t& pos, int digits, uint32_t& value)
{
    value = 0;
    for (int i = 0; i < digits; ++i, ++pos) {
        int d = pos < text.size() ? hexDigit(text[pos]) : -1;
        if (d < 0)
            return false;
        // Each digit moves the value four bits up: "1f" gives 1, then 0x1f. The callers ask for at
        // most 8 digits, which just fill the 32 bits.
        value = (value << 4) | static_cast<uint32_t>(d);
    }
    return true;
}

bool expect(const std::wstring& text, size_t& pos, wchar_t c)
{
    if (pos >= text.size() || text[pos] != c)
        return false;
    ++pos;
    return true;
}

} // namespace

std::string guidText(const GUID& g)
{
    // The text takes 38 characters (32 digits, 4 dashes, 2 braces) and a terminating zero.
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "{%.8x-%.4x-%.4x-%.2x%.2x-%.2x%.2x%.2x%.2x%.2x%.2x}", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return buffer;
}

HRESULT clsidFromString(const std::wstring& text, GUID& guid)
{
    GUID parsed{};
    size_t pos = 0;
    uint32_t value = 0;
    bool ok = expect(text, pos, L'{') && readHex(text, pos, 8, value);
    parsed.Data1 = value;
    ok = ok && expect(text, pos, L'-') && readHex(text, pos, 4, value);
    parsed.Data2 = static_cast<uint16_t>(value);
    ok = ok && expect(text, pos, L'-') && readHex(text, pos, 4, value);
    parsed.Data3 = static_cast<uint16_t>(value);
    ok = ok && expect(text, pos, L'-');
    for (int i = 0; ok && i < 8; ++i) {
        // The last dash stands between the second and third bytes of Data4.
        if (i == 2)
            ok = expect(text, pos, L'-');
        ok = ok && readHex(text, pos, 2, value);
        parsed.Data4[i] = static_cast<uint8_t>(value);
    }
    ok = ok && expect(text, pos, L'}') && pos == text.size();
    // The fields are gathered in parsed, so a mismatch halfway cannot leave guid partly filled.
    guid = ok ? parsed : GUID{};
    return ok ? S_OK : CO_E_CLASSSTRING;
}

std::wstring uuidToString(const GUID& guid)
{
    std::string text = guidText(guid);
    return std::wstring(text.begin() + 1, text.end() - 1);
}

int32_t uuidFromString(const std::wstring& text, GUID& guid)
{
    // A text refused here leaves guid as it was; one refused by clsidFromString has it zeroed.
    if (text.size() != 36 || text.front() == L'{')
        return RPC_S_INVALID_STRING_UUID;
    return clsidFromString(L"{" + text + L"}", guid) == S_OK ? RPC_S_OK : RPC_S_INVALID_STRING_UUID;
}

} // namespace platform
