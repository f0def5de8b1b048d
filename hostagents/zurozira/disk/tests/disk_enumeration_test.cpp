/*
 * Checks how OsdepVdsManager builds and refreshes its cache of disks, partitions and volumes. The
 * tests describe a host with image files and side records, run rescanDisks or reenumerate, then
 * change a disk, the clock or a fault and enumerate again to see which records stay, go or are
 * replaced. The fixture counts how often the VDS service is loaded, so that a test can prove VDS
 * was left alone. Other tests cover joined bus rescans, the bus rescan lock and the cutting of
 * adapter ids.
 */
#include "hostagents/platform/faults.h"
#include "hostagents/platform/vds_service.h"
#include "hostagents/zurozira/disk/testing/sim_host_test.h"

#include <fstream>

namespace {

using platform::testing::GptPartition;
using platform::testing::MbrPartition;

class DiskEnumerationTest : public disk_testing::SimHostTest {
protected:
    void SetUp() override
    {
        SimHostTest::SetUp();
        platform::setVdsServiceLoaderFactory([this](const std::string& classId, const std::string& interfaceId,
                                                    std::unique_ptr<platform::VdsServiceLoader>& loader) {
            ++vdsLoads_;
            return platform::createStandInVdsServiceLoader(classId, interfaceId, loader);
        });
    }
    void TearDown() override
    {
        // The installed factory captured this fixture, so it must be taken out before the fixture
        // is destroyed; a later load would otherwise use a dead object.
        platform::setVdsServiceLoaderFactory({});
        platform::clearFaults();
        SimHostTest::TearDown();
    }

    // The fixture host: an MBR boot disk, a GPT disk, a disk with two NAA identifiers and one without page 0x83.
    void fixtureHost()
    {
        mbr(0, 64 * kMiB, 0xB007D15C, {{0x07, 2048, 16384, true}},
            "page83=600A098A0001\nscsiadapter=3&1A2B3C4D&0&A8\nscsibus=0\nscsitarget=0\nscsilun=0\ncaption=Boot\n");
        gpt(1, 64 * kMiB, "a1b2c3d4-0000-4000-8000-00000000aaaa", {{platform::testing::kBasicDataGuid, 2048, 8191}},
            "page83=600A098A0002\nscsiadapter=1&2B3C4D5E&0&{4D36E97B-E325-11CE-BFC1-08002BE10318}\nscsibus=1\n"
            "scsitarget=3\nscsilun=7\n");
        // Designation descriptors: a port-associated NAA (skipped), then two device NAAs (the first one counts).
        mbr(2, 32 * kMiB, 0x22222222, {}, "page83descriptors=0113000460AA000101030006600A098A01010103000460BB0002\n");
        // No side record at all: this disk has neither a page 0x83 identifier nor a SCSI address.
        mbr(3, 32 * kMiB, 0x33333333, {});
    }

    // Number of times a VDS loader was asked for in the current test.
    int vdsLoads_ = 0;
};

TEST_F(DiskEnumerationTest, RescanCachesTheDisksWithIdentityAddressLayoutAndStateWithoutVds)
{
    fixtureHost();
    OsdepVdsManager manager;
    EXPECT_EQ(manager.rescanDisks(true, true, true), 0);

    auto boot = cached(manager, "\\\\.\\PHYSICALDRIVE0");
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->getLunId(), "600A098A0001");
    // The address is adapter:bus:target:lun, all four taken from the side record.
    EXPECT_EQ(boot->getScsiAddress(), "3&1A2B3C4D&0&A8:0:0:0");
    EXPECT_EQ(boot->getPartitionStyle(), 0);
    EXPECT_EQ(boot->getMbrSignature(), 0xB007D15Cu);
    EXPECT_TRUE(boot->getBootable());
    EXPECT_EQ(boot->getStatus(), 1);
    EXPECT_EQ(boot->getCaption(), "Boot");
    EXPECT_EQ(boot->getSize(), 64 * kMiB);

