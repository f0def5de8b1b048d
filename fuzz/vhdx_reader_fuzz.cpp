// The VHDX reader on disk files a guest or a damaged host may leave: the input fills the fields the reader trusts
// (sizes, the block allocation table, the header flags), the target lays them out as a VHDX file with valid
// checksums, so that every input gets past the signatures, and translates an offset both ways.
// Input: virtual size (8 bytes), block size (4), logical sector size (4), a virtual and a file offset (8 each),
// a flags byte, the table's stated length (4), then the table's entries (a partially present block's sector bitmap
// is read wherever its entry points, past the end of the file included).
#include "fuzz/fuzz_support.h"
#include "hostagents/zurozira/hyperv/vhdx_offsets.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr size_t kKiB = 1024;
constexpr size_t kMetadataOffset = 320 * kKiB;
constexpr size_t kTableOffset = 384 * kKiB;
constexpr size_t kFixedFields = 37;
constexpr size_t kMaxTableBytes = 64 * kKiB;

enum Flags : uint8_t {
    kLogPending = 1,
    kVersionTwo = 2,
    kStatedTableLength = 4,
    kUnknownRequiredRegion = 8,
    kShortMetadata = 16,
};

template <typename T>
T readLe(const uint8_t* p)
{
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
    return v;
}

