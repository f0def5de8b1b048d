#include "hostagents/platform/boot_sector.h"

#include "hostagents/platform/byte_order.h"

#include <cstring>

namespace platform {

namespace {

bool isPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Sectors per cluster: a byte; NTFS writes values above 0x80 as a negative power of two. One past the width of the
// count is no cluster size (a sector of garbage): 0, which the caller refuses.
uint32_t sectorsPerCluster(uint8_t raw)
{
    if (raw <= 0x80)
        return raw;
    const unsigned shift = 256u - raw;
    return shift < 32 ? (1u << shift) : 0;
}

} // namespace

bool readBootSector(const uint8_t* sector, BootSectorFacts& facts)
{
    BootSectorFacts read;
    read.bytesPerSector = static_cast<uint32_t>(loadLe(sector + 11, 2));
    uint32_t perCluster = sectorsPerCluster(sector[13]);
    if (std::memcmp(sector + 3, "EXFAT   ", 8) == 0) {
        // exFAT keeps its sizes as powers of two at 108 and 109.
        // A cluster is at most 32 MiB: the two shifts add up to 25 at the most.
        if (sector[108] < 9 || sector[108] > 12 || sector[108] + sector[109] > 25)
            return false;
        read.fileSystem = "exFAT";
        read.bytesPerSector = 1u << sector[108];
        read.bytesPerCluster = read.bytesPerSector << sector[109];
        read.serialNumber = loadLe(sector + 100, 4);
        facts = read;
        return true;
    }
    if (!isPowerOfTwo(read.bytesPerSector) || read.bytesPerSector < 512 || read.bytesPerSector > 4096 ||
        !isPowerOfTwo(perCluster) || perCluster > 65536 / 512 * 16)
        return false;
    read.bytesPerCluster = read.bytesPerSector * perCluster;
    if (std::memcmp(sector + 3, "NTFS    ", 8) == 0) {
        read.fileSystem = "NTFS";
        read.totalSectors = loadLe(sector + 40, 8);
        read.mftStartLcn = loadLe(sector + 48, 8);
        read.mft2StartLcn = loadLe(sector + 56, 8);
        int8_t record = static_cast<int8_t>(sector[64]);
        if (record < 0) {
            if (record < -31)
                return false;
            read.bytesPerFileRecordSegment = 1u << -record;
        } else {
            read.bytesPerFileRecordSegment = static_cast<uint32_t>(record) * read.bytesPerCluster;
        }
        if (!isPowerOfTwo(read.bytesPerFileRecordSegment))
            return false;
        read.serialNumber = loadLe(sector + 72, 8);
        facts = read;
        return true;
    }
    if (sector[510] != 0x55 || sector[511] != 0xAA)
        return false;
    if (std::memcmp(sector + 82, "FAT32   ", 8) == 0) {
        read.fileSystem = "FAT32";
        read.serialNumber = loadLe(sector + 67, 4);
    } else if (std::memcmp(sector + 54, "FAT", 3) == 0) {
        read.fileSystem = "FAT";
        read.serialNumber = loadLe(sector + 39, 4);
    } else {
        return false;
    }
    facts = read;
    return true;
}

} // namespace platform
