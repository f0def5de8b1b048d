/*
 * Checks how the manager gets from a path to its volume, and from there to size, file system,
 * label, disks and mount points. A path is resolved to a mount point and a volume name, and the
 * volume is looked up in the object cache; if it is missing or has no size, one refresh may
 * follow. Network paths bypass the cache and ask the share. LookupManager replaces the refresh
 * with a step of the test and counts it, so a test decides what the cache knows before and after.
 * A ThreadVolumeCacheScope puts a memo for the thread in front of all this.
 */
#include "hostagents/platform/faults.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/disk/records/fs_prop.h"
#include "hostagents/zurozira/disk/thread_volume_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sys/statvfs.h>

namespace fs = std::filesystem;

namespace {

const std::string kVolumeLookupVolumeC = "\\\\?\\Volume{0c0c0c0c-0000-0000-0000-00000000000c}\\";
const std::string kVolumeE = "\\\\?\\Volume{0e0e0e0e-0000-0000-0000-00000000000e}\\";
const std::string kVolumeMounted = "\\\\?\\Volume{a1a1a1a1-0000-0000-0000-0000000000a1}\\";

// A manager whose refresh of the cache is a step the test chooses.
class LookupManager : public OsdepVdsManager {
public:
    // onRefresh runs in the middle of a lookup whose caller holds cacheLock, so it must not take
    // that lock itself. refreshResult is returned whatever onRefresh did, so a test can set the
    // content of the cache and the outcome of the refresh separately.
    int reenumerate(bool disks, bool volumes, bool lock, bool) override
    {
        ++refreshes;
        EXPECT_TRUE(disks && volumes);
        EXPECT_FALSE(lock); // the caller already holds cacheLock
        if (onRefresh)
            onRefresh();
        return refreshResult;
    }
    // Says yes to whatever it is asked, so a volume reported as not clustered shows that no disk
    // was asked about. Only the last name is kept.
    bool isClusterDisk(const std::string& diskName) override
    {
        askedClusterDisk = diskName;
        return true;
    }
    // Gives back the very object that the cache holds, so a test that changes it later changes
    // what the lookups see.
    std::shared_ptr<VolumeObject> cache(const std::string& name, uint64_t size)
    {
        auto volume = std::make_shared<VolumeObject>(name, size);
        cacheVolume(volume);
        return volume;
    }
    int refreshes = 0;
    int refreshResult = 0;
    std::function<void()> onRefresh;
    std::string askedClusterDisk;
};

class VolumeLookupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_.emplace("vollookup");
        log_.emplace();
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_->path()));
        // Plays the network: \\server\share\dir is served from unc/server/share/dir under the
        // root.
        fs::create_directories(root_->path() / "unc" / "server" / "share" / "dir");
        std::ofstream(root_->path() / "unc" / "server" / "share" / "dir" / "file.txt") << "x";
    }
    // Faults are not part of the fixture and would reach the next test, so they are cleared here.
    // The rest goes in the reverse order of SetUp.
    void TearDown() override
    {
        platform::clearFaults();
        log_.reset();
        root_.reset();
    }
    bool logged(const std::string& text) { return log_->text().find(text) != std::string::npos; }

    std::optional<core_testing::TempPlatformRoot> root_;
    std::optional<core_testing::LogCapture> log_;
    LookupManager manager_;
};

