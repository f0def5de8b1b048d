// The mount service's machine flows: a backed-up machine mounted, cloned and unmounted in its ten steps, with the
// undo of a failed step, the pass-through LUNs, the removal and the disk listing. The volumes are folder volumes of
// the host, the clone copies run the real copy engine, and the machines live in a small Hyper-V host of the test.
#include "hostagents/zurozira/virtualization/hyperv_mount_service.h"
#include "hostagents/zurozira/virtualization/mapped_lun_claims.h"

#include "hostagents/platform/disk_device_controls.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/disk/testing/diskpart_tool.h"
#include "hostagents/zurozira/hyperv/error_record.h"
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"
#include "hostagents/zurozira/hyperv/testing/hyperv_wmi_host.h"
#include "hostagents/zurozira/hyperv/testing/scvmm_script_fixture.h"
#include "hostagents/zurozira/jobs/backup/records/restore_volume_metadata_map.h"
#include "hostagents/zurozira/model/records/virtual_disk.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"
#include "hostagents/zurozira/model/staging_volume.h"
#include "hostagents/zurozira/model/testing/fake_restore_volume_set.h"
#include "hostagents/zurozira/session/execution_result.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/syncers/testing/syncer_host.h"
#include "hostagents/zurozira/virtualization/tests/random_file.h"
#include "rux/common/utils/string_utils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>

namespace {

namespace fs = std::filesystem;

// The machines of the host, each with its disks; a call named in `failing` fails. Every call is listed.
struct FlowHost {
    // What the fake host knows of one machine. The service is handed copies of both members, so it
    // can change the host's state only through the calls below.
    struct Machine {
        VirtualMachine record;
        std::vector<VirtualDisk> disks;
    };
    std::map<std::string, Machine> machines; // by uuid
    // Holds bare method names without arguments, such as "startVirtualMachine". A name stays in
    // force for every later call until a test clears the set.
    std::set<std::string> failing;
    // The configuration is read as the agent reads it (from the job's description), not made up here.
    bool readConfiguration = false;
    std::vector<std::string> calls;
    // Numbers the uuids of new machines (made-1, made-2) and stays 0 as long as none was made,
    // which tests use to show that a named machine was not made again.
    int made = 0;

    Machine* find(const std::string& name, const std::string& uuid)
    {
        // A uuid decides alone, and the name counts only when no uuid is given. The request's
        // machine is named vm1 even when it means the host's vm-u-1, so comparing both would find
        // nothing.
        for (auto& [id, machine] : machines)
            if (uuid.empty() ? machine.record.name == name : id == uuid)
                return &machine;
        return nullptr;
    }
    bool call(const std::string& line)
    {
        // Listed before the outcome is decided, so refused calls appear too. The name is the text
        // up to the first blank: "removeVirtualMachine u-1" is looked up as removeVirtualMachine.
        calls.push_back(line);
        return failing.count(line.substr(0, line.find(' '))) == 0;
    }
};

// Answers the mount service from a FlowHost. The factory makes a new object whenever one is asked
// for, so all state sits in the host behind the reference and nothing is kept here.
class FlowHypervService : public HypervManagementService {
public:
    explicit FlowHypervService(FlowHost& host) : HypervManagementService(WithoutConnection{}), host_(host) {}

    std::shared_ptr<VirtualMachine> getVirtualMachine(const std::string& name, const std::string& uuid) override
    {
        FlowHost::Machine* machine = host_.find(name, uuid);
        // A copy of the record, so the service cannot alter the host through it. Null stands for a
        // machine the host does not have.
        return machine ? std::make_shared<VirtualMachine>(machine->record) : nullptr;
    }
    std::vector<std::shared_ptr<VirtualDisk>> getVirtualMachineDisks(const std::shared_ptr<VirtualMachine>& vm,
                                                                     int flag) override
    {
        std::vector<std::shared_ptr<VirtualDisk>> disks;
        if (FlowHost::Machine* machine = host_.find(vm->name, vm->uuid))
            for (const VirtualDisk& disk : machine->disks)
                if (flag != 0 || !disk.passThrough)
                    disks.push_back(std::make_shared<VirtualDisk>(disk));
        return disks;
    }
    bool isEmulatedIdeController(const std::shared_ptr<VirtualDisk>& disk) override
    {
        return disk->controllerType == "IDE";
    }
    // Either runs the real reading of the job's description or makes up a small configuration. The
    // second way fixes the memory at 2048 and moves the names of disks and parents from the
    // backed-up volume to the mounted one, X:\VMs\child.avhdx to D:\VMs\child.avhdx, as the later
    // steps need them.
    int populateVmConfiguration(std::string& configPath, std::vector<std::shared_ptr<VirtualDisk>> disks,
                                std::shared_ptr<VirtualMachine> machine, const PathMap* pathMap) override
    {
        if (!host_.call("populateVmConfiguration " + configPath))
            return -1;
        if (host_.readConfiguration)
            return HypervManagementService::populateVmConfiguration(configPath, disks, machine, pathMap);
        machine->memorySize = 2048;
        for (const auto& disk : disks) {
            findMountedFile(pathMap, disk->fileName);
            for (std::string& parent : disk->parentFiles)
                findMountedFile(pathMap, parent);
        }
        return 0;
    }
    bool createVirtualMachine(const std::shared_ptr<VirtualMachine>& machine) override
    {
        if (!host_.call("createVirtualMachine " + machine->name + " at=" + machine->location))
            return false;
        // The uuid is written into the caller's record first and then copied into the host with
        // it. That is how the request learns which machine was made, and how an undo can name it.
        machine->uuid = "made-" + std::to_string(++host_.made);
        host_.machines[machine->uuid].record = *machine;
        // State 3 is off and 2 is running, as in Hyper-V's EnabledState. A new machine starts off
        // and without disks, which are added by a call of their own.
        host_.machines[machine->uuid].record.enabledState = 3;
        return true;
    }
    bool addDisksToVirtualMachine(const std::shared_ptr<VirtualMachine>& vm,
                                  const std::vector<std::shared_ptr<VirtualDisk>>& disks) override
    {
        std::string line = "addDisksToVirtualMachine " + vm->uuid;
        for (const auto& disk : disks)
            line += " " + disk->fileName;
        FlowHost::Machine* machine = host_.find(vm->name, vm->uuid);
        // The call is recorded first, so a refusal and an unknown machine both leave their line.
        // The failure text is stored for the thread, apart from the false that is returned.
        if (!host_.call(line) || !machine) {
            storeThreadFailure("the disks were refused");
            return false;
        }
        for (const auto& disk : disks)
            machine->disks.push_back(*disk);
        return true;
    }
    bool removeDiskFromVirtualMachine(const std::shared_ptr<VirtualMachine>& vm,
                                      const std::vector<std::shared_ptr<VirtualDisk>>& disks) override
    {
        std::string line = "removeDiskFromVirtualMachine " + vm->uuid;
        for (const auto& disk : disks)
            line += " " + disk->fileName;
        FlowHost::Machine* machine = host_.find(vm->name, vm->uuid);
        if (!host_.call(line) || !machine)
            return false;
        for (const auto& disk : disks)
            std::erase_if(machine->disks,
                          [&](const VirtualDisk& d) { return equalsNoCase(d.fileName, disk->fileName); });
        return true;
    }
    bool removeVirtualMachine(const std::shared_ptr<VirtualMachine>& vm) override
    {
        if (!host_.call("removeVirtualMachine " + vm->uuid))
            return false;
        // Erasing a uuid the host does not know does nothing, so only a name in `failing` makes a
        // removal fail.
        host_.machines.erase(vm->uuid);
        return true;
    }
    bool startVirtualMachine(const std::shared_ptr<VirtualMachine>& vm) override
    {
        return setState(host_.call("startVirtualMachine " + vm->uuid), vm, 2);
    }
    bool shutdownVirtualMachine(const std::shared_ptr<VirtualMachine>& vm) override
    {
        return setState(host_.call("shutdownVirtualMachine " + vm->uuid), vm, 3);
    }

private:
    // Receives the outcome of the call already recorded. The state changes only if that call
    // worked and the machine exists, so a failed start leaves the machine off.
    bool setState(bool ok, const std::shared_ptr<VirtualMachine>& vm, uint16_t state)
    {
        FlowHost::Machine* machine = host_.find(vm->name, vm->uuid);
        if (ok && machine)
            machine->record.enabledState = state;
        return ok && machine;
    }

