/*
 * Converts bytes to hexadecimal text and back. Reading narrows the text with two indexes, checks
 * digit count and capacity before writing, then joins pairs of nibbles.
 */
#include "hostagents/zurozira/common/hex_encoding.h"

#include <cctype>

namespace {

int nibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Negative, so that callers can tell a bad character from the digit 0.
    return -1;
}

} // namespace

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
    size_t begin = 0;
    size_t end = text.size();
    // The cast is needed because isspace is undefined for negative char values.
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    // For " 0x1F " two digits remain and give 1 << 4 | 15 = 31; "0x" alone leaves none and
    // succeeds without writing.
    if (end - begin >= 2 && text[begin] == '0' && (text[begin + 1] == 'x' || text[begin + 1] == 'X'))
        begin += 2;
    size_t digits = end - begin;
    if (out == nullptr || digits % 2 != 0 || capacity < digits / 2)
        return false;
    for (size_t i = 0; i < digits / 2; ++i) {
        int high = nibble(text[begin + 2 * i]);
        int low = nibble(text[begin + 2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        out[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}
