/*
 * Builds MBR and GPT partition tables in memory and writes them to the image behind a simstore
 * disk handle. The controls that write look up their injected fault, then go through openDisk for
 * the descriptor, number and size that the later steps share. A layout is checked completely
 * before the first byte goes out, so a refused one leaves the image as it was. Writes go through
 * writeAt and end in one sync. createDisk and cleanDisk drop the disk's volume records after that
 * sync, while setDriveLayoutEx leaves them alone.
 */
#include "hostagents/platform/disk_layout_writer.h"

#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/com.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/win32_errors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace platform {

namespace {

constexpr uint64_t kSector = 512;
constexpr uint32_t kGptEntries = 128;
constexpr uint32_t kGptEntrySize = 128;
// These 32 sectors are part of the 34 in kGptFirstUsableOffset and the 33 in kGptBackupBytes, so a
// change to the entry count or size must change those constants too.
constexpr uint64_t kGptEntrySectors = kGptEntries * kGptEntrySize / kSector; // 32

// A GUID goes to disk in mixed order: the first three fields little-endian, the last eight bytes
// as they stand. ebd0a0a2-b9e5-4433-87c0-... becomes a2 a0 d0 eb, e5 b9, 33 44, 87 c0 and so on.
void storeGuid(uint8_t* out, const GUID& guid)
{
    storeLe(out, guid.Data1, 4);
    storeLe(out + 4, guid.Data2, 2);
    storeLe(out + 6, guid.Data3, 2);
    std::memcpy(out + 8, guid.Data4, 8);
}

bool isZero(const GUID& guid) { return guid == GUID{}; }

uint32_t crc(const uint8_t* data, size_t size)
{
    return static_cast<uint32_t>(::crc32(0, data, static_cast<uInt>(size)));
}

// The open simstore disk behind a handle, with its size.
struct OpenDisk {
    // Borrowed from the handle, so nothing here closes it.
    int fd = -1;
    uint32_t number = 0;
    uint64_t size = 0;
    // A partial sector at the end of the image does not count. 1 MiB gives 2048 sectors and a last
    // LBA of 2047. A size under one sector would wrap, which the minimum in openDisk rules out.
    uint64_t lastLba() const { return size / kSector - 1; }
};

bool openDisk(HANDLE handle, OpenDisk& disk)
{
    // The lookup comes before any use of the descriptor, so a handle of another kind gets
    // ERROR_INVALID_FUNCTION and not a file error.
    std::optional<uint32_t> number = simDiskNumberOfHandle(handle);
    if (!number)
        return failWith(ERROR_INVALID_FUNCTION);
    struct stat st {};
    disk.fd = fdFromHandle(handle);
    if (::fstat(disk.fd, &st) != 0)
        return failWith(setLastErrorFromErrno(errno));
    disk.number = *number;
    disk.size = static_cast<uint64_t>(st.st_size);
    // The smallest disk that holds a GPT and one sector of data.
    if (disk.size < 2 * kGptFirstUsableOffset)
        return failWith(ERROR_INVALID_PARAMETER);
    return true;
}

// Writes the whole range or fails with the last error set. pwrite may take only part of the data,
// so the loop goes on from what was done; on failure the earlier part stays written.
bool writeAt(const OpenDisk& disk, uint64_t offset, const uint8_t* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pwrite(disk.fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 sets no errno, hence the fixed code for that case.
        if (n <= 0)
            return failWith(n < 0 ? setLastErrorFromErrno(errno) : ERROR_WRITE_FAULT);
        done += static_cast<size_t>(n);
    }
    return true;
}

bool sync(const OpenDisk& disk) { return ::fsync(disk.fd) == 0 || failWith(setLastErrorFromErrno(errno)); }

// Sector 0 of an MBR disk: boot code area zero, the signature, four slots, 0x55AA.
std::vector<uint8_t> mbrSector(uint32_t signature)
{
    std::vector<uint8_t> sector(kSector, 0);
    // Stored little-endian: 0x12345678 becomes 78 56 34 12.
    storeLe(&sector[440], signature, 4);
    sector[510] = 0x55;
    sector[511] = 0xAA;
    return sector;
}

// Fills one 16-byte slot. The start and count fields hold 32 bits each, so callers must bring both
// into that range first.
void storeMbrSlot(uint8_t* slot, uint8_t type, bool boot, uint64_t firstSector, uint64_t sectors)
{
    slot[0] = boot ? 0x80 : 0x00;
    // CHS addresses past what they can hold, as every partition of a disk this size has them.
    slot[1] = 0xFE;
    slot[2] = 0xFF;
    slot[3] = 0xFF;
    slot[4] = type;
    slot[5] = 0xFE;
    slot[6] = 0xFF;
    slot[7] = 0xFF;
    storeLe(slot + 8, firstSector, 4);
    storeLe(slot + 12, sectors, 4);
}

// Writes a whole GPT: protective MBR, both entry arrays and both headers.
bool writeGpt(const OpenDisk& disk, const GUID& diskId, const std::vector<uint8_t>& entries)
{
    std::vector<uint8_t> mbr = mbrSector(0);
    // The protective entry covers everything after sector 0: 2047 sectors on a disk of 2048. A
    // disk too large for the 32-bit field gets the field's maximum.
    storeMbrSlot(&mbr[446], 0xEE, false, 1, std::min<uint64_t>(disk.lastLba(), 0xFFFFFFFFu));
    mbr[447] = 0x00; // the protective entry starts at CHS 0/0/2
    mbr[448] = 0x02;
    mbr[449] = 0x00;

    const uint64_t last = disk.lastLba();
    // The backup mirrors the start of the disk, entries first and header in the last sector. With
    // 2048 sectors the entries fill LBA 2015 to 2046 and the header is at 2047.
    const uint64_t backupEntries = last - kGptEntrySectors;
    // The two headers differ only in their own LBA, the other header's LBA and the place of their
    // entry array, and therefore in their CRC.
    auto header = [&](uint64_t current, uint64_t backup, uint64_t entriesLba) {
        std::vector<uint8_t> h(kSector, 0);
        std::memcpy(&h[0], "EFI PART", 8);
        storeLe(&h[8], 0x00010000, 4);
        storeLe(&h[12], 92, 4);
        storeLe(&h[24], current, 8);
        storeLe(&h[32], backup, 8);
        storeLe(&h[40], kGptFirstUsableOffset / kSector, 8);
        // The last usable LBA is inclusive: 2047 - 33 = 2014, the sector just before the backup
        // entries.
        storeLe(&h[48], last - kGptBackupBytes / kSector, 8);
        storeGuid(&h[56], diskId);
        storeLe(&h[72], entriesLba, 8);
        storeLe(&h[80], kGptEntries, 4);
        storeLe(&h[84], kGptEntrySize, 4);
        // Covers the full 16,384 bytes, unused entries included, so the caller must pass the whole
        // array and not only the used part.
        storeLe(&h[88], crc(entries.data(), entries.size()), 4);
        // Must be the last store: the CRC covers the 92 header bytes with its own field still
        // zero.
        storeLe(&h[16], crc(h.data(), 92), 4);
        return h;
    };
    std::vector<uint8_t> primary = header(1, last, 2);
    std::vector<uint8_t> secondary = header(last, 1, backupEntries);
    // The first failed write stops the chain, and what was written before it stays in the image.
    return writeAt(disk, 0, mbr.data(), mbr.size()) && writeAt(disk, kSector, primary.data(), primary.size()) &&
           writeAt(disk, 2 * kSector, entries.data(), entries.size()) &&
           writeAt(disk, backupEntries * kSector, entries.data(), entries.size()) &&
           writeAt(disk, last * kSector, secondary.data(), secondary.size()) && sync(disk);
}

struct Span {
    uint64_t first = 0;
    uint64_t end = 0; // one past the last byte
};

// Partitions lie on whole sectors inside [low, high) and apart from each other.
bool spansFit(std::vector<Span> spans, uint64_t low, uint64_t high)
{
    // Once sorted by start, any overlap shows between neighbours. The vector is a copy, so the
    // caller's order is kept.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.first < b.first; });
    // Starting at low lets the overlap test check the lower bound of the first span as well.
    uint64_t previousEnd = low;
    for (const Span& span : spans) {
        // An end at or before the start means an empty partition, or a start plus length that
        // wrapped past 64 bits. A span may begin exactly where the previous one ended.
        if (span.first % kSector || span.end % kSector || span.end <= span.first || span.first < previousEnd ||
            span.end > high)
            return false;
        previousEnd = span.end;
    }
    return true;
}

// Replaces sector 0 as a whole, with the boot code area zeroed, and fills primary slots only.
bool setMbrLayout(const OpenDisk& disk, const DriveLayoutInformationEx& layout)
{
    std::vector<uint8_t> sector = mbrSector(layout.signature);
    std::vector<Span> spans;
    int slot = 0;
    // Both bounds are needed: the caller's count may be larger than the vector.
    for (uint32_t i = 0; i < layout.partitionCount && i < layout.entries.size(); ++i) {
        const PartitionInformationEx& entry = layout.entries[i];
        // Skipped entries leave no gap: if entries 0 and 2 are used, they land in slots 0 and 1.
        if (entry.partitionType == 0 && entry.partitionLength == 0)
            continue; // an unused slot
        // Refuses a fifth used entry, a length without a type, and sector numbers that
        // storeMbrSlot could not hold. A type without a length passes here and is refused by
        // spansFit.
        if (slot == 4 || entry.partitionType == 0 || entry.partitionLength / kSector > 0xFFFFFFFFu ||
            entry.startingOffset / kSector > 0xFFFFFFFFu)
            return failWith(ERROR_INVALID_PARAMETER);
        spans.push_back({entry.startingOffset, entry.startingOffset + entry.partitionLength});
        storeMbrSlot(&sector[446 + 16 * slot], entry.partitionType, entry.bootIndicator, entry.startingOffset / kSector,
                     entry.partitionLength / kSector);
        ++slot;
    }
    // The lower bound of one sector keeps partitions off the MBR itself.
    if (!spansFit(spans, kSector, disk.size))
        return failWith(ERROR_INVALID_PARAMETER);
    return writeAt(disk, 0, sector.data(), sector.size()) && sync(disk);
}

bool setGptLayout(const OpenDisk& disk, const DriveLayoutInformationEx& layout)
{
    const uint64_t usableLow = kGptFirstUsableOffset;
    // Rounded down to whole sectors first, to agree with lastLba. For 1 MiB this is 1,048,576 -
    // 16,896 = 1,031,680, the start of LBA 2015.
    const uint64_t usableHigh = disk.size / kSector * kSector - kGptBackupBytes;
    // The usable area the caller states must lie within the one the two tables leave.
    if (layout.startingUsableOffset < usableLow || layout.usableLength == 0 ||
        layout.startingUsableOffset + layout.usableLength > usableHigh)
        return failWith(ERROR_INVALID_PARAMETER);
    std::vector<uint8_t> entries(kGptEntries * kGptEntrySize, 0);
    std::vector<Span> spans;
    uint32_t used = 0;
    for (uint32_t i = 0; i < layout.partitionCount && i < layout.entries.size(); ++i) {
        const PartitionInformationEx& entry = layout.entries[i];
        // A zero type marks an unused entry. Used ones are packed to the front, so an entry's
        // index in the table can differ from its index in the request.
        if (isZero(entry.gptType))
            continue;
        // 36 units of two bytes fill the name field exactly, from byte 56 to 127 of the entry.
        if (used == kGptEntries || entry.name.size() > 36)
            return failWith(ERROR_INVALID_PARAMETER);
        spans.push_back({entry.startingOffset, entry.startingOffset + entry.partitionLength});
        // A copy, so a newly made id reaches the disk but not the caller's layout.
        GUID id = entry.gptId;
        if (isZero(id) && coCreateGuid(id) != 0)
            return failWith(ERROR_GEN_FAILURE);
        uint8_t* out = &entries[used * kGptEntrySize];
        storeGuid(out, entry.gptType);
        storeGuid(out + 16, id);
        storeLe(out + 32, entry.startingOffset / kSector, 8);
        // The last LBA is inclusive: a partition of 1 MiB starting at 1 MiB runs from LBA 2048 to
        // 4095.
        storeLe(out + 40, (entry.startingOffset + entry.partitionLength) / kSector - 1, 8);
        storeLe(out + 48, entry.attributes, 8);
        for (size_t c = 0; c < entry.name.size(); ++c)
            storeLe(out + 56 + 2 * c, static_cast<uint16_t>(entry.name[c]), 2);
        ++used;
    }
    // Partitions are held to the area the caller stated, which may be narrower than the one
    // writeGpt records in the headers.
    if (!spansFit(spans, layout.startingUsableOffset, layout.startingUsableOffset + layout.usableLength))
        return failWith(ERROR_INVALID_PARAMETER);
    return writeGpt(disk, layout.diskId, entries);
}

// Forgets the volumes of the disk's earlier partitions.
bool forgetVolumesOf(uint32_t number)
{
    return removeVolumeElements("disk", std::to_string(number)) || failWith(ERROR_WRITE_FAULT);
}

} // namespace

