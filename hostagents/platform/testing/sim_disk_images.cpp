/*
 * Builds disk images byte by byte: a sparse file is created first, then single structures are
 * written at their offsets. The MBR and GPT writers start the image afresh, so they must run
 * before writeNtfsBootSector, which patches an existing image. Sectors are 512 bytes throughout.
 */
#include "hostagents/platform/testing/sim_disk_images.h"

#include "hostagents/platform/byte_order.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <zlib.h>

namespace platform::testing {

namespace {

std::string imagePath(const std::string& root, uint32_t number)
{
    return root + "/disks/" + std::to_string(number) + ".img";
}

// Truncating first drops what an earlier image held; resize_file then extends the file with zeros
// without writing them, so large disks cost little space.
void createImage(const std::string& root, uint32_t number, uint64_t size)
{
    std::filesystem::create_directories(root + "/disks");
    std::string path = imagePath(root, number);
    {
        std::ofstream create(path, std::ios::binary | std::ios::trunc);
    }
    std::filesystem::resize_file(path, size);
}

void writeAt(const std::string& root, uint32_t number, uint64_t offset, const std::vector<uint8_t>& bytes)
{
    // Opening for both reading and writing keeps the existing content and fails when the image
    // does not exist.
    std::fstream out(imagePath(root, number), std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed assertion leaves only this function; the caller carries on with its next write.
    ASSERT_TRUE(out.good()) << "cannot write disk " << number;
}

uint32_t crc(const std::vector<uint8_t>& bytes, size_t length)
{
    return static_cast<uint32_t>(::crc32(0, bytes.data(), static_cast<uInt>(length)));
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// Skips characters that are not hex digits and takes the rest in pairs, so dashes and braces do no
// harm. "c12a7328-f81f-11d2-..." starts 28 73 2a c1 1f f8 d2 11; the last eight bytes keep their
// text order. Short text is filled up with zeros.
std::vector<uint8_t> gptGuidBytes(const std::string& text)
{
    std::vector<uint8_t> plain;
    for (size_t i = 0; i + 1 < text.size();) {
        if (hexDigit(text[i]) < 0) {
            ++i;
            continue;
        }
        plain.push_back(static_cast<uint8_t>(hexDigit(text[i]) * 16 + hexDigit(text[i + 1])));
        i += 2;
    }
    plain.resize(16);
    return {plain[3], plain[2], plain[1],  plain[0],  plain[5],  plain[4],  plain[7],  plain[6],
            plain[8], plain[9], plain[10], plain[11], plain[12], plain[13], plain[14], plain[15]};
}

void writeMbrDisk(const std::string& root, uint32_t number, uint64_t size, uint32_t signature,
                  const std::vector<MbrPartition>& partitions)
{
    createImage(root, number, size);
    std::vector<uint8_t> sector(512, 0);
    storeLe(&sector[440], signature, 4);
    // The table has four 16-byte slots from offset 446, so slot 1 starts at 462 and the last ends
    // at 510; further partitions are ignored. The cylinder/head/sector fields stay zero.
    for (size_t slot = 0; slot < partitions.size() && slot < 4; ++slot) {
        uint8_t* e = &sector[446 + 16 * slot];
        e[0] = partitions[slot].active ? 0x80 : 0;
        e[4] = partitions[slot].type;
        storeLe(e + 8, partitions[slot].firstSector, 4);
        storeLe(e + 12, partitions[slot].sectors, 4);
    }
    sector[510] = 0x55;
    sector[511] = 0xAA;
    writeAt(root, number, 0, sector);
}

void writeGptDisk(const std::string& root, uint32_t number, uint64_t size, const std::string& diskGuid,
                  const std::vector<GptPartition>& partitions)
{
    createImage(root, number, size);
    // A 64 MiB disk has 131072 sectors, so its last LBA is 131071.
    const uint64_t lastLba = size / 512 - 1;
    std::vector<uint8_t> mbr(512, 0);
    mbr[446 + 4] = 0xEE;
    storeLe(&mbr[446 + 8], 1, 4);
    // The protective partition covers everything after sector 0, capped because the field has 32
    // bits.
    storeLe(&mbr[446 + 12], std::min<uint64_t>(lastLba, 0xFFFFFFFFu), 4);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    writeAt(root, number, 0, mbr);

    // 128 entries of 128 bytes make 16384 bytes, or 32 sectors. The checksum covers the whole
    // array, unused entries included.
    std::vector<uint8_t> entries(128 * 128, 0);
    for (size_t i = 0; i < partitions.size(); ++i) {
        uint8_t* e = &entries[128 * i];
        auto type = gptGuidBytes(partitions[i].typeGuid);
        std::copy(type.begin(), type.end(), e);
        // 10 + i supplies the last two digits of the twelve-digit group for i up to 89: partition
        // 0 ends in 10, partition 1 in 11.
        auto id = gptGuidBytes("11111111-2222-3333-4444-" + std::string(10, '0') + std::to_string(10 + i));
        std::copy(id.begin(), id.end(), e + 16);
        storeLe(e + 32, partitions[i].firstLba, 8);
        storeLe(e + 40, partitions[i].lastLba, 8);
    }
    const uint32_t entriesCrc = crc(entries, entries.size());
    // Both headers come from here and differ only in their own LBA, the other header's LBA, the
    // LBA of their entries and the resulting checksum.
    auto header = [&](uint64_t self, uint64_t other, uint64_t entriesLba) {
        std::vector<uint8_t> h(512, 0);
        const char signature[] = "EFI PART";
        std::copy(signature, signature + 8, h.begin());
        storeLe(&h[8], 0x00010000, 4);
        storeLe(&h[12], 92, 4);
        storeLe(&h[24], self, 8);
        storeLe(&h[32], other, 8);
        // LBA 0 to 33 hold the MBR, the primary header and its entries, so 34 is the first usable
        // one. The backup takes the last 33 sectors, which makes lastLba - 33 the last usable one.
        storeLe(&h[40], 34, 8);
        storeLe(&h[48], lastLba - 33, 8);
        auto guid = gptGuidBytes(diskGuid);
        std::copy(guid.begin(), guid.end(), h.begin() + 56);
        storeLe(&h[72], entriesLba, 8);
        storeLe(&h[80], 128, 4);
        storeLe(&h[84], 128, 4);
        storeLe(&h[88], entriesCrc, 4);
        // Must come last: the checksum covers the 92 header bytes with its own field still zero.
        storeLe(&h[16], crc(h, 92), 4);
        return h;
    };
    writeAt(root, number, 512, header(1, lastLba, 2));
    writeAt(root, number, 1024, entries);
    // The backup mirrors the order, entries before header: with last LBA 131071 they start at
    // 131039.
    writeAt(root, number, (lastLba - 32) * 512, entries);
    writeAt(root, number, lastLba * 512, header(lastLba, 1, lastLba - 32));
}

void writeNtfsBootSector(const std::string& root, uint32_t number, uint64_t offset, uint64_t sectors, uint64_t serial)
{
    std::vector<uint8_t> sector(512, 0);
    const char oem[] = "NTFS    ";
    std::copy(oem, oem + 8, sector.begin() + 3);
    storeLe(&sector[11], 512, 2);
    // 8 sectors of 512 bytes give 4096-byte clusters. The two cluster numbers below place the MFT
    // at cluster 4 and its mirror at cluster 2.
    sector[13] = 8;
    storeLe(&sector[40], sectors, 8);
    storeLe(&sector[48], 4, 8);
    storeLe(&sector[56], 2, 8);
    sector[64] = 0xF6; // 2^10-byte file records
    sector[68] = 1;
    storeLe(&sector[72], serial, 8);
    sector[510] = 0x55;
    sector[511] = 0xAA;
    writeAt(root, number, offset, sector);
}

// The disks folder must exist already; the image writers create it.
void writeSideRecord(const std::string& root, uint32_t number, const std::string& text)
{
    std::ofstream(root + "/disks/" + std::to_string(number) + ".conf") << text;
}

} // namespace platform::testing
