/*
 * Checks the steps that make a staging volume usable on the host: scanning for its LUNs, preparing
 * its file system, exporting it, reading its free space and removing its LUNs. Scanning records
 * disk names in the volume's details; preparation finds the partition, takes over its uuid and
 * then keeps, extends, converts or formats the file system; export and the free space query use
 * that uuid. The manager is told beforehand what it will find, and the tests compare the journal's
 * text with the calls expected, including their order where it matters.
 */
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/jobs/backup/records/nas_mount_req.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/backup_staging_volume.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The local id is an address with an optional prefix such as "pci" or "hctl", which the scan takes
// apart.
StagingDiskDetails lunDisk(const std::string& lun, const std::string& localId, int32_t lunIdType = 0)
{
    StagingDiskDetails disk;
    disk.setStagingLun(lun);
    disk.setLocalId(localId);
    disk.setLunIdType(lunIdType);
    return disk;
}

FsProp fs(const std::string& type)
{
    FsProp prop;
    prop.fsType = type;
    prop.blockSize = 4096;
    return prop;
}

// The journal is declared before the manager that is built from it, and both outlive the volumes
// made in a test.
class StagingVolumePreparationTest : public ::testing::Test {
protected:
    // A staging volume made for the source volume "D:" on the disks.
    std::shared_ptr<BackupStagingVolume> volume(const std::vector<StagingDiskDetails>& disks,
                                                const std::string& fsType = "NTFS")
    {
        // The host uuid is left unset: preparation fills it in, and the tests that skip
        // preparation set it themselves.
        auto made = std::make_shared<BackupStagingVolume>();
        StagingVolumeDetails details;
        details.setUuid("D:");
        for (const StagingDiskDetails& disk : disks)
            details.addStagingDisk(disk);
        made->setStagingVolumeDetails(details);
        made->setFsProp(fs(fsType));
        return made;
    }
    std::vector<std::string> diskNames(BackupStagingVolume& staging)
    {
        std::vector<std::string> names;
        // The details are kept in a local so that the disk list stays alive during the loop. A
        // disk without a device gives an empty name, so positions still match the disks passed in.
        StagingVolumeDetails details = staging.getStagingVolumeDetails();
        for (const StagingDiskDetails& disk : details.getStagingDisks())
            names.push_back(disk.getDiskName());
        return names;
    }

    core_testing::CallJournal journal_;
    disk_testing::RecordingVdsManager manager_{journal_};
};

TEST_F(StagingVolumePreparationTest, ScanSearchesEachLunByItsLocalAddressAndRecordsTheDiskFound)
{
    // This disk has a LUN name as well, but its share path marks it as NAS, which keeps it out of
    // the scan.
    StagingDiskDetails nas = lunDisk("N1", "");
    nas.setNasSharePath("/exports/stage");
    // Of the six disks, L1 to L4 are searched. The NAS disk and the disk without a LUN are passed
    // over.
    auto staging = volume({lunDisk("L1", "pci 0000:3b:00.0"), lunDisk("L2", "hctl 2:0:1:4"), lunDisk("L3", "4:0:0:1"),
                           lunDisk("L4", "hypv 5f3a", 2), nas, lunDisk("", "pci 0000:01:00.0")});
    manager_.scannedDisks = {{"L1", "\\\\.\\PHYSICALDRIVE1"},
                             {"L2", "\\\\.\\PHYSICALDRIVE2"},
                             {"L3", "\\\\.\\PHYSICALDRIVE3"},
                             {"L4", "\\\\.\\PHYSICALDRIVE4"}};

    // Without removal of stale devices the LUNs' volumes are only unmounted: nothing is removed, no lock taken.
    ASSERT_EQ(staging->scanVolume(false, true), 0);
    // One scan of the whole list comes before the search for each LUN. A "pci" address goes out as
    // type=3 and an "hctl" address as type=1, each without its prefix; "4:0:0:1" has no prefix, so
    // L3 goes out as type=0 with no address. The second argument of scanVolume shows up as
    // mapped=1.
    EXPECT_THAT(journal_.calls(),
                ElementsAre("unmountLun L1,L2,L3,L4", "removeUnmountedEmptyDirectories",
                            "scanLuns L1,L2,L3,L4 mapped=1 online=1 refresh=1 retries=50",
                            "scanLun L1 type=3 local=0000:3b:00.0 mapped=1 online=1 refresh=1 retries=50",
                            "scanLun L2 type=1 local=2:0:1:4 mapped=1 online=1 refresh=1 retries=50",
                            "scanLun L3 type=0 local= mapped=1 online=1 refresh=1 retries=50",
                            "scanLun L4 type=2 local= mapped=1 online=1 refresh=1 retries=50"));
    // The two skipped disks keep their places with empty names, while the descriptors below count
    // just the four LUNs found.
    EXPECT_THAT(diskNames(*staging), ElementsAre("\\\\.\\PHYSICALDRIVE1", "\\\\.\\PHYSICALDRIVE2",
                                                 "\\\\.\\PHYSICALDRIVE3", "\\\\.\\PHYSICALDRIVE4", "", ""));
    EXPECT_EQ(staging->getLunDescriptors().size(), 4u);
}

