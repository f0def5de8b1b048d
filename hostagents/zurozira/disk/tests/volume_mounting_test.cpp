/*
 * Checks how volumes get mount points and lose them again, against simulated disks, a simulated
 * volume store and simulated VDS objects. The first fixture fills the manager's cache by hand with
 * two volumes on one disk and watches the disk state calls through overrides; the second lets a
 * plain OsdepVdsManager enumerate a formatted volume itself. The target list goes into mountDev
 * and comes back rewritten, so the tests compare result code, list, volume paths and log together.
 * Failure roads are opened by naming a platform call in setFault, with clearFaults in between
 * where a test sets faults twice.
 */
#include "hostagents/platform/testing/sim_disk_images.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/volume_format.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/vds_objects.h"
#include "hostagents/platform/vds_volume_mf.h"
#include "hostagents/platform/volume_paths.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/testing/serving_job.h"
#include "hostagents/zurozira/disk/testing/mount_root_fixture.h"
#include "hostagents/zurozira/disk/testing/sim_volume_test.h"
#include "hostagents/zurozira/disk/volume_path_names.h"
#include "rux/common/utils/encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <shared_mutex>

namespace {

const std::string kGuidA = "{5a5a5a5a-0000-0000-0000-00000000005a}";
const std::string kGuidB = "{5b5b5b5b-0000-0000-0000-00000000005b}";
const std::string kVolumeA = "\\\\?\\Volume" + kGuidA + "\\";
const std::string kVolumeB = "\\\\?\\Volume" + kGuidB + "\\";
const std::string kVolumeMountingVolumeE = "\\\\?\\Volume{0e0e0e0e-0000-0000-0000-00000000000e}\\";
const std::string kMountRoot = "C:\\Windows\\tal";
const std::string kFolder = "D:\\mnt\\job_1";
const std::string kDisk = "\\\\.\\PHYSICALDRIVE3";

// A manager over the mount-point fixture whose disk state changes and cluster disks the test sees.
class MountingManager : public disk_testing::MountPointManager {
public:
    // Records the disk before answering, so a call that is made to fail through onlineResult is
    // kept as well. The simulated disk itself does not change state.
    int onlineDisk(std::string diskName, bool) override
    {
        onlined.push_back(diskName);
        return onlineResult;
    }
    int offlineDisk(std::string diskName, bool) override
    {
        // This step always succeeds; the length of the list tells how often a mount took the disk
        // offline.
        offlined.push_back(diskName);
        return 0;
    }
    // Membership in the set decides, so with the empty set a test starts with, no disk counts as
    // clustered.
    bool isClusterDisk(const std::string& diskName) override { return clusterDisks.count(diskName) != 0; }

    std::vector<std::string> onlined;
    std::vector<std::string> offlined;
    int onlineResult = 0;
    std::set<std::string> clusterDisks;
};

class VolumeMountingTest : public disk_testing::MountRootFixture {
protected:
    void SetUp() override
    {
        disk_testing::MountRootFixture::SetUp();
        for (const std::string& guid : {kGuidA, kGuidB}) {
            // Characters 1 and 2 follow the opening brace, so kGuidA gives vols/5a and kGuidB
            // gives vols/5b. The directory is made under the root, while the volume element names
            // it relative to the root.
            std::string folder = "vols/" + guid.substr(1, 2);
            std::filesystem::create_directories(root_->path() / folder);
            ASSERT_TRUE(platform::appendVolumeElement("guid=\"" + guid + "\" folder=\"" + folder + "\""));
        }
        ASSERT_EQ(mounting_.initialize(), 0);
        mounting_.cacheDisk(std::make_shared<DiskObject>(kDisk, "LUN3", 1ull << 30, 512, 0));
        // Both volumes lie on disk 3, B at 1048576 (1 MiB) and A at 2097152 (2 MiB). That makes A
        // the disk's last partition, which the test that mounts by disk name relies on; swapping
        // the offsets would change the volume it finds.
        cacheVolume(kVolumeB, {{3, 1048576, 4096}});
        cacheVolume(kVolumeA, {{3, 2097152, 4096}});
        makeFolder(kFolder);
    }
    // Caches the volume and then derives its partitions from the extents, each being a disk
    // number, a start offset and a length.
    void cacheVolume(const std::string& name, const std::vector<OsdepVdsManager::DiskExtentOfVolume>& extents)
    {
        auto volume = std::make_shared<VolumeObject>(name, 4096);
        mounting_.cacheVolume(volume);
        mounting_.addPartitionsFromExtents(volume, extents);
    }
    std::vector<std::string> pathsOf(const std::string& volume)
    {
        std::vector<std::string> paths;
        // EXPECT is used because a fatal gtest assertion needs a function returning void. If the
        // read fails, the test is marked as failed and the caller still gets whatever list there
        // is.
        EXPECT_EQ(readVolumePathNames(volume, paths), 0u);
        return paths;
    }
    std::string volumeAt(const std::string& mountPoint)
    {
        std::wstring name;
        // A failed lookup turns into an empty string, which differs from every volume name and so
        // shows up in the caller's comparison.
        return platform::getVolumeNameForVolumeMountPointW(toWString(mountPoint), name) ? wideToUtf8(name) : "";
    }
    // Mounts for the job named job, with volume A as the default. The list is both input and
    // output: callers refill it before each mount, since the previous call may have rewritten or
    // emptied it.
    int mount(std::vector<std::string>& list, bool driveLetter, const std::string& name = kVolumeA)
    {
        return mounting_.mountDev(name, list, "", "job", "", driveLetter);
    }

