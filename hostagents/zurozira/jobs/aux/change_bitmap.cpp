#include "hostagents/zurozira/jobs/aux/change_bitmap.h"

#include "hostagents/platform/byte_order.h"

#include <bit>
#include <limits>
#include <utility>

ChangeBitmap::ChangeBitmap(std::vector<uint8_t> bytes) : bytes_(std::move(bytes))
{
    // The count is 32-bit on the wire; anything longer is cut to what that count can name.
    if (bytes_.size() > std::numeric_limits<uint32_t>::max())
        bytes_.resize(std::numeric_limits<uint32_t>::max());
}

uint64_t ChangeBitmap::field(uint32_t offset, int width) const
{
    if (bytes_.size() < static_cast<size_t>(offset) + width)
        return 0;
    return platform::loadLe(bytes_.data() + offset, width);
}

uint16_t ChangeBitmap::headerSize() const { return static_cast<uint16_t>(field(4, 2)); }
uint32_t ChangeBitmap::blockSize() const { return static_cast<uint32_t>(field(56, 4)); }
bool ChangeBitmap::fileSizeChanged() const { return field(62, 1) != 0; }
bool ChangeBitmap::isReliable() const { return bytes_.size() > 63 && bytes_[63] == 0; }
uint64_t ChangeBitmap::trackedFileSize() const { return field(72, 8); }
uint64_t ChangeBitmap::bitmapId() const { return field(80, 8); }
uint64_t ChangeBitmap::creationTime() const { return field(88, 8); }

void ChangeBitmap::markUnreliable()
{
    if (bytes_.size() > 63)
        bytes_[63] = 1;
}

bool ChangeBitmap::isWellFormed() const
{
    return bytes_.size() >= kHeaderSize && headerSize() == kHeaderSize && blockSize() != 0;
}

uint64_t ChangeBitmap::bitCount() const
{
    if (bytes_.size() < kHeaderSize || headerSize() != kHeaderSize)
        return 0;
    return static_cast<uint64_t>(bytes_.size() - kHeaderSize) * 8;
}

bool ChangeBitmap::isBlockSet(uint64_t block) const
{
    if (block >= bitCount())
        return false;
    return (bytes_[kHeaderSize + block / 8] >> (block % 8)) & 1;
}

uint64_t countBitmapBits(const ChangeBitmap& bitmap)
{
    uint64_t count = 0;
    const uint8_t* bits = bitmap.data() + ChangeBitmap::kHeaderSize;
    for (uint64_t i = 0; i < bitmap.bitCount() / 8; ++i)
        count += static_cast<uint64_t>(std::popcount(bits[i]));
    return count;
}
