/*
 * Stands in for the Hyper-V management service in tests, answering from maps the test fills. The
 * fixture's constructor installs a factory whose services hold only a reference back to the
 * fixture, so state outlives a service object and is shared by the services made; the fixture must
 * outlive them. A call is journaled first, and a nonzero code from the journal replaces the normal
 * answer, except in isReplicaVM. Checkpoints and reference points sit in lists per machine:
 * createSnapshot appends, convertToReferencePoint takes an entry out of one list and adds a point
 * to the other, and the delete calls remove by settings path.
 */
#include "hostagents/zurozira/hyperv/testing/hyperv_fixture.h"

#include "hostagents/zurozira/hyperv/error_record.h"
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"

namespace hyperv_testing {

namespace {

class FixtureService : public HypervManagementService {
public:
    explicit FixtureService(HypervFixture& fixture) : HypervManagementService(WithoutConnection{}), fixture_(fixture) {}

    // The lookup goes by name alone; the uuid is only journaled, so a mismatched one still finds
    // the machine. The pointer returned is the fixture's own object, not a copy.
    std::shared_ptr<VirtualMachine> getVirtualMachine(const std::string& name, const std::string& uuid) override
    {
        if (fixture_.journal.record("getVirtualMachine " + name + " " + uuid) != 0)
            return nullptr;
        auto found = fixture_.machines.find(name);
        return found == fixture_.machines.end() ? nullptr : found->second;
    }

    std::vector<std::shared_ptr<VirtualDisk>> getVirtualMachineDisks(const std::shared_ptr<VirtualMachine>& machine,
                                                                     int flag) override
    {
        std::string id = machine ? machine->uuid : std::string();
        if (fixture_.journal.record("getVirtualMachineDisks " + id + " flag=" + std::to_string(flag)) != 0)
            return {};
        auto found = fixture_.disks.find(id);
        return found == fixture_.disks.end() ? std::vector<std::shared_ptr<VirtualDisk>>() : found->second;
    }

    bool isReplicaVM(const std::string& name, const std::string& uuid) override
    {
        fixture_.journal.record("isReplicaVM " + name + " " + uuid);
        // The journal's code is not looked at, so it cannot force an answer here; the set decides,
        // by name and not by uuid.
        return fixture_.replicas.count(name) != 0;
    }

    int getCheckpointType(const std::string& name, const std::string& uuid) override
    {
        // A nonzero code is itself returned as the type, so a test can dictate an answer through
        // the journal without touching checkpointTypes.
        if (int code = fixture_.journal.record("getCheckpointType " + name + " " + uuid))
            return code;
        auto found = fixture_.checkpointTypes.find(uuid);
        return found == fixture_.checkpointTypes.end() ? 0 : found->second;
    }

    bool getFilesToBackup(const std::shared_ptr<VirtualMachine>& machine, uint32_t mode,
                          std::vector<VmBackupFile>& files) override
    {
        const std::string id = uniqueIdOf(machine);
        if (fixture_.journal.record("getFilesToBackup " + id + " mode=" + std::to_string(mode)) != 0)
            return false;
        // The caller's list is replaced, not extended. With operator[] an unknown id or mode
        // yields an empty list and still counts as success, so true does not mean there are files.
        files = fixture_.backupFiles[id][mode];
        return true;
    }

    std::vector<std::shared_ptr<VirtualMachineSnapshot>>
    getRecoveryCheckpoints(const std::shared_ptr<VirtualMachine>& machine) override
    {
        const std::string id = uniqueIdOf(machine);
        if (fixture_.journal.record("getRecoveryCheckpoints " + id) != 0)
            return {};
        return fixture_.checkpoints[id];
    }

    std::shared_ptr<VirtualMachineSnapshot> createSnapshot(const std::shared_ptr<VirtualMachine>& machine,
                                                           bool applicationConsistent,
                                                           const std::string& name) override
    {
        const std::string id = uniqueIdOf(machine);
        // Cleared before the journal is asked, so that after a success the thread does not still
        // carry the error of an earlier call.
        threadErrorRecord() = ErrorRecord();
        if (int code = fixture_.journal.record("createSnapshot " + id +
                                               (applicationConsistent ? " consistent=1" : " consistent=0"))) {
            ErrorRecord failure;
            failure.code = code;
            failure.message = fixture_.snapshotFailureText;
            ErrorRecord::storeForThread(failure);
            return nullptr;
        }
        // Reached on success only. The journal line has the id but not the name, so the requested
        // name is kept here: "nightly" with true gives "nightly consistent=1".
        fixture_.snapshotRequests.push_back(name + (applicationConsistent ? " consistent=1" : " consistent=0"));
        return fixture_.addCheckpoint(id, name);
    }

