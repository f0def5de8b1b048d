/*
 * Answers bit queries over a buffer the caller owns. Initialization stores only the size and the
 * pointer, so the buffer must outlive the header.
 */
#include "hostagents/platform/rtl_bitmap.h"

namespace platform {

namespace {

// Byte access: a bitmap's buffer need not be aligned for 32-bit words.
bool bitmapBitSet(const RTL_BITMAP* header, uint32_t bit)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(header->Buffer);
    return (bytes[bit / 8] >> (bit % 8)) & 1;
}

} // namespace

void rtlInitializeBitMap(RTL_BITMAP* header, uint32_t* buffer, uint32_t sizeOfBitMap)
{
    header->SizeOfBitMap = sizeOfBitMap;
    header->Buffer = buffer;
}

uint8_t rtlAreBitsClear(RTL_BITMAP* header, uint32_t start, uint32_t length)
{
    // Comparing length with the room left keeps start + length from overflowing, here and in the
    // loop: in a 64-bit map, start 60 allows a length of at most 4.
    if (!header || start > header->SizeOfBitMap || length > header->SizeOfBitMap - start || length == 0)
        return 0;
    for (uint32_t bit = start; bit < start + length; ++bit)
        if (bitmapBitSet(header, bit))
            return 0;
    return 1;
}

uint8_t rtlTestBit(RTL_BITMAP* header, uint32_t bit)
{
    if (!header || bit >= header->SizeOfBitMap)
        return 0;
    return bitmapBitSet(header, bit) ? 1 : 0;
}

} // namespace platform
