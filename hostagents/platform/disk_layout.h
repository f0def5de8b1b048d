#pragma once
// A disk's partition table as IOCTL_DISK_GET_DRIVE_LAYOUT_EX gives it, read from the disk's own MBR or GPT bytes
// (a disk image under disks/ or a block device). The table is outside input: anything that does not add up (a
// GPT whose header or entries fail their CRC-32, an entry outside the disk or its usable area, a chain of logical
// partitions that loops or runs away) is refused with a reason rather than guessed at. A disk without the 0x55AA
// boot signature is RAW.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hostagents/platform/handle.h"

namespace platform {

constexpr uint32_t PARTITION_STYLE_MBR = 0;
constexpr uint32_t PARTITION_STYLE_GPT = 1;
constexpr uint32_t PARTITION_STYLE_RAW = 2;
constexpr uint8_t PARTITION_LDM = 0x42;
// The GPT type of a logical-disk-manager data partition (af9b60a0-1431-4f62-bc68-3311714a69ad) in its on-disk bytes.
constexpr uint8_t kLdmDataPartitionGuid[16] = {0xa0, 0x60, 0x9b, 0xaf, 0x31, 0x14, 0x62, 0x4f,
                                               0xbc, 0x68, 0x33, 0x11, 0x71, 0x4a, 0x69, 0xad};

struct PartitionEntry {
    uint32_t style = PARTITION_STYLE_MBR;
    uint64_t startingOffset = 0; // bytes
    uint64_t length = 0;         // bytes
    uint32_t number = 0;         // 1-4 primary slots and 5 on for logical partitions; GPT entry index + 1
    uint8_t mbrType = 0;
    bool bootIndicator = false; // MBR: the active (boot) mark
    uint8_t gptType[16] = {};
    uint8_t gptId[16] = {};
};

struct DriveLayout {
    uint32_t style = PARTITION_STYLE_RAW;
    uint8_t mbrSignature[4] = {}; // the bytes at offset 440
    uint8_t gptDiskId[16] = {};   // the header's disk GUID as stored
    // Used entries only, in table order: primary slots, the extended container among them, then the logical
    // partitions in chain order; GPT entries in array order.
    std::vector<PartitionEntry> partitions;
};

// Reads `size` bytes at `offset` of the disk; false when they cannot be read.
using DiskReader = std::function<bool(uint64_t offset, void* buffer, size_t size)>;

// Parses a disk of diskLength bytes with sectors of sectorSize (512 or 4096) bytes. False with a reason.
bool parseDriveLayout(const DiskReader& read, uint64_t diskLength, uint32_t sectorSize, DriveLayout& layout,
                      std::string& reason);

// IOCTL_DISK_GET_DRIVE_LAYOUT_EX on an open disk (fault point "IOCTL_DISK_GET_DRIVE_LAYOUT_EX"). A table that
// cannot be trusted fails with ERROR_DISK_CORRUPT and its reason in *reason when given.
bool getDriveLayoutEx(HANDLE disk, DriveLayout& layout, std::string* reason = nullptr);

constexpr uint32_t ERROR_DISK_CORRUPT = 1393;

} // namespace platform
