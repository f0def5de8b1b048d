/*
 * Runs getVolumes against simulated controllers, disks and mounts, and checks which disk an
 * identifier is matched to, which mount paths come back, and what is logged. A test builds a
 * temporary platform root and a DiskInventoryHost, adds controllers, disks and mounts, then makes
 * the call, which writes its answers into the identifiers and the volumes passed in. The match
 * rules are kept as a table; the other tests cover the trace, Storage Spaces, the choice of
 * volumes and failing calls. The last test calls the LUN adjustment directly.
 */
#include "hostagents/zurozira/flr/scanfs/disk_inventory.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/testing/pci_device_tree.h"
#include "hostagents/platform/testing/sim_disk_images.h"
#include "hostagents/platform/volume_mount_points.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/zurozira/flr/scanfs/testing/disk_inventory_host.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace disk_inventory_test {

using platform::testing::kMiB;
using namespace scanfs_testing;

// The value matchedDisk has after a call that found no disk for the identifier.
constexpr uint32_t kUnmatched = UINT32_MAX;
// Lower case here and upper case in the identifier of the table, so the match has to ignore case.
constexpr const char* kVmbusController = "{c0ffee00-1234-5678-9abc-def012345678}";

// One row of the match table. A disk is given as number, controller, target, LUN, bus type, port,
// bus, whether it has zero size, and serial number; fields left out take their defaults.
struct MatchCase {
    const char* name;
    std::vector<Controller> controllers;
    // Given in the order they are added, which matters to the zero-size cases.
    std::vector<Disk> disks;
    std::vector<DiskIdentifier> identifiers;
    // Parallel to identifiers: matched[i] is the disk number expected for identifiers[i].
    std::vector<uint32_t> matched;
};

std::vector<MatchCase> matchCases()
{
    const std::string vmbus = std::string("VMBUS\\{ba6163d9-04a1-4d29-b605-72e2ffb1dc7f}\\") + kVmbusController;
    // Some rows traced. For slot 1184, disks 1 and 4 have targets 0 and 2 but sit on controllers
    // 159 and 169, just outside the range, so target 0 goes to disk 2 and target 2 finds nothing.
    // In the VMBus row, disk 2 has LUN 1 with a zero-size LUN 0 below it, and 1 - 1 = 0 is the LUN
    // asked for. When the zero-size disk comes second, disk 1 keeps LUN 1, so the first NVMe
    // identifier, which takes LUN 0, stays unmatched and the second gets disk 1.
    return {
        {"a SCSI identifier matches by UINumber and target id",
         {{"ctl", 3}},
         {{1, "ctl", 1}, {2, "ctl", 2}},
         {identifier(DiskBusType::SCSI, "0", 2, 3), identifier(DiskBusType::SCSI, "0", 1, 3)},
         {2, 1}},
        {"slot 1184 takes the controllers numbered 160 to 168",
         {{"low", 159}, {"first", 160}, {"last", 168}, {"high", 169}},
         {{1, "low", 0}, {2, "first", 0}, {3, "last", 1}, {4, "high", 2}},
         {identifier(DiskBusType::SCSI, "0", 0, 1184), identifier(DiskBusType::SCSI, "0", 1, 1184),
          identifier(DiskBusType::SCSI, "0", 2, 1184)},
         {2, 3, kUnmatched}},
        {"a controller without UINumber is found by the slot of its location",
         {{"located", -1, platform::testing::indirectPciLocation(0, 9, 0)}},
         {{1, "located", 4}},
         {identifier(DiskBusType::SCSI, "0", 4, 9)},
         {1}},
        {"a VMBus controller GUID matches with the LUN less the zero-size LUNs below it",
         {},
         {{1, vmbus, 0, 0, "SCSI", 0, 0, true}, {2, vmbus, 0, 1}},
         {identifier(DiskBusType::SCSI, "{C0FFEE00-1234-5678-9ABC-DEF012345678}", 0, 0)},
         {2}},
        {"a zero-size LUN 0 before LUN 1 on one UINumber makes that LUN 0",
         {{"ctl", 5}},
         {{1, "ctl", 0, 0, "SCSI", 0, 0, true}, {2, "ctl", 0, 1}},
         {identifier(DiskBusType::NVME, "0", 9, 5)},
         {2}},
        {"a zero-size LUN 0 after LUN 1 changes nothing",
         {{"ctl", 5}},
         {{1, "ctl", 0, 1}, {2, "ctl", 0, 0, "SCSI", 0, 0, true}},
         {identifier(DiskBusType::NVME, "0", 9, 5), identifier(DiskBusType::NVME, "0", 9, 5)},
         {kUnmatched, 1}},
        {"two NVMe identifiers of one slot take adjusted LUNs 0 and 1 in the order given",
         {{"ctl", 7}, {"other", 8}},
         {{1, "ctl", 0, 1}, {2, "other", 0, 0}, {3, "ctl", 0, 0}},
         {identifier(DiskBusType::NVME, "1", 5, 7), identifier(DiskBusType::NVME, "2", 6, 7)},
         {3, 1}},
        {"a SATA identifier matches an IDE or SATA disk by UINumber and bus",
         {{"ahci", 2}},
         {{1, "ahci", 0, 0, "IDE", 0, 0}, {2, "ahci", 0, 0, "IDE", 0, 1}, {3, "ahci", 0, 0, "SATA", 0, 3}},
         {identifier(DiskBusType::SATA, "0", 1, 2), identifier(DiskBusType::SATA, "0", 3, 2)},
         {2, 3}},
        {"an IDE identifier matches port, bus and target of an IDE disk",
         {{"ide", 1}},
         {{1, "ide", 0, 0, "IDE", 0, 1}, {2, "ide", 1, 0, "IDE", 1, 1}, {3, "ide", 1, 0, "SATA", 1, 1}},
         {identifier(DiskBusType::IDE, "1", 1, 0)},
         {2}},
        {"a disk matching two identifiers goes to the first",
         {{"ctl", 3}},
         {{1, "ctl", 1}},
         {identifier(DiskBusType::SCSI, "0", 1, 3), identifier(DiskBusType::SCSI, "0", 1, 3)},
         {1, kUnmatched}},
    };
}

