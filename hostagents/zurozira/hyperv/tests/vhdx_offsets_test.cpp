/*
 * Exercises the translation between offsets inside a virtual disk and offsets in the VHDX file
 * that stores it, in both directions. Each test describes a disk by its block table, writes it
 * under a temporary root that stands in for the C: drive, and asks by Windows path. A table entry
 * reads {block, {state, place in MiB}}, so {2, {7, 6}} puts block 2 in state 7 at 6 MiB. Unless a
 * test sets other sizes, the disk has 8 MiB in blocks of 2 MiB.
 */
#include "hostagents/zurozira/hyperv/vhdx_offsets.h"

#include "hostagents/zurozira/hyperv/testing/vhdx_test_file.h"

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
using hyperv_testing::kMiB;

using VhdxSpec = hyperv_testing::VhdxTestFile;

void writeVhdx(const fs::path& path, const VhdxSpec& spec) { hyperv_testing::writeVhdxTestFile(path.string(), spec); }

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
    // Byte 7 MiB lies in block 3 (7 / 2, rounded down), whose state 4 is reported as unknown but
    // still with success. 8 MiB is the first byte past the disk and is reported as not present.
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
    // 8 MiB is one past the end of block 2's data, and 100 lies before the first data at 4 MiB, so
    // neither belongs to a block.
    EXPECT_EQ(vhdxFileOffsetToVirtual(L"C:\\d.vhdx", 8 * kMiB, info), kVhdxBlockNotPresent);
    EXPECT_EQ(vhdxFileOffsetToVirtual(L"C:\\d.vhdx", 100, info), kVhdxBlockNotPresent);
}

TEST_F(VhdxOffsetsTest, SectorBitmapEntriesAreSkipped)
{
    // 1 MiB blocks of 512-byte sectors: a sector bitmap entry follows every 4096 payload entries.
    VhdxSpec spec;
    spec.blockSize = 1 * kMiB;
    spec.virtualSize = 5000 * kMiB;
    // Block 4096 is the first one after a bitmap entry, so it sits in table slot 4097; without
    // that shift the lookup would read the bitmap entry instead.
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
    // At 8 bytes an entry the table has 131072 slots, while 2^62 bytes make 2^42 blocks of 1 MiB;
    // a search over all those blocks would not end in useful time.
    EXPECT_EQ(vhdxFileOffsetToVirtual(L"C:\\huge.vhdx", 9 * kMiB, info), kVhdxBlockNotPresent);
}

TEST_F(VhdxOffsetsTest, BlocksAtTheEndOfTheFileOffsets)
{
    // Block 0 ends exactly at the largest file offset; block 1's data would reach past it, and block 3's (the largest
    // offset an entry can hold) would wrap round to the start of the file.
    constexpr uint64_t kLimit = uint64_t(1) << 63;
    VhdxSpec spec;
    // Block 1 starts 1 MiB below 2^63 and would end 1 MiB past it. Block 3 starts 1 MiB below
    // 2^64, so adding its length of 2 MiB in 64 bits overflows to 1 MiB.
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
    // As stored, the ranges of blocks 0 and 1 both contain kLimit - 1; block 1 does not count, so
    // the answer is the last byte of block 0. The offset near UINT64_MAX is 4 bytes into block 3's
    // place and still finds nothing.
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

    // A disk whose log still has to be replayed is told apart from a damaged one: its table may be
    // out of date, so it gets a result of its own.
    VhdxSpec log;
    log.logPending = true;
    writeVhdx(root_ / "drives" / "C" / "log.vhdx", log);
    EXPECT_EQ(vhdxVirtualOffsetToFile(L"C:\\log.vhdx", 0, info), kVhdxNotSupported);
}

} // namespace
