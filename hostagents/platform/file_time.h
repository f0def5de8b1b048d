#pragma once
// The platform's file time: 100-nanosecond intervals since 1601-01-01 UTC, held as two 32-bit halves as Windows
// lays it out.
#include <cstdint>

struct FILETIME {
    uint32_t dwLowDateTime;
    uint32_t dwHighDateTime;
};

inline uint64_t fileTimeValue(const FILETIME& ft)
{
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

inline FILETIME makeFileTime(uint64_t value)
{
    return FILETIME{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}
