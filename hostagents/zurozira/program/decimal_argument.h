#pragma once
// Offsets and lengths on the diagnostic tools' command lines: unsigned decimal numbers only.
#include <cstdint>

// False for an empty text, any character other than 0-9, or a value beyond 64 bits.
bool parseDecimalArgument(const char* text, uint64_t& value);
