/*
 * Tests the producer that copies one physical disk onto another, mostly with sparse image files in
 * place of disks. Its run() checks the target, locks the volumes on it and queues copy, verify and
 * analyzer items; the tests drain that queue and compare it with a table, or let a work runner
 * carry the items out. Further fixtures add partitioned disks with volumes, and a real loop
 * device. Locks belong to the producer object, so several tests keep it in an inner block and look
 * again after it is gone.
 */
#include "hostagents/velmor/src/block_device_processor.h"

#include "hostagents/platform/file_io.h"
#include "hostagents/platform/physical_drives.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/testing/sim_disk_images.h"
#include "hostagents/platform/volume_device_controls.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/velmor/src/copy_blocks_work_item.h"
#include "hostagents/velmor/src/testing/copy_test_fixture.h"
#include "hostagents/velmor/src/verify_analyzer_work_item.h"
#include "hostagents/velmor/src/verify_blocks_work_item.h"
#include "hostagents/velmor/src/work_item_data.h"
#include "hostagents/velmor/src/work_queue.h"
#include "hostagents/velmor/src/work_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kKiB = 1024, kMiB = 1024 * kKiB, kGiB = 1024 * kMiB;

// One queued item as the workers would see it.
struct QueuedItem {
    // The text of kindName(), compared word for word, "class " included.
    std::string kind;
    // Offset and length stay 0 for a kind without a range, such as the analyzer.
    uint64_t offset = 0;
    uint64_t length = 0;
    // The length of the dependency list as read after the item has left the queue. Finished items
    // still count: the head copy of a 3 GiB disk shows 6 although all six went before it.
    size_t dependencies = 0;

    bool operator==(const QueuedItem& o) const
    {
        return kind == o.kind && offset == o.offset && length == o.length && dependencies == o.dependencies;
    }
};

// GoogleTest finds this operator by argument-dependent lookup and prints readable items when two
// lists differ.
std::ostream& operator<<(std::ostream& out, const QueuedItem& item)
{
    return out << item.kind << "(" << item.offset << ", " << item.length << ") deps " << item.dependencies;
}

class BlockDeviceProcessorTest : public CopyTestFixture {
protected:
    void SetUp() override
    {
        CopyTestFixture::SetUp();
        // makeDisk writes into this folder but does not create it.
        fs::create_directories(root_ + "/disks");
    }

    // A sparse disk image disks/<n>.img of that size.
    void makeDisk(uint32_t number, uint64_t size)
    {
        std::string path = root_ + "/disks/" + std::to_string(number) + ".img";
        // Opening for output empties an image left by an earlier case, so the resize that follows
        // gives a disk of nothing but zeros.
        std::ofstream(path, std::ios::binary).close();
        fs::resize_file(path, size);
    }

    // Takes every item out of the queue in the order the workers would, letting each go before the next, so that
    // the items after it become ready.
    std::vector<QueuedItem> drain(WorkQueue& queue, std::shared_ptr<WorkItemData>* data = nullptr)
    {
        std::vector<QueuedItem> items;
        while (queue.size() > 0) {
            // The scope matters: the item and the casts made from it end with each pass, and
            // holding them longer would keep the items that depend on it waiting.
            std::shared_ptr<WorkItem> item;
            if (!queue.get(item))
                break;
            QueuedItem seen{item->kindName(), 0, 0, item->dependencies().size()};
            if (auto copy = std::dynamic_pointer_cast<CopyBlocksWorkItem>(item)) {
                seen.offset = copy->offset();
                seen.length = copy->length();
            } else if (auto verify = std::dynamic_pointer_cast<VerifyBlocksWorkItem>(item)) {
                seen.offset = verify->offset();
                seen.length = verify->length();
            }
            // Each item overwrites the last, so the caller is left with the data of the final
            // item, which in the table is the analyzer.
            if (data)
                *data = item->getData();
            items.push_back(seen);
        }
        return items;
    }
};

QueuedItem copyItem(uint64_t offset, uint64_t length, size_t deps = 0)
{
    return {"class CopyBlocksWorkItem", offset, length, deps};
}
// The one dependency is fixed here, whereas copyItem takes its count from the caller because the
// head copy waits for everything before it.
QueuedItem verifyItem(uint64_t offset, uint64_t length) { return {"class VerifyBlocksWorkItem", offset, length, 1}; }
QueuedItem analyzerItem() { return {"class VerifyAnalyzerWorkItem", 0, 0, 1}; }

