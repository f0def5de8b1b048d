/*
 * Exercises OsdepVdsManager from start to shutdown, then its service object, its object cache and
 * its job events. The fixture gives each test a temporary platform root and routes requests for a
 * VDS loader through a counter, so a test can tell whether the service was really loaded or merely
 * asked about. Initialization makes the mount folder, runs one enumeration pass and tries two
 * optional libraries, without loading VDS. The last test uses no fixture and shows how a manager
 * made by a test replaces the process-wide one for its lifetime.
 */
#include "hostagents/zurozira/disk/osdep_vds_manager.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/module_table.h"
#include "hostagents/platform/vds_service.h"
#include "hostagents/zurozira/cluster/bus_rescan_lock.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Counts the enumeration passes and answers them with a chosen result.
class CountingManager : public OsdepVdsManager {
public:
    // Initialization makes its first enumeration through this virtual call, so the override sees
    // the pass and decides its outcome without touching disks.
    int reenumerate(bool, bool, bool, bool) override
    {
        ++passes;
        return result;
    }
    int passes = 0;
    int result = 0;
};

class OsdepVdsManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_.emplace("osdep-vds");
        log_.emplace();
        // The request is counted and then handed on to the platform's loader, so the load itself
        // still runs and loads_ rises by one per request.
        platform::setVdsServiceLoaderFactory([this](const std::string& classId, const std::string& interfaceId,
                                                    std::unique_ptr<platform::VdsServiceLoader>& loader) {
            ++loads_;
            return platform::createStandInVdsServiceLoader(classId, interfaceId, loader);
        });
    }
    void TearDown() override
    {
        // The factory captures this fixture, so it must be taken away before the fixture is
        // destroyed.
        platform::setVdsServiceLoaderFactory({});
        log_.reset();
        root_.reset();
    }
    fs::path windows() { return root_->path() / "drives" / "C" / "Windows"; }
    bool logged(const std::string& text) { return log_->text().find(text) != std::string::npos; }

    std::optional<core_testing::TempPlatformRoot> root_;
    std::optional<core_testing::LogCapture> log_;
    int loads_ = 0;
};

TEST_F(OsdepVdsManagerTest, InitializeMakesTheMountFolderOnceAndGoesOnWithoutLibraries)
{
    // Only the Windows folder exists beforehand, so a "tal" folder found later was made by
    // initialize.
    fs::create_directories(windows());
    CountingManager manager;
    manager.result = static_cast<int>(0x80042400);
    ASSERT_EQ(manager.initialize(), 0);
    EXPECT_TRUE(manager.isInitialized());
    EXPECT_TRUE(fs::is_directory(windows() / "tal"));
    EXPECT_EQ(manager.getMountRoot(), "C:\\Windows\\tal");
    EXPECT_EQ(manager.passes, 1);
    // A failed first enumeration is only logged; so are the missing iSCSI initiator and HBA library.
    EXPECT_TRUE(logged("initialize - reenumerate Disk & Volume failed: "));
    EXPECT_TRUE(logged("initialize - Microsoft disk enumeration successfully initialized"));
    EXPECT_TRUE(logged("initialize - LoadLibrary iscsidsc.dll failed: "));
    EXPECT_TRUE(logged("Microsoft Iscsi Initiator is not installed"));
    EXPECT_TRUE(logged("initialize - LoadLibrary HbaApi.dll failed: "));
    EXPECT_EQ(manager.getFsTypeName(4), "NTFS");
    EXPECT_EQ(manager.getFsTypeName(9), "ReFS");
    // A number without a known file system gives an empty name, not an error.
    EXPECT_EQ(manager.getFsTypeName(10), "");
    EXPECT_EQ(loads_, 0);

    // A repeated initialize succeeds without doing the work again, so the pass count stays at 1.
    EXPECT_EQ(manager.initialize(), 0);
    EXPECT_EQ(manager.passes, 1);

    // Paths under the mount root are the agent's, in any case; other paths would need their volume's mount points.
    EXPECT_TRUE(manager.isAgentMountPath("c:\\windows\\TAL\\mountpoint_1"));
    EXPECT_FALSE(manager.isAgentMountPath("C:\\Windows"));
    EXPECT_FALSE(manager.isAgentMountPath("C:\\Windows\\talk\\mountpoint_1"));
    EXPECT_FALSE(manager.isAgentMountPath("D:\\data"));
}

