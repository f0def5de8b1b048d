/*
 * Tests how LUNs are released from a host: finding the volumes on a LUN's disk, unmounting them,
 * taking volumes and disk offline, and clearing a vanished disk out of VDS or a clustered one out
 * of the cluster. LunReleaseTest works on a cache filled by hand and checks mount points and
 * MountedDevices values; LunReleaseSimTest works on simulated disks and checks their online and
 * read-only records. A LUN is resolved to its disk through the manager's cache, so the cache is
 * filled before a LUN is released. The last test runs from saved metadata through mounting to
 * release.
 */
#include "hostagents/platform/faults.h"
#include "hostagents/platform/registry.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/vds_objects.h"
#include "hostagents/platform/volume_mount_points.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/zurozira/cluster/testing/recording_cluster_disk_helpers.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/testing/serving_job.h"
#include "hostagents/zurozira/disk/records/disk_map_details.h"
#include "hostagents/zurozira/disk/records/fs_prop.h"
#include "hostagents/zurozira/disk/testing/cached_volume_host.h"
#include "hostagents/zurozira/disk/testing/sim_volume_test.h"
#include "hostagents/zurozira/disk/vds_manager_records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <shared_mutex>

namespace {

using disk_testing::kCachedVolumeE;

const std::string kLunReleaseVolumeFolder = "\\\\?\\Volume{a1a1a1a1-0000-0000-0000-0000000000a1}\\";
const std::string kLun1 = "60A9800001"; // disk 1 of the simulated host

std::string drive(int n) { return "\\\\.\\PHYSICALDRIVE" + std::to_string(n); }

// With the defaults the disk is looked up by identifier alone. The tests use type 1 with a SCSI
// address in the local id, type 3 for an id that must first be converted, and type 2 as the one
// that is refused.
LunDescriptor lunOf(const std::string& id, int32_t type = 0, const std::string& local = "")
{
    LunDescriptor lun;
    lun.lunId = id;
    lun.lunIdType = type;
    lun.lunLocalId = local;
    return lun;
}

// A manager whose cache the test fills by hand, over whatever host the fixture made; its volume re-enumerations
// are counted and change nothing.
class HandCachedManager : public disk_testing::CachedHostManager {
public:
    // Returning 0 lets offlineLun carry on with the hand-made cache as it stands.
    int reenumerate(bool, bool, bool, bool) override
    {
        ++refreshes;
        return 0;
    }
};

// A partition whose volume the cache lost.
void addPartitionWithoutVolume(OsdepVdsManager& manager, int disk, uint64_t offset)
{
    // This local pointer is the volume's owner, and partitions refer to volumes weakly. Once the
    // function returns, the partition stays on the disk but locking its volume gives null.
    auto gone = std::make_shared<VolumeObject>("\\\\?\\Volume{44444444-0000-0000-0000-000000000004}\\", 4096);
    manager.addPartitionsFromExtents(gone, {{disk, offset, 4096}});
}

std::vector<std::string> mountPointsOf(OsdepVdsManager& manager, const std::string& volume)
{
    // The result code is dropped, so an empty list can also mean that the query failed.
    std::vector<std::string> paths;
    manager.getVolumeMountPoints(volume, paths);
    return paths;
}

// --- over a host whose cache the test made ---

class LunReleaseTest : public disk_testing::CachedVolumeHost {
protected:
    // Windows keeps the bindings of drive letters and volume names to devices under this key.
    static constexpr const wchar_t* kMountedDevices = L"System\\MountedDevices";

    void SetUp() override
    {
        CachedVolumeHost::SetUp();
        // The adapter name makes this disk reachable by the address "scsi2:0:1:2" as well as by
        // the identifier L1.
        manager_.disk(1, "L1", "scsi2");
        ASSERT_EQ(platform::registry().createKey(platform::RegistryRoot::LocalMachine, kMountedDevices), 0u);
    }
    void setValue(const std::wstring& name, const std::vector<uint8_t>& data)
    {
        ASSERT_EQ(platform::registry().setValue(platform::RegistryRoot::LocalMachine, kMountedDevices, name,
                                                platform::REG_BINARY, data),
                  0u);
    }
    // A set, so the checks do not depend on the order in which the registry lists its values.
    std::set<std::wstring> valueNames()
    {
        std::vector<platform::RegistryValueData> values;
        platform::registry().enumValues(platform::RegistryRoot::LocalMachine, kMountedDevices, values);
        std::set<std::wstring> names;
        for (const auto& value : values)
            names.insert(value.name);
        return names;
    }

