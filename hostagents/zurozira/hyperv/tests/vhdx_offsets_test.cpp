#include "hostagents/zurozira/hyperv/vhdx_offsets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
constexpr uint64_t kMiB = 1024 * 1024;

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
void putGuid(std::vector<uint8_t>& b, size_t at, uint32_t d1, uint16_t d2, uint16_t d3, uint64_t d4)
{
    put32(b, at, d1);
    b[at + 4] = d2 & 0xff;
    b[at + 5] = d2 >> 8;
    b[at + 6] = d3 & 0xff;
    b[at + 7] = d3 >> 8;
    for (int i = 0; i < 8; ++i)
        b[at + 8 + i] = static_cast<uint8_t>(d4 >> (8 * (7 - i)));
}
void sealChecksum(std::vector<uint8_t>& b)
{
    put32(b, 4, 0);
    put32(b, 4, vhdxCrc32c(b.data(), b.size()));
}

struct VhdxSpec {
    uint64_t virtualSize = 8 * kMiB;
    uint32_t blockSize = 2 * kMiB;
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> entries; // block -> (state, file offset in MiB)
    bool logPending = false;
    bool corruptHeaders = false;
};

void writeVhdx(const fs::path& path, const VhdxSpec& spec)
{
    std::vector<uint8_t> file(3 * kMiB, 0);
    std::memcpy(file.data(), "vhdxfile", 8);
    for (int n = 0; n < 2; ++n) {
        std::vector<uint8_t> header(4096, 0);
        std::memcpy(header.data(), "head", 4);
        put64(header, 8, n + 1);
        if (spec.logPending)
            header[48] = 1;
        header[66] = 1; // version
        sealChecksum(header);
        if (spec.corruptHeaders)
            header[100] ^= 1;
        std::memcpy(file.data() + (n + 1) * 64 * 1024, header.data(), header.size());
    }
    std::vector<uint8_t> region(64 * 1024, 0);
    std::memcpy(region.data(), "regi", 4);
    put32(region, 8, 2);
    putGuid(region, 16, 0x2DC27766, 0xF623, 0x4200, 0x9D64115E9BFD4A08ull);
    put64(region, 32, 1 * kMiB);
    put32(region, 40, kMiB);
    put32(region, 44, 1);
    putGuid(region, 48, 0x8B7CA206, 0x4790, 0x4B9A, 0xB8FE575F050F886Eull);
    put64(region, 64, 2 * kMiB);
    put32(region, 72, kMiB);
    put32(region, 76, 1);
    sealChecksum(region);
    std::memcpy(file.data() + 192 * 1024, region.data(), region.size());

    uint8_t* meta = file.data() + 2 * kMiB;
    std::vector<uint8_t> table(64 * 1024 + 64, 0);
    std::memcpy(table.data(), "metadata", 8);
    table[10] = 3;
    putGuid(table, 32, 0xCAA16737, 0xFA36, 0x4D43, 0xB3B633F0AA44E76Bull);
    put32(table, 48, 64 * 1024);
    put32(table, 52, 8);
    putGuid(table, 64, 0x2FA54224, 0xCD1B, 0x4876, 0xB2115DBED83BF4B8ull);
    put32(table, 80, 64 * 1024 + 8);
    put32(table, 84, 8);
    putGuid(table, 96, 0x8141BF1D, 0xA96F, 0x4709, 0xBA47F233A8FAAB5Full);
    put32(table, 112, 64 * 1024 + 16);
    put32(table, 116, 4);
    put32(table, 64 * 1024, spec.blockSize);
    put64(table, 64 * 1024 + 8, spec.virtualSize);
    put32(table, 64 * 1024 + 16, 512);
    std::memcpy(meta, table.data(), table.size());

    const uint64_t chunkRatio = (uint64_t(1) << 23) * 512 / spec.blockSize;
    for (const auto& [block, value] : spec.entries) {
        uint64_t index = block + block / chunkRatio;
        std::vector<uint8_t> entry(8, 0);
        put64(entry, 0, value.first | (value.second << 20));
        std::memcpy(file.data() + kMiB + index * 8, entry.data(), 8);
    }
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
}

class VhdxOffsetsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vhdx_offsets_test.XXXXXX";
        root_ = mkdtemp(pattern);
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        fs::create_directories(root_ / "drives" / "C");
    }
    void TearDown() override
    {
        fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }
    fs::path root_;
};

TEST_F(VhdxOffsetsTest, VirtualToFile)
{
    VhdxSpec spec;
    spec.entries = {{0, {6, 4}}, {1, {2, 0}}, {2, {7, 6}}, {3, {4, 0}}};
    writeVhdx(root_ / "drives" / "C" / "d.vhdx", spec);
    struct {
        uint64_t virtualOffset;
        int result;
        uint32_t state;
        uint64_t fileOffset;
        uint64_t blockStart;
    } cases[] = {
        {100, kVhdxSuccess, kVhdxBlockFullyPresent, 4 * kMiB + 100, 4 * kMiB},
        {2 * kMiB + 1, kVhdxSuccess, kVhdxBlockZero, 0, 0},
        {4 * kMiB + 5, kVhdxSuccess, kVhdxBlockPartiallyPresent, 6 * kMiB + 5, 6 * kMiB},
        {7 * kMiB, kVhdxSuccess, kVhdxBlockUnknown, 0, 0},
        {8 * kMiB, kVhdxBlockNotPresent, 0, 0, 0},
    };
    for (const auto& c : cases) {
        VhdxOffsetInfo info;
        EXPECT_EQ(vhdxVirtualOffsetToFile(L"C:\\d.vhdx", c.virtualOffset, info), c.result) << c.virtualOffset;
        if (c.result != kVhdxSuccess)
            continue;
        EXPECT_EQ(info.found, 1u);
        EXPECT_EQ(info.blockState, c.state) << c.virtualOffset;
        EXPECT_EQ(info.fileOffset, c.fileOffset) << c.virtualOffset;
        EXPECT_EQ(info.blockFileOffset, c.blockStart) << c.virtualOffset;
        EXPECT_EQ(info.blockSize, 2 * kMiB);
    }
}

TEST_F(VhdxOffsetsTest, FileToVirtual)
{
    VhdxSpec spec;
    spec.entries = {{0, {6, 4}}, {2, {7, 6}}};
    writeVhdx(root_ / "drives" / "C" / "d.vhdx", spec);
    VhdxOffsetInfo info;
    ASSERT_EQ(vhdxFileOffsetToVirtual(L"C:\\d.vhdx", 6 * kMiB + 1000, info), kVhdxSuccess);
    EXPECT_EQ(info.virtualOffset, 4 * kMiB + 1000);
    ASSERT_EQ(vhdxFileOffsetToVirtual(L"C:\\d.vhdx", 4 * kMiB, info), kVhdxSuccess);
    EXPECT_EQ(info.virtualOffset, 0u);
    EXPECT_EQ(vhdxFileOffsetToVirtual(L"C:\\d.vhdx", 8 * kMiB, info), kVhdxBlockNotPresent);
    EXPECT_EQ(vhdxFileOffsetToVirtual(L"C:\\d.vhdx", 100, info), kVhdxBlockNotPresent);
}

TEST_F(VhdxOffsetsTest, SectorBitmapEntriesAreSkipped)
{
    // 1 MiB blocks of 512-byte sectors: a sector bitmap entry follows every 4096 payload entries.
    VhdxSpec spec;
    spec.blockSize = 1 * kMiB;
    spec.virtualSize = 5000 * kMiB;
    spec.entries = {{4096, {6, 3}}};
    writeVhdx(root_ / "drives" / "C" / "big.vhdx", spec);
    VhdxOffsetInfo info;
    ASSERT_EQ(vhdxVirtualOffsetToFile(L"C:\\big.vhdx", 4096 * kMiB + 7, info), kVhdxSuccess);
    EXPECT_EQ(info.fileOffset, 3 * kMiB + 7);
}