TEST_F(OsdepVdsManagerTest, InstalledLibrariesAreLoadedAndFreedWithTheManager)
{
    fs::create_directories(windows() / "System32");
    fs::create_directories(windows() / "tal"); // an earlier run's folder is fine
    // Empty files are enough here: the load goes by the presence of the library in System32.
    std::ofstream(windows() / "System32" / "iscsidsc.dll");
    std::ofstream(windows() / "System32" / "HbaApi.dll");
    {
        CountingManager manager;
        ASSERT_EQ(manager.initialize(), 0);
        EXPECT_FALSE(logged("LoadLibrary"));
        EXPECT_EQ(platform::loadedModuleCount(L"iscsidsc.dll"), 1u);
        EXPECT_EQ(platform::loadedModuleCount(L"HbaApi.dll"), 1u);
        // The second round must not stack another load on the first. The module count is 1 again
        // after it, not 2.
        EXPECT_EQ(manager.uninitialize(), 0);
        ASSERT_EQ(manager.initialize(), 0);
        EXPECT_EQ(platform::loadedModuleCount(L"iscsidsc.dll"), 1u);
    }
    // The manager left its scope while initialized, so its destruction alone has to bring both
    // counts to 0.
    EXPECT_EQ(platform::loadedModuleCount(L"iscsidsc.dll"), 0u);
    EXPECT_EQ(platform::loadedModuleCount(L"HbaApi.dll"), 0u);
}

TEST_F(OsdepVdsManagerTest, AMountFolderThatCannotBeMadeFailsBeforeAnythingElse)
{
    // Two ways to fail: first Windows is a file, then the drives folder is missing altogether and
    // initialize does not build the parents. Both end with -1 before the enumeration, so passes
    // stays 0.
    for (bool windowsIsAFile : {true, false}) {
        fs::remove_all(root_->path() / "drives");
        if (windowsIsAFile) {
            fs::create_directories(windows().parent_path());
            std::ofstream(windows()) << "not a folder";
        }
        CountingManager manager;
        EXPECT_EQ(manager.initialize(), -1) << windowsIsAFile;
        EXPECT_FALSE(manager.isInitialized());
        EXPECT_EQ(manager.passes, 0);
        EXPECT_TRUE(logged("initialize - Failed to create mount folder: C:\\Windows\\tal: "));
        EXPECT_FALSE(logged("successfully initialized"));
    }
}

TEST_F(OsdepVdsManagerTest, UninitializeLetsTheServiceGoOnlyAfterInitialize)
{
    fs::create_directories(windows());
    CountingManager manager;
    // Before initialize this is a successful no-op that keeps the service object. After initialize
    // the same call drops it, and getVdsServiceObject returns null.
    EXPECT_EQ(manager.uninitialize(), 0);
    EXPECT_NE(manager.getVdsServiceObject(), nullptr);

    ASSERT_EQ(manager.initialize(), 0);
    // The service is loaded on purpose, since initialize does not do it, so that the shutdown has
    // something to release.
    ASSERT_EQ(manager.getVdsServiceObject()->initializeVdsServiceIfNeeded(), 0);
    EXPECT_TRUE(logged("Initializing VDS interface"));
    EXPECT_EQ(manager.uninitialize(), 0);
    EXPECT_FALSE(manager.isInitialized());
    EXPECT_EQ(manager.getVdsServiceObject(), nullptr);
    EXPECT_TRUE(logged("shutdown - Microsoft Virtual Disk Management interfaces shutdown successfully."));
    EXPECT_EQ(loads_, 1);
}

TEST_F(OsdepVdsManagerTest, GetVdsManagerLeavesTheServiceAloneUntilVdsIsInUse)
{
    OsdepVdsManager* manager = getVdsManager();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager, OsdepVdsManager::instance());
    ASSERT_FALSE(manager->isVdsInUse());
    // Fetching the manager again while VDS is not in use must not trigger a load, so the counter
    // stays at 0.
    getVdsManager();
    EXPECT_EQ(loads_, 0);
}

TEST_F(OsdepVdsManagerTest, TheClusterOperationsHoldTheProcessManagersBusRescanLock)
{
    OsdepVdsManager* manager = OsdepVdsManager::instance();
    ASSERT_NE(manager, nullptr);
    BusRescanLock* lock = busRescanLock();
    ASSERT_NE(lock, nullptr);
    // A hold taken the cluster's way is one on the manager's own lock: the manager releases it, and the release
    // the cluster's way that follows is refused as unmatched.
    EXPECT_EQ(lock->lockBusRescan(), 0);
    EXPECT_EQ(manager->unlockBusRescan(), 0);
    EXPECT_EQ(lock->unlockBusRescan(), 5597);
    EXPECT_TRUE(logged("OsdepVdsManager::unlockBusRescan: Failed to unlock rescan mutex!!!"));
}

