#pragma once
// ntdll's bitmap routines over a caller's buffer (RTL_BITMAP): bit n is bit n mod 8 of byte n / 8, least significant
// first. Code finds them by name through loaded_modules.h, as on Windows.
#include <cstdint>

namespace platform {

struct RTL_BITMAP {
    uint32_t SizeOfBitMap; // bits
    uint32_t* Buffer;
};

// Records the buffer and the number of bits; touches neither.
void rtlInitializeBitMap(RTL_BITMAP* header, uint32_t* buffer, uint32_t sizeOfBitMap);
// Whether the bits [start, start + length) are all clear; false for a run that does not lie within the bitmap.
uint8_t rtlAreBitsClear(RTL_BITMAP* header, uint32_t start, uint32_t length);
// Whether bit n is set; false for a bit past the bitmap's end.
uint8_t rtlTestBit(RTL_BITMAP* header, uint32_t bit);

using RtlInitializeBitMapFn = void (*)(RTL_BITMAP*, uint32_t*, uint32_t);
using RtlAreBitsClearFn = uint8_t (*)(RTL_BITMAP*, uint32_t, uint32_t);
using RtlTestBitFn = uint8_t (*)(RTL_BITMAP*, uint32_t);

} // namespace platform
