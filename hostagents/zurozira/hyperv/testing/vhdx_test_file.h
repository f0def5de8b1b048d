#pragma once
// Small VHDX files for tests, written byte by byte: two headers, one region table, the metadata items the reader
// takes (with a parent locator for a differencing disk), table entries and sector bitmaps as the test gives them.
// qemu-img makes real base disks; it cannot make differencing ones, so chains come from here.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace hyperv_testing {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kVhdxMiB = kMiB;

struct VhdxTestFile {
    uint64_t virtualSize = 8 * kVhdxMiB;
    uint32_t blockSize = 2 * kVhdxMiB;
    // Payload block -> (entry state, file offset in MiB); the data itself is never written.
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> entries;
    // Chunk -> runs of set bits (first sector, sector count) of its present sector bitmap, written at the end of
    // the file.
    std::map<uint64_t, std::vector<std::pair<uint64_t, uint64_t>>> sectorBitmaps;
    bool logPending = false;
    bool corruptHeaders = false;
    // The region table at 192 KiB: a wrong checksum, or no metadata region; the copy at 256 KiB is always whole.
    bool corruptFirstRegionTable = false;
    bool firstRegionTableLacksMetadata = false;
    // A region the reader does not know, in both tables: 0 none, 1 optional, 2 required.
    int unknownRegion = 0;
    // The length the metadata table states for the file parameters item (8 in a sound file; the item itself holds
    // the block size and flags in its first 8 bytes and zeros after).
    uint32_t fileParametersLength = 8;
    // A differencing disk: the has-parent flag and a parent locator with the keys that are not empty.
    bool hasParent = false;
    std::wstring relativePath;
    std::wstring absolutePath;
};

// Writes the file at a Linux path.
void writeVhdxTestFile(const std::string& path, const VhdxTestFile& spec);

} // namespace hyperv_testing