    MountingManager mounting_;
};

TEST_F(VolumeMountingTest, FoldersThenTheRequestedLetterAndTheJobKeepsTheLetter)
{
    std::vector<std::string> list = {kFolder, "f"};
    ASSERT_EQ(mount(list, false), 0);
    EXPECT_EQ(list, (std::vector<std::string>{kFolder, "F:\\"}));
    EXPECT_EQ(mounting_.getJobMountPoints("job"), (std::list<std::string>{"F:\\"}));
    // The volume reports its folder with a trailing backslash, although the request had none, and
    // the letter comes before the folder.
    EXPECT_EQ(pathsOf(kVolumeA), (std::vector<std::string>{"F:\\", kFolder + "\\"}));
    EXPECT_EQ(volumeAt(kFolder + "\\"), kVolumeA);
    EXPECT_TRUE(logged("mountVolumeWithVolumeName - job job mountdrive F:\\ added to newly created job"));

    // Mounting again starts from nothing: the old mount points go first.
    list = {kFolder};
    ASSERT_EQ(mount(list, false), 0);
    EXPECT_EQ(pathsOf(kVolumeA), (std::vector<std::string>{kFolder + "\\"}));
    // Deleting the mount points detaches the volume but leaves the directory behind, as the folder
    // check below shows.
    ASSERT_EQ(mounting_.deleteVolumeMountPoints(kVolumeA, false, "job"), 0);
    EXPECT_TRUE(pathsOf(kVolumeA).empty());
    EXPECT_TRUE(isFolder(kFolder));
}

TEST_F(VolumeMountingTest, TheSourceLetterOrTheHighestFreeOne)
{
    // A SourceDL- entry carries the letter the volume had at its source and counts as a wish when
    // driveLetter is set. G is free, so it is granted; E is in use in this fixture, so the search
    // falls back to the highest free letter, Z.
    struct Case {
        std::string source;
        bool driveLetter;
        int result;
        std::vector<std::string> list;
    } cases[] = {
        {"SourceDL-G:\\", true, 0, {"G:\\"}},
        {"SourceDL-E:\\", true, 0, {"Z:\\"}},
        // No target at all and no id for VDS: the Win32 way's -1 stands.
        {"SourceDL-E:\\", false, -1, {"SourceDL-E:\\"}},
    };
    for (const Case& c : cases) {
        // The list is built afresh for each case because mountDev replaces the source entry by the
        // letter it chose. In the failing case the entry has to come back untouched.
        std::vector<std::string> list = {c.source};
        EXPECT_EQ(mount(list, c.driveLetter), c.result) << c.source;
        EXPECT_EQ(list, c.list) << c.source;
    }
}

TEST_F(VolumeMountingTest, ARequestedLetterInUseIsRefused)
{
    std::vector<std::string> list = {kFolder, "E:"};
    // The refusal leaves the list as it was: E: is not even rewritten to E:\, and the folder ahead
    // of it keeps its place.
    EXPECT_EQ(mount(list, false), 5202);
    EXPECT_EQ(list, (std::vector<std::string>{kFolder, "E:"}));
    EXPECT_TRUE(logged("isDriveLetterFree for E:\\ returned false"));

    // A letter the job holds already leads to a search from it upwards.
    mounting_.addJobAssignedMountPoint("job", "E:\\");
    list = {"E"};
    ASSERT_EQ(mount(list, false), 0);
    EXPECT_EQ(list, (std::vector<std::string>{"F:\\"}));
}

TEST_F(VolumeMountingTest, RefusedFoldersByTheClusterRule)
{
    // With the mount call refused for error 5, the result depends on whether volume and path agree
    // about being clustered. Only the path clustered gives 5570, only the volume gives 5569. When
    // neither is, or when the path question itself fails with -1, the general 5202 remains.
    struct Case {
        bool volumeClustered;
        int pathAnswer;
        bool pathClustered;
        int result;
    } cases[] = {
        {false, 0, true, 5570},
        {true, 0, false, 5569},
        {false, 0, false, 5202},
        {false, -1, false, 5202},
    };
    for (const Case& c : cases) {
        platform::clearFaults();
        platform::setFault("SetVolumeMountPointW", 5);
        // The cluster state of volume A follows from the disk it lies on, so putting kDisk into
        // the set makes the volume clustered.
        mounting_.clusterDisks = c.volumeClustered ? std::set<std::string>{kDisk} : std::set<std::string>{};
        mounting_.clusteredPathResult = c.pathAnswer;
        mounting_.pathIsClustered = c.pathClustered;
        std::vector<std::string> list = {kFolder};
        EXPECT_EQ(mount(list, false), c.result);
        // A refused ordinary folder stays in the list, unlike the refused mount root in the next
        // test, which is dropped.
        EXPECT_EQ(list, (std::vector<std::string>{kFolder}));
    }
    // A refused target is no reason to try VDS.
    EXPECT_FALSE(logged("Trying VDS way"));
}

// On a clustered volume a refused mount root is taken out of the list instead of failing the mount
// at once. What remains decides: root and root leaves nothing and gives 5517, while root and
// folder leaves the folder and gives 0.
TEST_F(VolumeMountingTest, ARefusedMountRootOfAClusteredVolume)
{
    mounting_.clusterDisks = {kDisk};
    platform::setFault("SetVolumeMountPointW", 87, 1);
    std::vector<std::string> list = {kMountRoot, kMountRoot};
    EXPECT_EQ(mount(list, false), 5517);
    EXPECT_TRUE(list.empty());

    // The fault is cleared and set again so that the second mount also meets a refusal at its
    // first target.
    platform::clearFaults();
    platform::setFault("SetVolumeMountPointW", 87, 1);
    list = {kMountRoot, kFolder};
    EXPECT_EQ(mount(list, false), 0);
    EXPECT_EQ(list, (std::vector<std::string>{kFolder}));
}

// A name may stand for a volume or for a whole disk. For a disk, mountDev first brings it online
// and then picks a volume on it; a failure to bring it online ends the mount with -1.
TEST_F(VolumeMountingTest, DeviceNamesOfVolumesAndOfDisks)
{
    std::vector<std::string> list = {kFolder};
    ASSERT_EQ(mount(list, false, kDisk), 0);
    // The list must not be empty before front() is called. Just the first entry is compared, since
    // a volume without a file system can add further online calls later in the mount.
    ASSERT_FALSE(mounting_.onlined.empty());
    EXPECT_EQ(mounting_.onlined.front(), kDisk);
    // The disk's last partition holds volume A.
    EXPECT_EQ(volumeAt(kFolder + "\\"), kVolumeA);

    mounting_.onlineResult = -1;
    list = {kFolder};
    EXPECT_EQ(mount(list, false, kDisk), -1);
    EXPECT_TRUE(logged("mountDev - onlineDisk failed"));

    // A device of the kernel's volume namespace is a volume: the Win32 way takes GUID paths only.
    list = {kFolder};
    EXPECT_EQ(mount(list, false, "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume9"),
              static_cast<int>(platform::E_INVALIDARG));
    EXPECT_TRUE(logged("Device \\\\?\\GLOBALROOT\\Device\\HarddiskVolume9 is a volume"));
    // With no targets and no VDS id on the cached volume, neither way has anything to work with,
    // so the result is -1.
    list.clear();
    EXPECT_EQ(mount(list, false), -1);
}

TEST_F(VolumeMountingTest, ARawVolumeIsLookedAtFiveTimesAtMost)
{
    // No file system shows for volume A: its disk is cycled between the checks.
    std::vector<std::string> list = {kFolder};
    ASSERT_EQ(mount(list, false), 0);
    size_t checks = 0;
    // Counts the log lines about volume A's file system. Moving one character past each match
    // keeps the search from finding the same line again.
    for (size_t at = 0; (at = log_->text().find("populateVolumeFsType for " + kVolumeA, at)) != std::string::npos; ++at)
        ++checks;
    EXPECT_EQ(checks, 5u);
    // Five checks have four gaps between them, and each gap takes the disk offline and online
    // once. No cycle follows the last check, and the mount still succeeds.
    EXPECT_EQ(mounting_.offlined.size(), 4u);
    EXPECT_EQ(mounting_.onlined.size(), 4u);
}

TEST_F(VolumeMountingTest, ARawVolumeLeavesItsDiskOnlineWhileAnotherVolumeOfItIsMounted)
{
    std::vector<std::string> list = {"H"};
    ASSERT_EQ(mount(list, false, kVolumeB), 0);
    // Volume B is raw too, so its own mount may have cycled the disk. Those calls are dropped so
    // that the list shows what mounting A does.
    mounting_.offlined.clear();
    list = {kFolder};
    ASSERT_EQ(mount(list, false), 0);
    // Taking disk 3 offline for A would pull it from under B, which is in use at H:\, so the
    // cycling is left out altogether.
    EXPECT_TRUE(mounting_.offlined.empty());
    EXPECT_TRUE(logged("is mounted at H:\\; the disk stays online"));
}

TEST_F(VolumeMountingTest, TheMetadataFormRecordsWhatWasMounted)
{
    // The first folder becomes mountPoint and further folders go to mountPoints. A letter is
    // recorded as mountPoint when there is no folder, as in the second case; beside folders, as F
    // in the first case, it shows up in neither attribute.
    struct Case {
        std::vector<std::string> list;
        std::string mountPoint;
        std::string mountPoints; // empty: not written
    } cases[] = {
        {{kMountRoot, kFolder, "F"}, kMountRoot, kFolder},
        {{"F"}, "F:\\", ""},
    };
    for (const Case& c : cases) {
        std::string metadata = "<logicalVolume volName=\"" + kVolumeA + "\" mountPoint=\"old\"/>";
        std::vector<std::string> list = c.list;
        ASSERT_EQ(mounting_.mountDev(metadata, list, nullptr, nullptr, "job", false), 0);
        // The call rewrites the metadata string in place, so it is parsed again here. The old
        // mountPoint value must be gone while volName stays.
        std::unique_ptr<XmlCommand> volume(XmlCommand::create(metadata));
        ASSERT_TRUE(volume);
        EXPECT_EQ(volume->getAttribute("mountPoint"), c.mountPoint);
        EXPECT_EQ(volume->getAttribute("mountPoints"), c.mountPoints);
        EXPECT_EQ(volume->getAttribute("volName"), kVolumeA);
    }
    // XML with another root element is rejected with -1 and handed back unchanged.
    std::string bad = "<other/>";
    std::vector<std::string> list = {kFolder};
    EXPECT_EQ(mounting_.mountDev(bad, list, nullptr, nullptr, "job", false), -1);
    EXPECT_EQ(bad, "<other/>");
}

TEST_F(VolumeMountingTest, DeletingMountPointsThatAreNoneOrGone)
{
    // Having nothing to delete counts as success, so callers need not ask first whether the volume
    // is mounted.
    EXPECT_EQ(mounting_.deleteVolumeMountPoints(kVolumeA, true, ""), 0);
    std::vector<std::string> list = {kFolder};
    ASSERT_EQ(mount(list, false), 0);
    // The directory is removed behind the manager's back while the mount point is still recorded.
    // Deletion must then clear the record and return 0 instead of failing on the missing folder.
    std::filesystem::remove(host(kFolder));
    EXPECT_EQ(mounting_.deleteVolumeMountPoints(kVolumeA, false, "job"), 0);
    EXPECT_TRUE(pathsOf(kVolumeA).empty());
}

// A volume on a simulated disk is mounted through VDS when the Win32 way has no target: its hidden and read-only
// flags are cleared on the way.
TEST_F(VolumeMountingTest, TheVdsWayMountsAVolumeWithoutTargets)
{
    platform::testing::writeMbrDisk(root_->path().string(), 1, 64ull << 20, 0x1234, {{0x07, 2048, 20480, false}});
    std::vector<platform::SimVolume> volumes = platform::listSimVolumes();
    // The disk has one partition and so one volume; the size is asserted before volumes[0] is used
    // below.
    ASSERT_EQ(volumes.size(), 1u);
    std::string name = wideToUtf8(volumes[0].guidPath);
    // 38 characters are the 36 of the GUID text plus its two braces, the form setVolumeAttribute
    // is given here.
    std::string guid = name.substr(name.find('{'), 38);
    ASSERT_TRUE(platform::setVolumeAttribute(guid, "hidden", "true"));
    ASSERT_TRUE(platform::setVolumeAttribute(guid, "readonly", "true"));

    std::vector<std::shared_ptr<platform::VdsSwProvider>> providers;
    ASSERT_GE(platform::vdsQueryProviders(providers), 0);
    VdsObjectId id{};
    // VDS objects are reached from the top down, from provider to pack to volume. The walk is
    // needed for the object id, by which the cached volume is tied to its VDS counterpart.
    for (const auto& provider : providers) {
        std::vector<std::shared_ptr<platform::VdsPack>> packs;
        provider->queryPacks(packs);
        for (const auto& pack : packs) {
            std::vector<std::shared_ptr<platform::VdsVolume>> packVolumes;
            pack->queryVolumes(packVolumes);
            for (const auto& volume : packVolumes) {
                platform::VdsVolumeProp prop;
                ASSERT_GE(volume->getProperties(prop), 0);
                // The comparison is exact: the two attributes set above have to show up as flags,
                // next to the dismount support flag the volume has anyway.
                EXPECT_EQ(prop.flags, platform::VDS_VF_HIDDEN | platform::VDS_VF_READONLY |
                                          platform::VDS_VF_PERMANENT_DISMOUNT_SUPPORTED);
                std::copy(prop.id.begin(), prop.id.end(), id.begin());
            }
        }
    }
    auto volume = std::make_shared<VolumeObject>(name, 4096);
    // The VDS way needs both this id and VDS marked as in use. Without the id, the same SourceDL-
    // request ends in -1, as the source letter test shows.
    volume->setVdsId(id);
    mounting_.cacheVolume(volume);
    mounting_.setVdsInUse();

    // With driveLetter false this entry yields no Win32 target, which sends the mount to VDS.
    // Success there means a mounted volume without a path, hence the empty list.
    std::vector<std::string> list = {"SourceDL-E:\\"};
    ASSERT_EQ(mount(list, false, name), 0);
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(logged("Trying VDS way"));
    EXPECT_TRUE(logged("Found HIDDEN flag on volume"));
    EXPECT_TRUE(logged("Found READONLY flag on volume"));

    EXPECT_EQ(platform::volumeFlags(volumes[0].guidPath), 0u);

    // A flag that cannot be cleared fails the mount and empties the list.
    ASSERT_TRUE(platform::setVolumeAttribute(guid, "hidden", "true"));
    platform::setFault("ClearFlags", 0x80004005u);
    list = {"SourceDL-E:\\"};
    EXPECT_EQ(mount(list, false, name), -1);
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(logged("Failed to clear HIDDEN flag on volume"));
}

} // namespace

