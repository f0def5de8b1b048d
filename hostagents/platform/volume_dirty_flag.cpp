/*
 * Answers whether the file system in a partition of a simulated disk is marked dirty, reading the
 * image bytes directly. simVolumeDirtyFlag reads the first sector, lets readBootSector name the
 * file system, and tests one bit there for the FAT family and exFAT. For NTFS it passes the boot
 * sector's figures to ntfsDirty, which reads a record of the master file table, repairs its stride
 * ends with applyFixups and walks its attributes. An absent result means error holds the reason.
 */
#include "hostagents/platform/volume_dirty_flag.h"

#include "hostagents/platform/boot_sector.h"
#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/win32_errors.h"

#include <cstring>
#include <vector>

namespace platform {

namespace {

constexpr uint32_t ERROR_FILE_CORRUPT = 1392;
constexpr uint32_t kVolumeMftRecord = 3;
constexpr uint32_t kVolumeInformation = 0x70;
constexpr uint32_t kEndOfAttributes = 0xffffffff;

// The update sequence array puts the last two bytes of each 512-byte stride of a record back in place; a stride whose
// check value differs was torn in writing.
bool applyFixups(std::vector<uint8_t>& record)
{
    const size_t arrayOffset = loadLe(record.data() + 4, 2);
    const size_t count = loadLe(record.data() + 6, 2);
    // The array holds the check value followed by one saved pair per stride, so a count of 3
    // covers two strides, 1024 bytes. Both the array and the strides must fit in the record before
    // the loop touches them.
    if (count < 2 || arrayOffset + 2 * count > record.size() || (count - 1) * 512 > record.size())
        return false;
    for (size_t i = 1; i < count; ++i) {
        uint8_t* end = record.data() + i * 512 - 2;
        if (std::memcmp(end, record.data() + arrayOffset, 2) != 0)
            return false;
        std::memcpy(end, record.data() + arrayOffset + 2 * i, 2);
    }
    return true;
}

std::optional<bool> ntfsDirty(uint32_t disk, uint64_t offset, uint64_t length, const BootSectorFacts& facts,
                              uint32_t& error)
{
    const uint32_t size = facts.bytesPerFileRecordSegment;
    // Set beforehand so that each bare return of nullopt below reports a corrupt file system; only
    // a failed read replaces it. It stays set on success too, so it means something only when no
    // value is returned.
    error = ERROR_FILE_CORRUPT;
    // The figures come from the boot sector: the record must lie inside the partition before anything is read.
    if (size < 512 || size > 65536 || size % 512 != 0 || facts.bytesPerCluster == 0 ||
        facts.mftStartLcn >= length / facts.bytesPerCluster)
        return std::nullopt;
    // The cluster check above keeps this product below length, so it cannot overflow. With
    // 4096-byte clusters, 1024-byte records and a table at cluster 4, the record starts at 16384 +
    // 3072 = 19456.
    const uint64_t at = facts.mftStartLcn * facts.bytesPerCluster + uint64_t{kVolumeMftRecord} * size;
    if (at + size > length)
        return std::nullopt;
    std::vector<uint8_t> record(size);
    if (!readSimDiskBytes(disk, offset + at, record.data(), size)) {
        error = getLastError();
        return std::nullopt;
    }
    // The fixups must be undone before any field is read, since a field may span the end of a
    // stride.
    if (std::memcmp(record.data(), "FILE", 4) != 0 || !applyFixups(record))
        return std::nullopt;
    size_t attribute = loadLe(record.data() + 0x14, 2);
    while (attribute + 8 <= size) {
        const uint32_t type = static_cast<uint32_t>(loadLe(record.data() + attribute, 4));
        if (type == kEndOfAttributes)
            break;
        const uint32_t attributeLength = static_cast<uint32_t>(loadLe(record.data() + attribute + 4, 4));
        // The minimum of 24 keeps the header reads below inside the attribute and makes the walk
        // advance, as a length of 0 would loop forever.
        if (attributeLength < 24 || attribute + attributeLength > size)
            return std::nullopt;
        if (type == kVolumeInformation) {
            // Resident, with the flags at byte 10 of its 12-byte value.
            const size_t valueLength = loadLe(record.data() + attribute + 0x10, 4);
            const size_t value = attribute + loadLe(record.data() + attribute + 0x14, 2);
            if (record[attribute + 8] != 0 || valueLength < 12 || value + 12 > attribute + attributeLength)
                return std::nullopt;
            return (loadLe(record.data() + value + 10, 2) & 0x1) != 0;
        }
        attribute += attributeLength;
    }
    return std::nullopt;
}

} // namespace

std::optional<bool> simVolumeDirtyFlag(uint32_t disk, uint64_t offset, uint64_t length, std::string& fileSystem,
                                       uint32_t& error)
{
    uint8_t sector[512];
    if (!readSimDiskBytes(disk, offset, sector, sizeof sector)) {
        error = getLastError();
        return std::nullopt;
    }
    BootSectorFacts facts;
    if (!readBootSector(sector, facts)) {
        error = ERROR_UNRECOGNIZED_VOLUME;
        return std::nullopt;
    }
    // Filled in before the flag is read, so a caller learns the name even when the NTFS records
    // turn out corrupt.
    fileSystem = facts.fileSystem;
    if (facts.fileSystem == "NTFS")
        return ntfsDirty(disk, offset, length, facts, error);
    if (facts.fileSystem == "FAT32")
        return (sector[0x41] & 0x1) != 0;
    if (facts.fileSystem == "FAT")
        return (sector[0x25] & 0x1) != 0;
    // Bit 1 of exFAT's volume flags is the dirty bit; bit 0 tells which FAT is active.
    if (facts.fileSystem == "exFAT")
        return (loadLe(sector + 106, 2) & 0x2) != 0;
    error = ERROR_UNRECOGNIZED_VOLUME;
    return std::nullopt;
}

} // namespace platform