    auto gptDisk = cached(manager, "\\\\.\\PHYSICALDRIVE1");
    ASSERT_TRUE(gptDisk);
    EXPECT_EQ(gptDisk->getPartitionStyle(), 1);
    // An adapter id that ends in a braced GUID is cut down to it: "1&2B3C4D5E&0&{4D36E97B-...}"
    // with bus 1, target 3 and lun 7 becomes "{4D36E97B-...}:1:3:7".
    EXPECT_EQ(gptDisk->getScsiAddress(), "{4D36E97B-E325-11CE-BFC1-08002BE10318}:1:3:7");
    EXPECT_FALSE(gptDisk->getBootable());
    std::string gptId;
    int32_t style = -1;
    uint32_t signature = 1;
    // The disk is found although its name is given in lower case. The style and signature start
    // with values that differ from what a GPT disk should give.
    ASSERT_EQ(manager.getLunLayoutInformation("\\\\.\\physicaldrive1", style, signature, gptId), 0);
    EXPECT_EQ(gptId, "{A1B2C3D4-0000-4000-8000-00000000AAAA}");

    EXPECT_EQ(cached(manager, "\\\\.\\PHYSICALDRIVE2")->getLunId(), "600A098A0101");
    EXPECT_EQ(cached(manager, "\\\\.\\PHYSICALDRIVE3")->getLunId(), OsdepVdsManager::kNoPage83);
    EXPECT_EQ(cached(manager, "\\\\.\\PHYSICALDRIVE3")->getScsiAddress(), "");

    // The volumes with their partitions linked to the disks.
    auto volumes = manager.cachedVolumes();
    // Disks 0 and 1 have one partition each, disks 2 and 3 have none.
    ASSERT_EQ(volumes.size(), 2u);
    for (const auto& volume : volumes) {
        ASSERT_EQ(volume->getPartitions().size(), 1u);
        // A partition refers to its disk weakly, so the link must be locked to see that the disk
        // record is alive.
        EXPECT_TRUE(volume->getPartitions()[0]->getDisk().lock());
    }
    EXPECT_EQ(boot->getPartitions().size(), 1u);
    EXPECT_FALSE(manager.isVdsInUse());
    // Enumerating basic disks must not even ask for the VDS loader.
    EXPECT_EQ(vdsLoads_, 0);
}

TEST_F(DiskEnumerationTest, ForcedVdsOrADynamicDiskTurnsVdsOnForGood)
{
    fixtureHost();
    OsdepVdsManager manager;
    manager.rescanDisks(true, true, true);
    EXPECT_FALSE(manager.isVdsInUse());

    // Partition type 0x42 is what marks the disk as dynamic.
    mbr(4, 32 * kMiB, 0x44444444, {{0x42, 2048, 4096}});
    EXPECT_EQ(manager.reenumerate(true, true, true, false), 0);
    EXPECT_TRUE(cached(manager, "\\\\.\\PHYSICALDRIVE4")->getDynamic());
    EXPECT_TRUE(manager.isVdsInUse());
    // Exactly one load, made by this enumeration; the rescan before it had left VDS unused.
    EXPECT_EQ(vdsLoads_, 1);
    // Without VDS the id of a disk stays all zero, so another value can only come from VDS.
    EXPECT_NE(*cached(manager, "\\\\.\\PHYSICALDRIVE4")->getVdsId(), VdsObjectId{}); // the VDS walk ran

    // With the dynamic disk gone no disk needs VDS any more, yet the manager has to stay with it.
    std::filesystem::remove(root_ + "/disks/4.img");
    manager.reenumerate(true, true, true, false);
    EXPECT_TRUE(manager.isVdsInUse());
}

