/*
 * Tests the activity monitor's functions by direct calls, without a server or client between. Its
 * state is the activity_monitor folder below the platform root: a list of tracked files and the
 * bitmap files they name. Tests either write those files themselves or let StartTracking make
 * them, then check what listing, copying, deleting and stopping report and leave on disk. Injected
 * faults are shared state as well, so the fixture clears them before and after each test.
 */
#include "hostagents/platform/activity_monitor.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/testing/activity_monitor_files.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using platform::testing::bitmapFileBytes;
using platform::testing::BitmapFileHeader;
using platform::testing::writeActivityMonitorFile;
using platform::testing::writeTrackedFiles;

namespace {

class ActivityMonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(root_);
        ::setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        platform::clearFaults();
    }
    void TearDown() override
    {
        platform::clearFaults();
        ::unsetenv("ZUROZIRA_PLATFORM_ROOT");
        fs::remove_all(root_);
    }

    fs::path root_ = fs::temp_directory_path() / ("zur-activity-monitor-" + std::to_string(::getpid()));
};

TEST_F(ActivityMonitorTest, WithoutItsFolderTheServiceIsUnavailable)
{
    std::vector<platform::MonitoredFile> files;
    std::vector<uint8_t> bytes;
    // SetUp makes the root but no activity_monitor folder in it, and listing, copying and stopping
    // alike report that as an unavailable server.
    EXPECT_EQ(platform::activityMonitorListFiles(files), platform::RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(platform::activityMonitorCopyBitmap(1, bytes), platform::RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(platform::activityMonitorStopTracking(L"D:\\a"), platform::RPC_S_SERVER_UNAVAILABLE);
}

TEST_F(ActivityMonitorTest, StartTrackingAddsABitmapEachTimeAndDeleteBitmapRemovesOne)
{
    ASSERT_TRUE(platform::testing::writeVolumeFixture(root_));
    writeTrackedFiles({});
    fs::path file = root_ / "drives/E/data.bin";
    std::ofstream(file).put('x');
    fs::resize_file(file, 100000);
    std::ofstream(root_ / "drives/E/small.bin") << "tiny";

    platform::BitmapInfo first;
    platform::BitmapInfo second;
    ASSERT_EQ(platform::activityMonitorStartTracking(L"E:\\data.bin", 8192, first), 0u);
    ASSERT_EQ(platform::activityMonitorStartTracking(L"E:\\data.bin", 8192, second), 0u);
    // Ids count up from 1 in a fresh folder, and the bitmap's file name is its id padded to
    // sixteen digits.
    EXPECT_EQ(first.bitmapId, 1u);
    EXPECT_EQ(second.bitmapId, 2u);
    // Strictly later, although the two calls follow each other at once: bitmaps of one file can be
    // put in order by their dates.
    EXPECT_LT(first.creationDate, second.creationDate);
    // 100,000 bytes in blocks of 8 KiB: 13 blocks, two bytes of bits.
    EXPECT_EQ(first.size, 514u);
    EXPECT_EQ(fs::file_size(root_ / "activity_monitor/0000000000000001.bitmap"), 514u);
    std::ifstream bitmap(root_ / "activity_monitor/0000000000000001.bitmap", std::ios::binary);
    char magic[4] = {};
    bitmap.read(magic, 4);
    EXPECT_EQ(std::string(magic, 4), "EBRb");

    std::vector<platform::MonitoredFile> files;
    ASSERT_EQ(platform::activityMonitorListFiles(files), 0u);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, L"E:\\data.bin");
    ASSERT_EQ(files[0].bitmaps.size(), 2u);

    EXPECT_EQ(platform::activityMonitorDeleteBitmap(1), 0u);
    // The service answers 0 for a bitmap it does not know.
    EXPECT_EQ(platform::activityMonitorDeleteBitmap(1), 0u);
    EXPECT_FALSE(fs::exists(root_ / "activity_monitor/0000000000000001.bitmap"));
    // Deleting a bitmap does not end the tracking: the file stays listed with the bitmap that is
    // left.
    ASSERT_EQ(platform::activityMonitorListFiles(files), 0u);
    ASSERT_EQ(files.size(), 1u);
    ASSERT_EQ(files[0].bitmaps.size(), 1u);
    EXPECT_EQ(files[0].bitmaps[0].bitmapId, 2u);

    platform::BitmapInfo refused;
    EXPECT_EQ(platform::activityMonitorStartTracking(L"E:\\missing.bin", 8192, refused),
              platform::ERROR_FILE_NOT_FOUND);
    // The file holds 4 bytes, less than one block of 8192. A block size of 0, below, is refused
    // even for a file that can be tracked.
    EXPECT_EQ(platform::activityMonitorStartTracking(L"E:\\small.bin", 8192, refused),
              platform::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(platform::activityMonitorStartTracking(L"E:\\data.bin", 0, refused), platform::ERROR_INVALID_PARAMETER);
}

TEST_F(ActivityMonitorTest, ListsWellFormedBitmapsOnlyAndCopiesThemWhole)
{
    BitmapFileHeader good;
    good.bitmapId = 0x11;
    good.creationTime = 1000;
    writeActivityMonitorFile("good", bitmapFileBytes(good, 8, {3}));
    // Each broken variant is copied from good and changed in one respect besides its id, so a
    // bitmap that is left out points to that one check.
    BitmapFileHeader wrongHeader = good;
    wrongHeader.headerSize = 256;
    wrongHeader.bitmapId = 0x12;
    writeActivityMonitorFile("wrong-header", bitmapFileBytes(wrongHeader, 8, {}));
    BitmapFileHeader noGrain = good;
    noGrain.blockSize = 0;
    noGrain.bitmapId = 0x13;
    writeActivityMonitorFile("no-grain", bitmapFileBytes(noGrain, 8, {}));
    // One byte less than the 512-byte header. This file and the well-formed one outside the folder
    // carry the same id as good, so it is the count of one bitmap below that shows they were
    // passed over.
    writeActivityMonitorFile("short", bitmapFileBytes(good, 8, {}).substr(0, 511));
    writeActivityMonitorFile("../escape", bitmapFileBytes(good, 8, {}));
    writeTrackedFiles({{"D:\\vm\\disk.vhdx", {"good", "wrong-header", "no-grain", "short", "missing", "../escape"}},
                       {"D:\\db\\data.mdf", {}}});

    std::vector<platform::MonitoredFile> files;
    ASSERT_EQ(platform::activityMonitorListFiles(files), 0u);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].path, L"D:\\vm\\disk.vhdx");
    ASSERT_EQ(files[0].bitmaps.size(), 1u);
    EXPECT_EQ(files[0].bitmaps[0].bitmapId, 0x11u);
    EXPECT_EQ(files[0].bitmaps[0].creationTime, 1000u);
    EXPECT_EQ(files[0].bitmaps[0].size, 520u);
    EXPECT_TRUE(files[1].bitmaps.empty());

    std::vector<uint8_t> bytes;
    ASSERT_EQ(platform::activityMonitorCopyBitmap(0x11, bytes), 0u);
    ASSERT_EQ(bytes.size(), 520u);
    // Bit 3 was set, and bits count from the lowest: 1 << 3 = 0x08 in the first byte after the
    // header.
    EXPECT_EQ(bytes[512], 0x08);
    // Copying applies the same checks as listing: 0x12 and 0x13 exist on disk but are malformed,
    // while 0x99 is in no file. Both cases give the same answer.
    for (uint64_t id : {0x12u, 0x13u, 0x99u})
        EXPECT_EQ(platform::activityMonitorCopyBitmap(id, bytes), platform::ERROR_NOT_FOUND) << id;

    // The fault replaces the result of a copy that has just succeeded for the same id.
    platform::setFault("CopyBitmap", 1722);
    EXPECT_EQ(platform::activityMonitorCopyBitmap(0x11, bytes), 1722u);
}

TEST_F(ActivityMonitorTest, StopTrackingForgetsTheFileWhateverTheCaseOfItsPath)
{
    writeTrackedFiles({{"D:\\vm\\Disk.vhdx", {}}, {"D:\\vm\\other.vhdx", {}}});
    EXPECT_EQ(platform::activityMonitorStopTracking(L"d:\\VM\\disk.VHDX"), 0u);
    // The stored spelling no longer matches either, so the entry itself is gone; the other file's
    // entry has to survive.
    EXPECT_EQ(platform::activityMonitorStopTracking(L"D:\\vm\\Disk.vhdx"), platform::ERROR_FILE_NOT_FOUND);
    std::vector<platform::MonitoredFile> files;
    ASSERT_EQ(platform::activityMonitorListFiles(files), 0u);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, L"D:\\vm\\other.vhdx");
}

} // namespace