TEST_F(BlockDeviceProcessorTest, TheDiskIsCutIntoChunksWithTheHeadLast)
{
    // The options' defaults.
    options->chunkSize = kGiB;
    options->minSplitSize = kGiB;
    const uint64_t head = 512 * kKiB;
    // Chunks start behind the 512 KiB head. For 3 GiB that gives two of 1 GiB and a last one of 1
    // GiB - 512 KiB, each with a copy and a verify item, hence 6 dependencies for the head copy.
    // At 1 GiB the head waits for both items of the single chunk; one byte less and it waits for
    // one item only.
    struct Case {
        const char* name;
        uint64_t size;
        std::vector<QueuedItem> items;
        // Counts copy items alone: three chunks and the head give 4.
        int32_t pendingCopyItems;
    } cases[] = {
        {"3 GiB: three chunks, then the head after all six items",
         3 * kGiB,
         {copyItem(head, kGiB), verifyItem(head, kGiB), copyItem(head + kGiB, kGiB), verifyItem(head + kGiB, kGiB),
          copyItem(head + 2 * kGiB, kGiB - head), verifyItem(head + 2 * kGiB, kGiB - head), copyItem(0, head, 6),
          verifyItem(0, head), analyzerItem()},
         4},
        {"1 GiB is chunked",
         kGiB,
         {copyItem(head, kGiB - head), verifyItem(head, kGiB - head), copyItem(0, head, 2), verifyItem(0, head),
          analyzerItem()},
         2},
        {"one byte under 1 GiB is not",
         kGiB - 1,
         {copyItem(head, kGiB - 1 - head, 0), verifyItem(head, kGiB - 1 - head), copyItem(0, head, 1),
          verifyItem(0, head), analyzerItem()},
         2},
        {"512 KiB is one range without a head", head, {copyItem(0, head), verifyItem(0, head), analyzerItem()}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeDisk(1, c.size);
        makeDisk(2, c.size);
        auto queue = std::make_shared<WorkQueue>();
        {
            // The producer is destroyed before the queue is drained, so the queued items have to
            // manage without it.
            BlockDeviceProcessor producer(L"\\\\?\\PhysicalDrive1\\", L"PhysicalDrive1", L"\\\\.\\PhysicalDrive2",
                                          queue);
            EXPECT_EQ(producer.readPath(), L"\\\\.\\PhysicalDrive1");
            ASSERT_EQ(producer.run(), 0) << log.text();
        }
        std::shared_ptr<WorkItemData> data;
        EXPECT_EQ(drain(*queue, &data), c.items);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->pendingCopyItems.load(), c.pendingCopyItems);
        EXPECT_EQ(data->thirdPath, L"\\\\.\\PhysicalDrive1");
    }
}