TEST_F(VhdxOffsetsTest, FileToVirtualSearchesOnlyTheTableOfAHugeDisk)
{
    // The disk announces 2^62 bytes; its table of 1 MiB holds what can have data, so a miss ends with the table.
    VhdxSpec spec;
    spec.blockSize = 1 * kMiB;
    spec.virtualSize = uint64_t(1) << 62;
    spec.entries = {{4096, {6, 3}}};
    writeVhdx(root_ / "drives" / "C" / "huge.vhdx", spec);
    VhdxOffsetInfo info;
    ASSERT_EQ(vhdxFileOffsetToVirtual(L"C:\\huge.vhdx", 3 * kMiB + 7, info), kVhdxSuccess);
    EXPECT_EQ(info.virtualOffset, 4096 * kMiB + 7);
    EXPECT_EQ(vhdxFileOffsetToVirtual(L"C:\\huge.vhdx", 9 * kMiB, info), kVhdxBlockNotPresent);
}

TEST_F(VhdxOffsetsTest, BlocksAtTheEndOfTheFileOffsets)
{
    // Block 0 ends exactly at the largest file offset; block 1's data would reach past it, and block 3's (the largest
    // offset an entry can hold) would wrap round to the start of the file.
    constexpr uint64_t kLimit = uint64_t(1) << 63;
    VhdxSpec spec;
    spec.entries = {{0, {6, (kLimit - 2 * kMiB) / kMiB}},
                    {1, {6, (kLimit - kMiB) / kMiB}},
                    {2, {6, 4}},
                    {3, {7, (uint64_t(1) << 44) - 1}}};
    writeVhdx(root_ / "drives" / "C" / "far.vhdx", spec);
    struct {
        uint64_t virtualOffset;
        int result;
        uint64_t fileOffset;
    } toFile[] = {
        {5, kVhdxSuccess, kLimit - 2 * kMiB + 5},
        {2 * kMiB + 5, kVhdxError, 0},
        {4 * kMiB + 5, kVhdxSuccess, 4 * kMiB + 5},
        {7 * kMiB + 5, kVhdxError, 0},
    };
    for (const auto& c : toFile) {
        VhdxOffsetInfo info;
        EXPECT_EQ(vhdxVirtualOffsetToFile(L"C:\\far.vhdx", c.virtualOffset, info), c.result) << c.virtualOffset;
        EXPECT_EQ(info.fileOffset, c.fileOffset) << c.virtualOffset;
    }
    struct {
        uint64_t fileOffset;
        int result;
        uint64_t virtualOffset;
    } toVirtual[] = {
        {kLimit - 1, kVhdxSuccess, 2 * kMiB - 1},   {kLimit, kVhdxBlockNotPresent, 0},
        {kLimit + 5, kVhdxBlockNotPresent, 0},      {UINT64_MAX - kMiB + 5, kVhdxBlockNotPresent, 0},
        {4 * kMiB + 5, kVhdxSuccess, 4 * kMiB + 5},
    };
    for (const auto& c : toVirtual) {
        VhdxOffsetInfo info;
        EXPECT_EQ(vhdxFileOffsetToVirtual(L"C:\\far.vhdx", c.fileOffset, info), c.result) << c.fileOffset;
        EXPECT_EQ(info.virtualOffset, c.virtualOffset) << c.fileOffset;
    }
}

TEST_F(VhdxOffsetsTest, BadFiles)
{
    VhdxOffsetInfo info;
    EXPECT_EQ(vhdxVirtualOffsetToFile(L"C:\\missing.vhdx", 0, info), kVhdxError);
    std::ofstream(root_ / "drives" / "C" / "plain.bin") << "not a virtual disk";
    EXPECT_EQ(vhdxVirtualOffsetToFile(L"C:\\plain.bin", 0, info), kVhdxError);
    EXPECT_EQ(vhdxFileOffsetToVirtual(L"C:\\plain.bin", 0, info), kVhdxError);

    VhdxSpec corrupt;
    corrupt.corruptHeaders = true;
    writeVhdx(root_ / "drives" / "C" / "corrupt.vhdx", corrupt);
    EXPECT_EQ(vhdxVirtualOffsetToFile(L"C:\\corrupt.vhdx", 0, info), kVhdxError);

    VhdxSpec log;
    log.logPending = true;
    writeVhdx(root_ / "drives" / "C" / "log.vhdx", log);
    EXPECT_EQ(vhdxVirtualOffsetToFile(L"C:\\log.vhdx", 0, info), kVhdxNotSupported);
}

} // namespace