TEST_F(VolumeLookupTest, NetworkPathsAreTheirOwnMountPointsAndAskTheShare)
{
    // The expected size comes from the real file system beneath the share folder, as f_blocks *
    // f_frsize. Free space can change between two questions, so it is only bounded: above 0 and at
    // most the size.
    struct statvfs share {};
    ASSERT_EQ(::statvfs((root_->path() / "unc" / "server" / "share").c_str(), &share), 0);
    const uint64_t unit = share.f_frsize;
    for (std::string path :
         {"\\\\server\\share\\dir", "\\\\?\\UNC\\server\\share\\dir", "\\\\server\\share\\dir\\file.txt"}) {
        std::string mountPoint;
        EXPECT_EQ(manager_.findVolumeUuid(path, mountPoint, false), 0);
        EXPECT_EQ(mountPoint, path);
        // A share has no volume object. That is why the lookups for it never need a refresh, and
        // the count is still 0 after the loop.
        EXPECT_EQ(manager_.getVolumeFromPath(path), nullptr);

        uint64_t size = 0, freeBytes = 0;
        ASSERT_EQ(manager_.computeSize(path, size, &freeBytes), 0) << path;
        EXPECT_EQ(size, share.f_blocks * unit);
        EXPECT_GT(freeBytes, 0u);
        EXPECT_LE(freeBytes, size);

        FsProp prop;
        prop.mountOptions = "kept";
        std::string volume;
        // The type, unit and name are the same for each of these paths, whatever file system
        // really lies beneath the share.
        ASSERT_EQ(manager_.getFSProp(path, prop, volume), 0);
        EXPECT_EQ(prop.fsTypeCode, 4);
        EXPECT_EQ(prop.blockSize, 4096);
        EXPECT_EQ(prop.fsType, "NTFS");
        EXPECT_EQ(prop.mountOptions, "kept");
        EXPECT_EQ(volume, path);
    }
    EXPECT_EQ(manager_.refreshes, 0);

    uint64_t size = 0;
    // computeSize has its own result for each of these failures: 5574 when the share cannot be
    // asked, 5572 when no volume is found, and 5573 when the volume found has size 0.
    EXPECT_EQ(manager_.computeSize("\\\\server\\gone\\dir", size, nullptr), 5574);
    EXPECT_TRUE(logged("computeSize - GetDiskFreeSpaceEx(\\\\server\\gone\\dir) failed: "));
}

// The refresh count is the thread of this test. Two calls for an unknown volume refresh once each,
// which makes 2; the call that finds the volume through its refresh makes 3; the later calls are
// answered from the cache and leave it at 3.
TEST_F(VolumeLookupTest, LocalVolumesFromTheCacheWithOneRefresh)
{
    uint64_t size = 0;
    FsProp prop;
    std::string volume;
    // E is a volume of the host that the cache does not know, even after the refresh.
    EXPECT_EQ(manager_.computeSize("E:\\data", size, nullptr), 5572);
    EXPECT_TRUE(logged("computeSize - volume E:\\data failed"));
    EXPECT_EQ(manager_.getFSProp("E:\\data", prop, volume), -1);
    EXPECT_EQ(manager_.refreshes, 2);

    // Found by the refresh.
    manager_.onRefresh = [this] {
        auto e = manager_.cache(kVolumeE, 1 << 30);
        e->setFileSystemName("ReFS");
        e->setBlockSize(65536);
        e->setFileRecordSize(1024);
        e->setDriveRoot("E:\\");
    };
    // Starts at 7 to show that it is written: for a local volume the free space comes back as 0.
    uint64_t freeBytes = 7;
    ASSERT_EQ(manager_.computeSize("E:\\data", size, &freeBytes), 0);
    EXPECT_EQ(size, 1u << 30);
    EXPECT_EQ(freeBytes, 0u);
    // With no step left for the refresh, the next answer can come only from the cache. The path is
    // in lower case and ends in a backslash, and still finds E.
    manager_.onRefresh = nullptr;
    ASSERT_EQ(manager_.getFSProp("e:\\data\\", prop, volume), 0);
    EXPECT_EQ(prop.fsTypeCode, 9);
    EXPECT_EQ(prop.fsType, "ReFS");
    EXPECT_EQ(prop.blockSize, 65536);
    EXPECT_EQ(prop.fileRecordSize, 1024u);
    EXPECT_EQ(volume, "E:\\");
    EXPECT_EQ(manager_.refreshes, 3);

    // A folder mount point, its volume without a drive root: the volume text is its first mount point.
    manager_.cache(kVolumeMounted, 5);
    ASSERT_EQ(manager_.getFSProp("C:\\mnt\\vol1\\x", prop, volume), 0);
    EXPECT_EQ(volume, "C:\\mnt\\vol1\\");
    std::string found;
    ASSERT_EQ(manager_.getVolumeForFile("C:\\mnt\\vol1\\x", found), 0);
    EXPECT_EQ(found, kVolumeMounted);
    EXPECT_EQ(manager_.refreshes, 3);
}

