#include "hostagents/platform/faults.h"
#include "hostagents/platform/registry.h"
#include "hostagents/platform/testing/memory_registry.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/disk/testing/pci_host.h"
#include "hostagents/zurozira/disk/testing/sim_host_test.h"

#include <fstream>
#include <thread>

namespace {

using namespace disk_testing;

class RegistryDeviceNodesTest : public SimHostTest {
protected:
    void TearDown() override
    {
        platform::clearFaults();
        platform::setRegistry(nullptr);
        SimHostTest::TearDown();
    }
    // Tests that read the tree many times keep the registry in memory; the others go through the files.
    void useMemoryRegistry() { platform::setRegistry(&registry_); }
    platform::testing::MemoryRegistry registry_;
    std::string instanceOf(const std::shared_ptr<RegDevNode>& node) { return node ? node->instanceName : "(none)"; }
};

TEST_F(RegistryDeviceNodesTest, LocationInformationParsesInBothFormsAndNeedsAllThreeNumbers)
{
    struct Case {
        const wchar_t* text;
        int result;
        int32_t bus, device, function;
    } cases[] = {
        {L"PCI bus 2, device 0, function 0", 0, 2, 0, 0},
        {L"PCI Slot 160 (PCI bus 11, device 0, function 0)", 0, 11, 0, 0},
        {L"@System32\\drivers\\pci.sys,#65536;PCI bus %1, device %2, function %3;(3,21,1)", 0, 3, 21, 1},
        {L"PCI bus 0, device 16", 11, 0, 16, -1},
        {L"PCI bus x, device 1, function 2", 11, -1, 1, 2},
        {L"@pci.sys;(1,2)", 11, -1, -1, -1},
        {L"", 11, -1, -1, -1},
    };
    for (const auto& c : cases) {
        int32_t bus = 99, device = 99, function = 99;
        EXPECT_EQ(OsdepVdsManager::parseRegDevNodeLocInfo(c.text, bus, device, function), c.result)
            << platform::toUtf8(c.text);
        if (c.result == 0) {
            EXPECT_EQ(bus, c.bus);
            EXPECT_EQ(device, c.device);
            EXPECT_EQ(function, c.function);
        }
    }
}

TEST_F(RegistryDeviceNodesTest, BridgesAndAdaptersBecomeNodesAndOtherDevicesDoNot)
{
    writePciHost();
    using platform::testing::PciDeviceNode;
    // A bridge that hands its children no prefix in either way, and an adapter whose place cannot be read.
    platform::testing::writePciBridge({kBridgeKey, "3&61AAA01&0&F0", 0, 0x1e, 0, "", ""});
    platform::testing::writeScsiAdapter({kAdapterKey, "9&BAD&0&0000", 0, 0, 0, "PCI bus 0, device 16", ""}, 4, true);

    OsdepVdsManager manager;
    EXPECT_EQ(manager.enumRegDevNodes(), 0);
    EXPECT_TRUE(logged("enumRegDevNodes - Adding type=1 regPath=System\\CurrentControlSet\\Enum\\PCI\\" +
                       std::string(kBridgeKey) + "\\3&61AAA01&0&A8 parentIdPrefix=" + kPrefixA +
                       " bus=0 device=21 function=0 UINumber=0 Stale=False"));
    EXPECT_TRUE(logged("Enum\\PCI\\" + std::string(kAdapterKey) + "\\" + kPrefixC + "&0000,  stale SCSI controller"));
    EXPECT_TRUE(logged("parseRegDevNodeLocInfo(PCI bus 0, device 16) failed"));

    // By place under a prefix; the bridge without ParentIdPrefix is there (it has slot information), the one with
    // neither is not.
    EXPECT_EQ(instanceOf(manager.findRegDevNodeByLocation(2, kPrefixA, 0, 0)), kAdapterA);
    EXPECT_EQ(instanceOf(manager.findRegDevNodeByLocation(1, "", 0x1c, 0)), "3&61AAA01&0&E0");
    EXPECT_EQ(instanceOf(manager.findRegDevNodeByLocation(1, "", 0x1e, 0)), "(none)");
    EXPECT_EQ(instanceOf(manager.findRegDevNodeByLocation(1, "", 0x11, 0)), "(none)"); // the network card
    EXPECT_EQ(instanceOf(manager.findRegDevNodeByLocation(2, "9&BAD", 0, 0)), "(none)");
    // An adapter is never looked up without a prefix from Windows Vista on; before, the prefix is ignored.
    EXPECT_EQ(instanceOf(manager.findRegDevNodeByLocation(2, "", 0x10, 0)), "(none)");
    std::ofstream(root_ + "/os_version.txt") << "Major=5\nMinor=2\n";
    EXPECT_EQ(instanceOf(manager.findRegDevNodeByLocation(2, "", 0x10, 0)), kAdapterRoot);
    EXPECT_TRUE(logged("findRegDevNodeByLocation - ignoring empty prefix for SCSI Controller on Windows 2003"));
}

TEST_F(RegistryDeviceNodesTest, SlotInformationGivesThePrefixFromItsLastEightBytes)
{
    useMemoryRegistry();
    writePciHost();
    const std::string bridgeB = std::string(platform::testing::kPciEnumKey) + "\\" + kBridgeKey + "\\3&61AAA01&0&E0";
    platform::testing::PciDeviceNode bridge{kBridgeKey, "3&61AAA01&0&E0", 0, 0x1c, 0, "", ""};
    platform::testing::writeSlotPersistentInfo(bridge, 5, 0, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07});
    platform::testing::writeScsiAdapter({kAdapterKey, "07060504030201&0&28", 4, 5, 0, "", ""}, 5, true);
    OsdepVdsManager manager;
    ASSERT_EQ(manager.enumRegDevNodes(), 0);
    // DEV_21&FUN_00 (decimal) holds twelve bytes; the last eight, read little-endian, are 0123456789ABCDEF.
    EXPECT_EQ(instanceOf(manager.findRegDevNodeBySlotInfo(bridgeB, 21, 0)), kAdapterB);
    EXPECT_EQ(instanceOf(manager.findRegDevNodeBySlotInfo(bridgeB, 0x15, 1)), "(none)"); // no such value
    EXPECT_EQ(instanceOf(manager.findRegDevNodeBySlotInfo(bridgeB, 5, 0)), "(none)");    // seven bytes
    EXPECT_EQ(instanceOf(manager.findRegDevNodeBySlotInfo("System\\Nowhere", 21, 0)), "(none)");
}