class GetVolumesTest : public ::testing::Test {
protected:
    void TearDown() override { platform::clearFaults(); }

    bool logHolds(const std::string& text) { return log_.text().find(text) != std::string::npos; }

    platform::testing::FakeClock clock_;
    core_testing::LogCapture log_;
};

TEST_F(GetVolumesTest, IdentifiersMatchTheirDisksByTheRulesOfTheirBus)
{
    for (const MatchCase& c : matchCases()) {
        SCOPED_TRACE(c.name);
        // A new root for each row lets the rows use the same disk numbers and controller names.
        core_testing::TempPlatformRoot root("diskinventory");
        DiskInventoryHost host(root);
        for (const Controller& controller : c.controllers)
            host.addController(controller);
        for (const Disk& disk : c.disks)
            host.addDisk(disk);
        // A copy, since the call writes matchedDisk into the identifiers and the table's row is
        // const.
        std::vector<DiskIdentifier> identifiers = c.identifiers;
        std::vector<std::wstring> volumes;
        // One unmatched identifier is enough to make the call return false, even when the others
        // got their disks.
        const bool allMatched = std::find(c.matched.begin(), c.matched.end(), kUnmatched) == c.matched.end();
        ASSERT_TRUE(log_.clear());
        EXPECT_EQ(getVolumes(identifiers, volumes), allMatched) << log_.text();
        std::vector<uint32_t> matched;
        for (const DiskIdentifier& id : identifiers)
            matched.push_back(id.matchedDisk);
        EXPECT_EQ(matched, c.matched) << log_.text();
    }
}

