#include "hostagents/platform/faults.h"
#include "hostagents/platform/vds_service.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/disk/records/fs_prop.h"
#include "hostagents/zurozira/disk/testing/sim_host_test.h"

#include <fstream>
#include <functional>

namespace {

class VdsEnumerationTest : public disk_testing::SimHostTest {
protected:
    void SetUp() override
    {
        SimHostTest::SetUp();
        std::filesystem::create_directories(root_ + "/drives/C/cfg");
        std::ofstream(root_ + "/drives/C/cfg/connector.conf") << "ForceVDS = true\n";
        ConnectorConfig::instance()->setConfigDirectory("C:\\cfg");
    }
    void TearDown() override
    {
        ConnectorConfig::instance()->setConfigDirectory("");
        platform::clearFaults();
        SimHostTest::TearDown();
    }
    static bool stamped(const StorageObject& object) { return *object.getVdsId() != VdsObjectId{}; }
};

TEST_F(VdsEnumerationTest, ForcedVdsStampsIdsAndSkipsTheVolumesOfOfflinePacks)
{
    mbr(0, 32 * kMiB, 1, {{0x07, 2048, 4096}}, "page83=600A0000\n");
    mbr(12, 32 * kMiB, 2, {{0x07, 2048, 4096}}, "page83=600A0012\nonline=false\n");
    OsdepVdsManager manager;
    EXPECT_EQ(manager.rescanDisks(true, true, true), 0);
    EXPECT_TRUE(manager.isVdsInUse());
    ASSERT_EQ(manager.cachedDisks().size(), 2u); // the VDS names found the WMI records
    EXPECT_TRUE(stamped(*cached(manager, "\\\\.\\PHYSICALDRIVE0")));
    EXPECT_TRUE(stamped(*cached(manager, "\\\\.\\PHYSICALDRIVE12")));
    EXPECT_EQ(cached(manager, "\\\\.\\PHYSICALDRIVE12")->getStatus(), 4);
    for (const auto& volume : manager.cachedVolumes()) {
        int disk = volume->getPartitions().at(0)->getDiskNumber();
        EXPECT_EQ(stamped(*volume), disk == 0) << volume->getName();
    }
    // The walk waited for the refreshed service.
    auto sleeps = clock_.sleeps();
    EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), std::chrono::milliseconds(3000)), sleeps.end());

    EXPECT_EQ(OsdepVdsManager::toDiskDeviceName("\\\\?\\PhysicalDrive12"), "\\\\.\\PHYSICALDRIVE12");
    EXPECT_EQ(OsdepVdsManager::toDiskDeviceName("\\\\?\\Harddisk3"), "\\\\.\\Harddisk3");
}

TEST_F(VdsEnumerationTest, DisksOnlyVdsKnowsAreAddedWithEveryNaaIdentifier)
{
    // WMI lists disk 0 only; VDS knows disks 1 (two NAA identifiers) and 2 (no page 0x83).
    mbr(0, 32 * kMiB, 1, {}, "page83=600A0000\n");
    mbr(1, 32 * kMiB, 0xAB, {}, "page83descriptors=0103000460AA000101130004600000020103000460BB0003\n");
    mbr(2, 32 * kMiB, 0xCD, {});
    wmi_->writeClass("root\\cimv2", "Win32_DiskDrive",
                     "class Win32_DiskDrive\nproperty DeviceID string key\nproperty Name string\n"
                     "instance\nDeviceID = \"\\\\\\\\.\\\\PHYSICALDRIVE0\"\nName = \"\\\\\\\\.\\\\PHYSICALDRIVE0\"\n");
    OsdepVdsManager manager;
    manager.rescanDisks(true, true, true);
    auto both = cached(manager, "\\\\.\\PHYSICALDRIVE1");
    ASSERT_TRUE(both);
    EXPECT_EQ(both->getLunId(), "60AA000160BB0003"); // both of the device, one after the other; not the port's
    EXPECT_EQ(both->getMbrSignature(), 0xABu);
    EXPECT_TRUE(stamped(*both));
    auto none = cached(manager, "\\\\.\\PHYSICALDRIVE2");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->getLunId(), OsdepVdsManager::kNoPage83); // from the page-0x83 query instead
    EXPECT_TRUE(logged("addVdsDisk - GetIdentificationData failed for \\\\.\\PHYSICALDRIVE2"));
}