// --- a volume of a simulated disk, mounted at a drive letter through the manager's own calls ---

class LetterMountTest : public disk_testing::SimVolumeTest {
protected:
    void SetUp() override
    {
        SimVolumeTest::SetUp();
        std::filesystem::create_directories(root_ + "/drives/C/Windows");
        platform::VolumeFormatRequest format;
        format.fileSystem = L"NTFS";
        std::string message;
        // The volume needs a real file system: a raw one would send the mount into the repeated
        // checks and disk cycling, and the test could not claim that nothing was waited for.
        ASSERT_EQ(platform::formatSimVolume(platform::fromUtf8(volume_), format, &message), 0u) << message;
        // What the volume held before it had a letter, written through its GUID path.
        ASSERT_TRUE(platform::files().writeFileAtomically(volume_ + "report.txt", "quarterly figures\n", 0644));
        // A host without network drives, as every Windows host answers for them.
        wmi_->writeClass("root\\cimv2", "Win32_MappedLogicalDisk",
                         "class Win32_MappedLogicalDisk\nproperty DeviceID string key\nproperty Name string\n");
        // Comes last, since initialization fills the cache the test reads without a further scan;
        // the formatted volume and the WMI class have to be there by then.
        ASSERT_EQ(manager_.initialize(), 0) << log_->text();
    }
    void TearDown() override
    {
        // Reverses the order of SetUp: the manager is shut down while the simulated host it works
        // on is still there.
        manager_.uninitialize();
        SimVolumeTest::TearDown();
    }
    std::vector<std::string> pathsOf()
    {
        std::vector<std::string> paths;
        EXPECT_EQ(readVolumePathNames(volume_, paths), 0u);
        return paths;
    }
    std::vector<std::string> volumesOnDisk1()
    {
        std::vector<std::string> names;
        // The shared lock covers the whole walk from disk to partitions to volumes. Names are
        // copied out, so the result stays valid after the lock is released; a partition whose weak
        // volume reference has expired is passed over.
        std::shared_lock<ReadersWriterLock> held(manager_.getCacheLock());
        if (std::shared_ptr<DiskObject> disk = manager_.getDiskFromDeviceName("\\\\.\\PHYSICALDRIVE1"))
            for (const auto& partition : disk->getPartitions())
                if (std::shared_ptr<VolumeObject> volume = partition->getVolume().lock())
                    names.push_back(volume->getName());
        return names;
    }

