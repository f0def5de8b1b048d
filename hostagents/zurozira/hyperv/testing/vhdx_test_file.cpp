/*
 * Builds a complete VHDX image in memory and writes it to disk in one go. The file identifier
 * comes first, the headers sit at 64 and 128 KiB, the region tables at 192 and 256 KiB, the block
 * table fills the second MiB, metadata starts the third, and sector bitmaps take one MiB each from
 * there on. The small helpers store integers low byte first at fixed offsets. Headers and region
 * tables are filled, then given their checksum, and only then damaged on request, so the damage
 * shows as a wrong checksum.
 */
#include "hostagents/zurozira/hyperv/testing/vhdx_test_file.h"

#include "hostagents/zurozira/hyperv/vhdx.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace hyperv_testing {

namespace {

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    b[at] = v & 0xff;
    b[at + 1] = v >> 8;
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(std::vector<uint8_t>& b, size_t at, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// The first three fields are stored low byte first, but the last eight bytes keep the order in
// which the literal is written: 0xB789... starts with B7, then 89.
void putGuid(std::vector<uint8_t>& b, size_t at, uint32_t d1, uint16_t d2, uint16_t d3, uint64_t d4)
{
    put32(b, at, d1);
    put16(b, at + 4, d2);
    put16(b, at + 6, d3);
    for (int i = 0; i < 8; ++i)
        b[at + 8 + i] = static_cast<uint8_t>(d4 >> (8 * (7 - i)));
}
// The checksum covers the whole buffer with its own field at offset 4 held at zero, so the field
// is cleared first and the buffer must have its final size and content by then.
void sealChecksum(std::vector<uint8_t>& b)
{
    put32(b, 4, 0);
    put32(b, 4, vhdxCrc32c(b.data(), b.size()));
}
// UTF-16LE of ASCII-range text, as the locator stores its keys and values.
std::vector<uint8_t> utf16(const std::wstring& text)
{
    std::vector<uint8_t> out;
    for (wchar_t c : text) {
        out.push_back(static_cast<uint8_t>(c & 0xff));
        out.push_back(static_cast<uint8_t>((c >> 8) & 0xff));
    }
    return out;
}

// Builds the locator item: a 20-byte head, one 12-byte entry for each path that is not empty, then
// the strings. With both paths the strings start at 20 + 24 = 44.
std::vector<uint8_t> parentLocator(const VhdxTestFile& spec)
{
    std::vector<std::pair<std::wstring, std::wstring>> pairs;
    if (!spec.relativePath.empty())
        pairs.emplace_back(L"relative_path", spec.relativePath);
    if (!spec.absolutePath.empty())
        pairs.emplace_back(L"absolute_win32_path", spec.absolutePath);
    std::vector<uint8_t> item(20 + 12 * pairs.size(), 0);
    // Locator type: the VHDX parent locator GUID.
    putGuid(item, 0, 0xB04AEFB7, 0xD19E, 0x4A81, 0xB78925B8E9445913ull);
    put16(item, 18, static_cast<uint16_t>(pairs.size()));
    for (size_t i = 0; i < pairs.size(); ++i) {
        std::vector<uint8_t> key = utf16(pairs[i].first), value = utf16(pairs[i].second);
        size_t entry = 20 + 12 * i;
        // Offsets count from the start of the item and are its size just before each append, so
        // they must be taken before the insert. The 26-byte key "relative_path" at 44 puts its
        // value at 70.
        put32(item, entry, static_cast<uint32_t>(item.size()));
        item.insert(item.end(), key.begin(), key.end());
        put32(item, entry + 4, static_cast<uint32_t>(item.size()));
        item.insert(item.end(), value.begin(), value.end());
        // Lengths are in bytes, not characters, and have 16 bits.
        put16(item, entry + 8, static_cast<uint16_t>(key.size()));
        put16(item, entry + 10, static_cast<uint16_t>(value.size()));
    }
    return item;
}

} // namespace

void writeVhdxTestFile(const std::string& path, const VhdxTestFile& spec)
{
    // Payload entries may point past this size, since no payload data is stored.
    std::vector<uint8_t> file((3 + spec.sectorBitmaps.size()) * kMiB, 0);
    std::memcpy(file.data(), "vhdxfile", 8);
    for (int n = 0; n < 2; ++n) {
        std::vector<uint8_t> header(4096, 0);
        std::memcpy(header.data(), "head", 4);
        // The sequence number makes the second header the newer one: 1 at 64 KiB, 2 at 128 KiB.
        put64(header, 8, n + 1);
        // Byte 48 begins the log identifier; any value but zero there says that a log waits to be
        // replayed.
        if (spec.logPending)
            header[48] = 1;
        header[66] = 1; // version
        sealChecksum(header);
        // Flipped after sealing, and in both passes of the loop, so no valid header remains.
        if (spec.corruptHeaders)
            header[100] ^= 1;
        std::memcpy(file.data() + (n + 1) * 64 * 1024, header.data(), header.size());
    }
    auto regionTable = [&](bool withMetadata, bool corrupt) {
        std::vector<uint8_t> region(64 * 1024, 0);
        std::memcpy(region.data(), "regi", 4);
        uint32_t count = 0;
        auto add = [&](uint32_t d1, uint16_t d2, uint16_t d3, uint64_t d4, uint64_t offset, uint32_t length,
                       bool required) {
            // Entries follow a 16-byte head, 32 bytes apart: 16, 48, 80. The running count is also
            // what the head states.
            size_t at = 16 + 32 * count++;
            putGuid(region, at, d1, d2, d3, d4);
            put64(region, at + 16, offset);
            put32(region, at + 24, length);
            put32(region, at + 28, required ? 1 : 0);
        };
        // Placed ahead of the known regions, so a reader meets it before it has found the block
        // table.
        if (spec.unknownRegion)
            add(0x01020304, 0x0506, 0x0708, 0x090A0B0C0D0E0F10ull, 1 * kMiB, kMiB, spec.unknownRegion == 2);
        add(0x2DC27766, 0xF623, 0x4200, 0x9D64115E9BFD4A08ull, 1 * kMiB, kMiB, true);
        if (withMetadata)
            add(0x8B7CA206, 0x4790, 0x4B9A, 0xB8FE575F050F886Eull, 2 * kMiB, kMiB, true);
        put32(region, 8, count);
        sealChecksum(region);
        // Three entries end at byte 112, so byte 1000 changes no entry and spoils only the
        // checksum.
        if (corrupt)
            region[1000] ^= 1;
        return region;
    };
    std::vector<uint8_t> first = regionTable(!spec.firstRegionTableLacksMetadata, spec.corruptFirstRegionTable);
    std::vector<uint8_t> second = regionTable(true, false);
    std::memcpy(file.data() + 192 * 1024, first.data(), first.size());
    std::memcpy(file.data() + 256 * 1024, second.data(), second.size());

    std::vector<uint8_t> locator = parentLocator(spec);
    const size_t items = 64 * 1024;
    // The first 64 KiB hold the entries; the fixed items take 24 bytes after them, and the locator
    // follows. Item offsets count from the start of this table.
    std::vector<uint8_t> table(items + 24 + locator.size(), 0);
    std::memcpy(table.data(), "metadata", 8);
    table[10] = spec.hasParent ? 4 : 3;
    putGuid(table, 32, 0xCAA16737, 0xFA36, 0x4D43, 0xB3B633F0AA44E76Bull);
    put32(table, 48, items);
    put32(table, 52, spec.fileParametersLength);
    putGuid(table, 64, 0x2FA54224, 0xCD1B, 0x4876, 0xB2115DBED83BF4B8ull);
    put32(table, 80, items + 8);
    put32(table, 84, 8);
    putGuid(table, 96, 0x8141BF1D, 0xA96F, 0x4709, 0xBA47F233A8FAAB5Full);
    put32(table, 112, items + 16);
    put32(table, 116, 4);
    if (spec.hasParent) {
        putGuid(table, 128, 0xA8D35F2D, 0xB30B, 0x454D, 0xABF7D3D84834AB0Cull);
        put32(table, 144, items + 24);
        put32(table, 148, static_cast<uint32_t>(locator.size()));
        std::memcpy(table.data() + items + 24, locator.data(), locator.size());
    }
    put32(table, items, spec.blockSize);
    put32(table, items + 4, spec.hasParent ? 2 : 0);
    put64(table, items + 8, spec.virtualSize);
    put32(table, items + 16, 512);
    std::memcpy(file.data() + 2 * kMiB, table.data(), table.size());

    // A chunk is 2^23 sectors of 512 bytes, 4 GiB, so 2 MiB blocks give 2048 blocks a chunk. The
    // block size must not be zero.
    const uint64_t chunkRatio = (uint64_t(1) << 23) * 512 / spec.blockSize;
    auto putEntry = [&](uint64_t index, uint64_t value) {
        if ((index + 1) * 8 > kMiB)
            throw std::invalid_argument("table entry outside the 1 MiB table");
        std::vector<uint8_t> entry(8, 0);
        put64(entry, 0, value);
        std::memcpy(file.data() + kMiB + index * 8, entry.data(), 8);
    };
    // One bitmap entry follows each chunk's payload entries and shifts later blocks: with 2048
    // blocks a chunk, block 2047 is entry 2047 and block 2048 is entry 2049. The state sits in the
    // low bits, the offset in MiB from bit 20 up.
    for (const auto& [block, value] : spec.entries)
        putEntry(block + block / chunkRatio, value.first | (value.second << 20));
    uint64_t bitmapAt = 3;
    for (const auto& [chunk, runs] : spec.sectorBitmaps) {
        // The bitmap entry closes its chunk: with 2048 blocks a chunk, chunk 0 has entry 2048 and
        // chunk 1 has 4097.
        putEntry((chunk + 1) * chunkRatio + chunk, kVhdxSectorBitmapPresent | (bitmapAt << 20));
        uint8_t* bits = file.data() + bitmapAt * kMiB;
        for (const auto& [first, count] : runs) {
            // Sectors count from the start of the chunk, lowest bit first: sector 10 is bit 2 of
            // byte 1. A run must end within the chunk's 2^23 sectors, which fill the bitmap's one
            // MiB.
            for (uint64_t s = first; s < first + count; ++s)
                bits[s / 8] |= static_cast<uint8_t>(1u << (s % 8));
        }
        ++bitmapAt;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    // A failed open leaves the stream failed as well, so this one check also covers a path that
    // cannot be opened.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

} // namespace hyperv_testing
