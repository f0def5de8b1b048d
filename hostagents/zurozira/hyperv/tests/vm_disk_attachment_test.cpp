// Attaching disks to machines of a Hyper-V host of machine files and taking them out again, seen in the machine's
// file and in the disks the service lists afterwards.
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/hyperv/error_record.h"
#include "hostagents/zurozira/hyperv/testing/hyperv_wmi_host.h"
#include "hostagents/zurozira/model/records/virtual_disk.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace {

namespace fs = std::filesystem;

// The machine file is stored under this uuid and the records carry it, so it also turns up in the
// expected log lines and in instance ids such as "Microsoft:<uuid>:Drive0".
const char* const kAttachUuid = "0b7a5f0e-0000-4000-8000-0000000000a1";

// The search goes on one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". The tests use it to count the resources of one subtype in a machine's file.
size_t attachOccurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The record holds a name and a uuid and nothing about controllers or disks, so the service has to
// read those from the machine itself.
std::shared_ptr<VirtualMachine> attachRecord(const std::string& name = "vm1", const std::string& uuid = kAttachUuid)
{
    auto machine = std::make_shared<VirtualMachine>();
    machine->name = name;
    machine->uuid = uuid;
    return machine;
}

// A disk as a listing of another machine described it.
std::shared_ptr<VirtualDisk> describedDisk(const std::string& file, const std::string& controllerType,
                                           const std::string& controllerId, const std::string& slot,
                                           const std::string& identifier = "", bool boot = false)
{
    // The slot goes into diskId as text, and controllerId is the id the controller had on the
    // machine the disk came from. The identifier is what groups SCSI disks: those that share one
    // end up on the same new controller.
    auto disk = std::make_shared<VirtualDisk>();
    disk->fileName = file;
    disk->controllerType = controllerType;
    disk->controllerId = controllerId;
    disk->diskId = slot;
    disk->controllerIdentifier = identifier;
    disk->boot = boot;
    return disk;
}

// A disk without controller or slot leaves its placement to the service. That fits a machine that
// already has disks, and a removal, which finds the disk by its file.
std::shared_ptr<VirtualDisk> attachFileDisk(const std::string& file) { return describedDisk(file, "", "", ""); }

// The parameter picks the WMI namespace of the host, true for the newer one. Subtypes and method
// names differ between the two, so expectations must go through the helpers below instead of fixed
// strings.
class DiskAttachmentTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // Drive C: of the host is the folder drives/C under its root, and volumes.xml ties the
        // letter to a volume. Both must be in place before a test attaches anything.
        fs::create_directories(fs::path(host.root()) / "drives/C/VMs");
        ASSERT_EQ(platform::writeFileAtomically(host.root() + "/volumes.xml",
                                                "<volumes>\n  <volume guid=\"{0c0c0c0c-0000-0000-0000-00000000000c}\" "
                                                "letter=\"C\"/>\n</volumes>\n"),
                  0);
        // These are plain files with their own name as content, no real disk images; what counts
        // here is that they exist. gone.vhdx, none.vhdx and orphan.vhdx are left out on purpose,
        // since tests need them missing.
        for (const char* name : {"boot", "a", "b", "c", "d", "e", "Data", "other", "same"})
            std::ofstream(fs::path(host.root()) / "drives/C/VMs" / (std::string(name) + ".vhdx")) << name;
    }

    bool v2() const { return GetParam(); }
    std::string ide() const
    {
        return v2() ? "Microsoft:Hyper-V:Emulated IDE Controller" : "Microsoft Emulated IDE Controller";
    }
    std::string scsi() const
    {
        return v2() ? "Microsoft:Hyper-V:Synthetic SCSI Controller" : "Microsoft Synthetic SCSI Controller";
    }
    std::string driveSubtype() const
    {
        return v2() ? "Microsoft:Hyper-V:Synthetic Disk Drive" : "Microsoft Synthetic Disk Drive";
    }
    // The name serves twice: to count the removal jobs the host ran, and to tell the host which
    // method has to fail.
    std::string removeMethod() const { return v2() ? "RemoveResourceSettings" : "RemoveVirtualSystemResources"; }

    // A machine defined from a record of that name and generation, as a restore defines one.
    std::shared_ptr<VirtualMachine> definedMachine(HypervManagementService& service, const std::string& name,
                                                   int64_t generation)
    {
        // The record gets no uuid here. createVirtualMachine fills it in, and the tests then use
        // it to read the machine's file. EXPECT_TRUE stands here because the ASSERT macros cannot
        // be used in a function that returns a value.
        auto machine = std::make_shared<VirtualMachine>();
        machine->name = name;
        machine->generation = generation;
        machine->memorySize = 1024;
        machine->processorCount = 1;
        EXPECT_TRUE(service.createVirtualMachine(machine));
        return machine;
    }

    // The machine's virtual hard disks by file, as the service lists them.
    std::map<std::string, std::shared_ptr<VirtualDisk>> listed(HypervManagementService& service,
                                                               const std::shared_ptr<VirtualMachine>& machine)
    {
        // The map is keyed by file, so a file attached twice shows up once. Looking up a missing
        // file with [] would insert a null pointer, which is why the tests assert the size before
        // they follow an entry.
        std::map<std::string, std::shared_ptr<VirtualDisk>> disks;
        // The flag 1 asks for pass-through disks as well.
        for (const auto& disk : service.getVirtualMachineDisks(machine, 1))
            disks[disk->fileName] = disk;
        return disks;
    }

    // GoogleTest sets the parameter before it builds the fixture, so GetParam() can be used in
    // this initializer. Every test gets a host of its own, with no machines left from another.
    hyperv_testing::HypervWmiHost host{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Namespaces, DiskAttachmentTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string("V2") : std::string("V1"); });