TEST_F(StagingVolumePreparationTest, StaleDevicesAreRemovedOnlyUnderTheDeviceLock)
{
    manager_.scannedDisks = {{"L1", "\\\\.\\PHYSICALDRIVE1"}};
    auto staging = volume({lunDisk("L1", "pci 0000:3b:00.0")});
    ASSERT_EQ(staging->scanVolume(true, false), 0);
    // Removal takes the place of the unmount call. The lock is given back before directories are
    // cleaned up and the scan starts, so it is held for the removal alone.
    EXPECT_THAT(journal_.calls(),
                ElementsAre("lockDeviceManager", "removeLun L1 stale=1 mapped=0 extra=0", "unlockDeviceManager",
                            "removeUnmountedEmptyDirectories", "scanLuns L1 mapped=0 online=1 refresh=1 retries=50",
                            "scanLun L1 type=3 local=0000:3b:00.0 mapped=0 online=1 refresh=1 retries=50"));

    // A lock that cannot be had skips the removal; the scan goes on.
    journal_.clear();
    journal_.failWith("lockDeviceManager", 5);
    ASSERT_EQ(staging->scanVolume(true, false), 0);
    EXPECT_THAT(journal_.callsStartingWith("removeLun"), IsEmpty());
    // A lock that was never taken must not be released.
    EXPECT_THAT(journal_.callsStartingWith("unlockDeviceManager"), IsEmpty());
    // The space at the end of the prefix matters: without it the "scanLuns" call would be counted
    // too.
    EXPECT_EQ(journal_.callsStartingWith("scanLun ").size(), 1u);
}

TEST_F(StagingVolumePreparationTest, LunNotFoundIs5046AndTheLunsAfterItAreNotSearched)
{
    // L2 is left out of the table, so the search succeeds for L1, fails for L2 and ends there with
    // two calls.
    manager_.scannedDisks = {{"L1", "\\\\.\\PHYSICALDRIVE1"}, {"L3", "\\\\.\\PHYSICALDRIVE3"}};
    auto staging = volume({lunDisk("L1", ""), lunDisk("L2", ""), lunDisk("L3", "")});
    EXPECT_EQ(staging->scanVolume(false, false), 5046);
    EXPECT_EQ(journal_.callsStartingWith("scanLun ").size(), 2u);
    // Even L1, which was found, has no name recorded: names reach the details only once the whole
    // search has succeeded.
    EXPECT_THAT(diskNames(*staging), ElementsAre("", "", ""));

    // No staging disk, or only a NAS share: nothing to search.
    journal_.clear();
    EXPECT_EQ(volume({})->scanVolume(true, true), 0);
    StagingDiskDetails nas = lunDisk("N1", "");
    nas.setNasSharePath("/exports/stage");
    EXPECT_EQ(volume({nas})->scanVolume(true, true), 0);
    EXPECT_THAT(journal_.callsStartingWith("scanLun "), IsEmpty());
}