    OsdepVdsManager manager_;
};

TEST_F(LetterMountTest, ALetterStaysUsableByEveryCallUntilTheLunIsUnmounted)
{
    ASSERT_EQ(volumesOnDisk1(), std::vector<std::string>{volume_});
    const size_t sleptBefore = clock_.sleeps().size();
    std::vector<std::string> list = {"F"};
    ASSERT_EQ(manager_.mountDev(std::string(volume_), list, "", "Job_7", "", false), 0) << log_->text();
    // Taken directly after the mount, so waits in the later calls do not count. The mount is
    // compared against the number of sleeps recorded before it.
    const std::vector<std::chrono::milliseconds> slept = clock_.sleeps();
    EXPECT_EQ(list, std::vector<std::string>{"F:\\"});

    // The letter names the volume everywhere, and the volume's device and files are where they were.
    EXPECT_EQ(pathsOf(), std::vector<std::string>{"F:\\"});
    std::wstring named;
    ASSERT_TRUE(platform::getVolumeNameForVolumeMountPointW(L"F:\\", named));
    EXPECT_EQ(platform::toUtf8(named), volume_);
    // Each drive letter is one bit counted from A, so F is bit 5 and the mask is 32.
    EXPECT_NE(platform::getLogicalDrives() & (1u << ('F' - 'A')), 0u);
    platform::HANDLE device =
        platform::createFileW(platform::fromUtf8(device_), platform::GENERIC_READ,
                              platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING, 0);
    ASSERT_NE(device, platform::INVALID_HANDLE_VALUE);
    platform::closeHandle(device);
    std::string text;
    ASSERT_TRUE(platform::files().readFile("F:\\report.txt", text));
    EXPECT_EQ(text, "quarterly figures\n");

    // An NTFS volume is not RAW: the mount waited for nothing.
    EXPECT_FALSE(logged("populateVolumeFsType")) << log_->text();
    EXPECT_EQ(slept.size(), sleptBefore) << log_->text();

    // The cache still places the volume on its disk after a full enumeration ...
    ASSERT_EQ(manager_.reenumerate(true, true, true, true), 0);
    EXPECT_EQ(volumesOnDisk1(), std::vector<std::string>{volume_});

    // ... so releasing the LUN takes the letter away for real.
    LunDescriptor lun;
    lun.lunId = "60A9800001";
    lun.lunIdType = 0;
    // The job served here carries the name the letter was mounted under, Job_7.
    core_testing::ServingJob serving("Job_7");
    ASSERT_EQ(manager_.unmountLun({lun}), 0) << log_->text();
    EXPECT_TRUE(pathsOf().empty());
    EXPECT_EQ(platform::getLogicalDrives() & (1u << ('F' - 'A')), 0u);
    EXPECT_FALSE(platform::getVolumeNameForVolumeMountPointW(L"F:\\", named));
    // Losing the letter must not touch the data: the file is still readable through the GUID path.
    ASSERT_TRUE(platform::files().readFile(volume_ + "report.txt", text));
    EXPECT_EQ(text, "quarterly figures\n");
}