TEST_F(DiskEnumerationTest, APendingDiskArrivesAfterItsRescansAndRescansInOneSecondAreOne)
{
    mbr(0, 32 * kMiB, 1, {});
    // The disk appears after two bus rescans that count. The first call below is one, the next two
    // fall into the same second and add nothing, and the call after the clock moved is the second.
    mbr(5, 32 * kMiB, 5, {}, "present=false\npendingrescans=2\npage83=600A098A0005\n");
    OsdepVdsManager manager;
    manager.rescanDisks(true, true, true);
    EXPECT_FALSE(cached(manager, "\\\\.\\PHYSICALDRIVE5"));
    // A second rescan in the same second was covered by the first: the disk still waits.
    manager.rescanDisks(false, true, true);
    manager.rescanDisks(true, true, true);
    EXPECT_FALSE(cached(manager, "\\\\.\\PHYSICALDRIVE5"));
    clock_.advance(std::chrono::seconds(1));
    manager.rescanDisks(true, true, true);
    auto arrived = cached(manager, "\\\\.\\PHYSICALDRIVE5");
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->getLunId(), "600A098A0005");
}

TEST_F(DiskEnumerationTest, ARemovedDiskTakesItsOnlyVolumeAlong)
{
    mbr(0, 32 * kMiB, 1, {{0x07, 2048, 4096}});
    mbr(1, 32 * kMiB, 2, {{0x07, 2048, 4096}, {0x07, 8192, 4096}}, "page83=600A098A0001\n");
    OsdepVdsManager manager;
    manager.rescanDisks(true, true, true);
    // One volume on disk 0 and two on disk 1.
    ASSERT_EQ(manager.cachedVolumes().size(), 3u);
    // The image file stays; the side record alone makes the disk disappear.
    platform::testing::writeSideRecord(root_, 1, "present=false\npage83=600A098A0001\n");
    // Disks only: the volumes of the gone disk go with it, the others stay.
    EXPECT_EQ(manager.reenumerate(true, false, true, false), 0);
    EXPECT_FALSE(cached(manager, "\\\\.\\PHYSICALDRIVE1"));
    auto volumes = manager.cachedVolumes();
    ASSERT_EQ(volumes.size(), 1u);
    // The remaining volume must be the one of disk 0, whose partition was untouched.
    EXPECT_EQ(volumes[0]->getPartitions()[0]->getDiskNumber(), 0);
}

TEST_F(DiskEnumerationTest, ADiskWhoseIdentityChangedGetsANewRecord)
{
    mbr(1, 32 * kMiB, 2, {}, "page83=600A098A0001\n");
    OsdepVdsManager manager;
    manager.rescanDisks(true, true, true);
    // The record itself is kept for the comparison, since equal fields would not show whether the
    // manager reused the object.
    auto first = cached(manager, "\\\\.\\PHYSICALDRIVE1");
    manager.rescanDisks(true, true, true);
    EXPECT_EQ(cached(manager, "\\\\.\\PHYSICALDRIVE1"), first); // the same LUN keeps its record
    // Disk number, size and signature stay the same; only the LUN identifier changes, and that
    // alone has to bring a new record.
    platform::testing::writeSideRecord(root_, 1, "page83=600A098A0009\n");
    manager.rescanDisks(true, true, true);
    auto second = cached(manager, "\\\\.\\PHYSICALDRIVE1");
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->getLunId(), "600A098A0009");
}

