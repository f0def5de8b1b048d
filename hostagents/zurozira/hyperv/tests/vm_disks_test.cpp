// A machine's disks on a Hyper-V host of machine files: their descriptions, SCSI slots, parent chains, boot disk
// and the files a backup of the machine holds.
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/hyperv/testing/hyperv_wmi_host.h"
#include "hostagents/zurozira/hyperv/testing/vhdx_test_file.h"
#include "hostagents/zurozira/hyperv/virtual_disk_functions.h"
#include "hostagents/zurozira/model/records/virtual_disk.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

// The machine file is stored under this uuid, and the ids of controllers and checkpoints are built
// from it, as in "Microsoft:<uuid>:Controller1".
const char* const kUuid = "0b7a5f0e-0000-4000-8000-000000000001";

// The service gets a name and a uuid only; the generation and the disks are read from the machine.
std::shared_ptr<VirtualMachine> machineRecord()
{
    auto machine = std::make_shared<VirtualMachine>();
    machine->name = "vm1";
    machine->uuid = kUuid;
    return machine;
}

// Names make a failed comparison of file lists readable. The switch has no default, so a compiler
// can warn when a new kind is added without a name; a value outside the enum gives "?".
std::string kindName(VmBackupFileKind kind)
{
    switch (kind) {
    case VmBackupFileKind::other: return "other";
    case VmBackupFileKind::configuration: return "configuration";
    case VmBackupFileKind::runtimeState: return "runtimeState";
    case VmBackupFileKind::currentDisk: return "currentDisk";
    case VmBackupFileKind::checkpointDisk: return "checkpointDisk";
    }
    return "?";
}

// Each entry as "<kind> <path> @<volume>".
std::vector<std::string> entries(const std::vector<VmBackupFile>& files)
{
    // The order of the files is kept, so comparing with this list checks the order as well. The
    // disk record attached to an entry is not part of the text and needs a check of its own.
    std::vector<std::string> out;
    for (const VmBackupFile& file : files)
        out.push_back(kindName(file.kind) + " " + platform::toUtf8(file.path) + " @" + file.volume);
    return out;
}

// The parameter picks the WMI namespace, true for the newer one. Each test starts with the volumes
// C: and E: and no machine, and writes the machine and the disk files it needs.
class VmDisksTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // An empty VirtDisk.dll in System32 is enough for this host. The functions are bound again
        // after it is written, because the binding lies outside the fixture and has to see this
        // host's files.
        fs::create_directories(root() / "drives/C/Windows/System32");
        fs::create_directories(root() / "drives/E");
        std::ofstream(root() / "drives/C/Windows/System32/VirtDisk.dll") << "";
        rebindVirtualDiskFunctionsForTesting();
        // The volume with letter E is also mounted at C:\mounts\data, so one volume has two roots.
        // The test of volume lookup relies on that.
        ASSERT_EQ(
            platform::writeFileAtomically((root() / "volumes.xml").string(),
                                          "<volumes>\n"
                                          "  <volume guid=\"{0c0c0c0c-0000-0000-0000-00000000000c}\" letter=\"C\"/>\n"
                                          "  <volume guid=\"{0e0e0e0e-0000-0000-0000-00000000000e}\" letter=\"E\" "
                                          "mountpoint=\"C:\\mounts\\data\"/>\n"
                                          "</volumes>\n"),
            0);
    }
    // Binding once more at the end keeps the next test from going on with what was bound for this
    // host.
    void TearDown() override { rebindVirtualDiskFunctionsForTesting(); }

    bool v2() const { return GetParam(); }
    fs::path root() const { return host.root(); }
    // The Linux path of a Windows path of drive C: or E:.
    std::string hostFile(const std::string& windowsPath) const
    {
        // Cutting three characters drops "E:\", so "E:\vm\data.vhdx" becomes drives/E/vm/data.vhdx
        // under the root. The path must have at least three characters, or substr throws, and the
        // drive letter must be a capital, since folder names are case-sensitive on Linux.
        std::string rest = windowsPath.substr(3);
        for (char& c : rest)
            if (c == '\\')
                c = '/';
        // The rest must stay relative: appending a path that starts with a slash would replace
        // everything before it, the root included.
        return (root() / "drives" / std::string(1, windowsPath[0]) / rest).string();
    }
    void writeFile(const std::string& windowsPath, const std::string& text = "x")
    {
        // The parent folders are made first, because an ofstream does not create them and would
        // just fail to open.
        fs::create_directories(fs::path(hostFile(windowsPath)).parent_path());
        std::ofstream(hostFile(windowsPath)) << text;
    }
    // A VHDX at a Windows path, standing on `parent` when one is given.
    void writeDisk(const std::string& windowsPath, const std::string& parent = "", uint64_t virtualSize = 0)
    {
        // A virtual size of 0 means "keep the default of the test file". A parent is recorded by
        // its absolute Windows path, so it need not exist yet, which lets two disks name each
        // other.
        hyperv_testing::VhdxTestFile spec;
        if (virtualSize != 0)
            spec.virtualSize = virtualSize;
        if (!parent.empty()) {
            spec.hasParent = true;
            spec.absolutePath = platform::fromUtf8(parent);
        }
        fs::create_directories(fs::path(hostFile(windowsPath)).parent_path());
        hyperv_testing::writeVhdxTestFile(hostFile(windowsPath), spec);
    }
    // Flag 1 includes pass-through disks and 0 leaves them out.
    std::vector<std::shared_ptr<VirtualDisk>> listDisks(HypervManagementService& service, int flag = 1)
    {
        return service.getVirtualMachineDisks(machineRecord(), flag);
    }

    // The host is built with the parameter before SetUp runs, so its root is there when SetUp
    // writes files into it.
    hyperv_testing::HypervWmiHost host{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Namespaces, VmDisksTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string("V2") : std::string("V1"); });