TEST_F(GetVolumesTest, AnUnmatchedIdentifierFailsWithTheUnmatchedDisksAndTheTrace)
{
    core_testing::TempPlatformRoot root("diskinventory");
    DiskInventoryHost host(root);
    host.addController({"ctl", 3});
    // The controller fits the identifier below but the target does not, 1 against 5, so the disk
    // is left over.
    host.addDisk({1, "ctl", 1, 0, "SCSI", 2});
    // Without a controller there is no slot or UINumber to report, and both are logged as -1.
    host.addDisk({2, "", 0, 4, "SCSI", 0, 0, false, "SER-2"});
    std::vector<DiskIdentifier> identifiers{identifier(DiskBusType::SCSI, "0", 5, 3)};
    std::vector<std::wstring> volumes;
    EXPECT_FALSE(getVolumes(identifiers, volumes));
    const std::string text = log_.text();
    const size_t first = text.find("Unmatched SCSI disk 1: Name \\\\.\\PHYSICALDRIVE1; size 0 GiB; slot 3; port 2; "
                                   "bus 0; target 1; lun 0: ; UINumber: 3");
    const size_t second = text.find("Unmatched SCSI disk 2: Name \\\\.\\PHYSICALDRIVE2; size 0 GiB; slot -1; port 0; "
                                    "bus 0; target 0; lun 4: SER-2; UINumber: -1");
    const size_t begin = text.find("========== TRACE ==========");
    const size_t checking = text.find("Checking SCSI disk 1");
    const size_t found = text.find("Found SCSI disk 2: Name \\\\.\\PHYSICALDRIVE2; size 0 GiB; slot -1;");
    const size_t end = text.find("======== END TRACE ========");
    EXPECT_NE(text.find("  LocationInformation: PCI bus 0, device 1, function 0"), std::string::npos) << text;
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    ASSERT_NE(end, std::string::npos) << text;
    // begin, checking and found have no check of their own: npos is the largest size_t, so a
    // missing one fails the comparison that has it on the left.
    EXPECT_LT(first, second);
    EXPECT_LT(second, begin);
    EXPECT_LT(begin, checking);
    EXPECT_LT(checking, found);
    EXPECT_LT(found, end);
    EXPECT_NE(text.find("    UINumber is 3"), std::string::npos) << text;
}

TEST_F(GetVolumesTest, WithTheTraceLevelTheLinesComeAsTheyAreMadeAndNoBlockFollows)
{
    core_testing::TempPlatformRoot root("diskinventory");
    DiskInventoryHost host(root);
    host.addController({"ctl", 3});
    host.addDisk({1, "ctl", 1});
    TalvoroLogger* logger = TalvoroLogger::instance();
    // Kept so the level can be put back before the first check, and a failure cannot leave the
    // trace on for later tests.
    const int threshold = logger->threshold(LogChannel::GENERIC);
    logger->setLevel(LogChannel::GENERIC, LogLevel::TRACE, true);
    std::vector<DiskIdentifier> identifiers{identifier(DiskBusType::SCSI, "0", 5, 3)};
    std::vector<std::wstring> volumes;
    const bool result = getVolumes(identifiers, volumes);
    logger->setLevel(LogChannel::GENERIC, threshold, true);
    EXPECT_FALSE(result);
    const std::string text = log_.text();
    const size_t checking = text.find("Checking SCSI disk 1");
    const size_t unmatched = text.find("Unmatched SCSI disk 1");
    ASSERT_NE(checking, std::string::npos) << text;
    ASSERT_NE(unmatched, std::string::npos) << text;
    // With the trace level on, the check of a disk is logged before the disk is reported
    // unmatched; in the collected block it comes after.
    EXPECT_LT(checking, unmatched);
    EXPECT_EQ(text.find("TRACE =========="), std::string::npos) << text;
}

