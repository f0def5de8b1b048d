#include "hostagents/platform/faults.h"
#include "hostagents/platform/vds_service.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/disk/records/fs_prop.h"
#include "hostagents/zurozira/disk/testing/sim_host_test.h"

#include <fstream>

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