TEST_F(RegistryDeviceNodesTest, AStaleAdapterResolvesToThePresentAdapterWithItsUINumber)
{
    useMemoryRegistry();
    writePciHost();
    OsdepVdsManager manager;
    ASSERT_EQ(manager.enumRegDevNodes(), 0);
    auto present = manager.findRegDevNodeByLocation(2, kPrefixA, 0, 0);
    EXPECT_EQ(manager.findLiveRegDevNode(present), present);
    auto stale = manager.findRegDevNodeByLocation(2, kPrefixC, 0, 0);
    ASSERT_TRUE(stale && stale->stale);
    EXPECT_EQ(instanceOf(manager.findLiveRegDevNode(stale)), kAdapterLive);
    EXPECT_EQ(instanceOf(manager.findLiveRegDevNode(manager.findRegDevNodeByLocation(2, kPrefixC, 1, 0))), "(none)");
    // Bridges carry UINumber 0: a stale adapter numbered 0 still finds no bridge in its place.
    auto zero = std::make_shared<RegDevNode>(*stale);
    zero->UINumber = 0;
    EXPECT_EQ(instanceOf(manager.findLiveRegDevNode(zero)), "(none)");
}

TEST_F(RegistryDeviceNodesTest, RegistryFailuresAreResultsAndKeepWhatWasRead)
{
    useMemoryRegistry();
    OsdepVdsManager manager;
    EXPECT_EQ(manager.enumRegDevNodes(), static_cast<int>(0x80070002)); // no PCI key at all
    EXPECT_TRUE(logged("enumRegDevNodes - RegOpenKeyEx failed for HKLM\\System\\CurrentControlSet\\Enum\\PCI"));

    writePciHost();
    platform::clearFaults();                   // uses count from here
    platform::setFault("RegEnumKeyExW", 5, 2); // the second name read: the first device key's first instance
    EXPECT_EQ(manager.enumRegDevNodes(), static_cast<int>(0x80070005));
    EXPECT_TRUE(logged("enumRegDevNodes - RegEnumKeyEx failed to open HKLM\\"));
    EXPECT_NE(manager.findRegDevNodeByLocation(2, kPrefixC, 0, 0), nullptr); // the walk went on
}

// Conversions run on several service threads at once, each rebuilding and walking the nodes.
TEST_F(RegistryDeviceNodesTest, RebuildsAndLookupsOnSeveralThreadsAtOnce)
{
    useMemoryRegistry();
    writePciHost();
    OsdepVdsManager manager;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 15; ++i) {
                if (manager.enumRegDevNodes() != 0)
                    ++wrong;
                auto node = manager.findLiveRegDevNode(manager.findRegDevNodeByLocation(2, kPrefixC, 0, 0));
                if (!node || node->instanceName != kAdapterLive)
                    ++wrong;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