// Identifiers of LUNs pooled by Storage Spaces are not seen as disks: the pool's virtual disk stands for them.
TEST_F(GetVolumesTest, MoreStorageSpacesDisksThanSeenOnesBringTheVirtualDiskBehindThem)
{
    core_testing::TempPlatformRoot root("diskinventory");
    DiskInventoryHost host(root);
    host.addController({"ctl", 3});
    host.addDisk({1, "ctl", 1});
    // What Windows shows of the pool: a disk whose serial number is the virtual disk's identifier.
    host.addDisk({2, "", 0, 0, "SCSI", 0, 0, false, "{33221100-5544-7766-8899-aabbccddeeff}"});
    host.mount(1, 0, L"D:\\");
    host.mount(2, 0, L"V:\\");
    const fs::path storage = root.path() / "wmi/root/microsoft/windows/storage";
    fs::create_directories(storage);
    // Disk 1 is also a seen disk; 7 and 8 are pool members that the host does not show.
    std::ofstream(storage / "MSFT_PhysicalDisk.class") << "class MSFT_PhysicalDisk\n"
                                                          "property ObjectId string key\n"
                                                          "property DeviceId string\n"
                                                          "instance\n  ObjectId = \"PD:1\"\n  DeviceId = \"1\"\n"
                                                          "instance\n  ObjectId = \"PD:7\"\n  DeviceId = \"7\"\n"
                                                          "instance\n  ObjectId = \"PD:8\"\n  DeviceId = \"8\"\n";
    // The serial number of disk 2 is this identifier written as a GUID, whose first three groups
    // have their bytes reversed: 00112233 becomes 33221100, 4455 becomes 5544, 6677 becomes 7766,
    // and the rest keeps its order.
    std::ofstream(storage / "MSFT_VirtualDisk.class") << "class MSFT_VirtualDisk\n"
                                                         "property ObjectId string key\n"
                                                         "property UniqueId string\n"
                                                         "instance\n  ObjectId = \"VD:1\"\n"
                                                         "  UniqueId = \"00112233445566778899AABBCCDDEEFF\"\n";
    // Both hidden disks lead to the same virtual disk, yet V: has to be listed once.
    std::ofstream(storage / "MSFT_VirtualDiskToPhysicalDisk.class")
        << "class MSFT_VirtualDiskToPhysicalDisk\n"
           "qualifier Association\n"
           "property VirtualDisk ref:MSFT_VirtualDisk key\n"
           "property PhysicalDisk ref:MSFT_PhysicalDisk key\n"
           "instance\n  VirtualDisk = \"MSFT_VirtualDisk.ObjectId=\\\"VD:1\\\"\"\n"
           "  PhysicalDisk = \"MSFT_PhysicalDisk.ObjectId=\\\"PD:7\\\"\"\n"
           "instance\n  VirtualDisk = \"MSFT_VirtualDisk.ObjectId=\\\"VD:1\\\"\"\n"
           "  PhysicalDisk = \"MSFT_PhysicalDisk.ObjectId=\\\"PD:8\\\"\"\n";
    // Target 1 is disk 1. No disk has target 2, so the second identifier stands for a pooled LUN.
    std::vector<DiskIdentifier> identifiers{identifier(DiskBusType::SCSI, "0", 1, 3),
                                            identifier(DiskBusType::SCSI, "0", 2, 3)};
    std::vector<std::wstring> volumes;
    EXPECT_TRUE(getVolumes(identifiers, volumes)) << log_.text();
    EXPECT_EQ(volumes, (std::vector<std::wstring>{L"D:", L"V:"})) << log_.text();
    // V: comes through the virtual disk and not through this identifier, which keeps no disk
    // although the call succeeds.
    EXPECT_EQ(identifiers[1].matchedDisk, kUnmatched);

    // Without the pool's disks beyond the seen ones, the same identifier fails the call.
    std::ofstream(storage / "MSFT_PhysicalDisk.class") << "class MSFT_PhysicalDisk\n"
                                                          "property ObjectId string key\n"
                                                          "property DeviceId string\n"
                                                          "instance\n  ObjectId = \"PD:1\"\n  DeviceId = \"1\"\n";
    ASSERT_TRUE(log_.clear());
    // The virtual disk and its links are still in their files; the missing PD:7 and PD:8 alone
    // turn the result.
    EXPECT_FALSE(getVolumes(identifiers, volumes));
    // The trace is this call's own: the pool seen by the first call is not in it.
    EXPECT_TRUE(logHolds("========== TRACE ==========")) << log_.text();
    EXPECT_FALSE(logHolds("Disk 7 has a related virtual disk")) << log_.text();
}

