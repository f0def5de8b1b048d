#pragma once
// Numbers of the machine configurations and descriptions a backup holds.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

// A leading decimal integer with an optional sign, as the C library reads it (0 for text that is not one); the
// fields hold sizes and counts, so a negative value is taken as 0 rather than wrapped into a huge one.
inline uint64_t configNumber(const std::string& text, uint64_t max = UINT64_MAX)
{
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return value <= 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(value), max);
}