TEST_F(VdsEnumerationTest, DisksGoOnlineAndOfflineThroughVds)
{
    mbr(0, 32 * kMiB, 1, {}, "page83=600A0000\nonline=false\nreadonly=true\n");
    OsdepVdsManager manager;
    manager.rescanDisks(true, true, true);
    EXPECT_FALSE(manager.isDiskOnline("\\\\.\\PHYSICALDRIVE0"));
    EXPECT_EQ(manager.onlineDisk("\\\\.\\PHYSICALDRIVE0", false), 0);
    EXPECT_TRUE(logged("onlineDisk - Succeeded for disk \\\\.\\PHYSICALDRIVE0"));
    EXPECT_TRUE(manager.isDiskOnline("\\\\.\\PHYSICALDRIVE0"));
    EXPECT_EQ(manager.onlineDisk("\\\\.\\PHYSICALDRIVE0", false), 0);
    EXPECT_TRUE(logged("onlineDisk - Disk \\\\.\\PHYSICALDRIVE0 is already online"));
    EXPECT_EQ(manager.offlineDisk("\\\\.\\PHYSICALDRIVE0", false), 0);
    EXPECT_FALSE(manager.isDiskOnline("\\\\.\\PHYSICALDRIVE0"));
    EXPECT_EQ(manager.offlineDisk("\\\\.\\PHYSICALDRIVE0", false), 0); // not online: success without refresh

    // A disk object that keeps being reported deleted: four attempts, each after a disk reenumeration.
    platform::setFault("GetObject", 0x8004240B);
    EXPECT_EQ(manager.onlineDisk("\\\\.\\PHYSICALDRIVE0", false), -1);
    std::string text = log_->text();
    size_t retries = 0;
    for (size_t at = 0; (at = text.find("onlineDisk - Disk object is deleted/not found", at)) != std::string::npos;
         ++at)
        ++retries;
    EXPECT_EQ(retries, 4u);
    // A disk without a VDS id is not looked for.
    EXPECT_EQ(manager.onlineDisk("\\\\.\\PHYSICALDRIVE7", false), -1);
}

TEST_F(VdsEnumerationTest, OnlineRefreshesTheRecordOnlyWhenItChangedTheDisk)
{
    // The refresh reads the disk's layout back: a signature written after the first enumeration shows whether it ran.
    struct Case {
        const char* what;
        const char* record;
        const char* fault;   // a VDS call that fails
        const char* version; // os_version.txt
        const char* line;
        bool refreshed;
        bool onlineAfter;
    } cases[] = {
        {"offline, brought online", "online=false\n", "", "", "onlineDisk - Succeeded for disk", true, true},
        {"already online", "online=true\n", "", "", "onlineDisk - Disk \\\\.\\PHYSICALDRIVE0 is already online", false,
         true},
        // Without the disk's properties Online is asked, and says the disk is online already.
        {"online, properties unreadable", "online=true\n", "GetProperties", "",
         "onlineDisk - Disk \\\\.\\PHYSICALDRIVE0 is already online", false, true},
        {"no online interface before Windows 6.1", "online=false\n", "", "Major=6\nMinor=0\n",
         "onlineDisk - DiskOnline Interface is not supported on this platform, ignoring the failure", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_.emplace();
        platform::clearFaults();
        std::filesystem::remove(root_ + "/os_version.txt");
        mbr(0, 32 * kMiB, 0x1111, {}, std::string("page83=600A0000\n") + c.record);
        OsdepVdsManager manager;
        manager.rescanDisks(true, true, true);
        ASSERT_TRUE(manager.isVdsInUse());
        platform::testing::writeMbrDisk(root_, 0, 32 * kMiB, 0x2222, {});
        if (*c.version)
            std::ofstream(root_ + "/os_version.txt") << c.version;
        if (*c.fault)
            platform::setFault(c.fault, 0x80004005);
        EXPECT_EQ(manager.onlineDisk("\\\\.\\PHYSICALDRIVE0", false), 0);
        EXPECT_TRUE(logged(c.line)) << log_->text();
        EXPECT_EQ(cached(manager, "\\\\.\\PHYSICALDRIVE0")->getMbrSignature(), c.refreshed ? 0x2222u : 0x1111u);
        platform::clearFaults();
        EXPECT_EQ(manager.isDiskOnline("\\\\.\\PHYSICALDRIVE0"), c.onlineAfter);
    }
    std::filesystem::remove(root_ + "/os_version.txt");
}

TEST_F(VdsEnumerationTest, DynamicDisksAreTheDynamicProvidersAndFsPropsComeFromTheRecord)
{
    mbr(0, 32 * kMiB, 1, {{0x07, 2048, 4096}}, "page83=01\n");
    mbr(1, 32 * kMiB, 2, {{0x42, 2048, 4096}}, "page83=02\n");
    OsdepVdsManager manager;
    VdsObjectId pack{};
    EXPECT_FALSE(manager.isDynamicDisk("\\\\.\\PHYSICALDRIVE1", pack)); // before VDS is in use
    manager.rescanDisks(true, true, true);
    EXPECT_TRUE(manager.isDynamicDisk("\\\\.\\PHYSICALDRIVE1", pack));
    EXPECT_NE(pack, VdsObjectId{});
    EXPECT_FALSE(manager.isDynamicDisk("\\\\.\\PHYSICALDRIVE0", pack));
    std::string packName;
    EXPECT_FALSE(manager.isDynamicVolume(manager.cachedVolumes().at(0)->getName(), packName));

    FsProp prop;
    EXPECT_EQ(manager.getFSPropFromVolume(nullptr, prop), static_cast<int>(0x80004005));
    auto blank = std::make_shared<VolumeObject>("\\\\?\\Volume{x}\\", 0);
    ASSERT_EQ(manager.getFSPropFromVolume(blank, prop), 0);
    EXPECT_EQ(prop.fsTypeCode, 0);
    EXPECT_EQ(prop.fsType, "Unknown");
    EXPECT_TRUE(logged("getFSPropFromVolume - found NULL fsType, setting it to Unknown"));
}

TEST_F(VdsEnumerationTest, AFailedProviderQueryEndsTheReenumeration)
{
    mbr(0, 32 * kMiB, 1, {}, "page83=01\n");
    OsdepVdsManager manager;
    platform::setFault("QueryProviders", 0x80042401);
    EXPECT_LT(manager.reenumerate(true, true, true, false), 0);
    EXPECT_TRUE(logged("doSoftwareProviderEnumeration - QueryProviders failed with error 0x80042401"));
    EXPECT_TRUE(logged("reenumerate - vdsReenumerate disk failed: "));
    EXPECT_EQ(manager.cachedDisks().size(), 1u); // what the WMI stages found stays
}

} // namespace

