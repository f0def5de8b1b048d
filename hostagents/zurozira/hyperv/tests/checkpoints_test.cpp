/*
 * Runs the management service's checkpoint and reference point calls against a simulated WMI host
 * whose machines are short texts of key=value lines. Tests add a machine, call the service, and
 * then check the answer, the captured log and often the machine's text, which shows what the call
 * changed. The parameterized tests run in both virtualization namespaces; the rest use the newer
 * one. Checkpoints are listed, deleted or converted, and a converted one is followed through its
 * identifiers to the change lists of its disks.
 */
#include "hostagents/platform/faults.h"
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"
#include "hostagents/zurozira/hyperv/testing/hyperv_wmi_host.h"
#include "hostagents/zurozira/hyperv/vhd_utils.h"
#include "hostagents/zurozira/hyperv/virtual_machine_snapshot.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

// Either field may be empty: the service finds a machine by its uuid when there is one, and by its
// name otherwise.
std::shared_ptr<VirtualMachine> machineRecord(const std::string& name, const std::string& uuid)
{
    auto machine = std::make_shared<VirtualMachine>();
    machine->name = name;
    machine->uuid = uuid;
    return machine;
}

// Keeps the order of the list, so the comparisons below check order as well as content.
std::vector<std::string> elementNames(const std::vector<std::shared_ptr<VirtualMachineSnapshot>>& list)
{
    std::vector<std::string> out;
    for (const auto& item : list)
        out.push_back(item->elementName);
    return out;
}

// Each test gets a fresh host in the namespace its parameter picks, true for v2. The tests create
// their services after it, since a service connects when it is constructed.
class CheckpointsTest : public ::testing::TestWithParam<bool> {
protected:
    bool v2() const { return GetParam(); }
    hyperv_testing::HypervWmiHost host{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Namespaces, CheckpointsTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string("V2") : std::string("V1"); });

