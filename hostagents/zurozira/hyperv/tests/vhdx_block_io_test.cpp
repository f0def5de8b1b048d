/*
 * Exercises block-level reading, writing and unmapping of VHDX disks, with qemu as an independent
 * judge of the result. An image is made through its host path, opened through the matching path on
 * C:, changed, and then verified by reading it back, by qemu's check and comparison, or by opening
 * it again. Child disks name their parent by a relative path, so both files have to lie in the
 * same folder. A disk object that writes lives in an inner scope, which ends before anything else
 * opens the file.
 */
#include "hostagents/zurozira/hyperv/vhdx_block_io.h"

#include "hostagents/zurozira/hyperv/testing/qemu_disk_test.h"
#include "hostagents/zurozira/hyperv/testing/qemu_vhdx.h"
#include "hostagents/zurozira/hyperv/testing/vhdx_test_file.h"
#include "hostagents/zurozira/hyperv/vhdx_allocated_ranges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using hyperv_testing::kMiB;

class VhdxBlockIoTest : public hyperv_testing::QemuDiskTest {};

// A differencing disk of 4 MiB in 1 MiB blocks with nothing of its own.
hyperv_testing::VhdxTestFile childOf(const std::wstring& parent)
{
    hyperv_testing::VhdxTestFile child;
    child.virtualSize = 4 * kMiB;
    child.blockSize = kMiB;
    child.hasParent = true;
    child.relativePath = parent;
    return child;
}

// Bytes that show where they were written.
std::vector<uint8_t> pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    // The i * 7 term repeats every 256 bytes, so i / 4096 is added to tell 4 KiB pages apart: with
    // seed 1, byte 0 is 1 and byte 4096 is 1 + 28672 + 1, which is 2 after the cast to eight bits.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 4096);
    return bytes;
}

TEST_F(VhdxBlockIoTest, WritesAllocateBlocksThatQemuReadsBack)
{
    // 8 MiB in 1 MiB blocks; qemu wrote block 2 before.
    ASSERT_TRUE(hyperv_testing::makeQemuVhdx(host("d.vhdx"), 8 * kMiB, kMiB, {{2 * kMiB, 64 * 1024}}));
    // Mirrors the whole virtual disk in memory: zeros, then the 64 KiB of 0x5a from qemu, then a
    // copy of each write below.
    std::vector<uint8_t> expected(8 * kMiB, 0);
    std::fill(expected.begin() + 2 * kMiB, expected.begin() + 2 * kMiB + 64 * 1024, 0x5a);
    struct Write {
        uint64_t offset;
        size_t length;
    } writes[] = {
        {0, 4096},                    // a block that was not there
        {kMiB - 512, 1024},           // across two blocks, the second new too
        {2 * kMiB + 4096, 8192},      // into the block qemu allocated
        {7 * kMiB + 100, kMiB - 100}, // the last block, to the disk's end
    };
    {
        VhdxBlockIo disk(L"C:\\d.vhdx");
        ASSERT_TRUE(disk.open(true));
        uint8_t seed = 1;
        for (const Write& w : writes) {
            std::vector<uint8_t> bytes = pattern(w.length, seed++);
            ASSERT_TRUE(disk.write(w.offset, bytes.data(), bytes.size())) << w.offset;
            std::copy(bytes.begin(), bytes.end(), expected.begin() + static_cast<long>(w.offset));
        }
        std::vector<uint8_t> back(expected.size());
        // One read over all 8 MiB also crosses blocks 3 to 6, which nothing has written and which
        // must come back as zeros.
        ASSERT_TRUE(disk.read(0, back.data(), back.size()));
        EXPECT_TRUE(back == expected) << "the layer reads what it wrote";
        EXPECT_FALSE(disk.write(8 * kMiB - 1, back.data(), 2)) << "nothing past the disk's end";
    }
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before qemu compares it.
    std::ofstream(host("expected.raw"), std::ios::binary)
        .write(reinterpret_cast<const char*>(expected.data()), static_cast<std::streamsize>(expected.size()));
    EXPECT_TRUE(hyperv_testing::qemuCheckClean(host("d.vhdx")));
    EXPECT_TRUE(hyperv_testing::qemuCompare(host("d.vhdx"), "vhdx", host("expected.raw"), "raw"));

    std::vector<Extent> allocated;
    ASSERT_TRUE(getVhdxAllocatedRanges(L"C:\\d.vhdx", allocated));
    // Blocks 0, 1 and 2 are neighbours and come back as one extent of 3 MiB; block 7 stands alone.
    // Whole blocks are reported, although only 4608 bytes of block 0 were written.
    ASSERT_EQ(allocated.size(), 2u);
    EXPECT_EQ(allocated[0], (Extent{0, 3 * kMiB}));
    EXPECT_EQ(allocated[1], (Extent{7 * kMiB, kMiB}));
}