// Only the newer namespace has what these need (shared disks, DVD slots, boot order, the backup's disk class).
class VmDisksV2Test : public VmDisksTest {};
// The derived suite runs with true alone, since a suite needs its own instantiation and these
// tests would fail in the older namespace.
INSTANTIATE_TEST_SUITE_P(Namespaces, VmDisksV2Test, ::testing::Values(true),
                         [](const auto&) { return std::string("V2"); });

TEST_P(VmDisksTest, DescribesEachDiskThatCanBeDescribed)
{
    // deleted.vhdx is attached to the machine below but not written here, which is what makes the
    // listing drop it.
    writeDisk("C:\\VMs\\boot.vhdx");
    writeDisk("E:\\vm\\data.vhdx", "", 24 * hyperv_testing::kMiB);
    writeDisk("C:\\VMs\\shared.vhdx");
    fs::create_directories(root() / "disks");
    std::ofstream(root() / "disks/3.img").close();
    fs::resize_file(root() / "disks/3.img", 1 << 20);
    // The machine mixes disks that are listed with entries that are not. deleted.vhdx has no file,
    // shared.vhdx is marked as shared (newer namespace only) and the DVD drive is no disk. That
    // leaves boot.vhdx, data.vhdx and the pass-through disk.
    host.addMachine(kUuid, std::string("name=vm1\ngeneration=1\ncontroller=ide 0\ncontroller=scsi\n"
                                       "drive=disk|0|1|C:\\VMs\\boot.vhdx|size=1048576\n"
                                       "drive=disk|1|0|E:\\vm\\data.vhdx\n"
                                       "drive=disk|1|1|C:\\VMs\\deleted.vhdx\n") +
                               (v2() ? "drive=disk|1|2|C:\\VMs\\shared.vhdx|shared\n" : "") +
                               "drive=passthrough|1|3|3\ndrive=dvd|1|4|\n");
    HypervManagementService service;
    core_testing::LogCapture log;
    auto disks = listDisks(service);
    ASSERT_EQ(disks.size(), 3u) << log.text();
    const std::string ide = v2() ? "Microsoft:Hyper-V:Emulated IDE Controller" : "Microsoft Emulated IDE Controller";
    const std::string scsi =
        v2() ? "Microsoft:Hyper-V:Synthetic SCSI Controller" : "Microsoft Synthetic SCSI Controller";

    // The disks come in the order of their lines, with the pass-through disk last, so the checks
    // can go by index.
    const VirtualDisk& boot = *disks[0];
    EXPECT_EQ(boot.fileName, "C:\\VMs\\boot.vhdx");
    EXPECT_EQ(boot.location, "C:\\");
    EXPECT_FALSE(boot.passThrough);
    EXPECT_EQ(boot.maximumCapacity, 1048576u); // the guest's logical disk
    // The size of the file is separate from the capacity: it is read from the file on the host,
    // while the capacity came from the size given in the drive line.
    EXPECT_EQ(boot.fileSize, fs::file_size(hostFile("C:\\VMs\\boot.vhdx")));
    EXPECT_EQ(boot.diskType, v2() ? "Microsoft:Hyper-V:Synthetic Disk Drive" : "Microsoft Synthetic Disk Drive");
    EXPECT_EQ(boot.diskId, "1");
    EXPECT_EQ(boot.controllerType, ide);
    EXPECT_EQ(boot.controllerId, "0"); // an IDE controller by its address
    EXPECT_TRUE(boot.boot);
    EXPECT_TRUE(service.isEmulatedIdeController(disks[0]));

    // This drive line has no size, so the capacity has to come from the VHDX itself, which was
    // written with 24 MiB.
    const VirtualDisk& data = *disks[1];
    EXPECT_EQ(data.fileName, "E:\\vm\\data.vhdx");
    EXPECT_EQ(data.location, "E:\\");
    EXPECT_EQ(data.maximumCapacity, 24 * hyperv_testing::kMiB); // without a logical disk: the file's virtual size
    EXPECT_EQ(data.diskId, "0");
    EXPECT_EQ(data.controllerType, scsi);
    // A SCSI controller has no address to go by, so its whole instance id is used. Controller1 is
    // the second controller line, counted from 0.
    EXPECT_EQ(data.controllerId, std::string("Microsoft:") + kUuid + ":Controller1");
    EXPECT_EQ(data.controllerIdentifier, std::string("{") + kUuid + "-1}");
    EXPECT_FALSE(data.boot);
    EXPECT_FALSE(service.isEmulatedIdeController(disks[1]));

    // A pass-through disk has no file, so its name is built from the number of the host's disk: 3
    // gives \\.\PHYSICALDRIVE3.
    const VirtualDisk& passThrough = *disks[2];
    EXPECT_EQ(passThrough.fileName, "\\\\.\\PHYSICALDRIVE3");
    EXPECT_TRUE(passThrough.passThrough);
    EXPECT_EQ(passThrough.diskId, "3");
    EXPECT_EQ(passThrough.controllerType, scsi);
    EXPECT_EQ(passThrough.diskType, v2() ? "Microsoft:Hyper-V:Physical Disk Drive" : "Microsoft Physical Disk Drive");

    // Each dropped disk leaves its reason in the log, so a maintainer can tell a skipped disk from
    // one that was never attached.
    const std::string text = log.text();
    EXPECT_NE(text.find("initializeVirtualDisk: file doesn't exist C:\\VMs\\deleted.vhdx, ignoring"),
              std::string::npos);
    if (v2())
        EXPECT_NE(text.find("initializeVirtualDisk: Disk C:\\VMs\\shared.vhdx is shared. Skipping"), std::string::npos);
    // The missing Lun uuid is just logged; the pass-through disk was still listed above.
    EXPECT_NE(text.find("Couldn't find Lun Uuid for disk \\\\.\\PHYSICALDRIVE3"), std::string::npos);

    // Without pass-through disks asked for.
    auto virtualOnly = listDisks(service, 0);
    // Without the pass-through disk, the two virtual ones keep their order.
    ASSERT_EQ(virtualOnly.size(), 2u);
    EXPECT_EQ(virtualOnly[1]->fileName, "E:\\vm\\data.vhdx");
}

