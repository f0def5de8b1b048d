/*
 * Decodes a disk's partition table into a list of partitions with byte offsets and lengths.
 * getDriveLayoutEx finds the length and sector size behind a handle and gives parseDriveLayout a
 * bounded reader; sector 0 then decides between the GPT parser and the MBR parser, which goes on
 * to the chain of logical partitions. The parsers reach the disk only through that reader. The
 * first inconsistency ends the parse with false and a reason, and the layout may by then hold the
 * partitions found before it.
 */
#include "hostagents/platform/disk_layout.h"

#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"

#include <cerrno>
#include <cstring>
#include <linux/fs.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// These limits bound the work and memory that values read from a damaged disk can demand: the
// largest GPT entry array is 4096 * 4096 bytes, or 16 MiB.
constexpr size_t kMaxLogicalPartitions = 128;
constexpr uint32_t kMaxGptEntries = 4096;
constexpr uint32_t kMaxGptEntrySize = 4096;

// The reflected CRC-32 that GPT uses for its header and entry array. Empty input gives 0, because
// the initial value and the final XOR cancel out.
uint32_t crc32(const uint8_t* data, size_t size)
{
    static uint32_t table[256];
    // Initialising this static fills the table once, before the first lookup, and the language
    // makes concurrent first calls wait for it.
    static bool ready = [] {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        return true;
    }();
    (void)ready;
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

bool isExtended(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

bool fail(std::string& reason, const std::string& text)
{
    reason = text;
    return false;
}

// A run of sectors [first, first + count) that must lie on the disk.
bool onDisk(uint64_t first, uint64_t count, uint64_t sectors)
{
    // Subtracting instead of adding keeps huge on-disk values from wrapping past the check. With
    // first 100, count 50 and 120 sectors, 50 <= 20 fails.
    return count > 0 && first < sectors && count <= sectors - first;
}

// Follows the linked list of extended boot records. Each holds at most one logical partition in
// its first entry and the link to the next record in its second.
bool parseLogicals(const DiskReader& read, uint64_t extendedStart, uint64_t extendedCount, uint32_t sectorSize,
                   DriveLayout& layout, std::string& reason)
{
    std::set<uint64_t> visited;
    uint64_t ebr = extendedStart;
    std::vector<uint8_t> sector(sectorSize);
    for (uint32_t number = 5;; ++number) {
        if (layout.partitions.size() > kMaxLogicalPartitions + 4)
            return fail(reason, "MBR: more than " + std::to_string(kMaxLogicalPartitions) + " logical partitions");
        // An empty record adds no partition, so the count above cannot stop a loop made of such
        // records; remembering the visited sectors does.
        if (!visited.insert(ebr).second)
            return fail(reason, "MBR: the chain of logical partitions loops at sector " + std::to_string(ebr));
        if (!read(ebr * sectorSize, sector.data(), sectorSize))
            return fail(reason, "MBR: cannot read the extended boot record at sector " + std::to_string(ebr));
        if (sector[510] != 0x55 || sector[511] != 0xAA)
            return fail(reason, "MBR: the extended boot record at sector " + std::to_string(ebr) +
                                    " lacks its 0x55AA signature");
        const uint8_t* logical = sector.data() + 446;
        const uint8_t* next = logical + 16;
        if (logical[4] != 0) {
            // A logical partition's start is relative to its own boot record, while the link below
            // is relative to the start of the extended partition. With the extended partition at
            // 2048, a link of 102400 leads to sector 104448, and a partition start of 2048 there
            // means sector 106496.
            uint64_t first = ebr + loadLe(logical + 8, 4);
            uint64_t count = loadLe(logical + 12, 4);
            // A relative start of 0 would put the partition on top of its own boot record. The
            // limit passed to onDisk is the end of the extended partition, not of the disk.
            if (loadLe(logical + 8, 4) == 0 || !onDisk(first, count, extendedStart + extendedCount) ||
                first < extendedStart)
                return fail(reason, "MBR: logical partition " + std::to_string(number) +
                                        " lies outside its extended partition");
            PartitionEntry entry;
            entry.startingOffset = first * sectorSize;
            entry.length = count * sectorSize;
            entry.number = number;
            entry.mbrType = logical[4];
            entry.bootIndicator = logical[0] != 0;
            layout.partitions.push_back(entry);
        } else {
            // Cancels the loop's increment, so an empty record uses up no number and logical
            // partitions stay numbered 5, 6, 7 without gaps.
            --number;
        }
        if (next[4] == 0)
            return true;
        if (!isExtended(next[4]))
            return fail(reason, "MBR: the link after sector " + std::to_string(ebr) + " is not an extended entry");
        uint64_t nextEbr = extendedStart + loadLe(next + 8, 4);
        // A relative link of 0 would lead back to the first record of the chain.
        if (loadLe(next + 8, 4) == 0 || nextEbr >= extendedStart + extendedCount)
            return fail(reason,
                        "MBR: the link after sector " + std::to_string(ebr) + " points outside the extended partition");
        ebr = nextEbr;
    }
}

// Reads the four primary slots first and the logical partitions last, so primaries come first in
// the layout and the logicals are not part of the overlap test below.
bool parseMbr(const DiskReader& read, const uint8_t* mbr, uint64_t sectors, uint32_t sectorSize, DriveLayout& layout,
              std::string& reason)
{
    layout.style = PARTITION_STYLE_MBR;
    std::memcpy(layout.mbrSignature, mbr + 440, 4);
    int extendedSlots = 0;
    uint64_t extendedStart = 0, extendedCount = 0;
    for (int slot = 0; slot < 4; ++slot) {
        const uint8_t* e = mbr + 446 + 16 * slot;
        if (e[4] == 0)
            continue;
        uint64_t first = loadLe(e + 8, 4);
        uint64_t count = loadLe(e + 12, 4);
        // Sector 0 holds the table itself, so no partition may start there.
        if (first == 0 || !onDisk(first, count, sectors))
            return fail(reason, "MBR: partition " + std::to_string(slot + 1) + " lies outside the disk");
        for (const auto& other : layout.partitions) {
            uint64_t otherFirst = other.startingOffset / sectorSize;
            // The ranges are half-open: a partition of 2048 sectors at 2048 ends before 4096, and
            // a neighbour starting at 4096 does not overlap it.
            if (first < otherFirst + other.length / sectorSize && otherFirst < first + count)
                return fail(reason, "MBR: partition " + std::to_string(slot + 1) + " overlaps partition " +
                                        std::to_string(other.number));
        }
        PartitionEntry entry;
        entry.startingOffset = first * sectorSize;
        entry.length = count * sectorSize;
        // The number follows the slot, not the position in the list: with slots 0 and 2 in use the
        // partitions are 1 and 3.
        entry.number = static_cast<uint32_t>(slot + 1);
        entry.mbrType = e[4];
        entry.bootIndicator = e[0] != 0;
        // The extended partition is listed as an entry of its own besides the logicals inside it,
        // so adding up all the lengths counts that space twice.
        layout.partitions.push_back(entry);
        if (isExtended(e[4])) {
            if (++extendedSlots > 1)
                return fail(reason, "MBR: more than one extended partition");
            extendedStart = first;
            extendedCount = count;
        }
    }
    return extendedSlots == 0 || parseLogicals(read, extendedStart, extendedCount, sectorSize, layout, reason);
}

// Checks the primary header, then the entry array, then each entry, so that no offset or size is
// used before the checksum covering it has matched.
bool parseGpt(const DiskReader& read, uint64_t sectors, uint32_t sectorSize, DriveLayout& layout, std::string& reason)
{
    std::vector<uint8_t> header(sectorSize);
    if (sectors < 3 || !read(sectorSize, header.data(), sectorSize))
        return fail(reason, "GPT: cannot read the header at sector 1");
    if (std::memcmp(header.data(), "EFI PART", 8) != 0)
        return fail(reason, "GPT: the protective MBR is not followed by a GPT header");
    uint32_t headerSize = static_cast<uint32_t>(loadLe(header.data() + 12, 4));
    // The fields read below end at byte 92, and the upper bound keeps the checksummed range inside
    // the one sector that was read.
    if (headerSize < 92 || headerSize > sectorSize)
        return fail(reason, "GPT: header size " + std::to_string(headerSize) + " is not valid");
    uint32_t storedCrc = static_cast<uint32_t>(loadLe(header.data() + 16, 4));
    std::vector<uint8_t> copy(header.begin(), header.begin() + headerSize);
    // The stored checksum was computed with its own field set to zero, so that field is cleared in
    // a copy and the header stays intact.
    std::memset(copy.data() + 16, 0, 4);
    if (crc32(copy.data(), copy.size()) != storedCrc)
        return fail(reason, "GPT: header CRC-32 does not match");
    uint64_t myLba = loadLe(header.data() + 24, 8);
    uint64_t firstUsable = loadLe(header.data() + 40, 8);
    uint64_t lastUsable = loadLe(header.data() + 48, 8);
    uint64_t entriesLba = loadLe(header.data() + 72, 8);
    uint32_t entryCount = static_cast<uint32_t>(loadLe(header.data() + 80, 4));
    uint32_t entrySize = static_cast<uint32_t>(loadLe(header.data() + 84, 4));
    uint32_t entriesCrc = static_cast<uint32_t>(loadLe(header.data() + 88, 4));
    if (myLba != 1)
        return fail(reason, "GPT: the header does not say it is at sector 1");
    if (firstUsable > lastUsable || lastUsable >= sectors)
        return fail(reason, "GPT: the usable area lies outside the disk");
    // This comes before the array is sized and allocated. The minimum of 128 bytes also covers
    // each entry field read below.
    if (entryCount > kMaxGptEntries || entrySize < 128 || entrySize > kMaxGptEntrySize || entrySize % 8 != 0)
        return fail(reason, "GPT: " + std::to_string(entryCount) + " entries of " + std::to_string(entrySize) +
                                " bytes is not a valid entry array");
    uint64_t arrayBytes = static_cast<uint64_t>(entryCount) * entrySize;
    // Rounds up to whole sectors: 128 entries of 128 bytes are 16384 bytes, which is 32 sectors of
    // 512 or 4 of 4096.
    uint64_t arraySectors = (arrayBytes + sectorSize - 1) / sectorSize;
    if (entriesLba < 2 || (arraySectors > 0 && !onDisk(entriesLba, arraySectors, sectors)))
        return fail(reason, "GPT: the entry array lies outside the disk");
    std::vector<uint8_t> entries(arrayBytes);
    if (arrayBytes > 0 && !read(entriesLba * sectorSize, entries.data(), entries.size()))
        return fail(reason, "GPT: cannot read the entry array");
    if (crc32(entries.data(), entries.size()) != entriesCrc)
        return fail(reason, "GPT: entry array CRC-32 does not match");
    layout.style = PARTITION_STYLE_GPT;
    std::memcpy(layout.gptDiskId, header.data() + 56, 16);
    static const uint8_t unused[16] = {};
    for (uint32_t i = 0; i < entryCount; ++i) {
        const uint8_t* e = entries.data() + static_cast<size_t>(i) * entrySize;
        // An all-zero type marks an unused entry. It is skipped but keeps its place, so later
        // partitions are still numbered by their array index plus 1.
        if (std::memcmp(e, unused, 16) == 0)
            continue;
        uint64_t first = loadLe(e + 32, 8);
        uint64_t last = loadLe(e + 40, 8);
        if (first < firstUsable || last > lastUsable || first > last)
            return fail(reason, "GPT: partition " + std::to_string(i + 1) + " lies outside the usable area");
        PartitionEntry entry;
        entry.style = PARTITION_STYLE_GPT;
        entry.startingOffset = first * sectorSize;
        // The last sector is inclusive: first 2048 and last 4095 are 2048 sectors, or 1048576
        // bytes with 512-byte sectors.
        entry.length = (last - first + 1) * sectorSize;
        entry.number = i + 1;
        std::memcpy(entry.gptType, e, 16);
        std::memcpy(entry.gptId, e + 16, 16);
        layout.partitions.push_back(entry);
    }
    return true;
}

} // namespace

// True does not mean that a table was found: a disk without the 0x55AA signature also succeeds,
// with the layout left at its defaults. Callers have to look at the style.
bool parseDriveLayout(const DiskReader& read, uint64_t diskLength, uint32_t sectorSize, DriveLayout& layout,
                      std::string& reason)
{
    layout = DriveLayout();
    if (sectorSize != 512 && sectorSize != 4096)
        return fail(reason, "sector size " + std::to_string(sectorSize) + " is not supported");
    uint64_t sectors = diskLength / sectorSize;
    if (sectors == 0)
        return true; // too small for a table: RAW
    std::vector<uint8_t> mbr(sectorSize);
    if (!read(0, mbr.data(), sectorSize))
        return fail(reason, "cannot read sector 0");
    if (mbr[510] != 0x55 || mbr[511] != 0xAA)
        return true;
    // A protective entry in any of the four slots selects GPT. If the GPT then fails to parse, the
    // MBR entries are not used in its place.
    for (int slot = 0; slot < 4; ++slot) {
        if (mbr[446 + 16 * slot + 4] == 0xEE)
            return parseGpt(read, sectors, sectorSize, layout, reason);
    }
    return parseMbr(read, mbr.data(), sectors, sectorSize, layout, reason);
}

bool getDriveLayoutEx(HANDLE disk, DriveLayout& layout, std::string* reason)
{
    int fd = fdFromHandle(disk);
    if (fd < 0) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (auto fault = injectedFault("IOCTL_DISK_GET_DRIVE_LAYOUT_EX")) {
        setLastError(*fault);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    uint64_t length = 0;
    // An image file has no sector size of its own and is read as 512-byte sectors; a block device
    // reports its logical size below.
    uint32_t sectorSize = 512;
    if (S_ISREG(st.st_mode)) {
        length = static_cast<uint64_t>(st.st_size);
    } else if (S_ISBLK(st.st_mode)) {
        int logical = 0;
        if (::ioctl(fd, BLKGETSIZE64, &length) != 0 || ::ioctl(fd, BLKSSZGET, &logical) != 0) {
            setLastErrorFromErrno(errno);
            return false;
        }
        sectorSize = static_cast<uint32_t>(logical);
    } else {
        setLastError(ERROR_INVALID_FUNCTION);
        return false;
    }
    DiskReader read = [fd, length](uint64_t offset, void* buffer, size_t size) {
        // Testing the offset first keeps length - offset from wrapping below zero.
        if (offset > length || size > length - offset)
            return false;
        size_t done = 0;
        while (done < size) {
            // pread may return fewer bytes than asked, hence the loop, and it leaves the
            // descriptor's file position alone. A return of 0 before the request is filled counts
            // as a failure.
            ssize_t n =
                ::pread(fd, static_cast<uint8_t*>(buffer) + done, size - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    };
    std::string why;
    // Every parse failure ends as ERROR_DISK_CORRUPT, including a failed read or an unsupported
    // sector size; only the reason text tells them apart.
    if (!parseDriveLayout(read, length, sectorSize, layout, why)) {
        if (reason)
            *reason = why;
        setLastError(ERROR_DISK_CORRUPT);
        return false;
    }
    return true;
}

} // namespace platform
