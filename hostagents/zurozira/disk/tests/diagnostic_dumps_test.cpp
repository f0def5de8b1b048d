/*
 * Checks the diagnostic dumps through the only thing they leave behind, the log. Each test writes
 * simulated disks under the test root, has an OsdepVdsManager look at them, calls a dump and
 * searches the captured log for lines. The cache dump shows what the rescans before it collected,
 * while the volume dump is called without a rescan and also meets injected faults.
 */
#include "hostagents/platform/faults.h"
#include "hostagents/zurozira/disk/testing/sim_host_test.h"

#include <fstream>
#include <shared_mutex>

namespace {

class DiagnosticDumpsTest : public disk_testing::SimHostTest {
protected:
    void TearDown() override
    {
        // Faults are set through a platform-wide call, not on the fixture, so they are cleared
        // here, which also runs after a failed assertion.
        platform::clearFaults();
        SimHostTest::TearDown();
    }
};

TEST_F(DiagnosticDumpsTest, ObjectCacheDumpShowsDisksVolumesAndTheirPartitions)
{
    mbr(0, 32 * kMiB, 0xABCD, {{0x07, 2048, 4096}}, "page83=600A\n");
    gpt(1, 32 * kMiB, "01020304-0506-0708-090a-0b0c0d0e0f10", {}, "page83=600B\n");
    OsdepVdsManager manager;
    manager.rescanDisks(true, true, true);
    // A disk that no enumeration gives a partition table: RAW.
    std::ofstream(root_ + "/disks/2.img").put('\0');
    // The temporary stream is closed at the end of its statement, so a one-byte file exists by
    // now; resize_file cannot create one. The growth reads as zeros, so the first sector has no
    // 0x55 0xAA mark.
    std::filesystem::resize_file(root_ + "/disks/2.img", 8 * kMiB);
    manager.rescanDisks(true, true, true);
    {
        std::shared_lock<ReadersWriterLock> held(manager.getCacheLock());
        manager.dumpObjectCache();
    }
    // The volume name is generated, so it is taken from the cache. Only disk 0 has a partition,
    // which makes entry 0 its volume.
    const std::string volume = manager.cachedVolumes().at(0)->getName();
    const std::string zero = "{00000000-0000-0000-0000-000000000000}";
    const std::string key = std::to_string(PartitionObject::startKeyOf(2048 * 512));
    // The one partition must show up twice, under its disk with the volume's name and under its
    // volume with the disk's name. Its length is 4096 sectors * 512 = 2097152 bytes.
    for (const std::string& line :
         {"dumpObjectCache - Disk \\\\.\\PHYSICALDRIVE0 Index 0 Uuid=600A VdsId=" + zero + " MBRSignature=0xabcd",
          "dumpObjectCache - Partition(Disk:Offset:length)=0:" + key + ":2097152 Volume=" + volume,
          "dumpObjectCache - Disk \\\\.\\PHYSICALDRIVE1 Index 1 Uuid=600B VdsId=" + zero +
              " GPTId={01020304-0506-0708-090A-0B0C0D0E0F10}",
          "dumpObjectCache - Disk \\\\.\\PHYSICALDRIVE2 Index 2 Uuid=inquiry_vpd_page_83_not_supported VdsId=" + zero +
              " RAW",
          "dumpObjectCache - Volume " + volume + " vdsId=" + zero,
          "dumpObjectCache - Partition(Disk:Offset:length)=0:" + key + ":2097152 Disk=\\\\.\\PHYSICALDRIVE0"})
        EXPECT_TRUE(logged(line)) << line << "\n" << log_->text();
}

TEST_F(DiagnosticDumpsTest, VolumeDumpShowsEachVolumesExtents)
{
    mbr(0, 32 * kMiB, 1, {{0x07, 2048, 4096}, {0x07, 8192, 2048}});
    OsdepVdsManager manager;
    manager.dumpVolumes();
    EXPECT_TRUE(logged(" Partition(disk:offset:length)=0:" + std::to_string(PartitionObject::startKeyOf(2048 * 512)) +
                       ":2097152"));
    EXPECT_TRUE(logged(" Partition(disk:offset:length)=0:" + std::to_string(PartitionObject::startKeyOf(8192 * 512)) +
                       ":1048576"));

    // The log keeps growing over the three dumps, so each step looks for text that the earlier
    // ones had no reason to write.
    platform::setFault("IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS", 234);
    manager.dumpVolumes();
    EXPECT_TRUE(logged("dumpVolumes - IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS failed for volume \\\\?\\Volume{"));
    platform::setFault("FindFirstVolumeW", 5);
    manager.dumpVolumes();
    EXPECT_TRUE(logged("dumpVolumes - FindFirstVolume failed "));
}

} // namespace