// No machine was added to the host, so the result is an empty list and a log line, not an
// exception.
TEST_P(VmDisksTest, AMachineThatIsNotThereHasNoDisks)
{
    HypervManagementService service;
    core_testing::LogCapture log;
    EXPECT_TRUE(listDisks(service).empty());
    EXPECT_NE(log.text().find("Couldn't retrieve Virtual machine with name: vm1"), std::string::npos);
}

TEST_P(VmDisksTest, VolumeOfAFileIsTheLongestMountPointOfItsVolume)
{
    HypervManagementService service;
    // Both spellings of C:\mounts\data give the mount point as volumes.xml writes it, so case is
    // ignored in the match but not copied from the path. C:\mounts\database belongs to C:\,
    // because a mount point has to match whole folder names and not just a beginning. A network
    // path yields its share.
    struct Case {
        const char* path;
        const char* volume;
    } cases[] = {
        {"C:\\mounts\\data\\vm\\disk.vhdx", "C:\\mounts\\data\\"},
        {"c:\\MOUNTS\\data\\vm\\disk.vhdx", "C:\\mounts\\data\\"},
        {"E:\\vm\\disk.vhdx", "E:\\"},
        {"C:\\mounts\\database\\disk.vhdx", "C:\\"},
        {"\\\\server\\share\\vm\\disk.vhdx", "\\\\server\\share\\"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(service.getVolumeForFile(c.path), c.volume) << c.path;
}

// The name counts in either case, but it must end in a number that one of the host's disks has.
// The host has disk 3 alone.
TEST_P(VmDisksTest, HostDiskDriveByItsDecimalNumberOnly)
{
    fs::create_directories(root() / "disks");
    std::ofstream(root() / "disks/3.img").close();
    fs::resize_file(root() / "disks/3.img", 1 << 20);
    host.addMachine(kUuid, "name=vm1\n");
    HypervManagementService service;
    // The fifth name starts like a valid one and goes on with query text. It must find nothing:
    // cutting it off after the 3 would wrongly return disk 3.
    struct Case {
        const char* name;
        bool found;
    } cases[] = {
        {"\\\\.\\physicaldrive3", true},
        {"\\\\.\\PHYSICALDRIVE3", true},
        {"D:", false},
        {"\\\\.\\PHYSICALDRIVE9", false},
        // The rest of the name never goes into the query.
        {"\\\\.\\PHYSICALDRIVE3 OR DriveNumber = 0", false},
        {"\\\\.\\PHYSICALDRIVE", false},
    };
    for (const Case& c : cases) {
        core_testing::LogCapture log;
        auto drive = service.findHostDiskDrive(c.name);
        EXPECT_EQ(drive != nullptr, c.found) << c.name;
        // A found drive is checked by its number, and a failed lookup must name the text it was
        // given, so the log shows which name was wrong.
        if (drive)
            EXPECT_EQ(drive->getUInt32Property("DriveNumber"), 3u);
        else
            EXPECT_NE(log.text().find(std::string("Failed to find DiskDrive for ") + c.name), std::string::npos)
                << c.name;
    }
    // One image lies in the disks folder, so one drive is listed.
    EXPECT_EQ(service.listHostDiskDrives().size(), 1u);
}

TEST_P(VmDisksV2Test, FreeScsiSlotsAfterTheUsedOnes)
{
    // Slots 0 to 3 of the first SCSI controller are taken by two disks, a pass-through drive and a
    // DVD drive; the second SCSI controller is empty. The IDE disk has slot 0 too and must not be
    // mixed up with them.
    host.addMachine(kUuid, "name=vm1\ncontroller=ide 0\ncontroller=scsi\ncontroller=scsi\n"
                           "drive=disk|0|0|C:\\VMs\\ide.vhdx\n"
                           "drive=disk|1|0|C:\\VMs\\s0.vhdx\ndrive=disk|1|1|C:\\VMs\\s1.vhdx\n"
                           "drive=passthrough|1|2|5\ndrive=dvd|1|3|\n");
    HypervManagementService service;
    auto computerSystem = service.findComputerSystem("", kUuid);
    ASSERT_TRUE(computerSystem);
    // getResourceSettings appends to the vector it is given, so three calls gather in one list
    // everything that can occupy a slot: 3 hard disks + 1 pass-through drive + 1 DVD drive = 5.
    std::vector<std::shared_ptr<WmiInstance>> disks, controllers;
    service.getResourceSettings(computerSystem, nullptr, "Msvm_StorageAllocationSettingData",
                                "Microsoft:Hyper-V:Virtual Hard Disk", disks);
    service.getResourceSettings(computerSystem, nullptr, "Msvm_ResourceAllocationSettingData",
                                "Microsoft:Hyper-V:Physical Disk Drive", disks);
    service.getResourceSettings(computerSystem, nullptr, "Msvm_ResourceAllocationSettingData",
                                "Microsoft:Hyper-V:Synthetic DVD Drive", disks);
    service.getResourceSettings(computerSystem, nullptr, "Msvm_ResourceAllocationSettingData",
                                "Microsoft:Hyper-V:Synthetic SCSI Controller", controllers);
    ASSERT_EQ(disks.size(), 5u);
    ASSERT_EQ(controllers.size(), 2u);
    const std::string first = controllers[0]->getStringProperty("InstanceID");
    const std::string second = controllers[1]->getStringProperty("InstanceID");

    // The rows give each SCSI controller, by its instance id, a row in the slot map. These two
    // belong together: every later search reads and updates both.
    HypervManagementService::ScsiSlotMap slots;
    HypervManagementService::ScsiControllerRows rows;
    service.initializeScsiMap(disks, slots, rows);
    // The IDE disk is not recorded; the pass-through drive and the DVD mark their slots.
    EXPECT_EQ(rows, (HypervManagementService::ScsiControllerRows{{first, 0}}));
    // 99 cannot be a slot, so a search that forgets to set its result is noticed.
    uint32_t slot = 99;
    auto controller = service.findFreeScsiSlot(controllers, slots, rows, slot);
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->getStringProperty("InstanceID"), first);
    EXPECT_EQ(slot, 4u);
    // The same arguments now give 5 instead of 4, so a search also marks the slot it returns as
    // used. Several disks can be placed in a row without reading the machine again.
    service.findFreeScsiSlot(controllers, slots, rows, slot);
    EXPECT_EQ(slot, 5u);
    // A controller has 64 slots, 0 to 63. With 4 and 5 handed out, the loop uses up the remaining
    // ones, 6 to 63.
    for (uint32_t expected = 6; expected < 64; ++expected) {
        service.findFreeScsiSlot(controllers, slots, rows, slot);
        ASSERT_EQ(slot, expected);
    }
    // The first controller is full: the next one has the slot.
    controller = service.findFreeScsiSlot(controllers, slots, rows, slot);
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->getStringProperty("InstanceID"), second);
    EXPECT_EQ(slot, 0u);
    // The second controller had no disk and so no row at first. It gets the next free row, 1, when
    // a slot on it is first handed out.
    EXPECT_EQ(rows.at(second), 1);

    // No controller: nothing found, the slot left as it was.
    slot = 77;
    // Without controllers the result is null even though the map has free slots, so a caller must
    // check the controller before it uses the slot.
    EXPECT_FALSE(service.findFreeScsiSlot({}, slots, rows, slot));
    EXPECT_EQ(slot, 77u);
}