TEST_F(VolumeLookupTest, AVolumeWithoutSizeIsRefreshedUnlessNamedByItsGuid)
{
    auto e = manager_.cache(kVolumeE, 0);
    uint64_t size = 1;
    // Named by its GUID, the volume is taken as it was found: a size of 0 is an error at once,
    // without a refresh.
    EXPECT_EQ(manager_.computeSize(kVolumeE + "x", size, nullptr), 5573);
    EXPECT_EQ(manager_.refreshes, 0);
    EXPECT_TRUE(logged("computeSize - volume " + kVolumeE + " size 0"));

    // A failed refresh answers with what was found before it.
    manager_.refreshResult = static_cast<int>(0x80042400);
    // The refresh fails, but the object found before it is kept, so the result is 5573 for size 0
    // and not the 5572 of an unknown volume.
    EXPECT_EQ(manager_.computeSize("E:\\x", size, nullptr), 5573);
    EXPECT_EQ(manager_.refreshes, 1);
    EXPECT_TRUE(logged("getVolumeFromPath - reenumerate failed: "));

    manager_.refreshResult = 0;
    // The lambda shares the cached object, so the new size is there when the lookup reads it again
    // after the refresh.
    manager_.onRefresh = [e] { e->setSize(4096); };
    EXPECT_EQ(manager_.computeSize("E:\\x", size, nullptr), 0);
    EXPECT_EQ(size, 4096u);
    EXPECT_EQ(manager_.refreshes, 2);
}

TEST_F(VolumeLookupTest, MountPointsAndVolumeNamesOfPaths)
{
    std::string mountPoint, volume;
    ASSERT_EQ(manager_.getVolumeMountPoint("C:\\mnt\\vol1\\dir\\", mountPoint), 0);
    EXPECT_EQ(mountPoint, "C:\\mnt\\vol1\\");
    EXPECT_EQ(manager_.getVolumeMountPoint("", mountPoint), static_cast<int>(0x80004005));
    // Win32 errors come back wrapped as HRESULTs: 0x7B is 123, ERROR_INVALID_NAME, in the low half
    // of 0x8007007B.
    EXPECT_EQ(manager_.getVolumeMountPoint("relative", mountPoint), static_cast<int>(0x8007007B));
    EXPECT_TRUE(logged("getVolumeMountPoint - GetVolumePathName for relative failed: "));

    // The closing backslash may be left out; the lookup adds it, as the names logged further down
    // show.
    ASSERT_EQ(manager_.getVolumeGuidFromVolumeMountPoint("C:", volume), 0);
    EXPECT_EQ(volume, kVolumeLookupVolumeC);
    // A shadow copy that Windows does not resolve stands for itself.
    ASSERT_EQ(
        manager_.getVolumeGuidFromVolumeMountPoint("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy4", volume), 0);
    EXPECT_EQ(volume, "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy4\\");
    EXPECT_TRUE(logged("No Win32 volume found for \\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy4\\. Ignoring"));
    // A plain folder is not.
    EXPECT_EQ(manager_.getVolumeGuidFromVolumeMountPoint("C:\\mnt", volume), static_cast<int>(0x80071126));
    EXPECT_TRUE(logged("getVolumeGuidFromVolumeMountPoint - GetVolumeNameForVolumeMountPoint C:\\mnt\\ failed: "));
    // The second resolution fails.
    platform::clearFaults(); // uses count from here
    // The mount point is resolved to a volume name, and that name is then resolved once more.
    // Failing only use 2 lets the first step succeed, which is why the message can already name
    // the volume beside E:\.
    platform::setFault("GetVolumeNameForVolumeMountPointW", platform::ERROR_ACCESS_DENIED, 2);
    EXPECT_EQ(manager_.getVolumeGuidFromVolumeMountPoint("E:\\", volume), static_cast<int>(0x80070005));
    EXPECT_TRUE(logged("GetVolumeNameForVolumeMountPoint E:\\ (" + kVolumeE + ") failed: "));
}

TEST_F(VolumeLookupTest, AllMountPointsOfAVolumeEvenPastTheFirstBuffer)
{
    std::string deep = "C:\\" + std::string(255, 'm');
    fs::create_directories(root_->path() / "drives" / "C" / std::string(255, 'm'));
    std::ofstream(root_->path() / "volumes.xml")
        << "<volumes><volume guid=\"{0e0e0e0e-0000-0000-0000-00000000000e}\" letter=\"E\" mountpoint=\"" << deep
        << "\"/></volumes>\n";
    // Filled beforehand to show that the list is replaced and not added to. The failing call
    // further down has to empty it as well.
    std::vector<std::string> mountPoints{"stale"};
    ASSERT_EQ(manager_.getVolumeMountPoints(kVolumeE, mountPoints), 0);
    EXPECT_EQ(mountPoints, (std::vector<std::string>{"E:\\", deep + "\\"}));
    // The volumes.xml written above lists only E, so this volume is unknown to the host by now.
    EXPECT_EQ(manager_.getVolumeMountPoints(kVolumeLookupVolumeC, mountPoints), -1);
    EXPECT_TRUE(mountPoints.empty());
    EXPECT_TRUE(logged("getVolumeMountPoints - GetVolumePathNamesForVolumeNameW failed "));
}