    bool deleteSnapshot(const std::shared_ptr<VirtualMachineSnapshot>& snapshot) override
    {
        // The null test must come first, since the journal text reads the snapshot. A null is
        // therefore not journaled, and a nonzero code returns before the list is touched.
        if (!snapshot || fixture_.journal.record("deleteSnapshot " + snapshot->vmUuid + " " + snapshot->elementName))
            return false;
        return removeByPath(fixture_.checkpoints[snapshot->vmUuid], snapshot->settingsPath) != nullptr;
    }

    std::shared_ptr<VirtualMachineSnapshot>
    convertToReferencePoint(const std::shared_ptr<VirtualMachineSnapshot>& snapshot,
                            std::vector<std::pair<std::string, std::string>>& pairs) override
    {
        if (!snapshot ||
            fixture_.journal.record("convertToReferencePoint " + snapshot->vmUuid + " " + snapshot->elementName))
            return nullptr;
        std::shared_ptr<VirtualMachineSnapshot> checkpoint =
            removeByPath(fixture_.checkpoints[snapshot->vmUuid], snapshot->settingsPath);
        if (!checkpoint)
            return nullptr;
        // Numbering restarts with each call and follows the order of the machine's disk list:
        // disks a.vhdx and b.vhdx give (a.vhdx, rct-1) and (b.vhdx, rct-2). Pairs are appended, so
        // whatever the caller's vector held stays in front.
        int n = 0;
        for (const std::shared_ptr<VirtualDisk>& disk : fixture_.disks[snapshot->vmUuid])
            pairs.emplace_back(disk->fileName, "rct-" + std::to_string(++n));
        // The point is a new object with a path of its own; the snapshot the caller passed in
        // still carries the old checkpoint path.
        return fixture_.addReferencePoint(snapshot->vmUuid, checkpoint->elementName);
    }

    std::vector<std::shared_ptr<VirtualMachineSnapshot>>
    getReferencePoint(const std::shared_ptr<VirtualMachine>& machine) override
    {
        const std::string id = uniqueIdOf(machine);
        if (fixture_.journal.record("getReferencePoint " + id) != 0)
            return {};
        return fixture_.referencePoints[id];
    }

    bool destroyReferencePoint(const std::shared_ptr<VirtualMachineSnapshot>& point) override
    {
        if (!point || fixture_.journal.record("destroyReferencePoint " + point->vmUuid + " " + point->elementName))
            return false;
        return removeByPath(fixture_.referencePoints[point->vmUuid], point->settingsPath) != nullptr;
    }

private:
    static std::string uniqueIdOf(const std::shared_ptr<VirtualMachine>& machine)
    {
        return machine ? machine->uuid : std::string();
    }
    // Takes the entry of the path out of the list; null when none has it.
    static std::shared_ptr<VirtualMachineSnapshot> removeByPath(std::vector<std::shared_ptr<VirtualMachineSnapshot>>& list,
                                                                const std::string& path)
    {
        for (auto it = list.begin(); it != list.end(); ++it)
            if ((*it)->settingsPath == path) {
                // The pointer is copied before erase, which destroys the list's element and
                // invalidates the iterator; returning at once keeps the loop from advancing it.
                std::shared_ptr<VirtualMachineSnapshot> found = *it;
                list.erase(it);
                return found;
            }
        return nullptr;
    }