    FlowHost& host_;
};

// The disk manager of the tests with its offline call recorded ("offlineDisk <disk> reenumerate=<0|1>").
class OfflineRecordingVdsManager : public disk_testing::RecordingVdsManager {
public:
    using RecordingVdsManager::RecordingVdsManager;
    int offlineDisk(std::string diskName, bool reenumerate) override
    {
        // The code comes from the journal, so a test can make the call fail with failWith(). Only
        // a disk whose call answered 0 counts as offline.
        const int code = journal().record("offlineDisk " + diskName + " reenumerate=" + (reenumerate ? "1" : "0"));
        if (code == 0)
            offline.insert(diskName);
        return code;
    }
    core_testing::CallJournal& journal() { return *journalOf; }
    // Has to be set right after construction, since journal() follows it without a check. SetUp
    // does this before anything can put a disk offline.
    core_testing::CallJournal* journalOf = nullptr;
    std::set<std::string> offline;
};

// The service with the test's volume set.
class FlowService : public HypervMountService {
public:
    explicit FlowService(SessionContext* session) : HypervMountService(nullptr, session) {}
    std::shared_ptr<RestoreVolumeSet> set;

protected:
    // Every request gets the same set, so its call log runs on across mounts and unmounts. Tests
    // clear it where they want the calls of one request only.
    std::shared_ptr<RestoreVolumeSet> newVolumeSet() override { return set; }
};

constexpr const char* kClones = "C:\\clones\\vm1";

// The backed-up volume X: of LUN L0 is mounted at D: (a folder volume of the host), holding a machine's disk and
// its parent. The job's request names the machine "vm1" to be made in C:\clones\vm1.
class MountFlowsTest : public syncers_testing::SyncerHost {
protected:
    void SetUp() override
    {
        SyncerHost::SetUp();
        ASSERT_NO_FATAL_FAILURE(seedForRealEngine("D"));
        manager_.reset();
        disks_.emplace(journal_);
        disks_->journalOf = &journal_;
        // Describes the volume on LUN L0 at offset 0 with a length of 4096, the same three values
        // that make up the unique id L0:0:4096 further down. They have to agree for the request's
        // X: to be found on this LUN.
        disks_->mappedLunMetadata = {"<logicalVolume volName=\"\\\\?\\Volume{l0}\\\" fsType=\"NTFS\"><hostObject "
                                     "uniqueId=\"L0\" volumeStartOffset=\"0\" volumeLength=\"4096\"/></logicalVolume>"};
        // Equal sizes but different seeds: a mix-up of child and base would show only in the
        // content, and same() compares just that.
        writeRandom("D:\\VMs\\child.avhdx", 1 << 20, 1);
        writeRandom("D:\\VMs\\base.vhdx", 1 << 20, 2);

        // The name given here is the one in the expected call lines, such as "unmountVolumes
        // generic_volume_0 0".
        auto set = std::make_shared<FakeRestoreVolumeSet>(std::make_shared<CallLog>(), "generic_volume_0");
        auto volume = std::make_shared<StagingVolume>();
        volume->setUuid("vol-d");
        volume->setMountPoint("D:\\");
        set->addStagingVolume(volume);
        SyncerVolumeMetadataMap syncerMap;
        VolumeDetails details;
        details.setVolUuid("vol-d");
        details.setMountPoint("D:\\");
        syncerMap.setVolumeDetails(details);
        set->syncerMaps.push_back(syncerMap);
        // Both records carry the same unique id, and only the current one has a mount point. This
        // pair links the backed-up volume to D:.
        VolumeDetails made, now;
        made.setUniqueId("L0:0:4096");
        now.setUniqueId("L0:0:4096");
        now.setMountPoint("D:\\");
        RestoreVolumeMetadataMap map;
        map.setVolumeDetails(made);
        map.setCurrentVolumeDetails(now);
        set->metadataMaps = {map};
        // set_ and the service share one object: tests change its results through the fake's own
        // type, while the service sees the interface.
        set_ = set;
        service_.set = set;

        HypervManagementService::setFactory([this] { return std::make_unique<FlowHypervService>(host_); });
        // Claims are held outside any service object, so those of an earlier test would otherwise
        // still refuse L0 here.
        MappedLunClaims::forgetAll();
    }
    void TearDown() override
    {
        // The factory's lambda holds this fixture, so it has to go before the fixture does.
        HypervManagementService::setFactory(nullptr);
        disks_.reset();
        SyncerHost::TearDown();
    }

    void writeRandom(const std::string& windowsPath, size_t size, unsigned seed)
    {
        virtualization_testing::writeRandomFile(hostPathOf(windowsPath), size, seed);
    }
    bool same(const std::string& a, const std::string& b)
    {
        return std::system(("cmp -s '" + hostPathOf(a).string() + "' '" + hostPathOf(b).string() + "'").c_str()) == 0;
    }
    // The link itself is looked at and not its target, so a link that leads nowhere still counts
    // as something left behind.
    bool exists(const std::string& windowsPath) { return fs::exists(fs::symlink_status(hostPathOf(windowsPath))); }
    bool logged(const std::string& text) { return log_->text().find(text) != std::string::npos; }