// The setting decides first: 0 or no setting gives 5, 2 gives 2, 3 and 4 give 0 whatever the
// version, and an unknown value gives 1 with a log line. Only setting 5 looks at the version:
// below 6.2, or with none that can be read, it gives 4, otherwise 0. A machine that is not found
// gives 3.
TEST_P(CheckpointsTest, CheckpointTypeFollowsTheSettingAndTheVersion)
{
    struct Case {
        const char* lines;
        int type;
        const char* log; // a text the log holds, or ""
    } cases[] = {
        {"snapshottype=0\nversion=8.0\n", 5, ""},
        {"version=8.0\n", 5, ""}, // a host that does not know the setting
        {"snapshottype=2\nversion=8.0\n", 2, "Hyper-V VM vm is on VM version 8.0 and checkpoints are disabled"},
        {"snapshottype=3\nversion=5.0\n", 0, "configured to use Production Checkpoints with fallback to Standard"},
        {"snapshottype=4\nversion=5.0\n", 0, "configured to use only Production Checkpoints"},
        {"snapshottype=5\nversion=5.0\n", 4, ""},
        {"snapshottype=5\nversion=6.1\n", 4, ""},
        {"snapshottype=5\nversion=6.2\n", 0, ""},
        {"snapshottype=5\nversion=8.0\n", 0, ""},
        {"snapshottype=5\nversion=10.0\n", 0, ""}, // compared as numbers
        {"snapshottype=5\nversion=6\n", 0, ""},    // without a dot both parts are the whole text: 6.6
        {"snapshottype=5\nversion=x.2\n", 4, ""},  // not decimal: taken for an older version
        {"snapshottype=5\nversion=9.1b\n", 4, ""},
        {"snapshottype=5\n", 4, ""},
        {"snapshottype=1\nversion=9.0\n", 1, "Hyper-V VM vm has an unrecognized UserSnapshotType value of 1"},
        {"snapshottype=6\nversion=9.0\n", 1, "unrecognized UserSnapshotType value of 6"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The machines of all cases stay on the host under the one name "vm", so only the uuid
        // tells them apart.
        const std::string uuid = "uuid-" + std::to_string(++n);
        // Each machine also has a checkpoint; the answer must still follow the machine's own
        // settings.
        host.addMachine(uuid, std::string("name=vm\ncheckpoint=old\n") + c.lines);
        HypervManagementService service;
        // A new capture for each case keeps a message of an earlier case from satisfying this one.
        core_testing::LogCapture log;
        EXPECT_EQ(service.getCheckpointType("vm", uuid), c.type) << c.lines;
        // An empty text is found at position 0, so those cases ask nothing of the log; they do not
        // show that it is empty.
        EXPECT_NE(log.text().find(c.log), std::string::npos) << c.lines << log.text();
    }
    HypervManagementService service;
    core_testing::LogCapture log;
    // Many machines are called "vm" here, yet an unknown uuid gives 3: the name is no fallback
    // once a uuid is given.
    EXPECT_EQ(service.getCheckpointType("vm", "uuid-99"), 3);
    EXPECT_NE(log.text().find("Hyper-V VM vm [uuid uuid-99] was not found in WMI"), std::string::npos) << log.text();
}

// The identifier selects alone; without one the name does, and a name that looks like WQL is only a name.
TEST_P(CheckpointsTest, CheckpointTypeSelectsByIdentifierElseByName)
{
    host.addMachine("uuid-1", "name=O'Neil\nsnapshottype=2\n");
    // Put into a query unquoted, this name would also select every machine not called "y", such as
    // O'Neil with setting 2. The answer 0 below shows that only the machine of this name was
    // taken.
    host.addMachine("uuid-2", "name=x' OR ElementName<>'y\nsnapshottype=4\n");
    host.addMachine("uuid-3", "name=y\nsnapshottype=0\n");
    HypervManagementService service;
    EXPECT_EQ(service.getCheckpointType("O'Neil", ""), 2);
    EXPECT_EQ(service.getCheckpointType("x' OR ElementName<>'y", ""), 0);
    EXPECT_EQ(service.getCheckpointType("y", ""), 5);
    // Name and uuid point to different machines: "y" alone gives 5, but uuid-1 decides and gives
    // 2.
    EXPECT_EQ(service.getCheckpointType("y", "uuid-1"), 2);
    // As a condition this would hold for every machine; as a name it belongs to none, hence 3.
    EXPECT_EQ(service.getCheckpointType("x' OR '1'='1", ""), 3);
    EXPECT_EQ(service.getCheckpointType("O'Neil", "uuid-9"), 3);
}

// Covers which checkpoints are listed, the paths they get, and that they carry the name and uuid
// of the record the caller passed.
TEST_P(CheckpointsTest, RecoveryCheckpointsAreListedOnceWithTheirMachine)
{
    // The first checkpoint is not of the recovery type, so it is left out of the list, but it
    // still takes position 0. That is why "backup 1" below has the id Checkpoint1. "backup 2"
    // states an id of its own, which replaces the one made from its position.
    host.addMachine("uuid-1", "name=vm1\nstate=2\ncheckpoint=user checkpoint\n"
                              "checkpoint=backup 1\ncheckpointtype=recovery\n"
                              "checkpoint=backup 2\ncheckpointid=Microsoft:uuid-1:Kept\ncheckpointtype=recovery\n");
    host.addMachine("uuid-2", "name=vm2\nstate=2\ncheckpoint=other machine\ncheckpointtype=recovery\n");
    HypervManagementService service;
    auto checkpoints = service.getRecoveryCheckpoints(machineRecord("vm1", ""));
    ASSERT_EQ(elementNames(checkpoints), (std::vector<std::string>{"backup 1", "backup 2"}));
    EXPECT_EQ(checkpoints[0]->settingsPath,
              "Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:uuid-1:Checkpoint1\"");
    EXPECT_EQ(checkpoints[1]->settingsPath, "Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:uuid-1:Kept\"");
    EXPECT_EQ(checkpoints[1]->vmName, "vm1");
    // Empty because the record had no uuid; the listing does not fill in the one of the machine it
    // found.
    EXPECT_EQ(checkpoints[1]->vmUuid, "");

    core_testing::LogCapture log;
    // The name exists but the uuid does not, so nothing is listed and the log says which machine
    // was missing.
    EXPECT_TRUE(service.getRecoveryCheckpoints(machineRecord("vm1", "uuid-9")).empty());
    EXPECT_NE(log.text().find("Unable to find the Msvm_ComputerSystem for VM vm1, uuid uuid-9"), std::string::npos)
        << log.text();
    // What follows takes a checkpoint, which this test does in the newer namespace only.
    if (!v2())
        return;
    // One taken now is listed once, beside those there were.
    ASSERT_TRUE(service.createSnapshot(machineRecord("vm2", "uuid-2"), true, "backup 3"));
    EXPECT_EQ(elementNames(service.getRecoveryCheckpoints(machineRecord("", "uuid-2"))),
              (std::vector<std::string>{"other machine", "backup 3"}));
}

// Two settings objects of one InstanceID (a subclass and its base) reach the caller as one checkpoint.
TEST(CheckpointsOfOneInstanceId, AreListedOnce)
{
    hyperv_testing::HypervWmiHost host(true);
    std::filesystem::remove_all(host.root() + "/hyperv");
    const std::string ns = "root\\virtualization\\v2";
    host.repository().writeClass(ns, "Msvm_ComputerSystem",
                                 "class Msvm_ComputerSystem\nproperty Name string key\nproperty ElementName string\n"
                                 "instance\n  Name = \"uuid-1\"\n  ElementName = \"vm1\"\n");
    const std::string settings = "property InstanceID string key\nproperty ElementName string\n"
                                 "property VirtualSystemType string\n";
    host.repository().writeClass(ns, "Msvm_VirtualSystemSettingData",
                                 "class Msvm_VirtualSystemSettingData\n" + settings +
                                     "instance\n  InstanceID = \"cp1\"\n  ElementName = \"backup\"\n"
                                     "  VirtualSystemType = \"Microsoft:Hyper-V:Snapshot:Recovery\"\n");
    // The subclass holds an instance with the same key value. Its class name makes it a different
    // object path, so the host has two objects for one checkpoint.
    host.repository().writeClass(ns, "Msvm_VirtualSystemSettingDataView",
                                 "class Msvm_VirtualSystemSettingDataView : Msvm_VirtualSystemSettingData\n"
                                 "instance\n  InstanceID = \"cp1\"\n  ElementName = \"backup\"\n"
                                 "  VirtualSystemType = \"Microsoft:Hyper-V:Snapshot:Recovery\"\n");
    // Two associations tie the same machine to the two paths, so a walk from the machine meets
    // both.
    host.repository().writeClass(
        ns, "Msvm_SnapshotOfVirtualSystem",
        "class Msvm_SnapshotOfVirtualSystem\nqualifier Association\nproperty Antecedent ref key\n"
        "property Dependent ref key\n"
        "instance\n  Antecedent = \"Msvm_ComputerSystem.Name=\\\"uuid-1\\\"\"\n"
        "  Dependent = \"Msvm_VirtualSystemSettingData.InstanceID=\\\"cp1\\\"\"\n"
        "instance\n  Antecedent = \"Msvm_ComputerSystem.Name=\\\"uuid-1\\\"\"\n"
        "  Dependent = \"Msvm_VirtualSystemSettingDataView.InstanceID=\\\"cp1\\\"\"\n");
    HypervManagementService service;
    auto system = service.findComputerSystem("", "uuid-1");
    ASSERT_TRUE(system);
    // Both objects come back from the host ...
    auto all = service.wmi().associatorsOf(system->getRelPath(), "Msvm_VirtualSystemSettingData");
    ASSERT_TRUE(all);
    int count = 0;
    while (all->next(0))
        ++count;
    // Guards the check below: if the host returned one object only, a single checkpoint in the
    // list would prove nothing about removing duplicates.
    ASSERT_EQ(count, 2);
    // ... and one checkpoint reaches the caller.
    auto checkpoints = service.getRecoveryCheckpoints(machineRecord("vm1", "uuid-1"));
    EXPECT_EQ(elementNames(checkpoints), std::vector<std::string>{"backup"});
}

// In the older namespace deleting is refused and all three checkpoints stay. In the newer one each
// deletion must remove exactly the checkpoint whose path it was given, even after others have
// gone.
TEST_P(CheckpointsTest, DeletingNeedsTheNewerNamespaceAndRemovesOnlyThatCheckpoint)
{
    // The second checkpoint has a request line of its own, which must go with it; the machine's
    // text is compared whole further down.
    host.addMachine("uuid-1", "name=vm1\nstate=2\n"
                              "checkpoint=first\ncheckpointtype=recovery\n"
                              "checkpoint=second\ncheckpointtype=recovery\ncheckpointrequest=SnapshotType=32768\n"
                              "checkpoint=third\ncheckpointtype=recovery\n");
    HypervManagementService service;
    // This list is taken once, and its paths are used for all the deletions below, so they must
    // stay valid while the machine's text changes.
    auto checkpoints = service.getRecoveryCheckpoints(machineRecord("vm1", ""));
    ASSERT_EQ(checkpoints.size(), 3u);
    core_testing::LogCapture log;
    if (!v2()) {
        EXPECT_FALSE(service.deleteSnapshot(checkpoints[0]));
        EXPECT_NE(log.text().find("HypervManagementService::deleteSnapshot: Unable to delete snapshot of vm1 because "
                                  "the v2 namespace is not in use"),
                  std::string::npos)
            << log.text();
        EXPECT_EQ(service.getRecoveryCheckpoints(machineRecord("vm1", "")).size(), 3u);
        return;
    }
    // The second first: the third keeps its path and is the one its path names afterwards.
    ASSERT_TRUE(service.deleteSnapshot(checkpoints[1])) << log.text();
    EXPECT_EQ(elementNames(service.getRecoveryCheckpoints(machineRecord("vm1", ""))),
              (std::vector<std::string>{"first", "third"}));
    // The checkpoints left keep the ids they had.
    EXPECT_EQ(host.machineFile("uuid-1"), "name=vm1\nstate=2\n"
                                          "checkpoint=first\ncheckpointid=Microsoft:uuid-1:Checkpoint0\n"
                                          "checkpointtype=recovery\n"
                                          "checkpoint=third\ncheckpointid=Microsoft:uuid-1:Checkpoint2\n"
                                          "checkpointtype=recovery\n");
    ASSERT_TRUE(service.deleteSnapshot(checkpoints[2])) << log.text();
    EXPECT_EQ(elementNames(service.getRecoveryCheckpoints(machineRecord("vm1", ""))), std::vector<std::string>{"first"});
    // Gone already: Hyper-V refuses, and nothing else goes.
    EXPECT_FALSE(service.deleteSnapshot(checkpoints[1]));
    EXPECT_EQ(elementNames(service.getRecoveryCheckpoints(machineRecord("vm1", ""))), std::vector<std::string>{"first"});
    // Three deletions were asked for, but only the two that succeeded ran a job; the refused one
    // ran none.
    EXPECT_EQ(host.jobs(), (std::multiset<std::string>{"DestroySnapshot", "DestroySnapshot"}));
}

// A service that could not connect must refuse the deletion before it uses the requestor.
TEST(CheckpointsUnconnected, DeletingMakesNoWmiCall)
{
    hyperv_testing::HypervWmiHost host(true);
    host.addMachine("uuid-1", "name=vm1\nstate=2\ncheckpoint=first\ncheckpointtype=recovery\n");
    const uint32_t refused = 0x80041003; // access denied
    // The fault is in place only while the service is constructed. It is cleared before the
    // deletion, so the refusal comes from the service's own state and not from a second failed
    // call.
    platform::setFault("ConnectServer", refused);
    HypervManagementService service;
    platform::clearFaults();
    ASSERT_EQ(static_cast<uint32_t>(service.wmi().getLastError()), refused);
    // Made by hand, with the path the host would give its first checkpoint, since this service
    // cannot list any.
    auto checkpoint = std::make_shared<VirtualMachineSnapshot>();
    checkpoint->settingsPath = "Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:uuid-1:Checkpoint0\"";
    checkpoint->vmName = "vm1";
    core_testing::LogCapture log;
    EXPECT_FALSE(service.deleteSnapshot(checkpoint));
    EXPECT_NE(log.text().find("HypervManagementService::deleteSnapshot: Unable to delete snapshot of vm1 because the "
                              "WMI requestor is not connected"),
              std::string::npos)
        << log.text();
    // Any call on the requestor would have left its own result.
    EXPECT_EQ(static_cast<uint32_t>(service.wmi().getLastError()), refused);
    // The checkpoint is still in the machine's text.
    EXPECT_NE(host.machineFile("uuid-1").find("checkpoint=first"), std::string::npos);
}

// A running machine with two virtual hard disks (one of them on drive C:) and a DVD drive.
const char* const kMachineWithDisks = "name=vm1\nstate=2\n"
                                      "resource=Msvm_StorageAllocationSettingData\n"
                                      "resourceproperty=InstanceID string Microsoft:uuid-1\\disk0\n"
                                      "resourceproperty=HostResource string[] C:\\VMs\\a.vhdx\n"
                                      "resource=Msvm_ResourceAllocationSettingData\n"
                                      "resourceproperty=ResourceSubType string Microsoft:Hyper-V:Synthetic DVD Drive\n"
                                      "resource=Msvm_StorageAllocationSettingData\n"
                                      "resourceproperty=InstanceID string Microsoft:uuid-1\\disk1\n"
                                      "resourceproperty=HostResource string[] D:\\b.vhdx\n";

// A v2 host with one running machine and the files behind its disks. The host is declared before
// the service, so it exists when the service connects and outlives it. SetUp runs after both are
// built, so the machine is added under a service that is already connected.
class ReferencePointsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // These folders stand for the machine's drives C: and D:, where the disk paths of its
        // description lead.
        std::filesystem::create_directories(host.root() + "/drives/C/VMs");
        std::filesystem::create_directories(host.root() + "/drives/D");
        // A host with disks has the image-management service, whose change lists name the tracking identifiers.
        std::filesystem::create_directories(host.root() + "/disks");
        // Gives a.vhdx one changed extent, 4096 bytes from offset 0, under an older identifier;
        // b.vhdx gets no list. The tests below expect this extent again under the identifier a
        // conversion hands out.
        std::ofstream(host.root() + "/drives/C/VMs/a.vhdx.changes") << "id=rct:older\n0 4096\n";
        host.addMachine("uuid-1", kMachineWithDisks);
    }

    // Takes the checkpoint that the tests convert. ASSERT macros need a function that returns
    // void, so a failure is only recorded here and the pointer may come back null; a test that
    // uses it must check for itself.
    std::shared_ptr<VirtualMachineSnapshot> checkpoint()
    {
        auto taken = service.createSnapshot(machineRecord("vm1", "uuid-1"), true, "Talvoro Backup Job_1");
        EXPECT_TRUE(taken);
        return taken;
    }

    hyperv_testing::HypervWmiHost host{true};
    HypervManagementService service;
};