TEST_F(VhdxBlockIoTest, AnUnmappedBlockReadsAsZerosAndAChildReadsItsParent)
{
    ASSERT_TRUE(hyperv_testing::makeQemuVhdx(host("d.vhdx"), 4 * kMiB, kMiB, {{0, 2 * kMiB}}));
    {
        VhdxBlockIo disk(L"C:\\d.vhdx");
        ASSERT_TRUE(disk.open(true));
        EXPECT_TRUE(disk.blockHasOwnData(1));
        ASSERT_TRUE(disk.unmapBlock(1));
        EXPECT_FALSE(disk.blockHasOwnData(1));
        // Filled with ones so that the zeros counted below can only come from the read.
        std::vector<uint8_t> block(kMiB, 1);
        ASSERT_TRUE(disk.read(kMiB, block.data(), block.size()));
        EXPECT_EQ(std::count(block.begin(), block.end(), 0), static_cast<long>(kMiB));
    }
    EXPECT_TRUE(hyperv_testing::qemuCheckClean(host("d.vhdx")));

    // A differencing disk of the same size, nothing of its own: it reads its parent's bytes.
    hyperv_testing::VhdxTestFile child = childOf(L".\\d.vhdx");
    hyperv_testing::writeVhdxTestFile(host("child.vhdx"), child);
    VhdxBlockIo disk(L"C:\\child.vhdx");
    ASSERT_TRUE(disk.open(false));
    std::vector<uint8_t> first(4096);
    ASSERT_TRUE(disk.read(0, first.data(), first.size()));
    EXPECT_EQ(std::count(first.begin(), first.end(), 0x5a), 4096);
    EXPECT_TRUE(disk.blockHasDataInChain(0));
    EXPECT_FALSE(disk.blockHasOwnData(0));
    EXPECT_FALSE(disk.blockHasDataInChain(1)) << "unmapped in the parent";

    hyperv_testing::VhdxTestFile orphan = child;
    orphan.relativePath = L".\\gone.vhdx";
    hyperv_testing::writeVhdxTestFile(host("orphan.vhdx"), orphan);
    EXPECT_FALSE(VhdxBlockIo(L"C:\\orphan.vhdx").open(false)) << "a child without its parent cannot be read";
}

TEST_F(VhdxBlockIoTest, AnUnmappedBlockOfAChildReadsZerosNotItsParentsOldData)
{
    // The parent holds 0x5a in blocks 0 and 1; the child writes block 0 itself and leaves block 1 to the parent.
    ASSERT_TRUE(hyperv_testing::makeQemuVhdx(host("parent.vhdx"), 4 * kMiB, kMiB, {{0, 2 * kMiB}}));
    hyperv_testing::writeVhdxTestFile(host("child.vhdx"), childOf(L".\\parent.vhdx"));
    {
        VhdxBlockIo disk(L"C:\\child.vhdx");
        ASSERT_TRUE(disk.open(true));
        std::vector<uint8_t> own = pattern(4096, 9);
        ASSERT_TRUE(disk.write(0, own.data(), own.size()));
        // Block 0 has data in both files, block 1 only in the parent. Unmapping must leave a mark
        // in the child for either one, since a block merely dropped from the child would show the
        // parent's 0x5a again.
        for (uint64_t block : {0, 1}) {
            SCOPED_TRACE(block);
            ASSERT_TRUE(disk.blockHasDataInChain(block));
            ASSERT_TRUE(disk.unmapBlock(block));
            EXPECT_FALSE(disk.blockHasOwnData(block));
            EXPECT_FALSE(disk.blockHasDataInChain(block)) << "the parent's data no longer shows through";
        }
    }
    // A fresh object takes its state from the file, which shows that the unmapping was stored and
    // not only held in memory.
    VhdxBlockIo reopened(L"C:\\child.vhdx");
    ASSERT_TRUE(reopened.open(false));
    std::vector<uint8_t> bytes(2 * kMiB, 1);
    ASSERT_TRUE(reopened.read(0, bytes.data(), bytes.size()));
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), static_cast<long>(bytes.size()));
}

} // namespace