TEST_F(StagingVolumePreparationTest, PreparationKeepsExtendsConvertsOrFormatsTheFileSystem)
{
    // setup: what the partition search finds ("format", "extend", "convert") and the volume ("marked", "raw");
    // calls: the file-system calls made, "; "-separated; flags: the details' "mkfs" and "extendfs" as set after.
    const struct {
        const char* name;
        const char* sourceType;
        const char* requestedType;
        const char* setup;
        // The exact journal text of the call that is to fail, answered with the code below; empty
        // when nothing fails.
        const char* failing;
        int code;
        int result;
        const char* calls;
        // A flag does not always mean a call was made: the raw device row ends with "mkfs" and no
        // makeFS. A failed format leaves "mkfs" unset.
        const char* flags;
        // The type changes only after a successful format. In the 5617 row ReFS was requested, but
        // the volume stays NTFS.
        const char* finalType;
    } cases[] = {
        {"same type, nothing to do", "NTFS", "NTFS", "", "", 0, 0, "", "", "NTFS"},
        {"no type requested", "NTFS", "", "", "", 0, 0, "", "", "NTFS"},
        {"a differing requested type formats", "NTFS", "ReFS", "", "", 0, 0, "makeFS V1 label=SQL A fs=ReFS", "mkfs",
         "ReFS"},
        {"an unformatted disk is formatted", "NTFS", "", "format", "", 0, 0, "makeFS V1 label=SQL A fs=NTFS", "mkfs",
         "NTFS"},
        {"a format refused with 5617 stays 5617", "NTFS", "ReFS", "", "makeFS V1 label=SQL A fs=ReFS", 5617, 5617,
         "makeFS V1 label=SQL A fs=ReFS", "", "NTFS"},
        {"any other format failure is 5047", "NTFS", "", "format", "makeFS V1 label=SQL A fs=NTFS", 31, 5047,
         "makeFS V1 label=SQL A fs=NTFS", "", "NTFS"},
        {"a refused conversion formats instead", "NTFS", "", "marked convert", "", 0, 0,
         "convertFS V1; makeFS V1 label=SQL A fs=NTFS", "mkfs", "NTFS"},
        {"an extension keeps the data", "NTFS", "", "extend", "", 0, 0, "extendFS V1 label=E:", "extendfs", "NTFS"},
        {"a failed extension formats", "NTFS", "", "extend", "extendFS V1 label=E:", 1, 0,
         "extendFS V1 label=E:; makeFS V1 label=SQL A fs=NTFS", "mkfs extendfs", "NTFS"},
        {"a raw block device is not formatted", "NTFS", "ReFS", "raw format", "", 0, 0, "", "mkfs", "NTFS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string setup = c.setup;
        const std::string flags = c.flags;
        // A plain substring search is enough because no word used in the setup or flags is
        // contained in another.
        auto has = [](const std::string& words, const char* word) { return words.find(word) != std::string::npos; };
        journal_.clear();
        if (*c.failing)
            journal_.failWith(c.failing, c.code);
        // The volume uuid and the three partition answers are written anew for each row, so
        // nothing carries over from the row before.
        manager_.partitionVolumes["D:"] = "V1";
        manager_.partitionNeedsFormat = has(setup, "format");
        manager_.partitionNeedsExtend = has(setup, "extend");
        manager_.partitionNeedsConvert = has(setup, "convert");
        auto staging = volume({lunDisk("L1", "")}, c.sourceType);
        // The labels: the first application names a new file system, a file-system application an extended one.
        staging->addProtectableEntity(std::make_shared<Application>("SqlA", "SQL A", "SqlServerWriter", "", ""));
        staging->addProtectableEntity(std::make_shared<Application>("E:", "", "FileSystem", "", ""));
        // An empty type means no request, and the source's type is then used if a format is
        // needed.
        staging->setRequestedFsType(c.requestedType);
        staging->setRawBlockDevice(has(setup, "raw"));
        const bool marked = has(setup, "marked");
        if (marked)
            staging->setMarked();

        EXPECT_EQ(staging->prepareVolume(true), c.result);
        const std::string fetch = marked ? "fetchPartitionBootableVolume" : "fetchPartition";
        // The space after the name keeps "fetchPartition" from matching
        // "fetchPartitionBootableVolume", so a marked volume must have used the second call and an
        // unmarked one the first. The argument true arrives as fix=1.
        EXPECT_EQ(journal_.callsStartingWith(fetch + " "), std::vector<std::string>{fetch + " D: fix=1"});
        std::string calls;
        for (const std::string& call : journal_.calls()) {
            // Comparing rfind at position 0 with 0 tests for a prefix. Calls of other kinds are
            // left out, and the rest are joined in the order they were made.
            if (call.rfind("makeFS", 0) == 0 || call.rfind("convertFS", 0) == 0 || call.rfind("extendFS", 0) == 0)
                calls += (calls.empty() ? "" : "; ") + call;
        }
        EXPECT_EQ(calls, c.calls);
        // This holds for the failing rows too: the uuid is taken from the partition search before
        // the file system is touched.
        EXPECT_EQ(staging->getUuid(), "V1");
        EXPECT_EQ(staging->getMkfs(), has(flags, "mkfs"));
        EXPECT_EQ(staging->getExtendFs(), has(flags, "extendfs"));
        // The request to convert does not outlast preparation, even in the row where the partition
        // search asked for it.
        EXPECT_FALSE(staging->getConvertFs());
        EXPECT_EQ(staging->getFsProp().fsType, c.finalType);
        // The journal outlives the row, so the failure must be taken back. The row with code 31
        // fails the NTFS format, and the next row needs that same call to succeed.
        if (*c.failing)
            journal_.failWith(c.failing, 0);
    }
}

TEST_F(StagingVolumePreparationTest, TheVolumeTakesTheFileSystemThatWasMade)
{
    // The manager fits a request to the volume's size: FAT cannot hold 5 GiB, FAT32 can.
    const struct {
        const char* requested;
        // In bytes: 5ull << 30 is 5368709120, which is 5 GiB, and 1ull << 30 is 1 GiB.
        uint64_t size;
        const char* made;
    } cases[] = {
        {"FAT", 5ull << 30, "NTFS"},
        {"FAT", 1ull << 30, "FAT"},
        {"FAT32", 5ull << 30, "FAT32"},
        {"CSVFS", 1ull << 30, "NTFS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.requested) + " " + std::to_string(c.size));
        journal_.clear();
        manager_.partitionVolumes["D:"] = "V1";
        manager_.partitionNeedsFormat = true;
        manager_.sizes["V1"] = {c.size, 0};
        auto staging = volume({lunDisk("L1", "")}, "NTFS");
        staging->setRequestedFsType(c.requested);
        ASSERT_EQ(staging->prepareVolume(false), 0);
        // The request is passed on as it was made, and the label is empty because the volume has
        // no application to name it after.
        EXPECT_EQ(journal_.callsStartingWith("makeFS "),
                  std::vector<std::string>{"makeFS V1 label= fs=" + std::string(c.requested)});
        // The type is read back from the result, not copied from the request: FAT asked for on 5
        // GiB goes out as fs=FAT and is recorded as NTFS.
        EXPECT_EQ(staging->getFsProp().fsType, c.made);
        EXPECT_TRUE(staging->getMkfs());
    }
}

TEST_F(StagingVolumePreparationTest, VolumesThatAreNotPartitionedHereAnswerWithoutAFileSystem)
{
    // No staging disk: nothing to prepare.
    EXPECT_EQ(volume({})->prepareVolume(false), 0);

    // A failed partition search is passed on unchanged.
    journal_.failWith("fetchPartition D: fix=0", 87);
    EXPECT_EQ(volume({lunDisk("L1", "")})->prepareVolume(false), 87);

    // A KVM volume is the disk itself, and must be one disk.
    StagingDiskDetails kvmDisk = lunDisk("L1", "");
    // The disk name has to be known before preparation, because it becomes the volume's uuid
    // without any partition search.
    kvmDisk.setDiskName("\\\\.\\PHYSICALDRIVE7");
    auto kvm = volume({kvmDisk}, "KVM based Virtual Machine");
    EXPECT_EQ(kvm->prepareVolume(false), 0);
    EXPECT_EQ(kvm->getUuid(), "\\\\.\\PHYSICALDRIVE7");
    // A second disk is refused with 5238.
    EXPECT_EQ(volume({kvmDisk, lunDisk("L2", "")}, "KVM based Virtual Machine")->prepareVolume(false), 5238);
    // The one search is the failing call above. The volume without disks and both KVM volumes made
    // none.
    EXPECT_EQ(journal_.callsStartingWith("fetchPartition").size(), 1u);

    // NFS staging takes the share's address as its uuid; this host serves no NFS staging, so the answer is 1.
    NasMountReq share;
    share.setServerName("filer");
    share.setSharePath("/exports/stage");
    share.setShareType("nfs");
    StagingDiskDetails nasDisk;
    nasDisk.setNasMountReq(share);
    nasDisk.setNasSharePath("/exports/stage");
    auto nfs = volume({nasDisk});
    StagingVolumeDetails details = nfs->getStagingVolumeDetails();
    details.setNfsStaging(true);
    nfs->setStagingVolumeDetails(details);
    EXPECT_EQ(nfs->prepareVolume(false), 1);
    // The uuid is the server name and the share path joined by a colon, and it is set although the
    // answer is 1.
    EXPECT_EQ(nfs->getUuid(), "filer:/exports/stage");
    EXPECT_TRUE(nfs->isNasStaging());
    // The assertion ends the test here if there is no request, before the next line would follow a
    // null pointer.
    ASSERT_NE(nfs->getNasMountReq(), nullptr);
    EXPECT_EQ(nfs->getNasMountReq()->getShareSpec(), "filer:/exports/stage");
    // Nor is it exported through the disk manager.
    EXPECT_EQ(nfs->exportVolume(), 0);
    EXPECT_THAT(journal_.callsStartingWith("exportVolume"), IsEmpty());
}

TEST_F(StagingVolumePreparationTest, HyperVWriterNamesItsNewFileSystemByItsName)
{
    manager_.partitionVolumes["D:"] = "V1";
    auto staging = volume({lunDisk("L1", "")});
    // The label is taken from the first argument, whereas the application "SqlA" in the table test
    // is labelled by its second, "SQL A".
    staging->addProtectableEntity(
        std::make_shared<Application>("Microsoft Hyper-V VSS Writer", "Hyper-V", "VssWriter", "", ""));
    // The partition search asks for no format here, so a type differing from the source's NTFS is
    // what causes one.
    staging->setRequestedFsType("ReFS");
    ASSERT_EQ(staging->prepareVolume(false), 0);
    EXPECT_EQ(journal_.callsStartingWith("makeFS"),
              std::vector<std::string>{"makeFS V1 label=Microsoft Hyper-V VSS Writer fs=ReFS"});
}

TEST_F(StagingVolumePreparationTest, FreeSpaceExportAndRemovalReportTheDiskManagersFailures)
{
    // The second disk has no LUN, so the removal below makes a single call for L1.
    auto staging = volume({lunDisk("L1", "pci 0000:3b:00.0"), lunDisk("", "")});
    staging->setUuid("V1");
    manager_.freeSpace["V1"] = 123456;
    ASSERT_EQ(staging->prepareUnmountVolume(), 0);
    EXPECT_EQ(staging->getFreeSpace(), 123456u);
    journal_.failWith("queryVolumeFreeSpace V1", 21);
    EXPECT_EQ(staging->prepareUnmountVolume(), 21);
    // A failed query leaves the last measured value in place.
    EXPECT_EQ(staging->getFreeSpace(), 123456u);

    EXPECT_EQ(staging->exportVolume(), 0);
    journal_.failWith("exportVolume V1", 19);
    EXPECT_EQ(staging->exportVolume(), 19);
    // Without a uuid there is nothing to export: the answer is 0 and the manager is not called.
    // The two calls counted are the successful and the failed export of V1.
    auto unprepared = volume({lunDisk("L1", "")});
    EXPECT_EQ(unprepared->exportVolume(), 0);
    EXPECT_EQ(journal_.callsStartingWith("exportVolume").size(), 2u);

    journal_.clear();
    EXPECT_EQ(staging->removeVolume(), 0);
    EXPECT_THAT(journal_.callsStartingWith("removeLun"), ElementsAre("removeLun L1 stale=1 mapped=0 extra=0"));
    // Removal reports a missing lock as 5045, unlike the scan, which carries on without it.
    const char* failing[] = {"lockDeviceManager", "removeLun L1 stale=1 mapped=0 extra=0"};
    for (const char* call : failing) {
        SCOPED_TRACE(call);
        journal_.failWith(call, 1);
        EXPECT_EQ(staging->removeVolume(), 5045);
        // The lock must succeed again before the second pass can reach the removal itself.
        journal_.failWith(call, 0);
    }
}

} // namespace