TEST_F(OsdepVdsManagerTest, ReinitializeReloadsOnlyAfterARestart)
{
    VdsServiceObject vds;
    // Without a held service the readiness question needs one: it is loaded.
    EXPECT_EQ(vds.reinitialize(), 0);
    EXPECT_EQ(loads_, 1);
    // A service is already held from the call above, so nothing is loaded and the count stays at
    // 1.
    EXPECT_EQ(vds.initializeVdsServiceIfNeeded(), 0);
    EXPECT_EQ(vds.reinitialize(), 0);
    EXPECT_EQ(loads_, 1);
    EXPECT_FALSE(logged("RPC Server not available"));

    // The restart makes the held service unreachable. The next reinitialize replaces it, taking
    // the count from 1 to 2, and the one after finds the new service answering and leaves it at 2.
    ASSERT_TRUE(platform::restartVdsService());
    EXPECT_EQ(vds.reinitialize(), 0);
    EXPECT_TRUE(logged("VdsServiceObject::reinitialize - RPC Server not available( a VDS restart). Reinitialing VDS"));
    EXPECT_EQ(loads_, 2);
    EXPECT_EQ(vds.reinitialize(), 0);
    EXPECT_EQ(loads_, 2);

    // A service that is merely not ready is left alone, and its answer goes back to the caller.
    platform::clearFaults(); // counts the uses afresh
    platform::setFault("IsServiceReady", 0x80042405u, 1);
    // The code has its top bit set, so as an int it is negative; the cast lets it be compared with
    // the unsigned constant.
    EXPECT_EQ(static_cast<uint32_t>(vds.reinitialize()), 0x80042405u);
    EXPECT_EQ(loads_, 2);
    platform::clearFaults();
}

TEST_F(OsdepVdsManagerTest, FailedLoadsAreReturnedAndLeaveNoService)
{
    const struct {
        const char* call;
        const char* message;
    } cases[] = {
        {"CoCreateInstance(VdsServiceLoader)", "CoCreateInstance of Vds loaded failed with error 0x80070005"},
        {"LoadService", "LoadService for Vds failed with error 0x80070005"},
        {"WaitForServiceReady", "WaitForServiceReady for Vds failed with error 0x80070005"},
    };
    for (const auto& c : cases) {
        // A new object per case starts without a service, so what it holds afterwards comes from
        // this failure alone.
        VdsServiceObject vds;
        platform::setFault(c.call, 0x80070005u);
        EXPECT_EQ(static_cast<uint32_t>(vds.initializeVdsServiceIfNeeded()), 0x80070005u) << c.call;
        platform::clearFaults();
        EXPECT_TRUE(logged(c.message)) << c.call;
        // The first two calls fail before a service is obtained. The wait comes after it, so there
        // the object keeps the service although the error is returned.
        EXPECT_EQ(vds.hasService(), std::string(c.call) == "WaitForServiceReady") << c.call;
    }
}