TEST_F(VolumeLookupTest, ADiscoveryPassAnswersFromItsMemoWithoutTheCache)
{
    auto e = manager_.cache(kVolumeE, 100);
    uint64_t size = 0;
    {
        ThreadVolumeCacheScope pass;
        ASSERT_EQ(manager_.computeSize("E:\\x", size, nullptr), 0);
        std::string mountPoint;
        ASSERT_EQ(manager_.findVolumeUuid("E:\\x", mountPoint, false), 0);
        e->setSize(200);
        platform::setFault("GetVolumePathNameW", platform::ERROR_ACCESS_DENIED);
        // The memo answers while cacheLock is held elsewhere: taking it would block this thread for good.
        std::unique_lock<ReadersWriterLock> held(manager_.getCacheLock());
        uint64_t freeBytes = 9;
        ASSERT_EQ(manager_.computeSize("E:\\x", size, &freeBytes), 0);
        EXPECT_EQ(size, 100u);
        EXPECT_EQ(freeBytes, 0u);
        ASSERT_EQ(manager_.findVolumeUuid("E:\\x", mountPoint, false), 0);
        EXPECT_EQ(mountPoint, "E:\\");
        held.unlock();
        {
            ThreadVolumeCacheScope inner; // a nested pass keeps the outer memo
        }
        // The inner scope has ended by now, so this shows that leaving it neither removed the memo
        // nor emptied it. The key is the path as the caller gave it.
        ASSERT_NE(threadVolumeCache(), nullptr);
        EXPECT_EQ(threadVolumeCache()->count("E:\\x"), 1u);
        // The call after the block resolves the path anew, so the fault has to be gone by then.
        platform::clearFaults();
    }
    // The memo ends with the outermost scope. The next call reads the cached object again and sees
    // 200.
    EXPECT_EQ(threadVolumeCache(), nullptr);
    ASSERT_EQ(manager_.computeSize("E:\\x", size, nullptr), 0);
    EXPECT_EQ(size, 200u);
}

// The label is written to the volume whether or not the cache knows it, and the cached object is
// updated as well. A result of -1 can therefore still mean a changed label on the disk, as with
// Backup; once the volume is cached, the same kind of call gives 0.
TEST_F(VolumeLookupTest, LabelsAreWrittenEvenForAVolumeTheCacheLacks)
{
    std::ofstream(root_->path() / "volumes.xml")
        << "<volumes><volume guid=\"{0e0e0e0e-0000-0000-0000-00000000000e}\" letter=\"E\" fs=\"NTFS\" "
           "serial=\"1\"/></volumes>\n";
    // Reads the label past the manager and its cache. Copying character by character is enough for
    // the plain ASCII labels used here.
    auto labelOnDisk = [] {
        std::wstring label, fileSystem;
        uint32_t serial = 0;
        platform::getVolumeInformationW(L"E:\\", label, serial, fileSystem);
        return std::string(label.begin(), label.end());
    };
    EXPECT_EQ(manager_.setVolumeLabel("E:\\", "Backup"), -1);
    EXPECT_EQ(labelOnDisk(), "Backup");

    auto e = manager_.cache(kVolumeE, 10);
    ASSERT_EQ(manager_.setVolumeLabel("E:\\", "Staging"), 0);
    EXPECT_EQ(labelOnDisk(), "Staging");
    std::string label;
    ASSERT_EQ(manager_.getVolumeLabel("E:\\dir", label), 0);
    EXPECT_EQ(label, "Staging");
    EXPECT_EQ(manager_.getVolumeLabel("C:\\", label), -1);

    // An NTFS label holds at most 32 characters, so writing 40 fails, and the cached label has to
    // stay what it was.
    EXPECT_EQ(manager_.setVolumeLabel("E:\\", std::string(40, 'x')), -1);
    EXPECT_TRUE(logged("setVolumeLabel - failed to set label " + std::string(40, 'x') + " for volume E:\\: "));
    EXPECT_EQ(e->getLabel(), "Staging");
}