    // The request's machine: a new one named vm1 in the clone folder, or the host's machine of that uuid.
    std::shared_ptr<VirtualMachine> machine(const std::string& uuid = "")
    {
        auto vm = std::make_shared<VirtualMachine>();
        vm->name = "vm1";
        vm->uuid = uuid;
        vm->location = kClones;
        return vm;
    }
    // The backed-up disk as the request lists it.
    static std::shared_ptr<VirtualDisk> backedUpDisk()
    {
        auto disk = std::make_shared<VirtualDisk>();
        disk->name = "child";
        disk->fileName = "X:\\VMs\\child.avhdx";
        disk->parentFiles = {"X:\\VMs\\base.vhdx"};
        return disk;
    }
    FlowHost::Machine& hostMachine(const std::string& uuid, uint16_t state, std::vector<VirtualDisk> disks)
    {
        // Makes the entry if the uuid is new and overwrites it otherwise. The name vm-<uuid>
        // differs from the request's vm1 on purpose of the lookup: a test reaches such a machine
        // by its uuid only.
        FlowHost::Machine& m = host_.machines[uuid];
        m.record.name = "vm-" + uuid;
        m.record.uuid = uuid;
        m.record.enabledState = state;
        m.disks = std::move(disks);
        return m;
    }
    static VirtualDisk attached(const std::string& file, const std::string& controller = "SCSI")
    {
        VirtualDisk disk;
        disk.fileName = file;
        disk.controllerType = controller;
        return disk;
    }
    // A request on a host where nothing of L0 is mounted yet, unless `afterOthers`: then the requests before it
    // hold what they mounted.
    int mount(const std::string& operation, const std::shared_ptr<VirtualMachine>& vm,
              HypervMountService::VirtualDiskList disks, bool deleteVm = false, bool powerOn = false,
              bool afterOthers = false)
    {
        if (!afterOthers)
            MappedLunClaims::forgetAll();
        ExecutionResult result;
        // Reset for every request, so that the value read afterwards is this request's answer and
        // not one left by an earlier unmount.
        vmDeleted_ = false;
        return service_.mountVolumes(result, operation, "X:\\VMs\\vm1.vmcx", vm, {DiskMapDetails("X:\\", "0", "L0")},
                                     {}, disks, deleteVm, powerOn, &vmDeleted_);
    }