GUID msftReservedPartitionGuid()
{
    return GUID{0xe3c9e316, 0x0b5c, 0x4db8, {0x81, 0x7d, 0xf9, 0x2d, 0xf0, 0x02, 0x15, 0xae}};
}

GUID basicDataPartitionGuid()
{
    return GUID{0xebd0a0a2, 0xb9e5, 0x4433, {0x87, 0xc0, 0x68, 0xb6, 0xb7, 0x26, 0x99, 0xc7}};
}

bool createDisk(HANDLE handle, const CreateDiskRequest& request)
{
    if (auto fault = injectedFault("IOCTL_DISK_CREATE_DISK"))
        return failWith(*fault);
    OpenDisk disk;
    if (!openDisk(handle, disk))
        return false;
    if (request.style == PARTITION_STYLE_MBR) {
        std::vector<uint8_t> sector = mbrSector(request.signature);
        std::vector<uint8_t> zero(kSector, 0);
        // Both GPT headers go, so that no reader takes a stale GPT for the disk's table.
        if (!writeAt(disk, 0, sector.data(), sector.size()) || !writeAt(disk, kSector, zero.data(), zero.size()) ||
            !writeAt(disk, disk.lastLba() * kSector, zero.data(), zero.size()) || !sync(disk))
            return false;
        return forgetVolumesOf(disk.number);
    }
    if (request.style == PARTITION_STYLE_GPT) {
        // A larger count is accepted, but the array written still has 128 entries.
        if (request.maxPartitionCount < kGptEntries)
            return failWith(ERROR_INVALID_PARAMETER);
        std::vector<uint8_t> entries(kGptEntries * kGptEntrySize, 0);
        return writeGpt(disk, request.diskId, entries) && forgetVolumesOf(disk.number);
    }
    return failWith(ERROR_INVALID_PARAMETER);
}