TEST_F(BlockDeviceProcessorTest, ATargetTooSmallOrNoPhysicalDriveQueuesNothing)
{
    makeDisk(1, 4 * kMiB);
    // One byte less than the source is enough for a refusal; equal sizes are accepted, as the
    // chunk table shows.
    makeDisk(2, 4 * kMiB - 1);
    makeDisk(3, 4 * kMiB);
    // A device that is no physical drive (a volume's device, sized like the disks).
    fs::create_directories(root_ + "/devices");
    fs::copy_file(root_ + "/disks/3.img", root_ + "/devices/HarddiskVolume9");
    // A target that is too small gives 41, one that cannot be a target at all gives 66. The last
    // case spells a single disk in two ways, so recognising it must not depend on the prefix or on
    // letter case.
    struct Case {
        const wchar_t* read;
        const wchar_t* target;
        int32_t result;
        const char* message;
    } cases[] = {
        {L"\\\\.\\PhysicalDrive1", L"\\\\.\\PhysicalDrive2", 41, "is smaller than source disk \\\\.\\PhysicalDrive1 ("},
        {L"\\\\.\\PhysicalDrive1", L"\\\\.\\GLOBALROOT\\Device\\HarddiskVolume9", 66,
         "Device \\\\.\\GLOBALROOT\\Device\\HarddiskVolume9 is not supported, only devices matching "
         "\\\\.\\PHYSICALDRIVEX are supported"},
        {L"\\\\.\\PhysicalDrive3", L"\\\\?\\physicaldrive3", 66,
         "Target disk \\\\.\\physicaldrive3 is the disk being read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto queue = std::make_shared<WorkQueue>();
        BlockDeviceProcessor producer(c.read, c.read, c.target, queue);
        EXPECT_EQ(producer.run(), c.result);
        // A refusal has to leave the queue empty, because workers would carry out whatever had
        // been put there before it.
        EXPECT_EQ(queue->size(), 0u);
        EXPECT_TRUE(logHas(c.message)) << log.text();
    }
}

// Disk 1 carries one partition and disk 2 carries two, so a test can tell the volumes that must be
// locked from the one that must be left alone.
class BlockDeviceVolumesTest : public BlockDeviceProcessorTest {
protected:
    void SetUp() override
    {
        BlockDeviceProcessorTest::SetUp();
        platform::testing::writeMbrDisk(root_, 1, 16 * kMiB, 0x11, {{0x07, 2048, 4096}});
        platform::testing::writeMbrDisk(root_, 2, 16 * kMiB, 0x22, {{0x07, 2048, 4096}, {0x07, 8192, 4096}});
        for (const platform::SimVolume& volume : platform::listSimVolumes()) {
            std::wstring name = volume.guidPath;
            // Drops the trailing backslash of the volume's GUID path. With it, Windows takes the
            // path as the root folder of the volume and not as the volume itself.
            name.pop_back();
            (volume.disk == 2 ? targetVolumes : otherVolumes).push_back(name);
        }
        // GoogleTest does not run the test body after a fatal failure in SetUp, so the tests can
        // index both lists without checking their sizes.
        ASSERT_EQ(targetVolumes.size(), 2u);
        ASSERT_EQ(otherVolumes.size(), 1u);
    }
    void TearDown() override
    {
        // Handles are closed while the platform root still exists; the base class comes last.
        for (platform::HANDLE handle : held)
            platform::closeHandle(handle);
        BlockDeviceProcessorTest::TearDown();
    }
    // Keeps the volume in use until TearDown. Both sharing modes are granted, so this open does
    // not itself ask for exclusive use. A failed open is returned to the caller but not stored.
    platform::HANDLE openVolume(const std::wstring& name)
    {
        platform::HANDLE handle =
            platform::createFileW(name, platform::GENERIC_READ, platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                                  platform::OPEN_EXISTING, 0);
        if (handle != platform::INVALID_HANDLE_VALUE)
            held.push_back(handle);
        return handle;
    }

    std::vector<std::wstring> targetVolumes, otherVolumes;
    // A test that closes these handles itself must also clear the list, or TearDown would close
    // them a second time.
    std::vector<platform::HANDLE> held;
};

TEST_F(BlockDeviceVolumesTest, TheTargetsVolumesStayLockedWhileTheProducerLives)
{
    std::vector<std::wstring> found;
    ASSERT_EQ(findVolumesOnDisk(2, found), 0);
    EXPECT_EQ(found, targetVolumes);
    {
        // The target is written in capitals here, so the drive name has to be matched whatever its
        // case.
        BlockDeviceProcessor producer(L"\\\\.\\PhysicalDrive1", L"\\\\.\\PhysicalDrive1", L"\\\\.\\PHYSICALDRIVE2",
                                      std::make_shared<WorkQueue>());
        ASSERT_EQ(producer.run(), 0) << log.text();
        EXPECT_EQ(producer.lockedVolumeCount(), 2u);
        EXPECT_EQ(openVolume(targetVolumes[0]), platform::INVALID_HANDLE_VALUE) << "the lock keeps others out";
        EXPECT_NE(openVolume(otherVolumes[0]), platform::INVALID_HANDLE_VALUE) << "other disks are left alone";
    }
    EXPECT_NE(openVolume(targetVolumes[1]), platform::INVALID_HANDLE_VALUE) << "the locks go with the producer";
}

TEST_F(BlockDeviceVolumesTest, AVolumeInUseOrTheSystemsDiskEndsTheRunWith66)
{
    // The second volume is the busy one, so that a run going through them in listed order meets a
    // free volume before it fails.
    ASSERT_NE(openVolume(targetVolumes[1]), platform::INVALID_HANDLE_VALUE);
    auto queue = std::make_shared<WorkQueue>();
    {
        BlockDeviceProcessor producer(L"\\\\.\\PhysicalDrive1", L"\\\\.\\PhysicalDrive1", L"\\\\.\\PhysicalDrive2",
                                      queue);
        EXPECT_EQ(producer.run(), 66);
        EXPECT_TRUE(
            logHas("Failed to lock volume " + platform::toUtf8(targetVolumes[1]) + " on \\\\.\\PhysicalDrive2: "))
            << log.text();
        EXPECT_EQ(queue->size(), 0u);
    }
    // With these handles closed, a volume in use can no longer be the cause of the 66 expected
    // below.
    for (platform::HANDLE handle : held)
        platform::closeHandle(handle);
    held.clear();

    // The volume of the Windows folder (C:) lies on disk 2.
    ASSERT_TRUE(platform::setVolumeAttribute("{5a1c0c5e-0000-4000-8000-00000000000c}", "disk", "2"));
    ASSERT_TRUE(platform::setVolumeAttribute("{5a1c0c5e-0000-4000-8000-00000000000c}", "offset", "1048576"));
    BlockDeviceProcessor producer(L"\\\\.\\PhysicalDrive1", L"\\\\.\\PhysicalDrive1", L"\\\\.\\PhysicalDrive2", queue);
    EXPECT_EQ(producer.run(), 66);
    EXPECT_TRUE(logHas("Target disk \\\\.\\PhysicalDrive2 holds the running system's volume C:\\")) << log.text();
    // The refusal must not leave any of the disk's volumes locked.
    EXPECT_EQ(producer.lockedVolumeCount(), 0u);
}

// A target disk that is a real loop device with its partitions scanned, named by the physical-drive table. Needs
// root and losetup; skipped otherwise.
class BlockDeviceLoopTest : public BlockDeviceProcessorTest {
protected:
    // std::system returns a wait status and not the plain exit code, so callers only compare the
    // result with 0.
    static int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

    void SetUp() override
    {
        BlockDeviceProcessorTest::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "loop devices and mounts need root";
        for (const char* tool : {"losetup", "mkfs.ext4", "mount", "umount"})
            if (sh(std::string("command -v ") + tool) != 0)
                GTEST_SKIP() << tool << " is not installed";
        platform::testing::writeMbrDisk(root_, 9, 64 * kMiB, 0x10, {{0x83, 2048, 40960}});
        image_ = root_ + "/loop.img";
        // Moved out of the disks folder, so that the image is reached through the loop device and
        // not also as disk 9.
        fs::rename(root_ + "/disks/9.img", image_);
        // losetup takes the first free device, has its partitions scanned and prints its name. The
        // output is needed, so sh(), which discards it, will not do.
        std::string command = "losetup -P -f --show " + image_;
        FILE* out = ::popen(command.c_str(), "r");
        ASSERT_NE(out, nullptr);
        char line[256] = {};
        if (!std::fgets(line, sizeof line, out))
            line[0] = 0;
        ::pclose(out);
        device_ = line;
        // The newline that losetup prints would otherwise end up inside the paths and shell
        // commands built from this name.
        while (!device_.empty() && (device_.back() == '\n' || device_.back() == ' '))
            device_.pop_back();
        if (device_.empty())
            GTEST_SKIP() << "no free loop device here";
        // Linux puts a "p" before the partition number when the device name ends in a digit:
        // /dev/loop0 gives /dev/loop0p1.
        partition_ = device_ + "p1";
        // The kernel lists the partitions as it scans the table; some kernels (sandboxes) never do for loop devices.
        const std::string name = device_.substr(device_.rfind('/') + 1);
        const std::string listed = "/sys/block/" + name + "/" + name + "p1";
        // Waits for both the kernel's entry and the device node, at most 500 times 10 ms, about 5
        // seconds.
        for (int i = 0; i < 500 && !(fs::exists(listed) && fs::exists(partition_)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!fs::exists(listed) || !fs::exists(partition_))
            GTEST_SKIP() << "the kernel shows no partitions of loop device " << device_ << " here";
        ASSERT_EQ(sh("mkfs.ext4 -q -F " + partition_), 0);
        mountPoint_ = root_ + "/mnt";
        fs::create_directories(mountPoint_);
        ASSERT_TRUE(platform::setPhysicalDrive(2, device_));
        // As large as the loop device's image, so the target is not refused for its size.
        makeDisk(1, 64 * kMiB);
    }
    void TearDown() override
    {
        // This also runs after a skip in SetUp; an empty string means that the step was never
        // reached. The unmount comes first because a mounted partition keeps the loop device busy,
        // and it may fail harmlessly when nothing is mounted.
        if (!mountPoint_.empty())
            sh("umount " + mountPoint_);
        if (!device_.empty())
            sh("losetup -d " + device_);
        BlockDeviceProcessorTest::TearDown();
    }
    bool mountPartition() { return sh("mount -t ext4 " + partition_ + " " + mountPoint_) == 0; }

    std::string image_, device_, partition_, mountPoint_;
};

TEST_F(BlockDeviceLoopTest, AMountedPartitionOfTheTargetEndsTheRunWith66AndALockedOneCannotBeMounted)
{
    std::vector<std::wstring> volumes;
    ASSERT_EQ(findVolumesOnDisk(2, volumes), 0);
    ASSERT_EQ(volumes.size(), 1u) << "the loop device's partition is the target's volume";

    ASSERT_TRUE(mountPartition());
    {
        auto queue = std::make_shared<WorkQueue>();
        BlockDeviceProcessor producer(L"\\\\.\\PhysicalDrive1", L"\\\\.\\PhysicalDrive1", L"\\\\.\\PhysicalDrive2",
                                      queue);
        EXPECT_EQ(producer.run(), 66);
        EXPECT_TRUE(logHas("Failed to lock volume " + platform::toUtf8(volumes[0]) + " on \\\\.\\PhysicalDrive2: "))
            << log.text();
        EXPECT_EQ(queue->size(), 0u);
    }
    // Left mounted, the partition would make the next run fail with 66 as well.
    ASSERT_EQ(sh("umount " + mountPoint_), 0);

    {
        BlockDeviceProcessor producer(L"\\\\.\\PhysicalDrive1", L"\\\\.\\PhysicalDrive1", L"\\\\.\\PhysicalDrive2",
                                      std::make_shared<WorkQueue>());
        ASSERT_EQ(producer.run(), 0) << log.text();
        EXPECT_EQ(producer.lockedVolumeCount(), 1u);
        EXPECT_FALSE(mountPartition()) << "the locked partition is claimed";
    }
    // This mount is left for TearDown to undo.
    EXPECT_TRUE(mountPartition()) << "the claim goes with the producer";
}

TEST_F(BlockDeviceProcessorTest, TheRunnerCopiesTheWholeDisk)
{
    options->ioThreads = 2;
    options->chunkSize = kMiB;
    options->minSplitSize = kMiB;
    // By the same cutting rule, 1 MiB chunks split this size into two full chunks, a rest of
    // 528,384 bytes and the 512 KiB head, so the last range is no multiple of the chunk size.
    const uint64_t size = 3 * kMiB + 4096;
    std::string content = patternBytes(size, 7);
    std::ofstream(root_ + "/disks/1.img", std::ios::binary) << content;
    // The target may be larger than the source; only the first size bytes are compared.
    makeDisk(2, size + 8192);

    // The factory is handed the runner's own queue, which is how the producer's items reach its
    // workers.
    WorkRunner runner([](std::shared_ptr<WorkQueue> queue) {
        return std::make_shared<BlockDeviceProcessor>(L"\\\\.\\PhysicalDrive1", L"\\\\.\\PhysicalDrive1",
                                                      L"\\\\.\\PhysicalDrive2", std::move(queue));
    });
    ASSERT_EQ(runner.run(), 0) << log.text();
    std::ifstream copied(root_ + "/disks/2.img", std::ios::binary);
    std::string written(size, '\0');
    // A short read leaves zeros at the end of the string, so a truncated copy fails the
    // comparison.
    copied.read(written.data(), static_cast<std::streamsize>(size));
    // EXPECT_EQ would print both strings, more than 3 MiB each, on a mismatch.
    EXPECT_TRUE(written == content);
}

} // namespace