// The placement of an empty machine is the same in both namespaces but for their names, which the tests of both
// cover; these run in the newer one only (generation 2 exists there alone).
class DiskAttachmentV2Test : public DiskAttachmentTest {};
// An instantiation belongs to one suite name, so the derived fixture needs its own even though it
// inherits everything else.
INSTANTIATE_TEST_SUITE_P(Namespaces, DiskAttachmentV2Test, ::testing::Values(true),
                         [](const auto&) { return std::string("V2"); });

// The machine already holds a disk, so the new ones do not take the road of an empty machine. It
// has no SCSI controller yet: the first call must make one, and the second must find it again.
TEST_P(DiskAttachmentTest, NewDisksGoOntoFreeSlotsOfANewScsiController)
{
    // A drive line gives the kind, the index of the controller line counted from 0, the slot and
    // the file. Here boot.vhdx sits on the first IDE controller at slot 0.
    host.addMachine(kAttachUuid, "name=vm1\ncontroller=ide 0\ncontroller=ide 1\ndrive=disk|0|0|C:\\VMs\\boot.vhdx\n");
    HypervManagementService service;
    core_testing::LogCapture log;
    std::vector<std::shared_ptr<VirtualDisk>> disks{attachFileDisk("C:\\VMs\\a.vhdx"),
                                                    attachFileDisk("C:\\VMs\\b.vhdx")};
    ASSERT_TRUE(service.addDisksToVirtualMachine(attachRecord(), disks)) << log.text();
    // The records were refreshed from their new resources.
    EXPECT_EQ(disks[0]->controllerType, scsi());
    EXPECT_EQ(disks[0]->diskId, "0");
    EXPECT_EQ(disks[1]->diskId, "1");
    EXPECT_EQ(disks[0]->controllerId, disks[1]->controllerId);
    // Two disks were added but one controller was made, so the second disk must have reused the
    // controller made for the first.
    EXPECT_EQ(attachOccurrences(host.machineFile(kAttachUuid), "ResourceSubType string " + scsi()), 1u);

    // A later run finds the slots taken and goes on with the next one of the same controller.
    std::vector<std::shared_ptr<VirtualDisk>> third{attachFileDisk("C:\\VMs\\c.vhdx")};
    // A fresh record is passed, so nothing is remembered from the first call. Slot 2 can only come
    // from reading that 0 and 1 are taken in the machine.
    ASSERT_TRUE(service.addDisksToVirtualMachine(attachRecord(), third)) << log.text();
    auto seen = listed(service, attachRecord());
    // Four disks: boot.vhdx from the machine file, a and b from the first call, c from the second.
    ASSERT_EQ(seen.size(), 4u) << log.text();
    EXPECT_EQ(seen["C:\\VMs\\boot.vhdx"]->controllerType, ide());
    for (const auto& [file, slot] : std::map<std::string, std::string>{
             {"C:\\VMs\\a.vhdx", "0"}, {"C:\\VMs\\b.vhdx", "1"}, {"C:\\VMs\\c.vhdx", "2"}}) {
        EXPECT_EQ(seen[file]->controllerType, scsi()) << file;
        EXPECT_EQ(seen[file]->controllerId, disks[0]->controllerId) << file;
        EXPECT_EQ(seen[file]->diskId, slot) << file;
    }
    // The count is still one, so the second call did not add a controller of its own.
    EXPECT_EQ(attachOccurrences(host.machineFile(kAttachUuid), "ResourceSubType string " + scsi()), 1u);
    EXPECT_NE(
        log.text().find("addDisksToVirtualMachine - Successfully added VirtualHardDisk disk C:\\VMs\\c.vhdx to VM "
                        "vm1 (" +
                        std::string(kAttachUuid) + ") at diskId 2"),
        std::string::npos)
        << log.text();
}