// A machine may have disks and still no SCSI controller in use. The rows must then be empty, so
// that a later search starts with fresh ones.
TEST_P(VmDisksV2Test, AMachineWithIdeDisksOnlyLeavesTheRowsEmpty)
{
    host.addMachine(kUuid, "name=vm1\ncontroller=ide 0\ndrive=disk|0|0|C:\\VMs\\ide.vhdx\n");
    HypervManagementService service;
    auto computerSystem = service.findComputerSystem("", kUuid);
    std::vector<std::shared_ptr<WmiInstance>> disks;
    service.getResourceSettings(computerSystem, nullptr, "Msvm_StorageAllocationSettingData",
                                "Microsoft:Hyper-V:Virtual Hard Disk", disks);
    ASSERT_EQ(disks.size(), 1u);
    HypervManagementService::ScsiSlotMap slots;
    // The map starts with every slot marked, so the zeros counted below show that
    // initializeScsiMap clears old marks and does not only add new ones.
    slots.fill(1);
    HypervManagementService::ScsiControllerRows rows;
    service.initializeScsiMap(disks, slots, rows);
    EXPECT_TRUE(rows.empty());
    // 256 entries make 4 rows of 64 slots, one row for each SCSI controller.
    EXPECT_EQ(std::count(slots.begin(), slots.end(), 0), 256);
}