TEST_F(VolumeLookupTest, DisksOfAVolumeAndTheClusterQuestion)
{
    manager_.cacheDisk(std::make_shared<DiskObject>("\\\\.\\PHYSICALDRIVE2", "", 1 << 30, 512, 0));
    manager_.cacheDisk(std::make_shared<DiskObject>("\\\\.\\PHYSICALDRIVE1", "", 1 << 30, 512, 0));
    auto e = manager_.cache(kVolumeE, 10);
    // The first number of an extent is the disk. Disk 7 is not cached, so it drops out and two
    // names remain.
    manager_.addPartitionsFromExtents(e, {{2, 1048576, 1024}, {1, 1048576, 1024}, {7, 1048576, 1024}});
    std::set<std::string> disks;
    ASSERT_EQ(manager_.findDisksOfVolume("E:\\", disks), 0);
    EXPECT_EQ(disks, (std::set<std::string>{"\\\\.\\PHYSICALDRIVE1", "\\\\.\\PHYSICALDRIVE2"}));

    EXPECT_TRUE(manager_.isClusteredVolume(kVolumeE));
    // The names are kept in order, so drive 1 is the one asked about, although disk 2 was cached
    // first and also leads the extents.
    EXPECT_EQ(manager_.askedClusterDisk, "\\\\.\\PHYSICALDRIVE1");
    bool clustered = false;
    ASSERT_EQ(manager_.isClusteredPath("E:\\dir", clustered), 0);
    EXPECT_TRUE(clustered);

    // A volume whose disks the cache does not hold is no clustered volume.
    auto mounted = manager_.cache(kVolumeMounted, 10);
    manager_.addPartitionsFromExtents(mounted, {{9, 0, 1}});
    // Emptied so that a name left from the checks above cannot be taken for a new question.
    manager_.askedClusterDisk.clear();
    EXPECT_FALSE(manager_.isClusteredVolume(kVolumeMounted));
    EXPECT_EQ(manager_.askedClusterDisk, "");
    // Asked by path, a volume without known disks is an error, where isClusteredVolume just says
    // no.
    EXPECT_EQ(manager_.isClusteredPath("C:\\mnt\\vol1\\x", clustered), -1);
    EXPECT_EQ(manager_.findDisksOfVolume("\\\\server\\share", disks), -1);
}

TEST_F(VolumeLookupTest, FlushingAVolumeAndFixedDrives)
{
    EXPECT_EQ(manager_.FlushVolume(kVolumeE), 0);
    // The flush above was use 1, so the next one meets this fault and the one after it the second.
    // ERROR_INVALID_FUNCTION still counts as success, while ERROR_WRITE_FAULT is returned as the
    // bare Win32 code and not as an HRESULT.
    platform::setFault("FlushFileBuffers", platform::ERROR_INVALID_FUNCTION, 2);
    platform::setFault("FlushFileBuffers", platform::ERROR_WRITE_FAULT, 3);
    EXPECT_EQ(manager_.FlushVolume(kVolumeE), 0);
    EXPECT_EQ(manager_.FlushVolume(kVolumeE), static_cast<int>(platform::ERROR_WRITE_FAULT));
    // The volume is opened without the closing backslash, because with it the name would mean the
    // root directory and not the device.
    EXPECT_TRUE(logged("FlushVolume - Failed to flush volume " + kVolumeE.substr(0, kVolumeE.size() - 1) + ": "));
    EXPECT_EQ(manager_.FlushVolume("\\\\?\\Volume{99999999-0000-0000-0000-000000000000}\\"),
              static_cast<int>(platform::ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(logged("FlushVolume - Failed to open device "));

    // A drive counts with or without its backslash, and so does a folder mount point; a network
    // path is no fixed drive.
    EXPECT_TRUE(manager_.isFixedDrive("C:"));
    EXPECT_TRUE(manager_.isFixedDrive("C:\\mnt\\vol1\\"));
    EXPECT_FALSE(manager_.isFixedDrive("R:\\"));
    EXPECT_FALSE(manager_.isFixedDrive("\\\\server\\share"));
    EXPECT_FALSE(manager_.isFixedDrive(""));
}

} // namespace
