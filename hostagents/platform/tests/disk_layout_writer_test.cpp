/*
 * Checks the writing side of disk partitioning: creating, cleaning and replacing the partition
 * table of a simulated disk through an open drive handle. The fixture gives each test a 64 MiB GPT
 * disk with one partition that is already listed as a volume, and opens it as PhysicalDrive1.
 * Tests send a request through that handle and then read the table back with layout(), so they
 * judge what is on the disk and not only the return value. Refused requests must leave the old
 * partition in place.
 */
#include "hostagents/platform/disk_layout_writer.h"

#include "hostagents/platform/disk_layout.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/testing/sim_disk_images.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using platform::testing::kMiB;
constexpr uint64_t kSize = 64 * kMiB;

class DiskLayoutWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("zur-layout-writer-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "disks");
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        // Sectors 2048 to 4095 inclusive are the second MiB of the disk, so the partition starts
        // at kMiB, the offset the refusal test looks for afterwards.
        platform::testing::writeGptDisk(root_, 1, kSize, "0000aaaa-0000-4000-8000-000000000001",
                                        {{platform::testing::kBasicDataGuid, 2048, 4095}});
        ASSERT_EQ(platform::listSimVolumes().size(), 1u); // the old partition is a known volume
        disk_ =
            platform::createFileW(L"\\\\.\\PhysicalDrive1", platform::GENERIC_READ | platform::GENERIC_WRITE,
                                  platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING, 0);
        ASSERT_NE(disk_, platform::INVALID_HANDLE_VALUE);
    }
    void TearDown() override
    {
        // The handle is closed before the folder with the disk image is deleted.
        platform::closeHandle(disk_);
        fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }
    platform::DriveLayout layout()
    {
        platform::DriveLayout read;
        std::string reason;
        EXPECT_TRUE(platform::getDriveLayoutEx(disk_, read, &reason)) << reason;
        return read;
    }
    // Builds a request for a single basic data partition. All three arguments are in bytes, and
    // usableLength counts from kGptFirstUsableOffset, not from the start of the disk. Nothing is
    // checked here, so callers can build requests that do not fit.
    static platform::DriveLayoutInformationEx gpt(uint64_t start, uint64_t length, uint64_t usableLength)
    {
        platform::DriveLayoutInformationEx request;
        request.style = platform::PARTITION_STYLE_GPT;
        request.partitionCount = 1;
        request.startingUsableOffset = platform::kGptFirstUsableOffset;
        request.usableLength = usableLength;
        request.maxPartitionCount = 128;
        platform::PartitionInformationEx data;
        data.style = platform::PARTITION_STYLE_GPT;
        data.startingOffset = start;
        data.partitionLength = length;
        data.gptType = platform::basicDataPartitionGuid();
        request.entries.push_back(data);
        return request;
    }

    fs::path root_;
    // TearDown also runs when SetUp stops at the volume check, before the disk is opened;
    // closeHandle then gets this value instead of an uninitialised one.
    platform::HANDLE disk_ = platform::INVALID_HANDLE_VALUE;
};

TEST_F(DiskLayoutWriterTest, CreateDiskWritesAnEmptyTableAndForgetsTheOldVolumes)
{
    platform::CreateDiskRequest mbr;
    mbr.signature = 0x12345678;
    ASSERT_TRUE(platform::createDisk(disk_, mbr));
    platform::DriveLayout read = layout();
    EXPECT_EQ(read.style, platform::PARTITION_STYLE_MBR); // no stale GPT is taken for the table
    EXPECT_TRUE(read.partitions.empty());
    EXPECT_TRUE(platform::readVolumeElements().empty());

    platform::CreateDiskRequest gptRequest;
    gptRequest.style = platform::PARTITION_STYLE_GPT;
    gptRequest.diskId = GUID{0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 8}};
    ASSERT_TRUE(platform::createDisk(disk_, gptRequest));
    read = layout();
    EXPECT_EQ(read.style, platform::PARTITION_STYLE_GPT);
    // The first GUID field is stored low byte first, so 0x01020304 begins with 0x04 on disk.
    EXPECT_EQ(read.gptDiskId[0], 0x04);

    ASSERT_TRUE(platform::cleanDisk(disk_));
    EXPECT_EQ(layout().style, platform::PARTITION_STYLE_RAW);
}

TEST_F(DiskLayoutWriterTest, LayoutsThatDoNotFitAreRefusedAndNothingIsWritten)
{
    // What is left between the primary table at the front and the backup table at the end. In the
    // cases below, a partition from kMiB of length kSize - kMiB ends at the disk's last byte and
    // so runs kGptBackupBytes past this area.
    const uint64_t usable = kSize - platform::kGptFirstUsableOffset - platform::kGptBackupBytes;
    struct Case {
        const char* what;
        platform::DriveLayoutInformationEx request;
    } cases[] = {
        // Up to the disk's last byte, over the backup table.
        {"usable area over the backup table", gpt(kMiB, kSize - kMiB, kSize - platform::kGptFirstUsableOffset)},
        {"partition past the usable area", gpt(kMiB, kSize - kMiB, usable)},
        {"partition before the usable area", gpt(512, kMiB, usable)},
        {"unaligned", gpt(kMiB + 1, kMiB, usable)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(platform::setDriveLayoutEx(disk_, c.request));
        EXPECT_EQ(platform::getLastError(), platform::ERROR_INVALID_PARAMETER);
        // Read from the disk again after each refusal, to see that the fixture's partition is
        // still the only one.
        platform::DriveLayout read = layout();
        ASSERT_EQ(read.partitions.size(), 1u);
        EXPECT_EQ(read.partitions[0].startingOffset, kMiB);
    }
    platform::DriveLayoutInformationEx overlapping = gpt(kMiB, 2 * kMiB, usable);
    overlapping.entries.push_back(overlapping.entries[0]);
    // The entries now cover 1 to 3 MiB and 2 to 4 MiB, so they share the third MiB. Each would fit
    // on its own, which leaves the overlap as the reason for the refusal.
    overlapping.entries[1].startingOffset = 2 * kMiB;
    // The count is a separate field that does not follow the vector, so it has to be raised along
    // with the added entry.
    overlapping.partitionCount = 2;
    EXPECT_FALSE(platform::setDriveLayoutEx(disk_, overlapping));

    // The same partition ending at the last usable sector fits.
    ASSERT_TRUE(platform::setDriveLayoutEx(disk_, gpt(kMiB, usable + platform::kGptFirstUsableOffset - kMiB, usable)));
    // The requested length was usable + kGptFirstUsableOffset - kMiB. Since usable already
    // subtracts kGptFirstUsableOffset, the two cancel and leave this value: the partition ends
    // exactly where the backup table begins.
    EXPECT_EQ(layout().partitions.at(0).length, kSize - platform::kGptBackupBytes - kMiB);
}

} // namespace
