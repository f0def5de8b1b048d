/*
 * Reads, merges and counts a change bitmap held as one byte buffer, with the header fields decoded
 * from fixed offsets on each call. Nothing is cached, so a write to the buffer shows at once in
 * the accessors. Readers go through length checks first, and merge validates both sides before it
 * changes a byte.
 */
#include "hostagents/zurozira/jobs/aux/change_bitmap.h"

#include "hostagents/platform/byte_order.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

ChangeBitmap::ChangeBitmap(std::vector<uint8_t> bytes) : bytes_(std::move(bytes))
{
    // The count is 32-bit on the wire; anything longer is cut to what that count can name.
    if (bytes_.size() > std::numeric_limits<uint32_t>::max())
        bytes_.resize(std::numeric_limits<uint32_t>::max());
}

// A field must fit whole: in a 66-byte buffer the four bytes at 64 are cut off, so bitmapSize
// reads 0 and not a partial number.
uint64_t ChangeBitmap::field(uint32_t offset, int width) const
{
    if (bytes_.size() < static_cast<size_t>(offset) + width)
        return 0;
    return platform::loadLe(bytes_.data() + offset, width);
}

uint16_t ChangeBitmap::headerSize() const { return static_cast<uint16_t>(field(4, 2)); }
uint64_t ChangeBitmap::fileId() const { return field(24, 8); }
uint32_t ChangeBitmap::bitmapSize() const { return static_cast<uint32_t>(field(64, 4)); }
uint32_t ChangeBitmap::blockSize() const { return static_cast<uint32_t>(field(56, 4)); }
bool ChangeBitmap::fileSizeChanged() const { return field(62, 1) != 0; }
// Tests the length itself and does not use field, whose 0 for a short buffer would read here as
// reliable.
bool ChangeBitmap::isReliable() const { return bytes_.size() > 63 && bytes_[63] == 0; }
uint64_t ChangeBitmap::trackedFileSize() const { return field(72, 8); }
uint64_t ChangeBitmap::bitmapId() const { return field(80, 8); }
uint64_t ChangeBitmap::creationTime() const { return field(88, 8); }

GUID ChangeBitmap::volumeGuid() const
{
    GUID guid{};
    if (bytes_.size() >= 24)
        std::memcpy(&guid, bytes_.data() + 8, sizeof guid);
    return guid;
}

void ChangeBitmap::markUnreliable()
{
    if (bytes_.size() > 63)
        bytes_[63] = 1;
}

bool ChangeBitmap::isWellFormed() const
{
    return bytes_.size() >= kHeaderSize && headerSize() == kHeaderSize && blockSize() != 0;
}

// All refusals come before the first write, which is what leaves this bitmap unchanged on false.
bool ChangeBitmap::merge(const ChangeBitmap& other)
{
    if (!isWellFormed())
        return false;
    if (blockSize() != other.blockSize()) {
        LOG_WARN("Bitmaps of different grain sizes cannot be merged for BitmapId 0x%016x: %u vs. %u", bitmapId(),
                 blockSize(), other.blockSize());
        return false;
    }
    // Bits the other's header names but its buffer lacks were lost on the way: merging less would hide changes.
    if (!other.isWellFormed() || kHeaderSize + static_cast<uint64_t>(other.bitmapSize()) > other.size())
        return false;
    // Takes the smaller of the bytes the header names and those really held. With 100 named, 90
    // held and 20 in the other, count is 20: two 8-byte rounds, then four single bytes.
    const size_t ownBits = size() > kHeaderSize ? std::min<size_t>(bitmapSize(), size() - kHeaderSize) : 0;
    const size_t count = std::min<size_t>(ownBits, other.bitmapSize());
    uint8_t* bits = bytes_.data() + kHeaderSize;
    const uint8_t* theirs = other.data() + kHeaderSize;
    size_t done = 0;
    // memcpy avoids any need for alignment, and OR gives the same bytes in either byte order.
    for (; done + 8 <= count; done += 8) {
        uint64_t word = 0, theirWord = 0;
        std::memcpy(&word, bits + done, 8);
        std::memcpy(&theirWord, theirs + done, 8);
        word |= theirWord;
        std::memcpy(bits + done, &word, 8);
    }
    for (; done < count; ++done)
        bits[done] |= theirs[done];
    // Marks are only ever set here, never cleared, so one unreliable source leaves the merged
    // result unreliable.
    if (!other.isReliable()) {
        LOG_WARN("Merging unreliable bitmap into local BitmapId 0x%016x", bitmapId());
        markUnreliable();
    }
    if (other.fileSizeChanged())
        bytes_[62] = 1;
    if (other.creationTime() > creationTime())
        platform::storeLe(bytes_.data() + 88, other.creationTime(), 8);
    return true;
}

// Counts from the bytes held, not from the size the header names: 520 bytes give 64 bits.
uint64_t ChangeBitmap::bitCount() const
{
    if (bytes_.size() < kHeaderSize || headerSize() != kHeaderSize)
        return 0;
    return static_cast<uint64_t>(bytes_.size() - kHeaderSize) * 8;
}

// Block 13, for example, is bit 5 of byte 513.
bool ChangeBitmap::isBlockSet(uint64_t block) const
{
    if (block >= bitCount())
        return false;
    return (bytes_[kHeaderSize + block / 8] >> (block % 8)) & 1;
}

uint64_t countBitmapBits(const ChangeBitmap& bitmap)
{
    uint64_t count = 0;
    if (bitmap.bitCount() == 0) // an empty bitmap may have no storage to point into
        return 0;
    const uint8_t* bits = bitmap.data() + ChangeBitmap::kHeaderSize;
    for (uint64_t i = 0; i < bitmap.bitCount() / 8; ++i)
        count += static_cast<uint64_t>(std::popcount(bits[i]));
    return count;
}