// Follows one conversion from the call to the change lists: the returned point, the pairs of disk
// and tracking identifiers, the machine's text, and then the lookups that a copy needs later.
TEST_F(ReferencePointsTest, ACheckpointBecomesAPointOfItsNameWithAPairPerDisk)
{
    auto taken = checkpoint();
    ASSERT_TRUE(taken);
    // Starts with a pair in the list to show that the conversion appends and leaves what was
    // there.
    std::vector<std::pair<std::string, std::string>> disks{{"kept", "pair"}};
    core_testing::LogCapture log;
    auto point = service.convertToReferencePoint(taken, disks);
    ASSERT_TRUE(point) << log.text();
    EXPECT_EQ(point->elementName, "Talvoro Backup Job_1");
    EXPECT_EQ(point->vmName, "vm1");
    EXPECT_EQ(point->vmUuid, "uuid-1");
    // The kept pair and one for each virtual hard disk; the DVD drive between the two disks adds
    // none.
    ASSERT_EQ(disks.size(), 3u);
    EXPECT_EQ(disks[0], (std::pair<std::string, std::string>{"kept", "pair"}));
    EXPECT_EQ(disks[1].first, "Microsoft:uuid-1\\disk0");
    EXPECT_EQ(disks[2].first, "Microsoft:uuid-1\\disk1");
    EXPECT_FALSE(disks[1].second.empty());
    // Each disk has a tracking identifier of its own.
    EXPECT_NE(disks[1].second, disks[2].second);

    // The machine holds the point and no longer the checkpoint.
    const std::string file = host.machineFile("uuid-1");
    // The word must be gone altogether, so no line that belonged to the checkpoint is left either.
    EXPECT_EQ(file.find("checkpoint"), std::string::npos) << file;
    EXPECT_NE(file.find("referencepoint=Talvoro Backup Job_1\n"), std::string::npos) << file;
    EXPECT_TRUE(service.getRecoveryCheckpoints(machineRecord("vm1", "uuid-1")).empty());
    auto points = service.getReferencePoint(machineRecord("vm1", ""));
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0]->settingsPath, point->settingsPath);

    // The copy engine's road: the identifier names the point again, each disk identifier its settings and file,
    // and the disk's change list answers for the new tracking identifier.
    const std::string id = VhdUtils::makeReferencePointId(point->settingsPath);
    // The identifier is the point's InstanceID, a comma and the machine's uuid;
    // makeReferencePointPath turns it back into a path that finds the object.
    EXPECT_EQ(id, "Microsoft:uuid-1:ReferencePoint0,uuid-1");
    auto found = service.wmi().getInstance(VhdUtils::makeReferencePointPath(id), 0);
    ASSERT_TRUE(found);
    // The point lists its tracking identifiers in the order in which the pairs were appended.
    EXPECT_EQ(found->getStringArrayProperty("ResilientChangeTrackingIdentifiers"),
              (std::vector<std::string>{disks[1].second, disks[2].second}));
    // The InstanceID contains a backslash, which WQL treats as an escape character, so it has to
    // go through wqlLiteral to match.
    auto storage = service.wmi().queryFirstInstance(
        "SELECT * FROM Msvm_StorageAllocationSettingData WHERE InstanceID='" + wqlLiteral(disks[1].first) + "'");
    ASSERT_TRUE(storage);
    EXPECT_EQ(storage->getStringArrayProperty("HostResource"), std::vector<std::string>{"C:\\VMs\\a.vhdx"});
    std::vector<Extent> extents;
    ASSERT_TRUE(VhdUtils::getVirtualDiskChanges(L"C:\\VMs\\a.vhdx", disks[1].second, 8192, extents)) << log.text();
    // The extent recorded before the conversion is found under the new identifier.
    EXPECT_EQ(extents, (std::vector<Extent>{{0, 4096}}));
    ASSERT_TRUE(VhdUtils::getVirtualDiskChanges(L"D:\\b.vhdx", disks[2].second, 8192, extents)) << log.text();
    // No changes were recorded for b.vhdx, so the call succeeds with an empty list, which differs
    // from a failure.
    EXPECT_TRUE(extents.empty());
    // The identifier of the other disk is refused: one disk's identifier does not open another's
    // list.
    EXPECT_FALSE(VhdUtils::getVirtualDiskChanges(L"D:\\b.vhdx", disks[1].second, 8192, extents));
}