template <typename T>
void putLe(std::vector<uint8_t>& b, size_t at, T v)
{
    for (size_t i = 0; i < sizeof(T); ++i)
        b[at + i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
}

void putGuid(std::vector<uint8_t>& b, size_t at, uint32_t d1, uint16_t d2, uint16_t d3, uint64_t d4)
{
    putLe(b, at, d1);
    putLe(b, at + 4, d2);
    putLe(b, at + 6, d3);
    for (int i = 0; i < 8; ++i)
        b[at + 8 + i] = static_cast<uint8_t>(d4 >> (8 * (7 - i)));
}

void seal(std::vector<uint8_t>& b, size_t at, size_t length)
{
    putLe<uint32_t>(b, at + 4, 0);
    putLe<uint32_t>(b, at + 4, vhdxCrc32c(b.data() + at, length));
}

std::vector<uint8_t> layOut(const uint8_t* data, size_t size)
{
    uint64_t virtualSize = readLe<uint64_t>(data);
    uint32_t blockSize = readLe<uint32_t>(data + 8);
    uint32_t sectorSize = readLe<uint32_t>(data + 12);
    uint8_t flags = data[32];
    uint32_t statedLength = readLe<uint32_t>(data + 33);
    size_t tableBytes = std::min(size - kFixedFields, kMaxTableBytes);

    std::vector<uint8_t> file(kTableOffset + tableBytes, 0);
    std::memcpy(file.data(), "vhdxfile", 8);
    for (size_t n = 0; n < 2; ++n) {
        size_t at = (n + 1) * 64 * kKiB;
        std::memcpy(file.data() + at, "head", 4);
        putLe<uint64_t>(file, at + 8, n + 1);
        if (flags & kLogPending)
            file[at + 48] = 1;
        putLe<uint16_t>(file, at + 66, (flags & kVersionTwo) ? 2 : 1);
        seal(file, at, 4 * kKiB);
    }
    size_t region = 192 * kKiB;
    std::memcpy(file.data() + region, "regi", 4);
    putLe<uint32_t>(file, region + 8, (flags & kUnknownRequiredRegion) ? 3 : 2);
    putGuid(file, region + 16, 0x2DC27766, 0xF623, 0x4200, 0x9D64115E9BFD4A08ull);
    putLe<uint64_t>(file, region + 32, kTableOffset);
    putLe<uint32_t>(file, region + 40, (flags & kStatedTableLength) ? statedLength : uint32_t(tableBytes));
    putLe<uint32_t>(file, region + 44, 1);
    putGuid(file, region + 48, 0x8B7CA206, 0x4790, 0x4B9A, 0xB8FE575F050F886Eull);
    putLe<uint64_t>(file, region + 64, kMetadataOffset);
    putLe<uint32_t>(file, region + 72, (flags & kShortMetadata) ? 4 * kKiB : 64 * kKiB);
    putLe<uint32_t>(file, region + 76, 1);
    putGuid(file, region + 80, 0x01020304, 0x0506, 0x0708, 0x090A0B0C0D0E0F10ull);
    putLe<uint32_t>(file, region + 108, 1);
    seal(file, region, 64 * kKiB);

    size_t metadata = kMetadataOffset;
    std::memcpy(file.data() + metadata, "metadata", 8);
    putLe<uint16_t>(file, metadata + 10, 3);
    putGuid(file, metadata + 32, 0xCAA16737, 0xFA36, 0x4D43, 0xB3B633F0AA44E76Bull);
    putLe<uint32_t>(file, metadata + 48, 32 * kKiB);
    putLe<uint32_t>(file, metadata + 52, 8);
    putGuid(file, metadata + 64, 0x2FA54224, 0xCD1B, 0x4876, 0xB2115DBED83BF4B8ull);
    putLe<uint32_t>(file, metadata + 80, 32 * kKiB + 8);
    putLe<uint32_t>(file, metadata + 84, 8);
    putGuid(file, metadata + 96, 0x8141BF1D, 0xA96F, 0x4709, 0xBA47F233A8FAAB5Full);
    putLe<uint32_t>(file, metadata + 112, 32 * kKiB + 16);
    putLe<uint32_t>(file, metadata + 116, 4);
    putLe<uint32_t>(file, metadata + 32 * kKiB, blockSize);
    putLe<uint64_t>(file, metadata + 32 * kKiB + 8, virtualSize);
    putLe<uint32_t>(file, metadata + 32 * kKiB + 16, sectorSize);

    std::memcpy(file.data() + kTableOffset, data + kFixedFields, tableBytes);
    return file;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kFixedFields)
        return 0;
    static const std::string path = [] {
        std::string folder = fuzz::privatePlatformRoot() + "/drives/C";
        std::filesystem::create_directories(folder);
        return folder + "/disk.vhdx";
    }();
    std::vector<uint8_t> file = layOut(data, size);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    const uint64_t virtualOffset = readLe<uint64_t>(data + 16);
    const uint64_t fileOffset = readLe<uint64_t>(data + 24);

    VhdxOffsetInfo toFile, toVirtual;
    int rc = vhdxVirtualOffsetToFile(L"C:\\disk.vhdx", virtualOffset, toFile);
    fuzz::require(rc >= kVhdxSuccess && rc <= kVhdxBlockNotPresent, "a translation result is a documented one");
    if (rc == kVhdxSuccess && toFile.fileOffset != 0) {
        // Where the data of a virtual offset lies translates back to that offset.
        VhdxOffsetInfo back;
        fuzz::require(vhdxFileOffsetToVirtual(L"C:\\disk.vhdx", toFile.fileOffset, back) == kVhdxSuccess,
                      "a block's file offset is found again");
        fuzz::require(back.fileOffset == toFile.fileOffset, "the file offset is kept");
    }
    {
        // The reader's own lookup agrees with the translation wherever both name a byte of the file.
        Vhdx file(L"C:\\disk.vhdx");
        uint64_t at = 0;
        if (file.open(0) && file.findOffset(virtualOffset, at) == VhdxOffsetLookup::Found && rc == kVhdxSuccess &&
            toFile.fileOffset != 0)
            fuzz::require(at == toFile.fileOffset, "findOffset and the translation agree");
    }
    rc = vhdxFileOffsetToVirtual(L"C:\\disk.vhdx", fileOffset, toVirtual);
    fuzz::require(rc >= kVhdxSuccess && rc <= kVhdxBlockNotPresent, "a translation result is a documented one");
    if (rc == kVhdxSuccess) {
        fuzz::require(toVirtual.fileOffset == fileOffset && fileOffset >= toVirtual.blockFileOffset &&
                          fileOffset - toVirtual.blockFileOffset < toVirtual.blockSize,
                      "a file offset lies in the block found");
        // Data past the disk's end in its last block has no virtual offset to go back to.
        VhdxOffsetInfo again;
        if (toVirtual.virtualOffset < readLe<uint64_t>(data))
            fuzz::require(vhdxVirtualOffsetToFile(L"C:\\disk.vhdx", toVirtual.virtualOffset, again) == kVhdxSuccess,
                          "the virtual offset found translates");
    }
    return 0;
}