// A machine just defined has no disk: each disk keeps the placement it was described with.
TEST_P(DiskAttachmentV2Test, ADefinedGenerationOneMachineTakesTheDisksOwnPlacement)
{
    // Five disks cover the placement rules together: an IDE disk with its own place, a boot disk
    // that has to move, two SCSI disks that share an identifier, and one with another identifier.
    HypervManagementService service;
    auto machine = definedMachine(service, "restored", 1);
    // A generation 1 machine is defined with both IDE controllers and no SCSI controller, which is
    // the state the empty-machine road expects.
    ASSERT_NE(host.machineFile(machine->uuid).find("controller=ide 0\ncontroller=ide 1\n"), std::string::npos);
    // With the generation cleared, the call has to find it out and write it back, which the check
    // for 1 after the call proves.
    machine->generation = 0; // read from the machine
    core_testing::LogCapture log;
    // Traced: a.vhdx stays on IDE 1 slot 1. boot.vhdx was on SCSI slot 7 but carries the boot
    // flag, so it goes to IDE 0 slot 0. b and c name the controllers "x" and "y" but share {S1},
    // so they meet on one new controller at slots 3 and 5. d has {S2} and gets a second
    // controller, at slot 0.
    ASSERT_TRUE(service.addDisksToVirtualMachine(
        machine, {describedDisk("C:\\VMs\\a.vhdx", ide(), "1", "1"),
                  describedDisk("C:\\VMs\\boot.vhdx", scsi(), "x", "7", "{S1}", true), // boots from IDE 0 slot 0
                  describedDisk("C:\\VMs\\b.vhdx", scsi(), "x", "3", "{S1}"),
                  describedDisk("C:\\VMs\\c.vhdx", scsi(), "y", "5", "{S1}"),
                  describedDisk("C:\\VMs\\d.vhdx", scsi(), "z", "0", "{S2}")}))
        << log.text();
    EXPECT_EQ(machine->generation, 1);
    auto seen = listed(service, machine);
    ASSERT_EQ(seen.size(), 5u) << log.text();
    // An empty controllerId means that the id is not compared. A new SCSI controller gets its id
    // from the host, so the test can only check which disks share one.
    struct Expected {
        const char* file;
        std::string type, controllerId, slot;
    } expected[] = {{"C:\\VMs\\a.vhdx", ide(), "1", "1"},
                    {"C:\\VMs\\boot.vhdx", ide(), "0", "0"},
                    {"C:\\VMs\\b.vhdx", scsi(), "", "3"},
                    {"C:\\VMs\\c.vhdx", scsi(), "", "5"},
                    {"C:\\VMs\\d.vhdx", scsi(), "", "0"}};
    for (const Expected& e : expected) {
        EXPECT_EQ(seen[e.file]->controllerType, e.type) << e.file;
        if (!e.controllerId.empty()) {
            EXPECT_EQ(seen[e.file]->controllerId, e.controllerId) << e.file;
        }
        EXPECT_EQ(seen[e.file]->diskId, e.slot) << e.file;
    }
    // One new controller per identifier.
    EXPECT_EQ(seen["C:\\VMs\\b.vhdx"]->controllerId, seen["C:\\VMs\\c.vhdx"]->controllerId);
    EXPECT_NE(seen["C:\\VMs\\b.vhdx"]->controllerId, seen["C:\\VMs\\d.vhdx"]->controllerId);
    // Four disks were described as SCSI, yet there are two controllers, one for {S1} and one for
    // {S2}.
    EXPECT_EQ(attachOccurrences(host.machineFile(machine->uuid), "ResourceSubType string " + scsi()), 2u);
}