    HypervFixture& fixture_;
};

std::shared_ptr<VirtualMachineSnapshot> makeSnapshot(const std::map<std::string, std::shared_ptr<VirtualMachine>>& machines,
                                                     const std::string& uniqueId, const std::string& name,
                                                     const std::string& path)
{
    auto snapshot = std::make_shared<VirtualMachineSnapshot>();
    snapshot->settingsPath = path;
    snapshot->elementName = name;
    snapshot->vmUuid = uniqueId;
    // The map is keyed by name, so the owner is found by scanning for its uuid. An id no machine
    // has leaves vmName as constructed; if two machines share a uuid, the last name in map order
    // wins.
    for (const auto& [machineName, machine] : machines)
        if (machine->uuid == uniqueId)
            snapshot->vmName = machineName;
    return snapshot;
}

std::vector<std::string> namesOf(const std::vector<std::shared_ptr<VirtualMachineSnapshot>>& list)
{
    std::vector<std::string> names;
    for (const std::shared_ptr<VirtualMachineSnapshot>& entry : list)
        names.push_back(entry->elementName);
    return names;
}

} // namespace

HypervFixture::HypervFixture(core_testing::CallJournal& journal) : journal(journal)
{
    HypervManagementService::setFactory([this] { return std::make_unique<FixtureService>(*this); });
}

// The factory captures this, so it is uninstalled before the object goes away. setFactory is
// static, so this drops whichever factory is set at the time, and the lifetimes of two fixtures
// must not overlap.
HypervFixture::~HypervFixture() { HypervManagementService::setFactory(nullptr); }

std::shared_ptr<VirtualMachine> HypervFixture::addMachine(const std::string& name, const std::string& uniqueId)
{
    auto machine = std::make_shared<VirtualMachine>();
    machine->uuid = uniqueId;
    // Reusing a name replaces the earlier machine, while disks and checkpoints stay, being keyed
    // by unique id. The machine's own name field is not set here.
    machines[name] = machine;
    return machine;
}

std::shared_ptr<VirtualDisk> HypervFixture::addDisk(const std::string& uniqueId, const std::string& filePath,
                                                    bool bootDisk, uint64_t maxCapacity, uint64_t fileSize)
{
    auto disk = std::make_shared<VirtualDisk>();
    // In C:\vms\a.vhdx the last backslash is at index 6, so the name starts at 7: a.vhdx. Without
    // a backslash npos + 1 wraps to 0 and the whole path becomes the name.
    disk->name = filePath.substr(filePath.find_last_of('\\') + 1);
    disk->fileName = filePath;
    disk->boot = bootDisk;
    disk->maximumCapacity = maxCapacity;
    disk->fileSize = fileSize;
    disks[uniqueId].push_back(disk);
    return disk;
}

std::shared_ptr<VirtualMachineSnapshot> HypervFixture::addCheckpoint(const std::string& uniqueId, const std::string& name)
{
    std::vector<std::shared_ptr<VirtualMachineSnapshot>>& list = checkpoints[uniqueId];
    // One counter serves checkpoints and reference points: a first checkpoint gets number 1 and
    // the reference point converted from it number 2. removeByPath depends on these distinct
    // paths, since names may repeat.
    auto checkpoint = makeSnapshot(machines, uniqueId, name,
                                   "Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:" + uniqueId + ":Checkpoint" +
                                       std::to_string(++pointsMade) + "\"");
    list.push_back(checkpoint);
    return checkpoint;
}

std::shared_ptr<VirtualMachineSnapshot> HypervFixture::addReferencePoint(const std::string& uniqueId,
                                                                         const std::string& name)
{
    auto point = makeSnapshot(machines, uniqueId, name,
                              "Msvm_VirtualSystemReferencePoint.InstanceID=\"Microsoft:" + uniqueId +
                                  ":ReferencePoint" + std::to_string(++pointsMade) +
                                  "\",VirtualSystemIdentifier=\"" + uniqueId + "\"");
    referencePoints[uniqueId].push_back(point);
    return point;
}

std::vector<std::string> HypervFixture::checkpointNames(const std::string& uniqueId) const
{
    // operator[] may insert and so cannot be used in a const method; with find, an unknown id
    // gives an empty list.
    auto found = checkpoints.find(uniqueId);
    return found == checkpoints.end() ? std::vector<std::string>() : namesOf(found->second);
}

std::vector<std::string> HypervFixture::referencePointNames(const std::string& uniqueId) const
{
    auto found = referencePoints.find(uniqueId);
    return found == referencePoints.end() ? std::vector<std::string>() : namesOf(found->second);
}

} // namespace hyperv_testing