// The order of calls is fixed: the controller first, then a drive on it, then the hard disk in the
// drive, because each call needs the resource made before it. A pass-through disk stops at the
// drive.
TEST_P(VmDisksV2Test, AddedControllerDriveAndDisksStandOnEachOther)
{
    writeDisk("C:\\VMs\\added.vhdx");
    fs::create_directories(root() / "disks");
    std::ofstream(root() / "disks/3.img").close();
    fs::resize_file(root() / "disks/3.img", 1 << 20);
    // The machine starts empty, so whatever is listed later was added by this test.
    host.addMachine(kUuid, "name=vm1\n");
    HypervManagementService service;
    auto computerSystem = service.findComputerSystem("", kUuid);
    auto management = service.getManagementService();
    ASSERT_TRUE(computerSystem && management);
    auto controller = service.addScsiController(management, computerSystem);
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->getStringProperty("ResourceSubType"), "Microsoft:Hyper-V:Synthetic SCSI Controller");
    EXPECT_EQ(controller->getStringProperty("ElementName"), "SCSI Controller");
    // Slot 5 is free but not the next one, which shows that the drive goes where it is told and
    // that no slot is searched for.
    auto drive = service.addSyntheticDisk(management, computerSystem, controller, 5);
    ASSERT_TRUE(drive);
    // The link upwards is the relative path of the parent resource, stored in Parent. The hard
    // disk refers to its drive below in the same way.
    EXPECT_EQ(drive->getStringProperty("Parent"), controller->getRelPath());
    EXPECT_EQ(drive->getStringProperty("AddressOnParent"), "5");
    auto disk = std::make_shared<VirtualDisk>();
    disk->fileName = "C:\\VMs\\added.vhdx";
    auto vhd = service.addVirtualHardDisk(management, computerSystem, drive, disk);
    ASSERT_TRUE(vhd);
    EXPECT_EQ(vhd->getStringProperty("Parent"), drive->getRelPath());
    EXPECT_EQ(vhd->getStringArrayProperty("HostResource"), std::vector<std::string>{"C:\\VMs\\added.vhdx"});
    // The disk is one of the machine's now, on the slot it was given.
    auto disks = listDisks(service, 0);
    // Listing walks the chain from the hard disk to the drive, for slot 5, and on to the
    // controller, for its id. A wrong Parent at either step would show here.
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0]->fileName, "C:\\VMs\\added.vhdx");
    EXPECT_EQ(disks[0]->diskId, "5");
    EXPECT_EQ(disks[0]->controllerId, controller->getStringProperty("InstanceID"));

    // For a pass-through disk the drive itself names the host's disk: HostResource holds the path
    // of the disk drive object, not the name \\.\PHYSICALDRIVE3.
    auto hostDisk = std::make_shared<VirtualDisk>();
    hostDisk->fileName = "\\\\.\\PHYSICALDRIVE3";
    auto passThrough = service.addPhysicalDisk(management, computerSystem, controller, 6, hostDisk);
    ASSERT_TRUE(passThrough);
    EXPECT_EQ(passThrough->getStringProperty("AddressOnParent"), "6");
    EXPECT_EQ(passThrough->getStringArrayProperty("HostResource"),
              std::vector<std::string>{service.findHostDiskDrive(hostDisk->fileName)->getRelPath()});
    // The host has no disk 8, so nothing is added and the result is null.
    hostDisk->fileName = "\\\\.\\PHYSICALDRIVE8";
    EXPECT_FALSE(service.addPhysicalDisk(management, computerSystem, controller, 7, hostDisk));
}

TEST_P(VmDisksTest, ParentsOfADifferencingChainNearestFirst)
{
    // base.vhdx has no parent, mid stands on base and top on mid. Only top is attached, so the
    // other two must be found through the files.
    writeDisk("C:\\VMs\\base.vhdx");
    writeDisk("C:\\VMs\\mid.avhdx", "C:\\VMs\\base.vhdx");
    writeDisk("C:\\VMs\\top.avhdx", "C:\\VMs\\mid.avhdx");
    host.addMachine(kUuid, "name=vm1\ngeneration=1\ncontroller=ide 0\ndrive=disk|0|0|C:\\VMs\\top.avhdx\n");
    HypervManagementService service;
    core_testing::LogCapture log;
    auto disks = listDisks(service);
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0]->parentFiles, (std::vector<std::string>{"C:\\VMs\\mid.avhdx", "C:\\VMs\\base.vhdx"}));
    EXPECT_NE(
        log.text().find("addSnapshotDisk - adding parent disk file C:\\VMs\\mid.avhdx to disk C:\\VMs\\top.avhdx"),
        std::string::npos);
    // The old text shows that getParent empties its result when a disk has no parent. False alone
    // does not tell a base disk from a failure.
    std::string parent = "stale";
    EXPECT_FALSE(service.getParent("C:\\VMs\\base.vhdx", parent));
    EXPECT_EQ(parent, "");
}

// Two disks name each other as parent, so without a record of the files already met the walk would
// never end.
TEST_P(VmDisksTest, AChainThatComesBackToItselfEndsWithAWarning)
{
    writeDisk("C:\\VMs\\a.avhdx", "C:\\VMs\\b.avhdx");
    writeDisk("C:\\VMs\\b.avhdx", "C:\\VMs\\a.avhdx");
    host.addMachine(kUuid, "name=vm1\ncontroller=scsi\ndrive=disk|0|0|C:\\VMs\\a.avhdx\n");
    HypervManagementService service;
    core_testing::LogCapture log;
    auto disks = listDisks(service);
    ASSERT_EQ(disks.size(), 1u);
    // From a.avhdx the walk reaches b.avhdx, whose parent is a.avhdx again. The disk itself counts
    // as met, so b is the one parent kept, and the disk is still listed.
    EXPECT_EQ(disks[0]->parentFiles, std::vector<std::string>{"C:\\VMs\\b.avhdx"});
    EXPECT_NE(log.text().find("Parent disk file C:\\VMs\\a.avhdx of C:\\VMs\\b.avhdx was met before"),
              std::string::npos)
        << log.text();
}