// A generation 2 machine has no IDE controllers, so the boot disk keeps its SCSI place instead of
// moving to IDE 0 slot 0 as on generation 1.
TEST_P(DiskAttachmentV2Test, ADefinedGenerationTwoMachineTakesScsiDisksOnly)
{
    HypervManagementService service;
    auto machine = definedMachine(service, "restored", 2);
    // The defined machine starts without any controller line, so the SCSI controller seen later
    // was made by the attach call.
    EXPECT_EQ(host.machineFile(machine->uuid).find("controller="), std::string::npos);
    core_testing::LogCapture log;
    ASSERT_TRUE(
        service.addDisksToVirtualMachine(machine, {describedDisk("C:\\VMs\\boot.vhdx", scsi(), "x", "0", "{S1}", true),
                                                   describedDisk("C:\\VMs\\a.vhdx", scsi(), "x", "1", "{S1}")}))
        << log.text();
    auto seen = listed(service, machine);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen["C:\\VMs\\boot.vhdx"]->diskId, "0");
    EXPECT_EQ(seen["C:\\VMs\\a.vhdx"]->diskId, "1");
    EXPECT_EQ(seen["C:\\VMs\\a.vhdx"]->controllerId, seen["C:\\VMs\\boot.vhdx"]->controllerId);

    // An IDE disk has no place on it: refused before anything is added.
    auto again = definedMachine(service, "second", 2);
    // The whole file is kept for comparison. An unchanged file shows that neither a drive nor a
    // controller was added before the refusal.
    const std::string before = host.machineFile(again->uuid);
    EXPECT_FALSE(service.addDisksToVirtualMachine(again, {describedDisk("C:\\VMs\\a.vhdx", ide(), "0", "0")}));
    EXPECT_NE(log.text().find("names IDE controller '0', which vm second does not have"), std::string::npos)
        << log.text();
    EXPECT_EQ(host.machineFile(again->uuid), before);
}

