#pragma once
// One change bitmap of a tracked file as the activity-monitor service hands it over: the service's 512-byte
// header, then one bit per block of the file (block i is bit i mod 8, least significant first, of byte
// 512 + i / 8). Header fields read beyond a short buffer read as 0, and a buffer whose header is malformed has no
// bits, so a damaged bitmap can never make a reader step outside it.
#include "hostagents/platform/guid.h"

#include <cstdint>
#include <vector>

class ChangeBitmap {
public:
    static constexpr uint32_t kHeaderSize = 512;

    explicit ChangeBitmap(std::vector<uint8_t> bytes);

    // The total byte count, header and bits.
    uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }
    const uint8_t* data() const { return bytes_.data(); }
    uint8_t* data() { return bytes_.data(); }

    uint16_t headerSize() const;      // at 4
    GUID volumeGuid() const;          // at 8
    uint64_t fileId() const;          // at 24
    uint32_t blockSize() const;       // at 56: the grain, bytes per bit
    bool fileSizeChanged() const;     // at 62
    bool isReliable() const;          // the untracked-changes byte at 63 is 0
    void markUnreliable();            // sets that byte
    uint32_t bitmapSize() const;      // at 64: the bytes of bits the header names
    uint64_t trackedFileSize() const; // at 72: the file's size when tracking started
    uint64_t bitmapId() const;        // at 80
    uint64_t creationTime() const;    // at 88, a FILETIME

    // (size - header size) x 8 for a well-formed bitmap, else 0.
    uint64_t bitCount() const;
    // False for a block beyond the bits.
    bool isBlockSet(uint64_t block) const;
    // Header size 512, at least that many bytes and a block size.
    bool isWellFormed() const;

    // ORs the other bitmap's bits (another cluster node's record of the same file) into these, over the shorter of
    // the two bit lengths; its untracked-changes and file-size-changed marks carry over, and the creation time
    // becomes the later one. False, with nothing changed, when the block sizes differ or the other is not a whole
    // bitmap (malformed, or its header names more bits than it holds).
    bool merge(const ChangeBitmap& other);

private:
    uint64_t field(uint32_t offset, int width) const;

    std::vector<uint8_t> bytes_;
};

// The number of set bits after the header.
uint64_t countBitmapBits(const ChangeBitmap& bitmap);