bool cleanDisk(HANDLE handle)
{
    if (auto fault = injectedFault("CleanDisk"))
        return failWith(*fault);
    OpenDisk disk;
    if (!openDisk(handle, disk))
        return false;
    // Half the disk at most, so the two zeroed ranges never overlap. On the smallest disk openDisk
    // accepts, 34,816 bytes, each range is 34 sectors and still covers the GPT structures at its
    // end.
    const uint64_t span = std::min<uint64_t>(1ull << 20, disk.size / 2);
    std::vector<uint8_t> zero(span, 0);
    // Counted from the last whole sector, where writeGpt puts the backup header, and not from the
    // raw image size.
    const uint64_t end = disk.size / kSector * kSector;
    return writeAt(disk, 0, zero.data(), zero.size()) && writeAt(disk, end - span, zero.data(), zero.size()) &&
           sync(disk) && forgetVolumesOf(disk.number);
}

// The style of the request alone picks the format. Neither the table already on the disk nor the
// style of the single entries is looked at.
bool setDriveLayoutEx(HANDLE handle, const DriveLayoutInformationEx& layout)
{
    if (auto fault = injectedFault("IOCTL_DISK_SET_DRIVE_LAYOUT_EX"))
        return failWith(*fault);
    OpenDisk disk;
    if (!openDisk(handle, disk))
        return false;
    if (layout.style == PARTITION_STYLE_MBR)
        return setMbrLayout(disk, layout);
    if (layout.style == PARTITION_STYLE_GPT)
        return setGptLayout(disk, layout);
    return failWith(ERROR_INVALID_PARAMETER);
}

bool updateDiskProperties(HANDLE handle)
{
    if (auto fault = injectedFault("IOCTL_DISK_UPDATE_PROPERTIES"))
        return failWith(*fault);
    // Does not go through openDisk, so its minimum size does not apply here.
    if (!simDiskNumberOfHandle(handle))
        return failWith(ERROR_INVALID_FUNCTION);
    return true;
}

} // namespace platform