TEST_F(DiskEnumerationTest, VolumesCarryWhatWmiAndTheBootSectorTell)
{
    mbr(0, 64 * kMiB, 1, {{0x07, 2048, 16384}});
    // The boot sector goes to the first byte of the partition, 2048 * 512, and states the same
    // 16384 sectors as the partition table.
    platform::testing::writeNtfsBootSector(root_, 0, 2048 * 512, 16384, 0x1234);
    std::filesystem::create_directories(root_ + "/drives/C/Windows");
    OsdepVdsManager manager;
    ASSERT_EQ(manager.initialize(), 0);
    // The file-system table is filled when the manager is made, so the first enumeration has the NTFS figures.
    auto volumes = manager.cachedVolumes();
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0]->getFileSystemName(), "NTFS");
    EXPECT_EQ(volumes[0]->getFileRecordSize(), 1024);
    // The record size was found by the first enumeration and has to be there after another one
    // too.
    manager.rescanDisks(true, false, true);
    volumes = manager.cachedVolumes();
    EXPECT_EQ(volumes[0]->getFileRecordSize(), 1024);
    EXPECT_EQ(volumes[0]->getBlockSize(), 4096u);
    // 16384 sectors * 512 = 8388608 bytes.
    EXPECT_EQ(volumes[0]->getSize(), 16384u * 512);
    std::string fileSystem;
    EXPECT_EQ(manager.populateVolumeFsType(volumes[0]->getName(), fileSystem), 0);
    EXPECT_EQ(fileSystem, "NTFS");
    // A well-formed name of a volume that does not exist must give an error, not an empty success.
    EXPECT_NE(manager.populateVolumeFsType("\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\", fileSystem), 0);
}

TEST_F(DiskEnumerationTest, FailingStagesAreReportedAndLeaveTheCache)
{
    mbr(0, 32 * kMiB, 1, {{0x07, 2048, 4096}});
    OsdepVdsManager manager;
    manager.rescanDisks(true, true, true);
    platform::setFault("ConnectServer", 0x80041003u);
    // As a signed 32-bit number the injected code is negative, and callers see the failure as a
    // value below zero.
    EXPECT_LT(manager.reenumerate(true, true, true, true), 0);
    EXPECT_TRUE(logged("reenumerateDisk - Failed to connect to WMI namespace."));
    EXPECT_TRUE(logged("OsdepVdsManager::reenumerate Enter - Disk=True Volume=True"));
    // The disk found before the fault is still cached: a failed enumeration does not empty the
    // cache.
    EXPECT_EQ(manager.cachedDisks().size(), 1u);
    platform::clearFaults();

    // A failed bus rescan is only logged.
    platform::setFault("CM_Reenumerate_DevNode_Ex", 0x13);
    // The first rescan was made at the old time. Without moving the clock this one would count as
    // the same rescan, and the faulty call might not be reached.
    clock_.advance(std::chrono::seconds(5));
    EXPECT_EQ(manager.rescanDisks(false, true, true), 0);
    EXPECT_TRUE(logged("OsdepVdsManager::performSCSIBusRescan - CM_Reenumerate_DevNode_Ex failed"));
}

TEST_F(DiskEnumerationTest, BusRescanLockIsHeldSharedAndAnUnmatchedUnlockIsRefused)
{
    OsdepVdsManager manager;
    // Nothing is locked yet, so the unlock must be refused with an error code instead of releasing
    // a lock that nobody holds.
    EXPECT_EQ(manager.unlockBusRescan(), 5597);
    EXPECT_TRUE(logged("OsdepVdsManager::unlockBusRescan: Failed to unlock rescan mutex!!!"));
    // Two locks from one thread both succeed, as they are shared. Each needs its own unlock, so
    // the third unlock has nothing left to release.
    EXPECT_EQ(manager.lockBusRescan(), 0);
    EXPECT_EQ(manager.lockBusRescan(), 0);
    EXPECT_EQ(manager.unlockBusRescan(), 0);
    EXPECT_EQ(manager.unlockBusRescan(), 0);
    EXPECT_EQ(manager.unlockBusRescan(), 5597);
    // The lock is whole again: a rescan goes through.
    EXPECT_EQ(manager.rescanDisks(false, true, true), 0);
}

TEST(ScsiAdapterText, CutsTheControllerIdToItsInstance)
{
    // The text after the last backslash is the instance. If it ends in a braced part, that part
    // alone is kept, and a text without a backslash is returned whole.
    EXPECT_EQ(OsdepVdsManager::scsiAdapterText("PCI\\VEN_15AD&DEV_07C0\\3&1A2B3C4D&0&A8"), "3&1A2B3C4D&0&A8");
    EXPECT_EQ(OsdepVdsManager::scsiAdapterText("ROOT\\ISCSIPRT\\1&2B3C4D5E&0&{GUID-TEXT}"), "{GUID-TEXT}");
    EXPECT_EQ(OsdepVdsManager::scsiAdapterText("NOSLASH&X"), "NOSLASH&X");
}

} // namespace
