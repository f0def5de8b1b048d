#pragma once
// Little- and big-endian integers of 1 to 8 bytes in byte buffers, for the on-disk and on-the-wire layouts that
// Windows structures, partition tables and SCSI commands fix.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

inline uint64_t loadLe(const uint8_t* p, int bytes)
{
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

inline uint64_t loadBe(const uint8_t* p, int bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | p[i];
    return value;
}

inline void storeLe(uint8_t* p, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void storeBe(uint8_t* p, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

// Grows the buffer once for the whole number: byte by byte, an empty one grew four times for eight bytes.
inline void appendLe(std::vector<uint8_t>& out, uint64_t value, int bytes)
{
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(bytes));
    storeLe(out.data() + at, value, bytes);
}

} // namespace platform