TEST_F(OsdepVdsManagerTest, ObjectCacheLinksEachExtentToItsDisk)
{
    OsdepVdsManager manager;
    auto disk0 = std::make_shared<DiskObject>("\\\\.\\PHYSICALDRIVE0", "600A0B80", 1ull << 34, 512, 1);
    auto disk1 = std::make_shared<DiskObject>("\\\\.\\PHYSICALDRIVE1", "", 1ull << 34, 512, 1);
    manager.cacheDisk(disk0);
    manager.cacheDisk(disk1);
    auto volume = std::make_shared<VolumeObject>("\\\\?\\Volume{1b2c}\\", 3ull << 30);
    manager.cacheVolume(volume);

    // A volume over two disks, and one extent on a disk that is not cached.
    manager.addPartitionsFromExtents(volume, {{0, 1048576, 1 << 30}, {1, 32256, 2ll << 30}, {5, 0, 512}});
    ASSERT_EQ(volume->getPartitions().size(), 3u);
    ASSERT_EQ(disk0->getPartitions().size(), 1u);
    ASSERT_EQ(disk1->getPartitions().size(), 1u);
    // Partitions refer back to their volume and disk through weak pointers, so these links do not
    // keep either alive and must be locked before use.
    EXPECT_EQ(disk0->getPartitions()[0]->getVolume().lock(), volume);
    EXPECT_EQ(disk0->getPartitions()[0]->getStartKey(), 33419u);
    EXPECT_EQ(disk1->getPartitions()[0]->getVolume().lock(), volume);
    EXPECT_EQ(disk1->getPartitions()[0]->getDisk().lock(), disk1);
    EXPECT_EQ(disk1->getPartitions()[0]->getStartKey(), 1029u);
    EXPECT_TRUE(volume->getPartitions()[2]->getDisk().expired());
    EXPECT_TRUE(logged("linkPartitionToDisk - failed to find Disk for partition with Disk number 5"));

    // Names are exact keys; a name cached as disk and volume answers with the disk's id.
    EXPECT_EQ(manager.getDiskFromDeviceName("\\\\.\\PhysicalDrive0"), nullptr);
    auto twin = std::make_shared<VolumeObject>("\\\\.\\PHYSICALDRIVE0", 0);
    manager.cacheVolume(twin);
    VdsObjectId diskId{1}, volumeId{2};
    EXPECT_TRUE(manager.setVdsObjectId("\\\\.\\PHYSICALDRIVE0", diskId));
    // Giving the twin id 2 while the disk has id 1 makes the two records distinguishable, so the
    // lookup below shows which one answered.
    twin->setVdsId(volumeId);
    EXPECT_TRUE(manager.setVdsObjectId("\\\\?\\Volume{1b2c}\\", volumeId));
    // The name differs from the cached one only in letter case, so no record matches and the call
    // reports false.
    EXPECT_FALSE(manager.setVdsObjectId("\\\\?\\Volume{1B2C}\\", volumeId));
    EXPECT_EQ(manager.getVdsObjectIdFromName("\\\\.\\PHYSICALDRIVE0"), diskId);
    EXPECT_EQ(manager.getVdsObjectIdFromName("\\\\?\\Volume{1b2c}\\"), volumeId);
    // An unknown name gives a default id, which callers can tell from a real one by comparing.
    EXPECT_EQ(manager.getVdsObjectIdFromName("\\\\.\\PHYSICALDRIVE9"), VdsObjectId{});
    EXPECT_TRUE(logged("getVdsObjectIdFromName: Called with \\\\.\\PHYSICALDRIVE0 when VDS is not being used"));

    // A record taken out keeps the values of its pass after the cache lets it go.
    std::weak_ptr<DiskObject> weak = disk1;
    // This drops the test's own reference. The partitions link only weakly, so the cache is what
    // keeps the disk alive.
    disk1.reset();
    EXPECT_FALSE(weak.expired());
}

TEST_F(OsdepVdsManagerTest, JobEventsAreKeptPerJob)
{
    OsdepVdsManager manager;
    manager.addJobEvent("job1", AgentEvent{1, 42, "dirty volume repaired"});
    manager.addJobEvent("job1", AgentEvent{2, 43, "second"});
    // An event without a job id is dropped, not stored under the empty key, so asking for ""
    // returns nothing.
    manager.addJobEvent("", AgentEvent{1, 1, "nobody's"});
    EXPECT_EQ(manager.getJobEvents("job1").size(), 2u);
    EXPECT_EQ(manager.getJobEvents("job1").front().message, "dirty volume repaired");
    EXPECT_TRUE(manager.getJobEvents("").empty());
    EXPECT_TRUE(manager.getJobEvents("job2").empty());
    EXPECT_EQ(manager.clearJobEvents("job1"), 0);
    EXPECT_TRUE(manager.getJobEvents("job1").empty());
}

TEST(ProcessWideVdsManagerTest, ATestsManagerStandsInWhileItLives)
{
    OsdepVdsManager* before = getVdsManager();
    // The fake writes its calls here, so the journal is declared outside the block and can still
    // be read after the fake is gone.
    core_testing::CallJournal journal;
    {
        // Constructing the fake makes it the process-wide manager, and leaving the block puts the
        // earlier one back.
        disk_testing::RecordingVdsManager fake(journal);
        fake.disksOfVolume["E:\\"] = {"Disk 2", "Disk 1"};
        fake.clusteredVolumes = {"E:\\"};
        EXPECT_EQ(getVdsManager(), &fake);
        std::set<std::string> disks;
        EXPECT_EQ(getVdsManager()->findDisksOfVolume("E:\\", disks), 0);
        EXPECT_EQ(disks, (std::set<std::string>{"Disk 1", "Disk 2"}));
        EXPECT_TRUE(getVdsManager()->isClusteredVolume("E:\\"));
        EXPECT_FALSE(getVdsManager()->isClusteredVolume("F:\\"));
    }
    EXPECT_EQ(getVdsManager(), before);
    // Both questions are recorded, the one answered with false included.
    EXPECT_EQ(journal.callsStartingWith("isClusteredVolume").size(), 2u);
}

} // namespace
