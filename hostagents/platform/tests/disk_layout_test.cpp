/*
 * Feeds parseDriveLayout with disks built in memory and checks the partitions it reports or the
 * exact reason it refuses them. Disk holds the raw bytes and writes MBR entries, extended boot
 * records and GPT structures into them; its parse() hands the parser a bounds-checked read
 * callback over those bytes. Refusal cases start from a fresh disk and break one thing, and for
 * GPT it matters whether that happens before or after the checksums are computed.
 */
#include "hostagents/platform/disk_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

constexpr uint64_t kDiskSize = 8u << 20; // 16384 sectors

// An in-memory disk with helpers to lay out tables.
struct Disk {
    // All zeros means no boot signature, so an untouched Disk parses as PARTITION_STYLE_RAW.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kDiskSize, 0);

    // Stores the low byte first, the order both table formats use: 0xDDCCBBAA with size 4 becomes
    // AA BB CC DD.
    void put(uint64_t offset, uint64_t value, int size)
    {
        for (int i = 0; i < size; ++i)
            bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
    void bootSignature(uint64_t sector)
    {
        bytes[sector * 512 + 510] = 0x55;
        bytes[sector * 512 + 511] = 0xAA;
    }
    // The table starts at byte 446 of the sector with 16 bytes per slot. Slot 2 of sector 0 begins
    // at 478, with its type at 482, first sector at 486 and count at 490. Taking the sector as a
    // parameter lets the same helper write extended boot records.
    void mbrEntry(uint64_t sector, int slot, uint8_t type, uint64_t first, uint64_t count)
    {
        uint64_t e = sector * 512 + 446 + 16 * slot;
        bytes[e + 4] = type;
        put(e + 8, first, 4);
        put(e + 12, count, 4);
    }
    // The bit-by-bit form of the reflected CRC-32 that GPT uses: it starts from all ones and
    // inverts the result.
    static uint32_t crc32(const uint8_t* data, size_t size)
    {
        uint32_t crc = 0xFFFFFFFFu;
        for (size_t i = 0; i < size; ++i) {
            crc ^= data[i];
            for (int k = 0; k < 8; ++k)
                crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
        }
        return ~crc;
    }
    // A GPT with the given entries (first, last LBA) and valid CRCs.
    void gpt(const std::vector<std::pair<uint64_t, uint64_t>>& entries, uint32_t entryCount = 128)
    {
        // The protective entry spans everything after sector 0, which is 16383 sectors on this
        // disk.
        mbrEntry(0, 0, 0xEE, 1, kDiskSize / 512 - 1);
        bootSignature(0);
        uint64_t h = 512;
        std::memcpy(&bytes[h], "EFI PART", 8);
        put(h + 8, 0x00010000, 4);
        put(h + 12, 92, 4);
        put(h + 24, 1, 8);
        put(h + 32, kDiskSize / 512 - 1, 8);
        // The entry array starts at sector 2, and 128 entries of 128 bytes fill 32 sectors, so
        // sector 34 is the first usable one. The last usable one, set next, is 16384 - 34 = 16350.
        put(h + 40, 34, 8);
        put(h + 48, kDiskSize / 512 - 34, 8);
        for (int i = 0; i < 16; ++i)
            bytes[h + 56 + i] = static_cast<uint8_t>(0xA0 + i);
        put(h + 72, 2, 8);
        put(h + 80, entryCount, 4);
        put(h + 84, 128, 4);
        for (size_t i = 0; i < entries.size(); ++i) {
            uint64_t e = 1024 + 128 * i;
            bytes[e] = 0x11; // any type GUID that is not all zero
            put(e + 32, entries[i].first, 8);
            // The last LBA is inclusive: {4096, 8191} is 4096 sectors long.
            put(e + 40, entries[i].second, 8);
        }
        // Capped at the end of the image: 100000 entries would need 12800000 bytes, more than the
        // 8 MiB held here, and the CRC loop would run past the vector.
        size_t arrayBytes = std::min<size_t>(static_cast<size_t>(entryCount) * 128, bytes.size() - 1024);
        // The array's CRC lies inside the 92 header bytes, so it must be stored before the
        // header's own CRC is computed. That one is computed with its own field set to zero.
        put(h + 88, crc32(&bytes[1024], arrayBytes), 4);
        put(h + 16, 0, 4);
        put(h + 16, crc32(&bytes[h], 92), 4);
    }
    bool parse(platform::DriveLayout& layout, std::string& reason) const
    {
        auto read = [this](uint64_t offset, void* buffer, size_t size) {
            // Comparing size with what remains after offset avoids the sum offset + size, which
            // could wrap around.
            if (offset > bytes.size() || size > bytes.size() - offset)
                return false;
            std::memcpy(buffer, bytes.data() + offset, size);
            return true;
        };
        return platform::parseDriveLayout(read, bytes.size(), 512, layout, reason);
    }
};

TEST(DiskLayoutTest, ReadsMbrWithLogicalPartitionsAndGptInTableOrder)
{
    Disk mbr;
    mbr.bootSignature(0);
    mbr.put(440, 0xDDCCBBAA, 4);
    mbr.mbrEntry(0, 0, 0x07, 2048, 2048);
    mbr.mbrEntry(0, 2, 0x05, 4096, 8192); // slot 2 of 4; slot 1 empty
    mbr.bootSignature(4096);
    mbr.mbrEntry(4096, 0, 0x83, 2048, 1024);
    mbr.mbrEntry(4096, 1, 0x05, 4096, 2048); // the next EBR, relative to the extended partition
    mbr.bootSignature(8192);
    mbr.mbrEntry(8192, 0, 0x42, 2048, 1024);
    platform::DriveLayout layout;
    std::string reason;
    ASSERT_TRUE(mbr.parse(layout, reason)) << reason;
    EXPECT_EQ(layout.style, platform::PARTITION_STYLE_MBR);
    EXPECT_EQ(std::vector<uint8_t>(layout.mbrSignature, layout.mbrSignature + 4),
              (std::vector<uint8_t>{0xAA, 0xBB, 0xCC, 0xDD}));
    ASSERT_EQ(layout.partitions.size(), 4u);
    // Number, first sector and sector count. The empty slot 1 still uses up number 2, and logical
    // partitions count from 5. A logical start is relative to its own boot record: 4096 + 2048 =
    // 6144. The next record is at 4096 + 4096 = 8192, which gives 8192 + 2048 = 10240.
    uint64_t expected[][3] = {{1, 2048, 2048}, {3, 4096, 8192}, {5, 6144, 1024}, {6, 10240, 1024}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(layout.partitions[i].number, expected[i][0]);
        EXPECT_EQ(layout.partitions[i].startingOffset, expected[i][1] * 512);
        EXPECT_EQ(layout.partitions[i].length, expected[i][2] * 512);
    }
    EXPECT_EQ(layout.partitions[3].mbrType, platform::PARTITION_LDM);

    Disk gpt;
    gpt.gpt({{2048, 4095}, {4096, 8191}});
    ASSERT_TRUE(gpt.parse(layout, reason)) << reason;
    EXPECT_EQ(layout.style, platform::PARTITION_STYLE_GPT);
    EXPECT_EQ(layout.gptDiskId[0], 0xA0);
    // layout still held four MBR partitions from the first parse, so this also shows that parsing
    // replaces old content.
    ASSERT_EQ(layout.partitions.size(), 2u);
    EXPECT_EQ(layout.partitions[1].startingOffset, 4096u * 512);
    EXPECT_EQ(layout.partitions[1].length, 4096u * 512);

    Disk raw;
    ASSERT_TRUE(raw.parse(layout, reason));
    EXPECT_EQ(layout.style, platform::PARTITION_STYLE_RAW);
    EXPECT_TRUE(layout.partitions.empty());
}

TEST(DiskLayoutTest, RefusesTablesThatDoNotAddUp)
{
    struct Case {
        const char* name;
        void (*build)(Disk&);
        const char* reason;
    } cases[] = {
        {"partition beyond the disk",
         [](Disk& d) {
             d.bootSignature(0);
             d.mbrEntry(0, 0, 0x07, 2048, 1u << 30);
         },
         "MBR: partition 1 lies outside the disk"},
        {"partition at sector 0",
         [](Disk& d) {
             d.bootSignature(0);
             d.mbrEntry(0, 1, 0x07, 0, 100);
         },
         "MBR: partition 2 lies outside the disk"},
        {"overlapping primaries",
         [](Disk& d) {
             d.bootSignature(0);
             d.mbrEntry(0, 0, 0x07, 2048, 4096);
             // The first partition covers sectors 2048 to 6143, so a start at 4000 falls inside
             // it.
             d.mbrEntry(0, 1, 0x07, 4000, 100);
         },
         "MBR: partition 2 overlaps partition 1"},
        {"logical chain that loops",
         [](Disk& d) {
             d.bootSignature(0);
             d.mbrEntry(0, 0, 0x05, 2048, 8192);
             d.bootSignature(2048);
             // Links count from the start of the extended partition: 2048 + 100 = 2148. The record
             // at 2148 carries the same link and so points at itself.
             d.mbrEntry(2048, 1, 0x05, 100, 100);
             d.bootSignature(2148);
             d.mbrEntry(2148, 1, 0x05, 100, 100);
         },
         "MBR: the chain of logical partitions loops at sector 2148"},
        {"extended boot record without signature",
         [](Disk& d) {
             d.bootSignature(0);
             d.mbrEntry(0, 0, 0x0F, 2048, 8192);
         },
         "MBR: the extended boot record at sector 2048 lacks its 0x55AA signature"},
        {"logical outside its container",
         [](Disk& d) {
             d.bootSignature(0);
             d.mbrEntry(0, 0, 0x05, 2048, 4096);
             d.bootSignature(2048);
             // Starts at 2048 + 2048 = 4096 and would run to 8192, while the container ends at
             // 6144.
             d.mbrEntry(2048, 0, 0x07, 2048, 4096);
         },
         "MBR: logical partition 5 lies outside its extended partition"},
        {"GPT header missing",
         [](Disk& d) {
             d.gpt({});
             d.bytes[512] = 'X';
         },
         "GPT: the protective MBR is not followed by a GPT header"},
        {"GPT header altered",
         [](Disk& d) {
             d.gpt({});
             // Changed after gpt() has stored the CRCs, so the header no longer matches its
             // checksum.
             d.bytes[512 + 40] ^= 1;
         },
         "GPT: header CRC-32 does not match"},
        {"GPT entries altered",
         [](Disk& d) {
             d.gpt({{2048, 4095}});
             // The header stays intact and passes its own check, which leaves the array's CRC to
             // catch the changed start sector.
             d.bytes[1024 + 33] ^= 1;
         },
         "GPT: entry array CRC-32 does not match"},
        {"GPT entry beyond the usable area",
         [](Disk& d) {
             // The CRCs are valid here, so the refusal comes from the range check: sector 1048576
             // lies far beyond 16350.
             d.gpt({{2048, 1u << 20}});
         },
         "GPT: partition 1 lies outside the usable area"},
        {"GPT entry array too large", [](Disk& d) { d.gpt({}, 100000); },
         "GPT: 100000 entries of 128 bytes is not a valid entry array"},
    };
    for (const auto& c : cases) {
        Disk disk;
        c.build(disk);
        platform::DriveLayout layout;
        std::string reason;
        EXPECT_FALSE(disk.parse(layout, reason)) << c.name;
        EXPECT_EQ(reason, c.reason) << c.name;
    }
}

} // namespace
