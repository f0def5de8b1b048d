#pragma once
// Disk images for tests of simstore and the disk manager: sparse files under <root>/disks with real MBR or GPT
// bytes (CRC-32s computed), side records, and NTFS boot sectors at a partition's start.
#include <cstdint>
#include <string>
#include <vector>

namespace platform::testing {

struct MbrPartition {
    uint8_t type = 0x07;
    uint64_t firstSector = 2048;
    uint64_t sectors = 0;
    bool active = false;
};

struct GptPartition {
    std::string typeGuid; // "c12a7328-f81f-11d2-ba4b-00a0c93ec93b"
    uint64_t firstLba = 2048;
    uint64_t lastLba = 0;
};

// The 16 bytes of a GUID text as GPT stores them (first three groups little-endian).
std::vector<uint8_t> gptGuidBytes(const std::string& text);

// Writes disks/<n>.img of `size` bytes (sparse) under root with an MBR of the signature and partitions.
void writeMbrDisk(const std::string& root, uint32_t number, uint64_t size, uint32_t signature,
                  const std::vector<MbrPartition>& partitions);
// Writes disks/<n>.img with a protective MBR, a primary and a backup GPT of 128 entries.
void writeGptDisk(const std::string& root, uint32_t number, uint64_t size, const std::string& diskGuid,
                  const std::vector<GptPartition>& partitions);
// Writes an NTFS boot sector at the byte offset of disk n (4096-byte clusters, 1024-byte file records).
void writeNtfsBootSector(const std::string& root, uint32_t number, uint64_t offset, uint64_t sectors, uint64_t serial);
// Writes disks/<n>.conf as given.
void writeSideRecord(const std::string& root, uint32_t number, const std::string& text);

// Disk and partition sizes in the tests' images.
inline constexpr uint64_t kMiB = 1ull << 20;

inline constexpr const char* kEfiSystemGuid = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b";
inline constexpr const char* kBasicDataGuid = "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7";
inline constexpr const char* kLdmDataGuid = "af9b60a0-1431-4f62-bc68-3311714a69ad";

} // namespace platform::testing
