#pragma once
// What a volume's first sector tells about its file system, as Windows reports it (GetVolumeInformation's name,
// the cluster size, and the NTFS figures of FSCTL_GET_NTFS_VOLUME_DATA). The sector is outside input: a field that
// does not add up (a sector size that is no power of two, a zero cluster size) leaves the volume unrecognised.
#include <cstdint>
#include <string>

namespace platform {

struct BootSectorFacts {
    std::string fileSystem; // "NTFS", "exFAT", "FAT32", "FAT"; empty when not recognised
    uint32_t bytesPerSector = 0;
    uint32_t bytesPerCluster = 0;
    // NTFS's 64-bit serial number, FAT's and exFAT's 32-bit volume id (Windows reports the low 32 bits).
    uint64_t serialNumber = 0;
    // NTFS only.
    uint64_t totalSectors = 0;
    uint64_t mftStartLcn = 0;
    uint64_t mft2StartLcn = 0;
    uint32_t bytesPerFileRecordSegment = 0;
};

// Reads the 512-byte first sector of a volume; false when it holds no file system this reader knows.
bool readBootSector(const uint8_t* sector, BootSectorFacts& facts);

} // namespace platform