// Only volumes wholly on matched disks, fixed, and not mounted by the agent below the Windows folder are listed,
// each once by its first mount path.
TEST_F(GetVolumesTest, OnlyFixedVolumesWhollyOnMatchedDisksAreListedOnce)
{
    core_testing::TempPlatformRoot root("diskinventory");
    DiskInventoryHost host(root);
    host.addController({"ctl", 3});
    host.addDisk({0, "ctl", 0});    // the system disk: C:, not presented by the appliance
    // The second argument is the number of partitions, which host.mount then counts from 0.
    host.addDisk({1, "ctl", 1}, 4); // presented
    host.addDisk({2, "ctl", 2}, 2); // not presented
    host.addDisk({3, "ctl", 3});    // presented, with a volume that goes on to disk 2
    host.mount(0, 0, L"C:\\");
    host.mount(1, 0, L"M:\\");
    // A second path to the volume of M:, so it must not be listed again.
    host.mount(1, 0, L"C:\\mnt\\data\\");
    host.mount(1, 1, L"C:\\data2\\");
    host.mount(1, 2, L"T:\\");
    // This path below the Windows folder drops the whole volume, even though it also has the
    // letter T:.
    host.mount(1, 2, L"C:\\Windows\\tal\\job\\");
    host.mount(1, 3, L"R:\\");
    ASSERT_TRUE(platform::setVolumeAttribute(platform::guidOfVolumePath(host.volumeOf(1, 3)), "type", "removable"));
    host.mount(2, 0, L"X:\\");
    host.mount(3, 0, L"S:\\");
    // Adds a stretch on disk 2, which no identifier matches, so S: is only partly on matched
    // disks.
    ASSERT_TRUE(platform::setVolumeAttribute(platform::guidOfVolumePath(host.volumeOf(3, 0)), "extents",
                                             "2:" + std::to_string(partitionOffset(1))));
    // Targets 1 and 3 pick disks 1 and 3; disks 0 and 2 stay unmatched, which rules out C: and X:.
    std::vector<DiskIdentifier> identifiers{identifier(DiskBusType::SCSI, "0", 1, 3),
                                            identifier(DiskBusType::SCSI, "0", 3, 3)};
    std::vector<std::wstring> volumes;
    ASSERT_TRUE(getVolumes(identifiers, volumes)) << log_.text();
    EXPECT_EQ(volumes, (std::vector<std::wstring>{L"M:", L"C:\\data2"})) << log_.text();
}

TEST_F(GetVolumesTest, AVolumeThatCannotBeEnumeratedOrPlacedFailsTheCall)
{
    struct Case {
        const char* call;
        // Searched for as part of the log. The second message stops before the volume's GUID,
        // which the test does not fix.
        const char* message;
    } cases[] = {
        {"FindFirstVolumeW", "getVolumes: FindFirstVolume failed: Access is denied [ERROR_ACCESS_DENIED]"},
        {"IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS",
         "getVolumes: Failed to get disk extents for volume M: [\\\\?\\Volume{"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        core_testing::TempPlatformRoot root("diskinventory");
        DiskInventoryHost host(root);
        host.addController({"ctl", 3});
        host.addDisk({1, "ctl", 1});
        host.mount(1, 0, L"M:\\");
        std::vector<DiskIdentifier> identifiers{identifier(DiskBusType::SCSI, "0", 1, 3)};
        std::vector<std::wstring> volumes{L"kept"};
        platform::setFault(c.call, 5);
        ASSERT_TRUE(log_.clear());
        EXPECT_FALSE(getVolumes(identifiers, volumes));
        platform::clearFaults();
        EXPECT_TRUE(logHolds(c.message)) << log_.text();
    }
}

TEST(AdjustLunForZeroSizeDisksTest, CountsTheZeroSizeLunsBelowOnTheSameController)
{
    // Zero-size LUNs by controller; the entry for 6 must have no effect on the answers for 5.
    const std::map<uint32_t, std::set<uint16_t>> zero{{5, {0, 2, 7}}, {6, {0}}};
    // 0 and 2 lie below 3, so 3 - 2 = 1.
    EXPECT_EQ(adjustLunForZeroSizeDisks(zero, 5, 3), 1);
    // Only 0 lies below 2; the LUN itself does not count, so 2 - 1 = 1.
    EXPECT_EQ(adjustLunForZeroSizeDisks(zero, 5, 2), 1);
    // All three lie below 9, which leaves 6.
    EXPECT_EQ(adjustLunForZeroSizeDisks(zero, 5, 9), 6);
    // A controller without an entry leaves the LUN as it is.
    EXPECT_EQ(adjustLunForZeroSizeDisks(zero, 9, 3), 3);
}

} // namespace disk_inventory_test