    // Hides the manager_ of the base fixture. Tests here use this one, while code in the base
    // class still sees its own.
    HandCachedManager manager_;
};

TEST_F(LunReleaseTest, UnusableDescriptorsAreOnlyLogged)
{
    std::vector<std::string> volumes;
    // The type is refused before any disk is looked up. unmountLun and offlineLun log the failure,
    // skip the LUN and still return 0.
    LunDescriptor typeTwo = lunOf("L2", 2);
    EXPECT_EQ(manager_.findLunVolumes(typeTwo, volumes), -1);
    EXPECT_TRUE(logged("findLunVolumes: lunIdTypeSupported failed for L2 2"));
    EXPECT_EQ(manager_.unmountLun({typeTwo}), 0);
    EXPECT_TRUE(logged("unmountLun - findLunVolumes failed for L2"));
    EXPECT_EQ(manager_.offlineLun({typeTwo}), 0);
    EXPECT_TRUE(logged("offlineLun - findLunVolumes failed for L2"));

    // A descriptor that does not convert gives the conversion's code; a LUN of no cached disk gives -1.
    manager_.convertResult = 0x77;
    // Type 3 passes through the conversion, whose scripted code 0x77 comes back to the caller
    // unchanged.
    LunDescriptor pci = lunOf("L3", 3, "bad");
    EXPECT_EQ(manager_.findLunVolumes(pci, volumes), 0x77);
    EXPECT_TRUE(logged("findLunVolumes: cannot convert lun id L3 to local format"));
    LunDescriptor unknown = lunOf("L9");
    // The lookup's own code, 0x80004005, appears only in the log; the caller gets -1.
    EXPECT_EQ(manager_.findLunVolumes(unknown, volumes), -1);
    EXPECT_TRUE(logged("findLunVolumes -  findDiskFrom for L9 failed with error 0x80004005"));
    EXPECT_TRUE(volumes.empty());

    EXPECT_EQ(manager_.unmountLun({}), 0);
    EXPECT_EQ(manager_.offlineLun({}), 0);
    // One refresh for the unsupported LUN and one for the empty list; findLunVolumes and
    // unmountLun add none.
    EXPECT_EQ(manager_.refreshes, 2); // offlineLun re-enumerates the volumes first, also for no LUN
}

TEST_F(LunReleaseTest, UnmountingALunUnmountsEveryVolumeOfItsDiskAndForgetsItsDevices)
{
    auto e = manager_.volume(kCachedVolumeE, 4096, {{1, 1048576, 4096}});
    e->setDriveRoot("E:\\");
    manager_.volume(kLunReleaseVolumeFolder, 4096, {{1, 2097152, 4096}});
    // A volume name and the letter E: are bound to the same device bytes, so both values must go.
    // F: holds other bytes and must survive.
    const std::vector<uint8_t> device = {'D', 'M', 'I', 'O', 1, 2};
    setValue(L"\\??\\Volume{0e0e0e0e-0000-0000-0000-00000000000e}", device);
    setValue(L"\\DosDevices\\E:", device);
    setValue(L"\\DosDevices\\F:", {9, 9});

    // Found by its SCSI address (one of several), in either case.
    std::vector<std::string> volumes;
    std::string diskName;
    // The identifier "other" belongs to no disk, so only the address can match. The local id is
    // split at the space: "nowhere" is passed over and "SCSI2:0:1:2" fits disk 1.
    LunDescriptor byAddress = lunOf("other", 1, "nowhere SCSI2:0:1:2");
    ASSERT_EQ(manager_.findLunVolumes(byAddress, volumes, &diskName), 0);
    EXPECT_EQ(volumes, (std::vector<std::string>{kCachedVolumeE, kLunReleaseVolumeFolder}));
    EXPECT_EQ(diskName, drive(1));

    EXPECT_EQ(manager_.unmountLun({lunOf("L1")}), 0) << log_->text();
    EXPECT_TRUE(mountPointsOf(manager_, kCachedVolumeE).empty());
    EXPECT_TRUE(mountPointsOf(manager_, kLunReleaseVolumeFolder).empty());
    // The cached volume object must forget its letter too, or later lookups in the cache would
    // still see E:.
    EXPECT_EQ(e->getDriveRoot(), "");
    EXPECT_EQ(valueNames(), std::set<std::wstring>{L"\\DosDevices\\F:"});
}

TEST_F(LunReleaseTest, APartlyKnownDiskReleasesWhatIsKnownAndFails)
{
    // Three partitions at 1, 2 and 3 MiB, the middle one without a volume. The search stops there,
    // so the volume at 3 MiB is never collected.
    manager_.volume(kCachedVolumeE, 4096, {{1, 1048576, 4096}});
    addPartitionWithoutVolume(manager_, 1, 2097152);
    manager_.volume(kLunReleaseVolumeFolder, 4096, {{1, 3145728, 4096}});

    std::vector<std::string> volumes;
    LunDescriptor lun = lunOf("L1");
    // The failure does not clear the output: the volume found before the gap stays in the list,
    // and unmountLun goes on to unmount it.
    EXPECT_EQ(manager_.findLunVolumes(lun, volumes), -1);
    EXPECT_EQ(volumes, std::vector<std::string>{kCachedVolumeE});
    EXPECT_TRUE(logged("findLunVolumes - failed to find volume for partition on Disk " + drive(1)));

    // Answering success here would let the appliance take the LUN away under a mounted volume.
    EXPECT_EQ(manager_.unmountLun({lun}), -1);
    EXPECT_TRUE(mountPointsOf(manager_, kCachedVolumeE).empty());
    EXPECT_FALSE(mountPointsOf(manager_, kLunReleaseVolumeFolder).empty()); // beyond the unknown partition: not reached
}

// --- over simulated disks ---

class LunReleaseSimTest : public disk_testing::SimVolumeTest {
protected:
    void SetUp() override
    {
        SimVolumeTest::SetUp();
        ASSERT_TRUE(platform::setVolumeMountPointW(L"M:\\", platform::fromUtf8(volume_)));
        // On the image tier a drive letter is a record; its folder stands for the mounted file system.
        std::filesystem::create_directories(root_ + "/drives/M");
    }
    // Reads the record afresh on each call, so it shows the host's state and not the manager's
    // cache. The result is a copy; a test that changes it must write it back with
    // writeSimDiskRecord.
    platform::SimDiskRecord record(uint32_t n)
    {
        platform::SimDiskRecord read;
        EXPECT_TRUE(platform::readSimDiskRecord(n, read));
        return read;
    }
    // A failed ASSERT here leaves only this helper, not the test that called it.
    void enumerate(OsdepVdsManager& manager) { ASSERT_EQ(manager.rescanDisks(true, true, true), 0); }
};

TEST_F(LunReleaseSimTest, OfflineTakesTheVolumesAndTheDiskOffline)
{
    // Disk 2 holds no volume; disk 3 is a virtual disk without attributes.
    mbr(2, 32 * kMiB, 0x5252, {}, "page83=60a9800002\n");
    mbr(3, 32 * kMiB, 0x5353, {}, "page83=60a9800003\nattributes=none\n");
    OsdepVdsManager manager;
    enumerate(manager);

    // A disk without volumes leaves nothing to unmount, which counts as success. The record spells
    // the identifier in small letters and the descriptor in capitals, so identifiers are held in
    // capitals once read.
    EXPECT_EQ(manager.unmountLun({lunOf("60A9800002")}), 0) << log_->text();
    EXPECT_EQ(manager.offlineLun({lunOf(kLun1), lunOf("60A9800002"), lunOf("60A9800003")}), 0) << log_->text();
    EXPECT_TRUE(offline()) << log_->text();
    EXPECT_TRUE(mountPointsOf(manager, volume_).empty());
    for (uint32_t n : {1u, 2u}) {
        EXPECT_FALSE(record(n).online) << n;
        EXPECT_TRUE(record(n).readOnly) << n;
    }
    // Disk 3 has no attributes to set. It stays online, and this is not reported as a failure: the
    // call above returned 0 and no message was logged.
    EXPECT_TRUE(record(3).online);
    EXPECT_FALSE(logged("IOCTL_DISK_SET_DISK_ATTRIBUTES failed"));
}

TEST_F(LunReleaseSimTest, EveryStepIsTriedAndAFailedOneReported)
{
    OsdepVdsManager manager;
    enumerate(manager);
    struct Case {
        const char* fault;
        const char* message;
    } cases[] = {
        {"FlushFileBuffers", "offineLun - FlushFileBuffers failed for volume "},
        {"FSCTL_DISMOUNT_VOLUME", "offineLun - FSCTL_DISMOUNT_VOLUME failed for volume "},
        {"IOCTL_VOLUME_OFFLINE", "offineLun - IOCTL_VOLUME_OFFLINE failed for volume "},
        {"IOCTL_DISK_SET_DISK_ATTRIBUTES", "offlineLun - IOCTL_DISK_SET_DISK_ATTRIBUTES failed for disk "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // The previous round left the volume or the disk offline, so both are put back online and
        // writable before the next fault is set.
        ASSERT_TRUE(platform::setVolumeOffline(platform::fromUtf8(volume_), false));
        platform::SimDiskRecord online = record(1);
        online.online = true;
        online.readOnly = false;
        ASSERT_TRUE(platform::writeSimDiskRecord(1, online));
        platform::setFault(c.fault, 5);
        // One failed step makes the whole call return 1, although the remaining steps are still
        // carried out.
        EXPECT_EQ(manager.offlineLun({lunOf(kLun1)}), 1);
        platform::clearFaults();
        EXPECT_TRUE(logged(c.message)) << log_->text();
        // The steps after the failed one still ran.
        EXPECT_EQ(record(1).online, std::string(c.fault) == "IOCTL_DISK_SET_DISK_ATTRIBUTES");
        // Only the step that failed leaves its mark. With a flush fault both volume and disk end
        // offline; with a fault in IOCTL_VOLUME_OFFLINE the volume stays online and the disk still
        // goes offline.
        EXPECT_EQ(offline(), std::string(c.fault) != "IOCTL_VOLUME_OFFLINE");
    }

    // A volume someone else holds is waited for 15 s, then passed over; the disk still goes offline.
    ASSERT_TRUE(platform::setVolumeOffline(platform::fromUtf8(volume_), false));
    hold();
    const int64_t start = platform::unixSeconds();
    EXPECT_EQ(manager.offlineLun({lunOf(kLun1)}), 1);
    // Whole seconds suffice: a wait of at least 15 s moves this counter by at least 15.
    EXPECT_GE(platform::unixSeconds() - start, 15);
    EXPECT_TRUE(logged("offlineLun - CreateFile failed for volume " + device_));
    EXPECT_FALSE(offline());
}

TEST_F(LunReleaseSimTest, APartlyKnownDiskIsStillTakenOffline)
{
    HandCachedManager manager;
    // The hand-made cache names the real simulated disk and volume, so offlineLun acts on the host
    // while the cache holds a partition whose volume is lost.
    manager.disk(1, kLun1);
    manager.volume(volume_, 8 * kMiB, {{1, 1 * kMiB, static_cast<int64_t>(8 * kMiB)}});
    addPartitionWithoutVolume(manager, 1, 20 * kMiB);
    // unmountLun stops short at such a gap, but offlineLun still takes the known volume and then
    // the disk offline, and reports the gap with 1.
    EXPECT_EQ(manager.offlineLun({lunOf(kLun1)}), 1);
    EXPECT_TRUE(offline());
    EXPECT_FALSE(record(1).online);
    EXPECT_TRUE(record(1).readOnly);
}

TEST_F(LunReleaseSimTest, StaleRemovalClearsAMissingDynamicDiskFromItsPack)
{
    // Disk 2 is dynamic: its logical-disk-manager partition and one volume beside it.
    mbr(2, 64 * kMiB, 0x5252, {{0x42, 2048, 8192}, {0x07, 16384, 8192}}, "page83=60a9800002\n");
    OsdepVdsManager manager;
    enumerate(manager);
    ASSERT_TRUE(manager.isVdsInUse());
    std::string dynamicVolume;
    // The simulated host names its volumes itself, so the path is looked up by disk number.
    for (const auto& volume : platform::listSimVolumes())
        if (volume.disk == 2)
            dynamicVolume = platform::toUtf8(volume.guidPath);
    ASSERT_FALSE(dynamicVolume.empty());
    // Read while the volume still exists; it is used after the removal to show that the volume is
    // gone.
    const std::string guid = platform::guidOfVolumePath(platform::fromUtf8(dynamicVolume));

    // A basic disk and unusable descriptors: nothing is done for them.
    log_.emplace();
    // The -1 comes from the descriptor of type 2; the basic disk adds no error of its own.
    EXPECT_EQ(manager.removeLun({lunOf(kLun1), lunOf("X", 2)}, nullptr, true, false, false), -1);
    EXPECT_TRUE(logged("removeLun: lunIdTypeSupported failed for X 2"));
    // The refusal is logged with "removeLun:", while the removal steps log with "removeLun - ".
    // The missing dash form shows that no step was begun.
    EXPECT_FALSE(logged("removeLun - ")) << log_->text();

    // The LUN is taken away: VDS keeps the disk as missing and its volume as failed, until both are cleared.
    platform::SimDiskRecord gone = record(2);
    gone.present = false;
    ASSERT_TRUE(platform::writeSimDiskRecord(2, gone));
    // The id is fetched before the removal, so that the same VDS object can be asked for again
    // once it should be gone.
    const platform::VdsId vdsDiskId = manager.getVdsObjectIdFromName(drive(2));
    std::shared_ptr<platform::VdsDisk> disk;
    ASSERT_EQ(platform::vdsGetObject(vdsDiskId, platform::VDS_OT_DISK, &disk, nullptr), 0);
    platform::VdsDiskProp prop;
    ASSERT_EQ(disk->getProperties(prop), 0);
    EXPECT_EQ(prop.status, platform::VDS_DS_MISSING);

    // The disk vanished after the last enumeration. This call passes false as its third argument
    // and logs its own re-enumeration; the call above passed true and logged none.
    EXPECT_EQ(manager.removeLun({lunOf("60A9800002")}, nullptr, false, false, false), 0) << log_->text();
    EXPECT_TRUE(logged("removeLun - calling reenumerate Disk & Volume"));
    EXPECT_EQ(record(2).otherKeys["dynamicpack"], "removed");
    EXPECT_FALSE(platform::volumeElementOfGuid(guid).has_value());
    EXPECT_EQ(platform::vdsGetObject(vdsDiskId, platform::VDS_OT_DISK, &disk, nullptr),
              platform::VDS_E_OBJECT_NOT_FOUND);
    // A result of 0 does not prove that each step worked, as the cluster test below shows, so the
    // log is searched for failures as well.
    for (const char* failure : {"getVdsObject", "GetProperties of", "Delete volume failed", "RemoveMissingDisk failed"})
        EXPECT_FALSE(logged(failure)) << log_->text();
}

// A manager that knows the cluster's disks by name.
class ClusterHostManager : public OsdepVdsManager {
public:
    // Answers from a set the test fills, so no cluster needs to exist.
    bool isClusterDisk(const std::string& diskName) override { return clusterDisks.count(diskName) != 0; }
    std::set<std::string> clusterDisks;
};

TEST_F(LunReleaseSimTest, MappedRemovalTakesClusterDisksOutOfTheClusterFirst)
{
    core_testing::CallJournal journal;
    // These helpers are not handed to the manager, yet its cluster calls reach the journal through
    // them, so they must live as long as the test does.
    cluster_testing::RecordingClusterDiskHelpers cluster(journal);
    ClusterHostManager manager;
    manager.clusterDisks = {drive(1)};
    enumerate(manager);
    // The cluster owns the disk: offline on this host.
    platform::SimDiskRecord held = record(1);
    held.online = false;
    ASSERT_TRUE(platform::writeSimDiskRecord(1, held));

    // When the cluster does not let it go, the disk stays offline and is not unmounted.
    journal.failWith("removeDiskFromCluster " + drive(1), -1);
    // A refusal by the cluster is only logged and the result stays 0, so a caller cannot tell from
    // the code that the LUN is still held.
    EXPECT_EQ(manager.removeLun({lunOf(kLun1)}, nullptr, false, true, false), 0);
    EXPECT_TRUE(logged("removeLun: removeDiskFromCluster failed for " + drive(1)));
    EXPECT_FALSE(record(1).online);
    EXPECT_FALSE(mountPointsOf(manager, volume_).empty());

    // Scripting the same call with code 0 makes it succeed this time.
    journal.failWith("removeDiskFromCluster " + drive(1), 0);
    EXPECT_EQ(manager.removeLun({lunOf(kLun1)}, nullptr, false, true, false), 0) << log_->text();
    // The journal also keeps the failed call, so the two attempts give two equal entries.
    EXPECT_EQ(journal.calls(), std::vector<std::string>(2, "removeDiskFromCluster " + drive(1)));
    EXPECT_TRUE(record(1).online);
    EXPECT_TRUE(mountPointsOf(manager, volume_).empty());
    EXPECT_FALSE(offline()); // offlining is the caller's next step
}

// --- the restore road on the image tier ---

// The LUN scan as the restore road needs it: the disk found by its identifier after a rescan and brought online,
// then the volume of the wanted partition.
class RestoreRoadManager : public OsdepVdsManager {
public:
    // Writes the volume's name to the output and returns 0 only when disk, partition and volume
    // are all found; otherwise it returns -1 and leaves the name alone. Without a partition
    // request there is nothing to match, so that fails too.
    int scanLun(LunDescriptor& lun, std::string& name, bool&, std::vector<std::string>*, std::vector<std::string>*,
                const PartitionRequest* partition, bool, bool, int32_t) override
    {
        std::string diskName;
        if (reenumerate(true, true, true, false) != 0 || findDiskFromLunId(lun.lunId, diskName, true, true) != 0)
            return -1;
        // Taken after the rescan and the lookup have finished, then held while the partitions are
        // walked so that no writer can change them meanwhile.
        std::shared_lock<ReadersWriterLock> lock(getCacheLock());
        std::shared_ptr<DiskObject> disk = getDiskFromDeviceName(diskName);
        if (!disk || !partition)
            return -1;
        // Start and length must both agree, with the wanted start given in key form. A matching
        // partition whose volume is gone is passed over and the search goes on.
        for (const auto& found : disk->getPartitions())
            if (found->getStartKey() == partition->start && found->getLength() == partition->length)
                if (auto volume = found->getVolume().lock()) {
                    name = volume->getName();
                    return 0;
                }
        return -1;
    }
};

TEST_F(LunReleaseSimTest, TheRestoreRoadFindsMountsAndReleasesALunPresentedAnew)
{
    RestoreRoadManager manager;
    enumerate(manager);
    std::string metadata;
    // Saved while disk 1 is still present. The later scan has only this text to recognise the LUN
    // by.
    ASSERT_EQ(manager.getFsMetadata(volume_, FsProp(), "", {}, metadata), 0) << log_->text();

    // The LUN comes back at disk 4 behind another adapter; disk 1 is gone.
    std::filesystem::copy_file(root_ + "/disks/1.img", root_ + "/disks/4.img");
    // The identifier is the same as before while adapter and target differ, so only a match by
    // identifier can lead to disk 4.
    platform::testing::writeSideRecord(root_, 4, "page83=60a9800001\nscsiadapter=scsi7\nscsitarget=3\n");
    platform::SimDiskRecord gone = record(1);
    // With disk 1 left in place, two disks would answer to the same identifier.
    gone.present = false;
    ASSERT_TRUE(platform::writeSimDiskRecord(1, gone));

    std::string volumeName;
    std::string mountPoint;
    bool skipRescan = false;
    ASSERT_EQ(
        manager.scanVolumeAndUpdateMetadata(metadata, volumeName, mountPoint, {}, skipRescan, false, nullptr, nullptr),
        0)
        << log_->text();
    // Disk 4's volume is looked up by disk number, so the scan's answer is compared with the
    // host's own list.
    std::string presented;
    for (const auto& volume : platform::listSimVolumes())
        if (volume.disk == 4)
            presented = platform::toUtf8(volume.guidPath);
    EXPECT_EQ(volumeName, presented);
    std::unique_ptr<XmlCommand> volume(XmlCommand::create(metadata));
    ASSERT_TRUE(volume);
    // The scan rewrites the metadata in place; mountDev below relies on it naming the new volume.
    EXPECT_EQ(volume->getAttribute("volName"), presented);

    std::vector<std::string> targets = {"N"};
    ASSERT_EQ(manager.mountDev(metadata, targets, nullptr, nullptr, "job", false), 0) << log_->text();
    EXPECT_EQ(mountPointsOf(manager, presented), std::vector<std::string>{"N:\\"});
    std::filesystem::create_directories(root_ + "/drives/N");
    // Enumerated again so that the cache reflects the host after the mount, before the release
    // starts.
    enumerate(manager);

    core_testing::ServingJob serving("job");
    // The LUN's old identifier now resolves to disk 4. Its volume is unmounted first and taken
    // offline with the disk afterwards.
    EXPECT_EQ(manager.unmountLun({lunOf(kLun1)}), 0) << log_->text();
    EXPECT_TRUE(mountPointsOf(manager, presented).empty()) << log_->text();
    EXPECT_EQ(manager.offlineLun({lunOf(kLun1)}), 0) << log_->text();
    EXPECT_FALSE(record(4).online);
    EXPECT_TRUE(record(4).readOnly);
}

} // namespace