    FlowHost host_;
    std::optional<OfflineRecordingVdsManager> disks_;
    std::shared_ptr<FakeRestoreVolumeSet> set_;
    FlowService service_{&session_};
    bool vmDeleted_ = false;
};

TEST_F(MountFlowsTest, ACloneCopiesTheDisksIntoTheMachinesFolderAndAttachesTheCopies)
{
    auto disk = backedUpDisk();
    auto vm = machine();
    ASSERT_EQ(mount("clone", vm, {disk}), 0) << log_->text();
    EXPECT_EQ(service_.getMountStep(), 10);
    ASSERT_EQ(host_.machines.size(), 1u);
    const FlowHost::Machine& made = host_.machines.begin()->second;
    // The request's own record has received the uuid, which is how the caller can name the machine
    // in a later unmount.
    EXPECT_EQ(vm->uuid, made.record.uuid);
    EXPECT_EQ(made.record.location, kClones);
    EXPECT_EQ(made.record.memorySize, 2048u);
    ASSERT_EQ(made.disks.size(), 1u);
    EXPECT_EQ(made.disks[0].fileName, "C:\\clones\\vm1\\VMs\\child.avhdx");
    // The parent's name has to move together with the disk's. A copy that still named the base on
    // D: would depend on the mounted backup.
    EXPECT_EQ(made.disks[0].parentFiles, std::vector<std::string>{"C:\\clones\\vm1\\VMs\\base.vhdx"});
    EXPECT_TRUE(same("D:\\VMs\\child.avhdx", "C:\\clones\\vm1\\VMs\\child.avhdx"));
    EXPECT_TRUE(same("D:\\VMs\\base.vhdx", "C:\\clones\\vm1\\VMs\\base.vhdx"));
    // The job's reply lists the disks as the service left them.
    EXPECT_EQ(service_.getVmDiskList()[0]->fileName, "C:\\clones\\vm1\\VMs\\child.avhdx");
}

// The appliance sends the machine's description as the job's configuration file "vm_device_blob".
TEST_F(MountFlowsTest, AMountDefinesTheMachineTheJobsDescriptionDescribes)
{
    const fs::path blob =
        hostPathOf(std::string("C:\\agent\\tmpdata\\") + syncers_testing::kJobName + "\\vm_device_blob");
    fs::create_directories(blob.parent_path());
    // The temporary stream is closed at the end of this statement, so the whole description is on
    // disk before the mount reads it. Its one volume is named by the backed-up X: path, like the
    // disk in the request.
    std::ofstream(blob) << "<?xml version=\"1.0\"?><vm_device_blob><virtualMachine uniqueid=\"old\" generation=\"2\">"
                           "<vmvolumes><vmvolume filename=\"X:\\VMs\\child.avhdx\" isbootvmdk=\"true\" "
                           "controllertype=\"scsi\" controllerid=\"0\" controlleridentifier=\"S1\" diskid=\"3\"/>"
                           "</vmvolumes><netInterfaces><netInterface name=\"n1\" friendlyname=\"Adapter\" "
                           "switchname=\"External\"/></netInterfaces><processor quantity=\"4\"/>"
                           "<memory quantity=\"3072\"/></virtualMachine></vm_device_blob>";
    host_.readConfiguration = true;
    // The session is current only for the duration of the mount and is taken back before the first
    // ASSERT, which could leave the test with the pointer still set.
    SessionContext::setCurrent(&session_);
    auto disk = backedUpDisk();
    disk->parentFiles.clear();
    const int code = mount("mount", machine(), {disk});
    SessionContext::setCurrent(nullptr);
    ASSERT_EQ(code, 0) << log_->text();
    ASSERT_EQ(host_.machines.size(), 1u);
    const FlowHost::Machine& made = host_.machines.begin()->second;
    // The folder comes from the request, the generation, processors, memory and adapter from the
    // description. 3072 also shows that the fake's own configuration, with its 2048, was not used.
    EXPECT_EQ(made.record.location, kClones);
    EXPECT_EQ(made.record.generation, 2);
    EXPECT_EQ(made.record.processorCount, 4u);
    EXPECT_EQ(made.record.memorySize, 3072u);
    ASSERT_EQ(made.record.netInterfaces.size(), 1u);
    EXPECT_EQ(made.record.netInterfaces[0].friendlyName, "Adapter");
    ASSERT_EQ(made.disks.size(), 1u);
    // The file name has moved to the mounted volume, while the disk id and the controller
    // identifier, which the request did not give, are those of the description.
    EXPECT_EQ(made.disks[0].fileName, "D:\\VMs\\child.avhdx");
    EXPECT_EQ(made.disks[0].diskId, "3");
    EXPECT_EQ(made.disks[0].controllerIdentifier, "S1");
}

TEST_F(MountFlowsTest, AMountedLunIsRefusedToASecondMountUntilItsUnmount)
{
    ASSERT_EQ(mount("mount", machine(), {backedUpDisk()}), 0) << log_->text();
    ASSERT_EQ(host_.machines.size(), 1u);
    const std::string uuid = host_.machines.begin()->first;
    for (const char* operation : {"mount", "clone"}) {
        SCOPED_TRACE(operation);
        // A new capture for each round, so the refusal found below belongs to this operation and
        // not to the one before.
        log_.emplace();
        // The last argument keeps the claims of earlier requests. Without it mount() would forget
        // them first and the LUN would look free.
        EXPECT_EQ(mount(operation, machine(), {backedUpDisk()}, false, false, true), HypervMountService::kLunInUse);
        EXPECT_TRUE(logged("mountVolumes - the mapped LUN L0 is held by another mount of this host, error 5470"))
            << log_->text();
        EXPECT_EQ(host_.machines.size(), 1u);
        EXPECT_FALSE(exists(kClones + std::string("\\VMs")));
    }
    // The unmount lets go of it; a mount that fails lets go of what it claimed.
    disks_->volumeUuids = {{"D:\\VMs\\child.avhdx", "vol-d"}};
    disks_->lunExtents = {{"vol-d", {LunExtent("l0", 0, 4096)}}};
    ASSERT_EQ(mount("unmount", machine(uuid), {}, true, false, true), 0) << log_->text();
    // This failure comes after the LUN was claimed. The mount that follows works only if the
    // failed one gave its claim back.
    host_.failing = {"populateVmConfiguration"};
    EXPECT_EQ(mount("mount", machine(), {backedUpDisk()}, false, false, true), -1);
    host_.failing.clear();
    EXPECT_EQ(mount("mount", machine(), {backedUpDisk()}, false, false, true), 0) << log_->text();
}

// A mount that fails takes away what it mounted before it answers, and then holds nothing: the next mount of the
// LUN, by any job, is taken.
TEST_F(MountFlowsTest, AFailedMountUnmountsWhatItMountedAndLetsGoOfItsLuns)
{
    // One failure comes before the machine is made and the other after it, so the second round
    // also needs the new machine to be removed.
    for (const char* failing : {"populateVmConfiguration", "addDisksToVirtualMachine"}) {
        SCOPED_TRACE(failing);
        // Assigned in place: the factory and its services refer to host_ itself, so they see the
        // emptied host.
        host_ = FlowHost();
        set_->log->calls.clear();
        // The round before ended under another job's name, so the name is put back.
        session_.setJobName(syncers_testing::kJobName);
        host_.failing = {failing};
        EXPECT_NE(mount("mount", machine(), {backedUpDisk()}), 0);
        EXPECT_TRUE(host_.machines.empty());
        const auto& calls = set_->log->calls;
        const auto mounted = std::find(calls.begin(), calls.end(), "mountVolumes generic_volume_0");
        const auto unmounted = std::find(calls.begin(), calls.end(), "unmountVolumes generic_volume_0 0");
        ASSERT_NE(unmounted, calls.end()) << testing::PrintToString(calls);
        EXPECT_LT(mounted, unmounted);
        // The LUN is removed directly after its volume is unmounted. The other way round, the disk
        // would be taken from under a mounted volume.
        EXPECT_EQ(unmounted + 1, std::find(unmounted, calls.end(), "removeMappedLuns generic_volume_0 1 1"));

        host_.failing.clear();
        // A different job mounts next. The same job's name would leave open whether the claim was
        // dropped or merely recognised as its own.
        session_.setJobName("Job_4712");
        EXPECT_EQ(mount("mount", machine(), {backedUpDisk()}, false, false, true), 0) << log_->text();
    }
}

// A failed mount whose volume cannot be unmounted holds it until the unmount of its own job: no other job mounts
// it meanwhile, nor unmounts it.
TEST_F(MountFlowsTest, AFailedMountThatCannotUnmountHoldsItsLunUntilItsOwnUnmount)
{
    disks_->volumeUuids = {{"D:\\VMs\\child.avhdx", "vol-d"}};
    disks_->lunExtents = {{"vol-d", {LunExtent("l0", 0, 4096)}}};
    // The undo's unmount now fails, so the volume stays mounted and the LUN must stay claimed with
    // it.
    set_->unmountResult = 31;
    host_.failing = {"addDisksToVirtualMachine"};
    // The answer is the code of the step that failed. The 31 from the undo does not replace it.
    EXPECT_EQ(mount("mount", machine(), {backedUpDisk()}), HypervMountService::kAddVirtualDisksFailed);
    EXPECT_TRUE(host_.machines.empty());
    // The volume stays mounted, and so does its disk.
    const auto& calls = set_->log->calls;
    // The search for the LUN's removal starts at the failed unmount, because only what comes after
    // it belongs to the undo.
    const auto tried = std::find(calls.begin(), calls.end(), "unmountVolumes generic_volume_0 0");
    ASSERT_NE(tried, calls.end()) << testing::PrintToString(calls);
    EXPECT_EQ(std::find(tried, calls.end(), "removeMappedLuns generic_volume_0 1 1"), calls.end())
        << testing::PrintToString(calls);
    set_->unmountResult = 0;
    host_.failing.clear();

    session_.setJobName("Job_4712");
    EXPECT_EQ(mount("mount", machine(), {backedUpDisk()}, false, false, true), HypervMountService::kLunInUse);
    set_->log->calls.clear();
    EXPECT_EQ(mount("unmount", machine(), {}, false, false, true), HypervMountService::kLunInUse);
    // The refusal comes before the volume set is used at all, so the other job's volume is not
    // even tried.
    EXPECT_EQ(set_->log->calls, std::vector<std::string>{});
    EXPECT_TRUE(host_.machines.empty());

    // Back under the job that holds the LUN. The request names no machine, so the job's name alone
    // makes the unmount its own.
    session_.setJobName(syncers_testing::kJobName);
    EXPECT_EQ(mount("unmount", machine(), {}, false, false, true), 0) << log_->text();
    EXPECT_EQ(std::count(set_->log->calls.begin(), set_->log->calls.end(), "unmountVolumes generic_volume_0 0"), 1);
    session_.setJobName("Job_4712");
    EXPECT_EQ(mount("mount", machine(), {backedUpDisk()}, false, false, true), 0) << log_->text();
}

// An unmount is the mount's own when it comes from the mount's job or names the machine the mount made (which the
// appliance learnt from its reply); any other leaves the mount, its volume and its machine as they are.
TEST_F(MountFlowsTest, AnUnmountOfAnotherJobsMountIsRefusedAndTouchesNothing)
{
    disks_->volumeUuids = {{"D:\\VMs\\child.avhdx", "vol-d"}};
    disks_->lunExtents = {{"vol-d", {LunExtent("l0", 0, 4096)}}};
    ASSERT_EQ(mount("mount", machine(), {backedUpDisk()}), 0) << log_->text();
    ASSERT_EQ(host_.machines.size(), 1u);
    const std::string uuid = host_.machines.begin()->first;

    session_.setJobName("Job_4712");
    // Both lists are emptied after the mount, so any entry found below was made by one of the two
    // refused unmounts.
    set_->log->calls.clear();
    host_.calls.clear();
    EXPECT_EQ(mount("unmount", machine(), {}, true, false, true), HypervMountService::kLunInUse);
    // A uuid that is not the mount's own machine helps no more than giving none.
    EXPECT_EQ(mount("unmount", machine("u-other"), {}, true, false, true), HypervMountService::kLunInUse);
    EXPECT_EQ(set_->log->calls, std::vector<std::string>{});
    EXPECT_EQ(host_.calls, std::vector<std::string>{});
    EXPECT_EQ(host_.machines.count(uuid), 1u);

    // Still under the other job's name: here the uuid of the machine that the mount made is what
    // lets the unmount through.
    EXPECT_EQ(mount("unmount", machine(uuid), {}, true, false, true), 0) << log_->text();
    EXPECT_TRUE(host_.machines.empty());
    EXPECT_EQ(mount("mount", machine(), {backedUpDisk()}, false, false, true), 0) << log_->text();
}

// A LUN a mount holds is no machine's pass-through disk, and a pass-through LUN is mounted by nobody, until the
// holder lets go of it.
TEST_F(MountFlowsTest, AMountedLunAndAPassThroughLunAreRefusedToEachOther)
{
    disks_->volumeUuids = {{"D:\\VMs\\child.avhdx", "vol-d"}};
    disks_->lunExtents = {{"vol-d", {LunExtent("l0", 0, 4096)}}};
    // With this entry the search for the LUN finds a drive, so a refusal below comes from the
    // claim and not from a missing disk.
    disks_->scannedDisks = {{"l0", "\\\\.\\PHYSICALDRIVE5"}};
    StagingDiskDetails lun;
    lun.setStagingLun("l0");
    ExecutionResult result;

    ASSERT_EQ(mount("mount", machine(), {backedUpDisk()}), 0) << log_->text();
    ASSERT_EQ(host_.machines.size(), 1u);
    const std::string uuid = host_.machines.begin()->first;
    hostMachine("u-8", 3, {});
    host_.calls.clear();
    // Refused before the disk is put offline or attached. Taking it offline would pull the volume
    // from under the mount that is using it.
    EXPECT_EQ(service_.addRdmLuns(result, machine("u-8"), {lun}), HypervMountService::kLunInUse);
    EXPECT_TRUE(disks_->offline.empty());
    EXPECT_EQ(host_.calls, std::vector<std::string>{});
    EXPECT_TRUE(host_.machines["u-8"].disks.empty());

    ASSERT_EQ(mount("unmount", machine(uuid), {}, true, false, true), 0) << log_->text();
    // The unmount has released the LUN, so the same request is now accepted, and from here on the
    // machine's pass-through disk is the holder.
    ASSERT_EQ(service_.addRdmLuns(result, machine("u-8"), {lun}), 0) << log_->text();
    EXPECT_EQ(mount("mount", machine(), {backedUpDisk()}, false, false, true), HypervMountService::kLunInUse);
    EXPECT_EQ(mount("clone", machine(), {backedUpDisk()}, false, false, true), HypervMountService::kLunInUse);
    // Removing the pass-through disk releases the LUN again, which the last mount depends on.
    ASSERT_EQ(service_.removeRdmLuns(result, machine("u-8"), {lun}), 0) << log_->text();
    EXPECT_EQ(mount("mount", machine(), {backedUpDisk()}, false, false, true), 0) << log_->text();
}

TEST_F(MountFlowsTest, AMountAttachesTheFilesOfTheMountedVolume)
{
    auto disk = backedUpDisk();
    ASSERT_EQ(mount("mount", machine(), {disk}), 0) << log_->text();
    ASSERT_EQ(host_.machines.size(), 1u);
    const FlowHost::Machine& made = host_.machines.begin()->second;
    ASSERT_EQ(made.disks.size(), 1u);
    EXPECT_EQ(made.disks[0].fileName, "D:\\VMs\\child.avhdx");
    // A mount attaches the files where they lie, so unlike a clone it puts nothing into the
    // machine's folder.
    EXPECT_FALSE(exists(kClones + std::string("\\VMs")));
}

// Each step's failure: its code after its line, and only what this request made is undone.
TEST_F(MountFlowsTest, AFailedStepAnswersItsCodeAndUndoesOnlyWhatTheRequestMade)
{
    struct Case {
        const char* what;
        const char* operation;
        std::string uuid; // of an existing machine the request names
        std::function<void()> arrange;
        int code;
        const char* line;
        size_t machines; // on the host afterwards
    };
    // The codes 5179, 5517 and -1 are those the failing call itself gave. Creating a machine and
    // adding disks answer only false, so 562 and 5306 are put in by the service. Step 3 fails on a
    // real file in the clone's way. The last case names a machine that exists, so one machine must
    // be left.
    const Case cases[] = {
        {"step 0", "clone", "", [&] { journal_.failWith("getFsMetadataFromMappedLuns L0=0 local=", 5179); }, 5179,
         "mountVolumes - prepareMappedVolumes failed, error5179", 0},
        {"step 1", "clone", "", [&] { set_->mountResult = 5517; }, 5517,
         "mountVolumes - mountMappedVolumes failed, error5517", 0},
        {"step 2", "mount", "", [&] { host_.failing = {"populateVmConfiguration"}; }, -1,
         "mountVolumes - populateVmConfiguration failed, error-1", 0},
        {"step 3", "clone", "", [&] { writeRandom("C:\\clones\\vm1\\VMs\\child.avhdx", 10, 3); }, 5304,
         "mountVolumes - copyVirtualDisks failed, error5304", 0},
        {"step 4 of a clone", "clone", "", [&] { host_.failing = {"createVirtualMachine"}; }, 562,
         "mountVolumes - createVirtualMachine failed, error562", 0},
        {"step 5 of a clone", "clone", "", [&] { host_.failing = {"addDisksToVirtualMachine"}; }, 5306,
         "mountVolumes - addDisksToVM failed, error5306", 0},
        {"step 5 of a mount", "mount", "", [&] { host_.failing = {"addDisksToVirtualMachine"}; }, 5306,
         "mountVolumes - addDisksToVM failed, error5306", 0},
        {"step 5 on a named machine", "clone", "u-9",
         [&] {
             hostMachine("u-9", 3, {});
             host_.failing = {"addDisksToVirtualMachine"};
         },
         5306, "mountVolumes - addDisksToVM failed, error5306", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(hostPathOf("C:\\clones"));
        host_ = FlowHost();
        // The fixture is not set up again between cases, so the results changed by the first two
        // are put back to success here. The clone folder, the host and the log are renewed for the
        // same reason.
        journal_.failWith("getFsMetadataFromMappedLuns L0=0 local=", 0);
        set_->mountResult = 0;
        log_.emplace();
        c.arrange();
        // True only for step 3, whose own arrangement puts the file there. Comparing with this
        // value asks both things at once: copies made by the clone are gone, and a file it found
        // is kept.
        const bool staleBefore = exists("C:\\clones\\vm1\\VMs\\child.avhdx");
        EXPECT_EQ(mount(c.operation, machine(c.uuid), {backedUpDisk()}), c.code);
        EXPECT_TRUE(logged(c.line)) << log_->text();
        EXPECT_EQ(host_.machines.size(), c.machines);
        // A named machine is never made nor removed.
        if (!c.uuid.empty()) {
            EXPECT_EQ(host_.machines.count(c.uuid), 1u);
            // Finding the uuid is not enough, as a machine could have been made beside it and
            // removed again.
            EXPECT_EQ(host_.made, 0);
        }
        // The copies go; a file that was there before the clone stays; the backup is untouched.
        EXPECT_EQ(exists("C:\\clones\\vm1\\VMs\\child.avhdx"), staleBefore);
        EXPECT_FALSE(exists("C:\\clones\\vm1\\VMs\\base.vhdx"));
        EXPECT_TRUE(exists("D:\\VMs\\child.avhdx"));
        EXPECT_TRUE(exists("D:\\VMs\\base.vhdx"));
    }
}

// A parent that the clone did not copy (it lies on no mounted volume) is the host's own file: the undo keeps it.
TEST_F(MountFlowsTest, TheUndoOfACloneKeepsAParentItDidNotCopy)
{
    writeRandom("C:\\Host\\shared-base.vhdx", 4096, 5);
    auto disk = backedUpDisk();
    // The parent lies on the host's own C:, outside the mounted volume, so the clone copies the
    // child only and the record goes on naming the original parent. An undo that deleted whatever
    // the records name would delete it.
    disk->parentFiles = {"C:\\Host\\shared-base.vhdx"};
    host_.failing = {"addDisksToVirtualMachine"};
    EXPECT_EQ(mount("clone", machine(), {disk}), 5306);
    EXPECT_FALSE(exists("C:\\clones\\vm1\\VMs\\child.avhdx"));
    EXPECT_TRUE(exists("C:\\Host\\shared-base.vhdx"));
    EXPECT_TRUE(host_.machines.empty());
}

// A copy that cannot be removed is logged, and the others still go.
TEST_F(MountFlowsTest, TheUndoGoesOnPastACopyItCannotRemove)
{
    const fs::path faults = root_->path() / "faults.txt";
    // Error 5, access denied, for the deletion of this one copy. The base's copy has no fault and
    // shows whether the undo goes on.
    std::ofstream(faults) << "DeleteFile 5 0 " << hostPathOf("C:\\clones\\vm1\\VMs\\child.avhdx").string() << "\n";
    platform::clearFaults();
    host_.failing = {"addDisksToVirtualMachine"};
    const int code = mount("clone", machine(), {backedUpDisk()});
    // The fault is taken away before the checks, so it cannot reach anything after the mount.
    fs::remove(faults);
    platform::clearFaults();
    // The step's own code is answered even though the undo met an error as well.
    EXPECT_EQ(code, 5306);
    EXPECT_TRUE(logged("mountVolumes - could not delete C:\\clones\\vm1\\VMs\\child.avhdx, the undo goes on"))
        << log_->text();
    EXPECT_TRUE(exists("C:\\clones\\vm1\\VMs\\child.avhdx"));
    EXPECT_FALSE(exists("C:\\clones\\vm1\\VMs\\base.vhdx"));
    EXPECT_TRUE(host_.machines.empty());
}

TEST_F(MountFlowsTest, AnUnmountDetachesTheJobsDisksAndDeletesTheMachineOnlyWhenAllWereTheJobs)
{
    struct Case {
        const char* what;
        uint16_t state;
        std::vector<VirtualDisk> disks;
        bool deleteVm;
        int code;
        bool deleted;
        bool shutDown;
        std::vector<std::string> left; // the machine's disks afterwards, when it is kept
    };
    // The job's LUN is L0, which holds vol-d. A foreign disk on F: keeps the machine although
    // deletion was asked. A running machine is shut down only for a disk on IDE, because Hyper-V
    // cannot take such a disk from a running machine, while SCSI disks can be removed from it.
    const Case cases[] = {
        {"every disk on the job's LUN",
         3,
         {attached("D:\\VMs\\child.avhdx"), attached("D:\\VMs\\data.vhdx")},
         true,
         0,
         true,
         false,
         {}},
        {"one disk on another LUN",
         2,
         {attached("D:\\VMs\\child.avhdx"), attached("F:\\own.vhdx")},
         true,
         0,
         false,
         false,
         {"F:\\own.vhdx"}},
        {"no deletion asked", 3, {attached("D:\\VMs\\child.avhdx")}, false, 0, false, false, {}},
        {"running, the disk on IDE", 2, {attached("D:\\VMs\\child.avhdx", "IDE")}, false, 0, false, true, {}},
        {"running, the disk on SCSI", 2, {attached("D:\\VMs\\child.avhdx")}, false, 0, false, false, {}},
        // The first disk's volume cannot be found: that code, though the later disk is found.
        {"a failed lookup before a found disk",
         3,
         {attached("G:\\lost.vhdx"), attached("D:\\VMs\\child.avhdx")},
         true,
         -1,
         false,
         false,
         {"G:\\lost.vhdx", "D:\\VMs\\child.avhdx"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host_ = FlowHost();
        log_.emplace();
        set_->log->calls.clear();
        hostMachine("u-1", c.state, c.disks);
        // G:\lost.vhdx is left out, so the lookup of its volume fails. vol-f lies on L7, which
        // makes F:\own.vhdx a disk the job has no part in.
        disks_->volumeUuids = {
            {"D:\\VMs\\child.avhdx", "vol-d"}, {"D:\\VMs\\data.vhdx", "vol-d"}, {"F:\\own.vhdx", "vol-f"}};
        disks_->lunExtents = {{"vol-d", {LunExtent("l0", 0, 4096)}}, {"vol-f", {LunExtent("L7", 0, 4096)}}};
        EXPECT_EQ(mount("unmount", machine("u-1"), {}, c.deleteVm), c.code) << log_->text();
        EXPECT_EQ(vmDeleted_, c.deleted);
        EXPECT_EQ(host_.machines.count("u-1"), c.deleted ? 0u : 1u);
        const bool shutDown = std::count(host_.calls.begin(), host_.calls.end(), "shutdownVirtualMachine u-1") == 1;
        EXPECT_EQ(shutDown, c.shutDown);
        // Asked first, because operator[] would create an empty entry for a machine that was
        // deleted.
        if (!c.deleted) {
            std::vector<std::string> left;
            for (const VirtualDisk& disk : host_.machines["u-1"].disks)
                left.push_back(disk.fileName);
            EXPECT_EQ(left, c.left);
        }
        const auto& calls = set_->log->calls;
        // The volume is unmounted only when the disks were detached. After the failed lookup the
        // machine still holds both disks, so the volume under them has to stay.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "unmountVolumes generic_volume_0 0"), c.code == 0 ? 1 : 0);
    }
    // The log is renewed for every case, so these lines come from the last one. The case with the
    // lost volume therefore has to stay at the end of the table.
    EXPECT_TRUE(logged("findMountedVirtualDisks findVolumeUuid for G:\\lost.vhdx failed, error -1"));
    EXPECT_TRUE(logged("mountVolumes - removeDisksFromVM failed, error-1"));
}

TEST_F(MountFlowsTest, PowerOnStartsAMachineThatIsOffAndAFailedStartIsAWarningOnly)
{
    for (bool startFails : {false, true}) {
        SCOPED_TRACE(startFails ? "start fails" : "start works");
        host_ = FlowHost();
        // The service serves both rounds and keeps its warnings, so one from an earlier request
        // would be taken for this round's.
        service_.clearWarningMsg();
        hostMachine("u-2", 3, {});
        if (startFails)
            host_.failing = {"startVirtualMachine"};
        // The answer is 0 in both rounds: the unmount is done by then, and a machine that did not
        // start is told through the warning text.
        EXPECT_EQ(mount("unmount", machine("u-2"), {}, false, true), 0) << log_->text();
        EXPECT_EQ(host_.machines["u-2"].record.enabledState, startFails ? 3 : 2);
        EXPECT_EQ(service_.getWarningMsg().find("could not be started") != std::string::npos, startFails);
    }
    EXPECT_TRUE(logged("changePowerState poweron=True failed"));
    // A running machine is left alone.
    host_ = FlowHost();
    hostMachine("u-3", 2, {});
    EXPECT_EQ(mount("unmount", machine("u-3"), {}, false, true), 0);
    EXPECT_EQ(std::count(host_.calls.begin(), host_.calls.end(), "startVirtualMachine u-3"), 0);
}

TEST_F(MountFlowsTest, PassThroughLunsAreOfflineBeforeTheyAreAttachedAndDetachedAgainOnFailure)
{
    StagingDiskDetails lun;
    lun.setStagingLun("L5");
    ExecutionResult result;
    hostMachine("u-4", 3, {});
    // Not presented: the search gives up, nothing is attached.
    EXPECT_EQ(service_.addRdmLuns(result, machine("u-4"), {lun}), 5062);
    // Attaching waits for a LUN that may just have been presented, with a refresh and 50 retries.
    // The removal further down searches with 5 and no refresh.
    EXPECT_EQ(journal_.callsStartingWith("scanLun"),
              std::vector<std::string>{"scanLun L5 type=0 local= mapped=0 online=0 refresh=1 retries=50"});
    EXPECT_TRUE(host_.calls.empty());
    EXPECT_TRUE(logged("addRdmLuns, failed to  disk L5"));

    disks_->scannedDisks = {{"L5", "\\\\.\\PHYSICALDRIVE5"}};
    ASSERT_EQ(service_.addRdmLuns(result, machine("u-4"), {lun}), 0) << log_->text();
    // Hyper-V takes a physical disk for a machine only while it is offline on the host, so this
    // has to happen before the attach.
    EXPECT_EQ(disks_->offline, std::set<std::string>{"\\\\.\\PHYSICALDRIVE5"});
    ASSERT_EQ(host_.machines["u-4"].disks.size(), 1u);
    EXPECT_TRUE(host_.machines["u-4"].disks[0].passThrough);
    EXPECT_EQ(host_.machines["u-4"].disks[0].fileName, "\\\\.\\PHYSICALDRIVE5");

    // An attach that fails detaches what it was given (on a host where L5 is no machine's disk yet).
    MappedLunClaims::forgetAll();
    hostMachine("u-5", 3, {});
    host_.failing = {"addDisksToVirtualMachine"};
    HypervMountService::VirtualDiskList none;
    // Replaces the disk list that the service holds with an empty one, so the disk attached to u-4
    // is not carried into the next request.
    service_.takeMountRequest("", "", nullptr, {}, {}, none, false, false);
    EXPECT_EQ(service_.addRdmLuns(result, machine("u-5"), {lun}), 1);
    // The detach is the last call and follows the refused attach, naming the same drive. It is
    // sent although the machine holds no such disk.
    EXPECT_EQ(host_.calls.back(), "removeDiskFromVirtualMachine u-5 \\\\.\\PHYSICALDRIVE5");

    // An offline that fails is a LUN the connector cannot use.
    journal_.failWith("offlineDisk \\\\.\\PHYSICALDRIVE5 reenumerate=1", 7);
    // The offline call's own 7 is not passed on. The answer is 5062, the same as for a LUN that
    // was not found.
    EXPECT_EQ(service_.addRdmLuns(result, machine("u-5"), {lun}), 5062);
}

// On the simulated Hyper-V host: the LUN's disk ends offline in its own record, and the machine holds it as a
// pass-through disk until the LUN is removed from it.
TEST(PassThroughOnHostTest, ThePresentedLunsDiskIsOfflineAndTheMachineHoldsItUntilItsRemoval)
{
    const char* const uuid = "0b7a5f0e-0000-4000-8000-0000000000b7";
    hyperv_testing::HypervWmiHost host(true);
    MappedLunClaims::forgetAll();
    fs::create_directories(fs::path(host.root()) / "disks");
    // Creates an empty file, which the next line extends to 1 MiB. The number 3 ties the parts
    // together: the image 3.img, the scanned PHYSICALDRIVE3 and the HostDisk:3 expected in the
    // machine's file.
    std::ofstream(fs::path(host.root()) / "disks/3.img").close();
    fs::resize_file(fs::path(host.root()) / "disks/3.img", 1 << 20);
    // The machine already has a boot disk on its IDE controller and an empty SCSI controller, so
    // the pass-through drive is added to a machine that is in use.
    host.addMachine(uuid, "name=vm1\ncontroller=ide 0\ncontroller=scsi\ndrive=disk|0|0|C:\\VMs\\boot.vhdx\n");
    core_testing::CallJournal journal;
    disk_testing::RecordingVdsManager disks(journal);
    disks.scannedDisks = {{"L5", "\\\\.\\PHYSICALDRIVE3"}};
    core_testing::LogCapture log;

    HypervMountService service(nullptr, nullptr);
    ExecutionResult result;
    auto vm = std::make_shared<VirtualMachine>();
    vm->name = "vm1";
    vm->uuid = uuid;
    StagingDiskDetails lun;
    lun.setStagingLun("L5");
    ASSERT_EQ(service.addRdmLuns(result, vm, {lun}), 0) << log.text();
    const std::string file = host.machineFile(uuid);
    EXPECT_NE(file.find("HostResource string[] Msvm_DiskDrive.DeviceID=\"Microsoft:HostDisk:3\""), std::string::npos)
        << file;
    EXPECT_NE(file.find("ResourceSubType string Microsoft:Hyper-V:Physical Disk Drive"), std::string::npos) << file;
    // The attribute is read back through a newly opened handle, so the check rests on the disk's
    // own record and not on what the recorder noted.
    platform::HANDLE disk = platform::openDevice(L"\\\\.\\PHYSICALDRIVE3");
    ASSERT_NE(disk, platform::INVALID_HANDLE_VALUE);
    uint64_t attributes = 0;
    EXPECT_TRUE(platform::getDiskAttributes(disk, attributes));
    platform::closeHandle(disk);
    EXPECT_EQ(attributes & platform::DISK_ATTRIBUTE_OFFLINE, platform::DISK_ATTRIBUTE_OFFLINE);

    // Its removal takes the drive out of the machine again.
    ASSERT_EQ(service.removeRdmLuns(result, vm, {lun}), 0) << log.text();
    // Only the physical drive's resource is looked for. The text found above after the attach
    // shows that the search would have met it.
    EXPECT_EQ(host.machineFile(uuid).find("Microsoft:Hyper-V:Physical Disk Drive"), std::string::npos)
        << host.machineFile(uuid);
}

TEST_F(MountFlowsTest, RemovingPassThroughLunsPassesOverThoseNotFound)
{
    StagingDiskDetails found, missing;
    found.setStagingLun("L5");
    missing.setStagingLun("L6");
    ExecutionResult result;
    // Running and with the disk on IDE, the very combination that makes an unmount shut the
    // machine down, so the call list below can show that this removal does not.
    hostMachine("u-6", 2, {attached("\\\\.\\PHYSICALDRIVE5", "IDE"), attached("D:\\VMs\\child.avhdx")});
    host_.machines["u-6"].disks[0].passThrough = true;
    // A LUN that is not found is no failure: the answer is 0 and the machine is not touched.
    EXPECT_EQ(service_.removeRdmLuns(result, machine("u-6"), {missing}), 0);
    EXPECT_TRUE(host_.calls.empty());
    disks_->scannedDisks = {{"L5", "\\\\.\\PHYSICALDRIVE5"}};
    // The missing LUN stands first, so the found one is reached only if the search goes on past
    // it.
    EXPECT_EQ(service_.removeRdmLuns(result, machine("u-6"), {missing, found}), 0);
    // Not an unmount: a running machine is not shut down.
    EXPECT_EQ(host_.calls, std::vector<std::string>{"removeDiskFromVirtualMachine u-6 \\\\.\\PHYSICALDRIVE5"});
    EXPECT_EQ(host_.machines["u-6"].disks.size(), 1u);
    EXPECT_EQ(journal_.callsStartingWith("scanLun L5"),
              std::vector<std::string>{"scanLun L5 type=0 local= mapped=0 online=0 refresh=0 retries=5"});
}

TEST_F(MountFlowsTest, TheDisksOfAMachineAreListedAndAMissingMachineIs5276)
{
    ExecutionResult result;
    HypervMountService::VirtualDiskList request{backedUpDisk()};
    service_.takeMountRequest("", "", nullptr, {}, {}, request, false, false);
    EXPECT_EQ(service_.getVmDisks(result, machine("missing")), 5276);
    // A failed listing leaves the earlier list alone. The vectors hold shared pointers, so equal
    // means the very same records and not just similar ones.
    EXPECT_EQ(service_.getVmDiskList(), request);
    hostMachine("u-7", 2, {attached("D:\\a.vhdx"), attached("\\\\.\\PHYSICALDRIVE2")});
    host_.machines["u-7"].disks[1].passThrough = true;
    ASSERT_EQ(service_.getVmDisks(result, machine("u-7")), 0);
    // The pass-through drive is not listed, which leaves one of the machine's two disks.
    ASSERT_EQ(service_.getVmDiskList().size(), 1u);
    EXPECT_EQ(service_.getVmDiskList()[0]->fileName, "D:\\a.vhdx");
}

// A backup may hold a link to any file of the host: the mount's permission walk leaves the link's target alone.
TEST_F(MountFlowsTest, AMountLeavesTheTargetOfALinkInTheBackupAsItWas)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the owner and access list need root";
    writeRandom("C:\\outside\\secret", 16, 4);
    const fs::path secret = hostPathOf("C:\\outside\\secret");
    // An owner that no part of the mount uses, so a change of owner through one of the links would
    // show.
    ASSERT_EQ(::chown(secret.c_str(), 4321, 4321), 0);
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    // Two ways lead to the secret: a link to the file itself, and a link to its folder that a walk
    // could step into. Both lie inside the backup's folder.
    fs::create_symlink(secret, hostPathOf("D:\\VMs\\link"));
    fs::create_directory_symlink(hostPathOf("C:\\outside"), hostPathOf("D:\\VMs\\folder-link"));
    const auto acl = [&](const fs::path& path) {
        return disk_testing::commandOutput("getfacl --omit-header --numeric --absolute-names '" + path.string() + "'");
    };
    const std::string before = acl(secret);
    // The word struct is needed, since a function named stat hides the type.
    struct stat status {};

    ASSERT_EQ(mount("mount", machine(), {backedUpDisk()}), 0) << log_->text();
    ASSERT_EQ(::stat(secret.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 4321u);
    EXPECT_EQ(acl(secret), before);
    // The backup's own files were given to the agent's account.
    EXPECT_NE(acl(hostPathOf("D:\\VMs\\child.avhdx")).find("group:0:rwx"), std::string::npos);
}

TEST_F(MountFlowsTest, AFolderOfTheMountThatCannotBeListedIsPassedOverWithAWarning)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the owner and access list need root";
    const auto acl = [&](const std::string& windowsPath) {
        return disk_testing::commandOutput("getfacl --omit-header --numeric --absolute-names '" +
                                           hostPathOf(windowsPath).string() + "'");
    };
    const std::string before = acl("D:\\VMs\\child.avhdx");
    // D:\ is listed first, then its one folder VMs, which fails.
    platform::clearFaults();
    // Error 5, access denied, on the second call of that function. This depends on the order of
    // the walk: one more listing before it would move the failure to another folder.
    platform::setFault("FindFirstFileExW", 5, 2);
    const int code = mount("mount", machine(), {backedUpDisk()});
    platform::clearFaults();
    EXPECT_EQ(code, 0) << log_->text();
    EXPECT_TRUE(logged("copyVirtualDisks - cannot list D:\\VMs, its files keep their permissions")) << log_->text();
    // The file is as it was, and the mount still succeeds: a folder that cannot be listed costs
    // only its permissions.
    EXPECT_EQ(acl("D:\\VMs\\child.avhdx"), before);
    EXPECT_EQ(host_.machines.size(), 1u);
}

// The removal of a machine through the virtual-machine manager runs its script for the machine's uuid, as the
// request's account.
class RemoveVmTest : public hyperv_testing::ScvmmScriptFixture {
protected:
    void SetUp() override
    {
        ScvmmScriptFixture::SetUp();
        // The script fixture has no Hyper-V host of its own, so the service is given the fake one,
        // which here holds no machines.
        HypervManagementService::setFactory([this] { return std::make_unique<FlowHypervService>(host_); });
    }
    void TearDown() override
    {
        HypervManagementService::setFactory(nullptr);
        ScvmmScriptFixture::TearDown();
    }
    FlowHost host_;
};

TEST_F(RemoveVmTest, RunsTheRemovalScriptWithTheMachinesUuid)
{
    writePowershell("");
    HypervMountService service(nullptr, nullptr);
    ExecutionResult result;
    auto vm = std::make_shared<VirtualMachine>();
    vm->name = "vm9";
    vm->uuid = "u-9";
    // The account that the script fixture knows, so the log-on works and the script can run.
    vm->userName = "scvmm";
    vm->password = "pw";
    ASSERT_EQ(service.removeVM(result, vm), 0) << log_.text();
    const std::vector<std::string> args = recordedArguments();
    // Looked up by value and not by position, so the check holds wherever the script's argument
    // list has it.
    const auto id = std::find(args.begin(), args.end(), "-ID:u-9");
    EXPECT_NE(id, args.end());
    EXPECT_NE(
        std::find_if(args.begin(), args.end(),
                     [](const std::string& a) { return a.find("VMMRemoveVirtualMachine.ps1") != std::string::npos; }),
        args.end());
    // An account that cannot log on runs nothing, and the removal fails.
    fs::remove(record_);
    // The record of the first run was deleted just before, so a file found afterwards could only
    // come from a script started with the wrong password.
    vm->password = "wrong";
    EXPECT_EQ(service.removeVM(result, vm), 1);
    EXPECT_FALSE(fs::exists(record_));
    EXPECT_NE(log_.text().find("removeVM - removeVirtualMachine vm vm9(u-9) failed"), std::string::npos);
}

} // namespace