// The machines here have no disks, so the described placement has to be followed or refused. In
// each case the call must fail, log its reason and leave the machine file exactly as it was.
TEST_P(DiskAttachmentV2Test, TheEmptyMachineRoadRefusesWhatItCannotPlace)
{
    // The first two rows fail on the machine: generation 1 must come with two IDE controllers and
    // no SCSI controller. The others have a fitting machine and fail on the disk: controller 2 or
    // -1 when 0 and 1 exist, a type that is neither IDE nor SCSI, and an empty slot.
    struct Case {
        std::string machine;
        std::shared_ptr<VirtualDisk> disk;
        std::string warning;
    } cases[] = {
        {"name=vm1\ngeneration=1\ncontroller=ide 0\n", describedDisk("C:\\VMs\\a.vhdx", ide(), "0", "0"),
         "addDisksToEmptyVirtualMachine - VM vm1 Generation 1 has 1 IDE controllers and 0 SCSI controllers"},
        {"name=vm1\ngeneration=1\ncontroller=ide 0\ncontroller=ide 1\ncontroller=scsi\n",
         describedDisk("C:\\VMs\\a.vhdx", ide(), "0", "0"),
         "addDisksToEmptyVirtualMachine - VM vm1 Generation 1 has 2 IDE controllers and 1 SCSI controllers"},
        {"name=vm1\ngeneration=1\ncontroller=ide 0\ncontroller=ide 1\n",
         describedDisk("C:\\VMs\\a.vhdx", ide(), "2", "0"), "names IDE controller '2', which vm vm1 does not have"},
        {"name=vm1\ngeneration=1\ncontroller=ide 0\ncontroller=ide 1\n",
         describedDisk("C:\\VMs\\a.vhdx", ide(), "-1", "0"), "names IDE controller '-1', which vm vm1 does not have"},
        {"name=vm1\ngeneration=1\ncontroller=ide 0\ncontroller=ide 1\n",
         describedDisk("C:\\VMs\\a.vhdx", "Microsoft:Hyper-V:Synthetic FibreChannel Port", "0", "0"),
         "is on a controller of type 'Microsoft:Hyper-V:Synthetic FibreChannel Port', neither IDE nor SCSI"},
        {"name=vm1\ngeneration=1\ncontroller=ide 0\ncontroller=ide 1\n",
         describedDisk("C:\\VMs\\a.vhdx", ide(), "0", ""), "disk C:\\VMs\\a.vhdx has no slot number but ''"},
    };
    for (const Case& c : cases) {
        // The same uuid is written again for each case, replacing the machine before it, and a new
        // service and log keep the cases apart.
        host.addMachine(kAttachUuid, c.machine);
        HypervManagementService service;
        core_testing::LogCapture log;
        EXPECT_FALSE(service.addDisksToVirtualMachine(attachRecord(), {c.disk})) << c.machine;
        EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
        EXPECT_EQ(host.machineFile(kAttachUuid), c.machine);
    }
    {
        // For generation 2 the expected count is zero of both kinds, so a SCSI controller that is
        // already there is refused, even though the disk itself is a SCSI disk.
        const std::string machine = "name=vm1\ngeneration=2\ncontroller=scsi\n";
        host.addMachine(kAttachUuid, machine);
        HypervManagementService service;
        core_testing::LogCapture log;
        EXPECT_FALSE(
            service.addDisksToVirtualMachine(attachRecord(), {describedDisk("C:\\VMs\\a.vhdx", scsi(), "x", "0")}));
        EXPECT_NE(log.text().find("VM vm1 Generation 2 has 0 IDE controllers and 1 SCSI controllers"),
                  std::string::npos)
            << log.text();
        EXPECT_EQ(host.machineFile(kAttachUuid), machine);
    }
}