// Mode 0 takes away every right to the file. The service has to repair the access and read again,
// so the caller just sees the parent.
TEST_P(VmDisksTest, AParentRefusedForAccessIsReadAfterTheRepair)
{
    writeDisk("C:\\VMs\\base.vhdx");
    writeDisk("C:\\VMs\\top.avhdx", "C:\\VMs\\base.vhdx");
    ASSERT_EQ(::chmod(hostFile("C:\\VMs\\top.avhdx").c_str(), 0), 0);
    // The machine has no disks: getParent works on a path and needs no attached disk.
    host.addMachine(kUuid, "name=vm1\n");
    HypervManagementService service;
    std::string parent;
    EXPECT_TRUE(service.getParent("C:\\VMs\\top.avhdx", parent));
    EXPECT_EQ(parent, "C:\\VMs\\base.vhdx");
}

TEST_P(VmDisksTest, AFileThatIsNoDiskHasNoParent)
{
    // The file exists and can be read but is not a disk image, so the failure comes from the
    // method that reads it. The two namespaces use different methods, and both end with code 13
    // here.
    writeFile("C:\\VMs\\notes.txt", "not a disk");
    host.addMachine(kUuid, "name=vm1\n");
    HypervManagementService service;
    core_testing::LogCapture log;
    std::string parent;
    EXPECT_FALSE(service.getParent("C:\\VMs\\notes.txt", parent));
    EXPECT_EQ(parent, "");
    EXPECT_NE(log.text().find(std::string("Method ") +
                              (v2() ? "GetVirtualHardDiskSettingData" : "GetVirtualHardDiskInfo") +
                              " did not complete successfully: 13"),
              std::string::npos)
        << log.text();
}

TEST_P(VmDisksTest, BootDiskOfAGenerationOneMachineIsTheFirstIdePosition)
{
    // In the first case b.vhdx stands first in the file at controller 1 slot 0, yet a.vhdx at
    // controller 0 slot 1 boots: the controller is compared before the slot. In the second case
    // the disks are on SCSI, from which a generation 1 machine does not boot.
    struct Case {
        const char* lines;
        const char* boot; // "" for none
    } cases[] = {
        {"controller=ide 0\ncontroller=ide 1\ndrive=disk|1|0|C:\\VMs\\b.vhdx\ndrive=disk|0|1|C:\\VMs\\a.vhdx\n",
         "C:\\VMs\\a.vhdx"},
        {"controller=scsi\ndrive=disk|0|0|C:\\VMs\\a.vhdx\ndrive=disk|0|1|C:\\VMs\\b.vhdx\n", ""},
    };
    writeDisk("C:\\VMs\\a.vhdx");
    writeDisk("C:\\VMs\\b.vhdx");
    for (const Case& c : cases) {
        host.addMachine(kUuid, std::string("name=vm1\ngeneration=1\n") + c.lines);
        HypervManagementService service;
        auto machine = machineRecord();
        auto disks = service.getVirtualMachineDisks(machine, 0);
        ASSERT_EQ(disks.size(), 2u);
        // The names are joined, so a second disk wrongly marked as boot disk would lengthen the
        // text and fail the comparison.
        std::string boot;
        for (const auto& disk : disks)
            if (disk->boot)
                boot += disk->fileName;
        EXPECT_EQ(boot, c.boot) << c.lines;
        // The listing has already set the marks. They are cleared so that the direct call has to
        // find the boot disk itself, and it returns false when there is none.
        for (const auto& disk : disks)
            disk->boot = false;
        EXPECT_EQ(service.identifyBootDisk(machine, disks), *c.boot != '\0') << c.lines;
    }
}

TEST_P(VmDisksV2Test, BootDiskOfAGenerationTwoMachineByItsBootOrder)
{
    writeDisk("C:\\VMs\\a.vhdx");
    writeDisk("C:\\VMs\\b.vhdx");
    // The network entry comes first but is no disk and is passed over. drive1 is the second drive
    // line, b.vhdx, so that one boots although a.vhdx is listed before it.
    host.addMachine(kUuid, "name=vm1\ngeneration=2\ncontroller=scsi\ncontroller=scsi\n"
                           "drive=disk|0|0|C:\\VMs\\a.vhdx\ndrive=disk|1|0|C:\\VMs\\b.vhdx\n"
                           "adapter=synthetic|Network Adapter|00155D000001|External|\n"
                           "bootorder=network,drive1,drive0\n");
    HypervManagementService service;
    auto disks = listDisks(service, 0);
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_FALSE(disks[0]->boot);
    EXPECT_TRUE(disks[1]->boot);
}

