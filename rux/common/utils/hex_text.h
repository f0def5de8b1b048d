#pragma once
// Hexadecimal text of bytes: two digits per byte, high nibble first (challenge values, package HMACs, key settings,
// stored hashes, escaped characters).
#include <cstddef>
#include <string>

// The value of one hexadecimal digit of either case; -1 for any other character.
constexpr int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Lower-case digits, twice as many as bytes.
std::string bytesToHex(const unsigned char* bytes, size_t count);

// Reads text (blanks around it and a leading "0x"/"0X" ignored) into out. False for an odd number of digits, a
// capacity below half the digits, a missing buffer or a character that is not a hexadecimal digit; bytes already
// written then stay written. Bytes beyond the text's length are never touched, so callers clear the buffer first.
bool hexToBytes(const std::string& text, unsigned char* out, size_t capacity);
