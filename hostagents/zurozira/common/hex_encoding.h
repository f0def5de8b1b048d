#pragma once
// Hexadecimal text of bytes: two digits per byte, high nibble first (challenge values, package HMACs, key settings).
#include <cstddef>
#include <string>

// Lower-case digits, twice as many as bytes.
std::string bytesToHex(const unsigned char* bytes, size_t count);

// Reads text (blanks around it and a leading "0x"/"0X" ignored) into out. False for an odd number of digits, a
// capacity below half the digits, a missing buffer or a character that is not a hexadecimal digit; bytes already
// written then stay written. Bytes beyond the text's length are never touched, so callers clear the buffer first.
bool hexToBytes(const std::string& text, unsigned char* out, size_t capacity);