// A machine with its checkpoint files on disk. The base SetUp must run first, as it prepares the
// drives these files are written to.
class VmBackupFilesTest : public VmDisksTest {
protected:
    void SetUp() override
    {
        VmDisksTest::SetUp();
        // c0 has a folder with a file in it, c1 gets an empty one and c2 has none. Only c0 may
        // therefore add a "c0\*" entry to the lists.
        for (const char* file : {"C:\\VMs\\vm1\\Virtual Machines\\vm1.vmcx", "C:\\VMs\\vm1\\Virtual Machines\\vm1.vmrs",
                                 "C:\\VMs\\vm1\\Snapshots\\c0.vmcx", "C:\\VMs\\vm1\\Snapshots\\c0.vmrs",
                                 "C:\\VMs\\vm1\\Snapshots\\c0\\memory.bin", "C:\\VMs\\vm1\\Snapshots\\c1.vmcx",
                                 "C:\\VMs\\vm1\\Snapshots\\c1.vmrs", "C:\\VMs\\vm1\\Snapshots\\c2.vmcx",
                                 "C:\\VMs\\vm1\\Snapshots\\c2.vmrs"})
            writeFile(file);
        // c1's runtime folder is there but empty.
        fs::create_directories(hostFile("C:\\VMs\\vm1\\Snapshots\\c1"));
        // Two branches stand on disk.vhdx: disk-c1 with disk-current on top of it, and disk-c2
        // alone.
        writeDisk("C:\\VMs\\vm1\\disk.vhdx");
        writeDisk("C:\\VMs\\vm1\\disk-c1.avhdx", "C:\\VMs\\vm1\\disk.vhdx");
        writeDisk("C:\\VMs\\vm1\\disk-c2.avhdx", "C:\\VMs\\vm1\\disk.vhdx");
        writeDisk("C:\\VMs\\vm1\\disk-current.avhdx", "C:\\VMs\\vm1\\disk-c1.avhdx");
    }
    // The lines of one checkpoint, to be appended to the machine's own. The parent is the number
    // of another checkpoint, "none" for a root, or empty to leave the line out. Checkpoint 1 with
    // parent "0" gives "checkpoint=c1" and "checkpointparent=0", followed by its configuration and
    // its disk.
    static std::string checkpoint(int n, const std::string& parent, const std::string& disk)
    {
        const std::string name = "c" + std::to_string(n);
        return "checkpoint=" + name + "\n" + (parent.empty() ? "" : "checkpointparent=" + parent + "\n") +
               "configuration=C:\\VMs\\vm1|Snapshots\\" + name +
               ".vmcx|C:\\VMs\\vm1\\Snapshots\n"
               "controller=scsi\ndrive=disk|0|0|C:\\VMs\\vm1\\" +
               disk + "\n";
    }
    // Each call uses a new service, so a test can ask for both modes in turn without one result
    // affecting the other.
    std::vector<std::string> filesOf(uint32_t mode, bool expected = true)
    {
        HypervManagementService service;
        std::vector<VmBackupFile> files;
        EXPECT_EQ(service.getFilesToBackup(machineRecord(), mode, files), expected);
        return entries(files);
    }

    // The machine runs on disk-current.avhdx. It has no boot order line, so no boot disk can be
    // found for it, which must not make the backup list fail.
    const std::string machine_ = "name=vm1\ngeneration=2\n"
                                 "configuration=C:\\VMs\\vm1|Virtual Machines\\vm1.vmcx|C:\\VMs\\vm1\\Snapshots\n"
                                 "controller=scsi\ndrive=disk|0|0|C:\\VMs\\vm1\\disk-current.avhdx\n";
};
INSTANTIATE_TEST_SUITE_P(Namespaces, VmBackupFilesTest, ::testing::Values(true),
                         [](const auto&) { return std::string("V2"); });

// The placeholder is listed although no such file was written, so its entry does not depend on the
// disk. The machine's own vm1.vmrs does exist and is still left out.
TEST_P(VmBackupFilesTest, WithoutCheckpointsThePlaceholderTheConfigurationAndTheDisks)
{
    host.addMachine(kUuid, machine_);
    core_testing::LogCapture log;
    EXPECT_EQ(filesOf(kVmBackupWithoutCheckpoint),
              (std::vector<std::string>{"other C:\\VMs\\vm1\\Snapshots\\TalvoroDummpSnapshotFile @C:\\",
                                        "configuration C:\\VMs\\vm1\\Virtual Machines\\vm1.vmcx @C:\\",
                                        "currentDisk C:\\VMs\\vm1\\disk-current.avhdx @C:\\"}));
    // A generation 2 machine without a boot order has no boot disk: said, not failed.
    EXPECT_NE(log.text().find("Unable to identify the boot disk for VM vm1"), std::string::npos);
}