// Hyper-V refuses a file it cannot find: the drive made for it goes again, the disks before it stay.
TEST_P(DiskAttachmentTest, AFileThatCannotBeAttachedLeavesNoDriveBehind)
{
    // boot.vhdx makes the machine non-empty, so the first call takes the free-slot road. The
    // second half of the test repeats the failure on a machine without disks.
    host.addMachine(kAttachUuid, "name=vm1\ncontroller=ide 0\ncontroller=ide 1\ndrive=disk|0|0|C:\\VMs\\boot.vhdx\n");
    HypervManagementService service;
    core_testing::LogCapture log;
    // The error record belongs to the thread and may still hold something from before. Clearing it
    // ensures that the message checked below comes from this call.
    ErrorRecord::storeForThread(ErrorRecord{});
    // The missing file stands between two good ones: a.vhdx goes onto slot 0, gone.vhdx fails at
    // slot 1, and b.vhdx is not attached after that.
    EXPECT_FALSE(service.addDisksToVirtualMachine(
        attachRecord(),
        {attachFileDisk("C:\\VMs\\a.vhdx"), attachFileDisk("C:\\VMs\\gone.vhdx"), attachFileDisk("C:\\VMs\\b.vhdx")}));
    EXPECT_NE(log.text().find("addDisksToVirtualMachine - Failed to add VirtualHardDisk disk C:\\VMs\\gone.vhdx to vm: "
                              "vm1(" +
                              std::string(kAttachUuid) + ") at diskId 1"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(threadErrorRecord().message, "The system cannot find the file specified.");
    const std::string file = host.machineFile(kAttachUuid);
    // The one drive resource is that of a.vhdx. boot.vhdx stands in the file as a short drive line
    // and does not match this text, so a count of 2 would mean the drive made for gone.vhdx was
    // left behind.
    EXPECT_EQ(attachOccurrences(file, "ResourceSubType string " + driveSubtype()), 1u) << file;
    EXPECT_EQ(file.find("gone.vhdx"), std::string::npos) << file;
    auto seen = listed(service, attachRecord());
    // What remains is boot.vhdx and a.vhdx: a failure part way does not take back the disks
    // already added.
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen.count("C:\\VMs\\a.vhdx"));
    EXPECT_FALSE(seen.count("C:\\VMs\\b.vhdx"));

    // On the road of an empty machine too (a generation 1 machine in the older namespace, which names no subtype).
    host.addMachine(kAttachUuid, "name=vm1\ncontroller=ide 0\ncontroller=ide 1\n");
    EXPECT_FALSE(
        service.addDisksToVirtualMachine(attachRecord(), {describedDisk("C:\\VMs\\gone.vhdx", ide(), "1", "0")}));
    // The file is the text it started with, so the drive made on IDE controller 1 was taken out
    // again here too.
    EXPECT_EQ(host.machineFile(kAttachUuid), "name=vm1\ncontroller=ide 0\ncontroller=ide 1\n");
}

TEST_P(DiskAttachmentTest, RemovesTheListedDisksThatTheMachineHolds)
{
    // The sparse image disks/3.img of 1 MiB is the host's physical disk 3, which the pass-through
    // drive below refers to by its number.
    fs::create_directories(fs::path(host.root()) / "disks");
    std::ofstream(fs::path(host.root()) / "disks/3.img").close();
    fs::resize_file(fs::path(host.root()) / "disks/3.img", 1 << 20);
    const std::string id = std::string("Microsoft:") + kAttachUuid;
    // Drives are numbered by their lines from 0: boot is Drive0, Data is Drive1, the pass-through
    // disk is Drive2, and same.vhdx is both Drive3 at slot 2 and Drive4 at slot 3.
    host.addMachine(kAttachUuid, "name=vm1\ncontroller=ide 0\ncontroller=scsi\ndrive=disk|0|0|C:\\VMs\\boot.vhdx\n"
                                 "drive=disk|1|0|C:\\VMs\\Data.vhdx|size=1048576\ndrive=passthrough|1|1|3\n"
                                 "drive=disk|1|2|C:\\VMs\\same.vhdx\ndrive=disk|1|3|C:\\VMs\\same.vhdx\n");
    HypervManagementService service;
    core_testing::LogCapture log;
    auto passThrough = attachFileDisk("\\\\.\\PHYSICALDRIVE3");
    passThrough->passThrough = true;
    // "D:" is marked as pass-through but is no physical drive name, so it takes the path where the
    // lookup of the host's disk fails.
    auto driveLetter = attachFileDisk("D:");
    driveLetter->passThrough = true;
    // The call succeeds although none.vhdx and D: match nothing, since a disk the machine does not
    // hold needs no removal. DATA.VHDX finds Data.vhdx, so case is ignored. same.vhdx is listed
    // once and loses one of its two attachments, the one at slot 2.
    EXPECT_TRUE(service.removeDiskFromVirtualMachine(
        attachRecord(), {attachFileDisk("c:\\vms\\DATA.VHDX"), attachFileDisk("C:\\VMs\\none.vhdx"), driveLetter,
                         passThrough, attachFileDisk("C:\\VMs\\same.vhdx")}))
        << log.text();
    EXPECT_NE(log.text().find("Failed to find DiskDrive for D:"), std::string::npos) << log.text();
    // What stays keeps its identity.
    EXPECT_EQ(host.machineFile(kAttachUuid),
              "name=vm1\ncontroller=ide 0\ncontroller=scsi\ndrive=disk|0|0|C:\\VMs\\boot.vhdx|id=" + id +
                  ":Drive0\ndrive=disk|1|3|C:\\VMs\\same.vhdx|id=" + id + ":Drive4\n");
    auto seen = listed(service, attachRecord());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen["C:\\VMs\\same.vhdx"]->diskId, "3");
    // Five removals for three disks: Data.vhdx and same.vhdx take two each, the hard disk and then
    // its drive, while the pass-through disk is a single resource.
    EXPECT_EQ(host.jobs().count(removeMethod()), 5u);

    // A machine the uuid does not name is not found by its name.
    EXPECT_FALSE(service.removeDiskFromVirtualMachine(attachRecord("vm1", "no-such-uuid"),
                                                      {attachFileDisk("C:\\VMs\\boot.vhdx")}));
    EXPECT_NE(log.text().find("Couldn't retrieve Virtual machine with name: vm1, uuid: no-such-uuid\n"),
              std::string::npos)
        << log.text();
    // The name vm1 would have matched, yet the disk is still there: with a uuid in the record, the
    // name is not used as a fallback.
    EXPECT_TRUE(listed(service, attachRecord()).count("C:\\VMs\\boot.vhdx"));
}