// When the conversion leaves no new point, the caller gets a null pointer, an unchanged disk list
// and a machine that still has its checkpoint.
TEST_F(ReferencePointsTest, AJobThatLeavesNoPointGivesNothing)
{
    auto taken = checkpoint();
    ASSERT_TRUE(taken);
    // The machine is added again from its current text, which already holds the checkpoint, with
    // one line more that makes the conversion end without a point. Adding it from the constant
    // would lose the checkpoint.
    const std::string before = host.machineFile("uuid-1");
    host.addMachine("uuid-1", before + "fail=ConvertToReferencePoint empty\n");
    std::vector<std::pair<std::string, std::string>> disks{{"kept", "pair"}};
    core_testing::LogCapture log;
    EXPECT_FALSE(service.convertToReferencePoint(taken, disks));
    EXPECT_NE(log.text().find("HypervManagementService::convertToReferencePoint: Unable to find the newly created "
                              "ReferencePoint"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(disks, (std::vector<std::pair<std::string, std::string>>{{"kept", "pair"}}));
    EXPECT_EQ(service.getRecoveryCheckpoints(machineRecord("vm1", "")).size(), 1u);

    // A checkpoint that is not there: refused, nothing changes.
    auto gone = std::make_shared<VirtualMachineSnapshot>(*taken);
    gone->settingsPath = "Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:uuid-1:Checkpoint9\"";
    EXPECT_FALSE(service.convertToReferencePoint(gone, disks));
    EXPECT_EQ(disks.size(), 1u);
}

TEST_F(ReferencePointsTest, PointsAreListedAndDestroyedOneByOne)
{
    // Replaces the machine from SetUp with one that already has two points: one with an id made
    // from its position, one that states its own.
    host.addMachine("uuid-1", std::string(kMachineWithDisks) +
                                  "referencepoint=Talvoro Backup Job_0\n"
                                  "referencepointdisk=Microsoft:uuid-1\\disk0|rct:0\n"
                                  "referencepoint=user point\nreferencepointid=Microsoft:uuid-1:Mine\n");
    host.addMachine("uuid-2", "name=vm2\nreferencepoint=other machine\n");
    std::vector<std::pair<std::string, std::string>> disks;
    auto converted = service.convertToReferencePoint(checkpoint(), disks);
    ASSERT_TRUE(converted);
    auto points = service.getReferencePoint(machineRecord("vm1", "uuid-1"));
    ASSERT_EQ(elementNames(points), (std::vector<std::string>{"Talvoro Backup Job_0", "user point", "Talvoro Backup Job_1"}));
    // The new point's id is one no point had.
    EXPECT_EQ(VhdUtils::makeReferencePointId(converted->settingsPath), "Microsoft:uuid-1:ReferencePoint2,uuid-1");

    EXPECT_TRUE(service.destroyReferencePoint(points[0]));
    // The point with a stated id and the converted one both remain; only the point whose path was
    // given is gone.
    EXPECT_EQ(elementNames(service.getReferencePoint(machineRecord("vm1", ""))),
              (std::vector<std::string>{"user point", "Talvoro Backup Job_1"}));
    EXPECT_FALSE(service.destroyReferencePoint(points[0])) << "gone already";
    // Points of another machine are neither listed here nor touched by the deletion.
    EXPECT_EQ(elementNames(service.getReferencePoint(machineRecord("vm2", ""))), std::vector<std::string>{"other machine"});

    // Hyper-V's job fails: the point stays.
    host.addMachine("uuid-1", host.machineFile("uuid-1") + "fail=DestroyReferencePoint job 32768\n");
    core_testing::LogCapture log;
    // The job starts and ends with 32768; the call must report that as a failure and not take the
    // started job for success.
    EXPECT_FALSE(service.destroyReferencePoint(points[1]));
    EXPECT_NE(log.text().find("Method DestroyReferencePoint did not complete successfully: 32768"), std::string::npos)
        << log.text();
    EXPECT_EQ(service.getReferencePoint(machineRecord("vm1", "")).size(), 2u);
    // An unknown machine gives an empty list.
    EXPECT_TRUE(service.getReferencePoint(machineRecord("vm9", "")).empty());
}

// A production checkpoint holds the machine's storage as it stands, and its conversion names the machine's own
// disks, whose change lists then answer for the new tracking identifiers.
TEST_F(ReferencePointsTest, AMachinesOwnDisksAreHeldByItsCheckpointAndNamedByItsPoint)
{
    // These lines describe storage of the machine itself, where the other tests here use resource
    // lines. They are kept apart because the same text is expected again in the checkpoint and in
    // the machine after the conversion.
    const std::string storage = "configuration=C:\\VMs|vm1.vmcx|C:\\VMs\\Snapshots\ncontroller=scsi\n";
    // The hard disk states an id, from which the identifier of its settings is made below:
    // Own:Drive0 gives Own:Drive0:Disk.
    host.addMachine("uuid-1", "name=vm1\nstate=2\n" + storage + "drive=disk|0|0|C:\\VMs\\a.vhdx|id=Own:Drive0\n" +
                                  "drive=dvd|0|1|\n");
    auto taken = checkpoint();
    ASSERT_TRUE(taken);
    const std::string held = host.machineFile("uuid-1");
    // The checkpoint's copy follows its request line and repeats the configuration, controller and
    // drives, but the disk's line has no id there; only the machine's own drive keeps it.
    EXPECT_NE(held.find("checkpointrequest=SnapshotType=32768 ConsistencyLevel=1 IgnoreNonSnapshottableDisks=TRUE "
                        "GuestBackupType=2\n" +
                        storage + "drive=disk|0|0|C:\\VMs\\a.vhdx\ndrive=dvd|0|1|\n"),
              std::string::npos)
        << held;

    std::vector<std::pair<std::string, std::string>> disks;
    core_testing::LogCapture log;
    auto point = service.convertToReferencePoint(taken, disks);
    ASSERT_TRUE(point) << log.text();
    // One pair for the hard disk; the DVD drive has no disk to track.
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].first, "Own:Drive0:Disk");
    auto settings = service.wmi().queryFirstInstance(
        "SELECT * FROM Msvm_StorageAllocationSettingData WHERE InstanceID='" + wqlLiteral(disks[0].first) + "'");
    ASSERT_TRUE(settings);
    // The identifier in the pair leads to the settings of the machine's own drive, and these name
    // the file whose changes are read next.
    EXPECT_EQ(settings->getStringArrayProperty("HostResource"), std::vector<std::string>{"C:\\VMs\\a.vhdx"});
    std::vector<Extent> extents;
    ASSERT_TRUE(VhdUtils::getVirtualDiskChanges(L"C:\\VMs\\a.vhdx", disks[0].second, 8192, extents)) << log.text();
    EXPECT_EQ(extents, (std::vector<Extent>{{0, 4096}}));
    // The checkpoint went with its storage lines; the machine's own stay.
    const std::string after = host.machineFile("uuid-1");
    EXPECT_EQ(after.find("checkpoint"), std::string::npos) << after;
    // Searching backwards from position 0 can match only there, so this asks whether the text
    // begins with the machine's own lines, with the disk's id still in place.
    EXPECT_EQ(after.rfind("name=vm1\nstate=2\n" + storage + "drive=disk|0|0|C:\\VMs\\a.vhdx|id=Own:Drive0\n", 0), 0u)
        << after;
}

} // namespace
