#pragma once
// Storage commands to an open disk device: its capacity, and a SCSI UNMAP of a byte range.
#include <array>
#include <cstddef>
#include <cstdint>

#include "hostagents/platform/handle.h"

struct DiskCapacity {
    uint32_t blockLength = 0; // bytes per logical block
    int64_t numberOfBlocks = 0;
    int64_t diskLength = 0; // bytes
};

class ScsiOp {
public:
    // The pass-through request of one UNMAP: header, command block, sense area and a one-descriptor parameter list.
    static constexpr size_t kUnmapRequestSize = 208;
    using UnmapRequest = std::array<uint8_t, kUnmapRequestSize>;

    static bool readDiskCapacity(platform::HANDLE device, DiskCapacity& capacity);
    // Releases the whole blocks inside [offset, offset + length): the start is rounded up and the end down to the
    // block length, so no byte outside the range is released. A range without a whole block, a device that reports
    // a block length of 0, and an UNMAP the device refuses (SCSI status or sense data) all fail.
    static bool unmap(platform::HANDLE device, uint64_t offset, uint64_t length);

    static UnmapRequest buildUnmapRequest(uint64_t firstBlock, uint32_t blocks);
};
