#pragma once
// The footer of a VHD file (the older virtual hard disk format): the 512 bytes at the end of the file that give the
// disk's type and virtual size, checked by its cookie and checksum.
#include <cstdint>
#include <string>

struct VhdFooter {
    uint32_t diskType = 0;    // 2 fixed, 3 dynamic, 4 differencing
    uint64_t currentSize = 0; // the virtual size in bytes
    uint64_t dataOffset = 0;  // where a dynamic or differencing disk's header lies
    uint32_t blockSize = 0;   // of a dynamic or differencing disk (0 for a fixed one)
};

constexpr uint32_t kVhdFixed = 2;
constexpr uint32_t kVhdDynamic = 3;
constexpr uint32_t kVhdDifferencing = 4;

// Reads the footer (and, for a dynamic or differencing disk, the block size from its header) of the file at a
// Windows path: 0, the open or read error, or ERROR_VIRTDISK_NOT_VIRTUAL_DISK for a file that is no VHD.
uint32_t readVhdFooter(const std::wstring& path, VhdFooter& footer);