namespace {

// A host in VDS mode whose manager is shut down and started again, as the service framework does when it reloads
// the connectors. Every call that reaches VDS fails with a clear error while the manager is down, and answers
// after the new start as it did before.
TEST_F(VdsEnumerationTest, EveryVdsCallFailsClearlyWhileShutDownAndWorksAfterARestart)
{
    std::filesystem::create_directories(root_ + "/drives/C/Windows");
    mbr(0, 32 * kMiB, 0x1111, {{0x07, 2048, 8192}}, "page83=600A0000\n");
    const std::string disk = "\\\\.\\PHYSICALDRIVE0";
    OsdepVdsManager manager;
    ASSERT_EQ(manager.initialize(), 0);
    ASSERT_TRUE(manager.isVdsInUse());
    ASSERT_EQ(manager.cachedVolumes().size(), 1u);
    const std::string volume = manager.cachedVolumes().front()->getName();
    const VdsObjectId volumeId = *manager.cachedVolumes().front()->getVdsId();

    // The calls in an order that leaves the host as it found it; each answer as a number (true is 1).
    struct Call {
        const char* name; // the operation's name in its messages
        std::function<int()> run;
    };
    const std::vector<Call> calls = {
        {"isDiskOnline", [&] { return static_cast<int>(manager.isDiskOnline(disk)); }},
        {"offlineDisk", [&] { return manager.offlineDisk(disk, false); }},
        {"onlineDisk", [&] { return manager.onlineDisk(disk, false); }},
        {"onlineVolume",
         [&] {
             bool mounted = false;
             return manager.onlineVolumeVds(volume, mounted);
         }},
        {"unmountVolumeVds", [&] { return manager.unmountVolumeVds(volume, true); }},
        {"mountVolumeWithVdsVolumeId",
         [&] {
             std::vector<std::string> targets = {"SourceDL-E:\\"};
             std::string letter;
             return manager.mountVolumeWithVdsVolumeId(volumeId, targets, "Job_1", false, letter);
         }},
        {"isForeignDisk", [&] { return static_cast<int>(manager.isForeignDisk(disk)); }},
        {"mergeForeignDisk", [&] { return manager.mergeForeignDisk(disk); }},
        {"isDynamicDisk",
         [&] {
             VdsObjectId pack{};
             return static_cast<int>(manager.isDynamicDisk(disk, pack));
         }},
        {"isDynamicVolume",
         [&] {
             std::string pack;
             return static_cast<int>(manager.isDynamicVolume(volume, pack));
         }},
        {"vdsRefresh", [&] { return manager.reenumerate(true, true, true, false); }},
        {"queryIscsiAdaptersVDS",
         [&] {
             std::vector<IscsiAdapterInfo> adapters;
             return manager.queryIscsiAdaptersVDS(adapters);
         }},
    };
    std::vector<int> before;
    for (const Call& call : calls)
        before.push_back(call.run());
    EXPECT_EQ(before[0], 1);
    EXPECT_EQ(before[1], 0); // the disk went offline through VDS ...
    EXPECT_EQ(before[2], 0); // ... and came online again
    EXPECT_EQ(before[3], 0); // its volume came online

    ASSERT_EQ(manager.uninitialize(), 0);
    for (const Call& call : calls) {
        SCOPED_TRACE(call.name);
        int answer = call.run();
        EXPECT_TRUE(answer == 0 || answer == -1 || answer == OsdepVdsManager::kVdsServiceGone ||
                    answer == static_cast<int>(0x80004005))
            << answer;
        EXPECT_TRUE(logged(std::string(call.name) + " - the VDS service is not held")) << log_->text();
    }
    // Nothing reached the disk while the manager was down: the offline request left it online.
    EXPECT_TRUE(manager.isDiskOnlineWin32(disk, platform::INVALID_HANDLE_VALUE));

    ASSERT_EQ(manager.initialize(), 0);
    ASSERT_NE(manager.getVdsServiceObject(), nullptr);
    EXPECT_TRUE(manager.getVdsServiceObject()->hasService());
    std::vector<int> after;
    for (const Call& call : calls)
        after.push_back(call.run());
    EXPECT_EQ(after, before);
    manager.uninitialize();
}

} // namespace
