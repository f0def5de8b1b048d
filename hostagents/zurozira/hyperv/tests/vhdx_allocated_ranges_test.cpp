#include "hostagents/zurozira/hyperv/vhdx_allocated_ranges.h"

#include "hostagents/zurozira/hyperv/testing/qemu_vhdx.h"
#include "hostagents/zurozira/hyperv/testing/vhdx_test_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using hyperv_testing::kMiB;
using hyperv_testing::kVhdxMiB;
using hyperv_testing::VhdxTestFile;

// The ranges are printed in list order with no sorting or merging, so comparing the text also
// checks the order and the merging done by the function under test.
std::string text(const std::vector<Extent>& extents)
{
    std::string out;
    for (const Extent& e : extents)
        out += "{" + std::to_string(e.offset) + "," + std::to_string(e.length) + "}";
    return out;
}

class VhdxAllocatedRangesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
        // array.
        char pattern[] = "/tmp/vhdx_ranges_test.XXXXXX";
        root_ = mkdtemp(pattern);
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        c_ = root_ / "drives" / "C";
        fs::create_directories(c_);
    }
    void TearDown() override
    {
        fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }

    fs::path root_, c_;
};

TEST_F(VhdxAllocatedRangesTest, BlocksThatQemuWroteAreAllocated)
{
    if (!hyperv_testing::haveQemuTools())
        GTEST_SKIP() << "qemu-img and qemu-io are not installed";
    // A write of any size counts as its whole block. The 1024 bytes from kMiB - 512 touch blocks 0
    // and 1, which merge into 2 MiB, and with 4 MiB blocks the byte at 5 MiB lies in block 1,
    // which starts at 4194304.
    struct Case {
        const char* name;
        uint32_t blockSize;
        std::vector<std::pair<uint64_t, uint64_t>> writes;
        std::string ranges;
    } cases[] = {
        {"nothing written", 1 * kMiB, {}, ""},
        {"scattered small writes",
         1 * kMiB,
         {{0, 4096}, {3 * kMiB + 512, 512}, {6 * kMiB, 512}},
         "{0,1048576}{3145728,1048576}{6291456,1048576}"},
        {"a write across blocks", 1 * kMiB, {{kMiB - 512, 1024}}, "{0,2097152}"},
        {"larger blocks", 4 * kMiB, {{5 * kMiB, 1}}, "{4194304,4194304}"},
    };
    for (const Case& c : cases) {
        std::string file = (c_ / "base.vhdx").string();
        fs::remove(file);
        ASSERT_TRUE(hyperv_testing::makeQemuVhdx(file, 16 * kMiB, c.blockSize, c.writes)) << c.name;
        // Each row needs a new list, because ranges already in it are kept.
        std::vector<Extent> extents;
        ASSERT_TRUE(getVhdxAllocatedRanges(L"C:\\base.vhdx", extents)) << c.name;
        EXPECT_EQ(text(extents), c.ranges) << c.name;
    }
}

TEST_F(VhdxAllocatedRangesTest, DifferencingDisksReportTheirSectorBitmaps)
{
    // 1 MiB blocks of 512-byte sectors: a chunk is 4096 blocks (4 GiB) and its bitmap one bit per sector.
    VhdxTestFile spec;
    spec.virtualSize = 8192 * kMiB;
    spec.blockSize = 1 * kMiB;
    spec.hasParent = true;
    // Blocks 0 and 2 count whole, block 1 counts only where the bitmap has bits, and block 4 is
    // not reported.
    spec.entries = {{0, {6, 10}}, {1, {7, 11}}, {2, {6, 12}}, {4, {3, 0}}};
    // Runs are counted in sectors within their chunk. Sector 2048 is at 1 MiB, and the two runs of
    // 512 KiB reach 2 MiB. A chunk has 8388608 sectors, so the run at 8388606 ends with the disk.
    spec.sectorBitmaps = {{0, {{2048, 1024}, {3072, 1024}}}, {1, {{0, 1}, {8388606, 2}}}};
    hyperv_testing::writeVhdxTestFile((c_ / "diff.vhdx").string(), spec);
    // This range lies between the second chunk's two runs, so its place in the result shows that
    // old and new ranges are sorted together.
    std::vector<Extent> extents{{8191 * kMiB, 10}};
    ASSERT_TRUE(getVhdxAllocatedRanges(L"C:\\diff.vhdx", extents));
    // Block 0, the bitmap's runs that fill block 1 and block 2 make one range; the runs of the second chunk start
    // at 4 GiB; the range that was in the list stays.
    const uint64_t chunk = 4096 * kMiB;
    EXPECT_EQ(text(extents), "{0," + std::to_string(3 * kMiB) + "}{" + std::to_string(chunk) + ",512}{" +
                                 std::to_string(8191 * kMiB) + ",10}{" + std::to_string(8192 * kMiB - 1024) + ",1024}");
}

TEST_F(VhdxAllocatedRangesTest, TheLastBlockEndsWithTheDisk)
{
    VhdxTestFile spec;
    // Block 2 starts at 4 MiB and would end at 6 MiB, but the disk stops at 5 MiB + 512, leaving a
    // range of 1 MiB + 512 bytes.
    spec.virtualSize = 5 * kMiB + 512;
    spec.blockSize = 2 * kMiB;
    spec.entries = {{2, {6, 4}}};
    hyperv_testing::writeVhdxTestFile((c_ / "odd.vhdx").string(), spec);
    std::vector<Extent> extents;
    ASSERT_TRUE(getVhdxAllocatedRanges(L"C:\\odd.vhdx", extents));
    EXPECT_EQ(text(extents), "{" + std::to_string(4 * kMiB) + "," + std::to_string(kMiB + 512) + "}");
}

TEST_F(VhdxAllocatedRangesTest, FilesThatAreNoVirtualDisksFail)
{
    std::ofstream(c_ / "plain.bin") << "not a virtual disk";
    std::vector<Extent> extents;
    EXPECT_FALSE(getVhdxAllocatedRanges(L"C:\\plain.bin", extents));
    EXPECT_FALSE(getVhdxAllocatedRanges(L"C:\\missing.vhdx", extents));
    EXPECT_TRUE(extents.empty());
}

} // namespace