// A removal that Hyper-V refuses or whose job fails is no removal.
TEST_P(DiskAttachmentTest, ARefusedOrFailedRemovalIsAFailure)
{
    // The two endings cover both ways to fail: the method itself returns an error code, or it
    // starts a job that ends with one.
    for (const std::string fail : {" 32775", " job 32768"}) {
        // The fail line is part of the machine file, for example "fail=RemoveResourceSettings
        // 32775" in the newer namespace. It must be rebuilt per namespace because the method name
        // differs.
        const std::string machine =
            "name=vm1\ncontroller=scsi\ndrive=disk|0|0|C:\\VMs\\a.vhdx\nfail=" + removeMethod() + fail + "\n";
        host.addMachine(kAttachUuid, machine);
        HypervManagementService service;
        core_testing::LogCapture log;
        EXPECT_FALSE(service.removeDiskFromVirtualMachine(attachRecord(), {attachFileDisk("C:\\VMs\\a.vhdx")})) << fail;
        EXPECT_NE(log.text().find("Failed to remove hard disk C:\\VMs\\a.vhdx from vm: vm1, uuid: " +
                                  std::string(kAttachUuid)),
                  std::string::npos)
            << log.text();
        // The disk is still attached and the fail line still there, so the failed removal changed
        // nothing.
        EXPECT_EQ(host.machineFile(kAttachUuid), machine);
    }
}

// This needs the newer namespace alone, so it is a plain test with its own host instead of one of
// the fixture's. The hard disk's removal succeeds and that of its drive cannot.
TEST(DiskAttachmentV2, ADiskWhoseDriveIsGoneIsOutButReportedFailed)
{
    hyperv_testing::HypervWmiHost host(true);
    // The hard disk is written as a raw resource because a drive line would bring its drive along.
    // Its Parent names the instance "gone", which the machine does not have.
    host.addMachine(kAttachUuid,
                    "name=vm1\nresource=Msvm_StorageAllocationSettingData\n"
                    "resourceproperty=ResourceSubType string Microsoft:Hyper-V:Virtual Hard Disk\n"
                    "resourceproperty=Parent string Msvm_ResourceAllocationSettingData.InstanceID=\"gone\"\n"
                    "resourceproperty=HostResource string[] C:\\VMs\\orphan.vhdx\n");
    HypervManagementService service;
    core_testing::LogCapture log;
    EXPECT_FALSE(service.removeDiskFromVirtualMachine(attachRecord(), {attachFileDisk("C:\\VMs\\orphan.vhdx")}));
    EXPECT_NE(log.text().find("Failed to remove synthetic disk C:\\VMs\\orphan.vhdx from vm: vm1"), std::string::npos)
        << log.text();
    // The resource is gone from the file although the call returned false, so a caller must not
    // read false as "nothing was changed".
    EXPECT_EQ(host.machineFile(kAttachUuid), "name=vm1\n");
}

} // namespace
