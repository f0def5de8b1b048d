/*
 * Translates between raw bytes and hexadecimal text, one byte per pair of digits. Decoding
 * normalises the text first, then checks the size before it writes anything, and checks the digits
 * pair by pair as it goes. The caller owns the output buffer and learns only success or failure,
 * not the number of bytes written.
 */
#include "rux/common/utils/hex_text.h"

#include "rux/common/utils/string_utils.h"

std::string bytesToHex(const unsigned char* bytes, size_t count)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return text;
}

bool hexToBytes(const std::string& text, unsigned char* out, size_t capacity)
{
    std::string digits = trimSpace(text);
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits.erase(0, 2);
    if (out == nullptr || digits.size() % 2 != 0 || capacity < digits.size() / 2)
        return false;
    // Empty text, or "0x" alone, runs no iteration and succeeds with nothing written.
    for (size_t i = 0; i < digits.size() / 2; ++i) {
        int high = hexDigitValue(digits[2 * i]);
        int low = hexDigitValue(digits[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        out[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}