TEST_P(VmBackupFilesTest, CheckpointsContributeByTheModeAndTheirPlaceInTheChain)
{
    // c0 <- c1 <- the machine; c2 stands on c0, another branch.
    host.addMachine(kUuid, machine_ + checkpoint(0, "none", "disk.vhdx") + checkpoint(1, "0", "disk-c1.avhdx") +
                               checkpoint(2, "0", "disk-c2.avhdx") + "current=1\n");
    // This part is the same in both modes. c0 is an ancestor of c1, so its disk is needed to read
    // the chain; c2 is not, so it adds no disk.
    const std::vector<std::string> olderCheckpoints = {
        "configuration C:\\VMs\\vm1\\Snapshots\\c0.vmcx @C:\\", "runtimeState C:\\VMs\\vm1\\Snapshots\\c0.vmrs @C:\\",
        "other C:\\VMs\\vm1\\Snapshots\\c0\\* @C:\\", "checkpointDisk C:\\VMs\\vm1\\disk.vhdx @C:\\",
        // The other branch: configuration and runtime state, no disks.
        "configuration C:\\VMs\\vm1\\Snapshots\\c2.vmcx @C:\\", "runtimeState C:\\VMs\\vm1\\Snapshots\\c2.vmrs @C:\\"};
    // The machine itself is the current state here, so its disk is the current one and c1 counts
    // as a checkpoint like the others. Checkpoints come nearest first along the chain, then the
    // other branch.
    std::vector<std::string> withoutCheckpoint = {"other C:\\VMs\\vm1\\Snapshots\\TalvoroDummpSnapshotFile @C:\\",
                                                  "configuration C:\\VMs\\vm1\\Virtual Machines\\vm1.vmcx @C:\\",
                                                  "currentDisk C:\\VMs\\vm1\\disk-current.avhdx @C:\\",
                                                  "configuration C:\\VMs\\vm1\\Snapshots\\c1.vmcx @C:\\",
                                                  "runtimeState C:\\VMs\\vm1\\Snapshots\\c1.vmrs @C:\\",
                                                  "checkpointDisk C:\\VMs\\vm1\\disk-c1.avhdx @C:\\"};
    withoutCheckpoint.insert(withoutCheckpoint.end(), olderCheckpoints.begin(), olderCheckpoints.end());
    // Both modes are checked on the same machine, so any difference between the two lists comes
    // from the mode alone.
    EXPECT_EQ(filesOf(kVmBackupWithoutCheckpoint), withoutCheckpoint);

    // Backed up through the checkpoint c1: the machine gives its configuration only, c1 is the current state.
    std::vector<std::string> fromCheckpoint = {"configuration C:\\VMs\\vm1\\Virtual Machines\\vm1.vmcx @C:\\",
                                               "configuration C:\\VMs\\vm1\\Snapshots\\c1.vmcx @C:\\",
                                               "runtimeState C:\\VMs\\vm1\\Snapshots\\c1.vmrs @C:\\",
                                               "currentDisk C:\\VMs\\vm1\\disk-c1.avhdx @C:\\"};
    fromCheckpoint.insert(fromCheckpoint.end(), olderCheckpoints.begin(), olderCheckpoints.end());
    // Compared with the other mode, the placeholder and disk-current.avhdx are gone, and
    // disk-c1.avhdx has changed from checkpointDisk to currentDisk.
    EXPECT_EQ(filesOf(kVmBackupFromCheckpoint), fromCheckpoint);
}

TEST_P(VmBackupFilesTest, DisksCarryTheirParentChains)
{
    host.addMachine(kUuid, machine_);
    HypervManagementService service;
    std::vector<VmBackupFile> files;
    // The assertions on the call and on the count come first because the checks below use index 2,
    // the disk after the placeholder and the configuration.
    ASSERT_TRUE(service.getFilesToBackup(machineRecord(), kVmBackupWithoutCheckpoint, files));
    ASSERT_EQ(files.size(), 3u);
    ASSERT_TRUE(files[2].disk);
    // The parents come nearest first. They are carried by the disk record and are not entries of
    // their own in the list.
    EXPECT_EQ(files[2].disk->parentFiles,
              (std::vector<std::string>{"C:\\VMs\\vm1\\disk-c1.avhdx", "C:\\VMs\\vm1\\disk.vhdx"}));
    EXPECT_EQ(files[2].disk->location, "C:\\");
}

TEST_P(VmBackupFilesTest, ACheckpointChainThatComesBackToItselfEndsWithAWarning)
{
    // c0 names c1 as its parent and c1 names c0, so following the parents never reaches a root.
    host.addMachine(kUuid, machine_ + checkpoint(0, "1", "disk.vhdx") + checkpoint(1, "0", "disk-c1.avhdx"));
    core_testing::LogCapture log;
    const std::vector<std::string> files = filesOf(kVmBackupFromCheckpoint);
    // Eight entries, each checkpoint counted once: 1 configuration of the machine, 3 for c1
    // (configuration, runtime state, disk) and 4 for c0, which also has its folder entry. The walk
    // starts at c1 and stops when it would come back to it.
    EXPECT_EQ(files.size(), 1u + 3u + 4u) << ::testing::PrintToString(files);
    EXPECT_NE(log.text().find("comes back to Microsoft:" + std::string(kUuid) + ":Checkpoint1"), std::string::npos)
        << log.text();
}

// Here the call itself must return false, so that an empty list is not taken for a machine with
// nothing to back up.
TEST_P(VmBackupFilesTest, AMachineThatIsNotThereFails)
{
    core_testing::LogCapture log;
    EXPECT_TRUE(filesOf(kVmBackupWithoutCheckpoint, false).empty());
    EXPECT_NE(log.text().find(std::string("Unable to find the Msvm_ComputerSystem for VM vm1, uuid ") + kUuid),
              std::string::npos);
}

} // namespace
