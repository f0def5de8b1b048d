// The machine side of the mount service: mounting, cloning and unmounting a backed-up machine in ten steps, the
// pass-through LUNs, the removal of a machine through the virtual-machine manager and the listing of its disks.
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/handle.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/disk/records/lun_descriptor.h"
#include "hostagents/zurozira/disk/records/lun_extent.h"
#include "hostagents/zurozira/hyperv/error_record.h"
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"
#include "hostagents/zurozira/jobs/backup/records/restore_volume_metadata_map.h"
#include "hostagents/zurozira/model/records/virtual_disk.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"
#include "hostagents/zurozira/model/restore_volume_set.h"
#include "hostagents/zurozira/virtualization/hyperv_mount_service.h"
#include "hostagents/zurozira/virtualization/mapped_lun_claims.h"
#include "hostagents/zurozira/virtualization/vm_folder.h"
#include "rux/common/utils/string_utils.h"

#include <functional>
#include <iterator>
#include <set>

namespace {

// A machine in any other state, such as paused or saved, matches neither value: it is not shut
// down before its disks are taken out, and it is not started either.
constexpr uint16_t kMachineRunning = 2;
constexpr uint16_t kMachineOff = 3;
// How many rounds the disk manager looks for a pass-through LUN's disk before it gives up.
constexpr int32_t kAddRdmScanRounds = 50;
// A LUN not found within these rounds is skipped by the removal, while the same miss makes an
// addition fail.
constexpr int32_t kRemoveRdmScanRounds = 5;

bool isOperation(const std::string& operation, const char* name) { return equalsNoCase(operation, name); }

// The steps that define a machine and attach disks run for these two operations only. An unmount
// passes through the same list of steps and skips them.
bool mountsMachine(const std::string& operation)
{
    return isOperation(operation, "mount") || isOperation(operation, "clone");
}

// Gives an empty name for a missing machine, so log lines and claims can be written without a
// check of the pointer.
std::string machineName(const HypervisorMountService::VirtualMachinePtr& machine)
{
    return machine ? machine->name : std::string();
}

std::string machineUuid(const HypervisorMountService::VirtualMachinePtr& machine)
{
    return machine ? machine->uuid : std::string();
}

// The mapped LUNs the request's object mappings name: those a mount claims.
std::vector<std::string> mappedLuns(const HypervisorMountService::DiskMapList& diskMappings)
{
    // Mappings without a mapped LUN are left out, and the list may be empty. Duplicates are kept.
    std::vector<std::string> luns;
    for (const DiskMapDetails& mapping : diskMappings)
        if (!mapping.getMappedLunId().empty())
            luns.push_back(mapping.getMappedLunId());
    return luns;
}

// Asks Hyper-V again on every call, because the caller's record may hold an old power state. Null
// means no machine was given or none was found.
std::shared_ptr<VirtualMachine> findMountMachine(HypervManagementService& hyperv,
                                            const HypervisorMountService::VirtualMachinePtr& machine)
{
    return machine ? hyperv.getVirtualMachine(machine->name, machine->uuid) : nullptr;
}

// The files below one folder, depth first. Links are neither listed nor entered (a backup may hold a link to any
// file of this host); a folder that cannot be listed is passed over with a warning.
void collectFilesBelow(const std::string& folder, std::vector<std::string>& files)
{
    // A drive's root ends in its separator already.
    const std::string prefix = folder.back() == '\\' ? folder : folder + "\\";
    platform::FindData entry;
    platform::HANDLE search = platform::findFirstFileExW(platform::fromUtf8(prefix + "*"), entry, false);
    if (search == platform::INVALID_HANDLE_VALUE) {
        SystemError error;
        LOG_WARN("copyVirtualDisks - cannot list %s, its files keep their permissions: %s", folder, error);
        return;
    }
    // The search has already delivered its first entry, so the body must run once before the next
    // one is fetched.
    do {
        // Entering either of these would walk the same folder, or its parent, again without end.
        const std::string name = platform::toUtf8(entry.name);
        if (name == "." || name == "..")
            continue;
        const std::string path = prefix + name;
        // Checked before the attributes, which are not relied on when the entry could not be read.
        if (entry.statusError != 0) {
            LOG_WARN("copyVirtualDisks - cannot read %s, it keeps its permissions: %s", path,
                     SystemError(static_cast<int32_t>(entry.statusError)));
        } else if ((entry.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            // This test comes before the one for folders because a junction carries both
            // attributes and would otherwise be entered. Only entries are tested, not the starting
            // folder, so a volume mounted on a folder, itself a reparse point, is still walked.
            LOG_INFO("copyVirtualDisks - %s is a link, its target keeps its permissions", path);
        } else if ((entry.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0) {
            collectFilesBelow(path, files);
        } else {
            files.push_back(path);
        }
    } while (platform::findNextFileW(search, entry));
    platform::findClose(search);
}

// The host disk of a mapped LUN, only located; once one is found the next search looks before it rescans.
bool findPassThroughDisk(const StagingDiskDetails& lun, bool& skipRescan, bool reenumerate, int32_t rounds,
                         std::string& disk)
{
    LunDescriptor descriptor;
    descriptor.lunId = lun.getStagingLun();
    descriptor.lunIdType = lun.getLunIdType();
    // A scan that returns 0 but names no disk also counts as not found. The flag for the next
    // search is then left as it was.
    if (getVdsManager()->scanLun(descriptor, disk, skipRescan, nullptr, nullptr, nullptr, false, reenumerate,
                                 rounds) != 0 ||
        disk.empty())
        return false;
    skipRescan = true;
    return true;
}

// A pass-through disk is described by its host device in place of a file name, so it can go
// through the same attach and detach calls as a disk file.
std::shared_ptr<VirtualDisk> passThroughDisk(const std::string& device)
{
    auto disk = std::make_shared<VirtualDisk>();
    disk->fileName = device;
    disk->passThrough = true;
    return disk;
}

std::vector<std::string> lunIdsOf(const HypervisorMountService::LunList& luns)
{
    std::vector<std::string> ids;
    for (const StagingDiskDetails& lun : luns)
        ids.push_back(lun.getStagingLun());
    return ids;
}

// Brings the spellings of one mount point together: "E:\mnt\" becomes "E:\mnt". A path of three
// characters such as "E:\" stays whole, since "E:" alone means the current folder of that drive.
std::string withoutFinalBackslash(std::string path)
{
    while (path.size() > 3 && path.back() == '\\')
        path.pop_back();
    return path;
}

} // namespace

// Runs one request from claim to release. The request is stored in members first, because the
// steps take no arguments and hand their results on through those members. The claims on the
// mapped LUNs are settled before any step touches a volume, and the first step that fails ends the
// run, starts the undo and gives the return code.
int HypervMountService::mountVolumes(ExecutionResult& result, const std::string& operation,
                                     const std::string& configFilePath, const VirtualMachinePtr& virtualMachine,
                                     const DiskMapList& diskMappings, const LunIdMap& lunIdMap,
                                     const VirtualDiskList& virtualDisks, bool deleteVm, bool powerOn, bool* vmDeleted)
{
    takeMountRequest(operation, configFilePath, virtualMachine, diskMappings, lunIdMap, virtualDisks, deleteVm,
                     powerOn);
    vmDeleted_ = vmDeleted;
    const std::vector<std::string> luns = mappedLuns(diskMappings);
    const bool mounts = mountsMachine(operation);
    const bool unmounts = isOperation(operation, "unmount");
    const std::string job = jobName();
    std::string held;
    if ((mounts && !MappedLunClaims::claimForMount(luns, job, held)) ||
        (unmounts && !MappedLunClaims::mayUnmount(luns, job, machineUuid(virtualMachine), held))) {
        // A refusal that names no holder is a failure to record the claim, not a conflict, and
        // gets another code so that the caller can tell them apart.
        if (held.empty()) {
            setErrorMsg("The claim of the mapped LUNs could not be recorded");
            return kHypervCallFailed;
        }
        LOG_ERROR("mountVolumes - the mapped LUN %s is held by another mount of this host, error %d", held,
                  kLunInUse);
        setErrorMsg("The mapped LUN " + held + " is held by another mount of this host");
        return kLunInUse;
    }
    struct Step {
        const char* name;
        std::function<int()> run;
    };
    // The order matters: volumes are mounted before the configuration on them is read, files are
    // copied before a machine is built on them, and an unmount detaches disks before their volumes
    // go and the machine is deleted. The undo compares positions in this list with a number, so a
    // step added or moved also needs a change there.
    const Step steps[] = {
        {"prepareMappedVolumes", [this] { return prepareMappedVolumes(); }},
        {"mountMappedVolumes", [this] { return mountMappedVolumes(); }},
        {"populateVmConfiguration", [this] { return populateVmConfiguration(); }},
        {"copyVirtualDisks", [this, &result] { return copyVirtualDisks(result); }},
        {"createVirtualMachine",
         [this] {
             // Any refusal of the machine itself, or a value that is no code, is the appliance's "clone failed".
             const int code = createVirtualMachine();
             // Values below 2 other than 0 are replaced: 1 and -5 both become kCloneVmFailed,
             // while 0 and codes from 2 upwards pass unchanged.
             return code != 0 && code < 2 ? kCloneVmFailed : code;
         }},
        {"addDisksToVM", [this] { return addDisksToVM() != 0 ? kAddVirtualDisksFailed : 0; }},
        {"removeDisksFromVM", [this] { return removeDisksFromVM(); }},
        {"changeVmPowerState", [this] { return changeVmPowerState(); }},
        {"unmountMappedVolumes", [this] { return unmountMappedVolumes(); }},
        {"deleteVirtualMachine", [this] { return deleteVirtualMachine(); }},
    };
    // The position is stored before the step runs, so that the undo knows which step was under way
    // when it failed.
    for (int32_t step = 0; step < static_cast<int32_t>(std::size(steps)); ++step) {
        mountStep_ = step;
        const int code = steps[step].run();
        if (code != 0) {
            LOG_ERROR("mountVolumes - %s failed, error%d", steps[step].name, code);
            // A volume the undo could not unmount stays held by this job until its unmount: another mount would
            // run a second machine on it, and another job's unmount pull it from under that one.
            const bool undone = undoMountVolumes();
            // A failed unmount takes neither branch, so its claims stay as they were.
            if (mounts && undone)
                MappedLunClaims::endMount(luns, job, std::string());
            else if (mounts)
                MappedLunClaims::keepMounted(luns, job, std::string());
            // The step's own code is returned even when the undo failed too; that second failure
            // shows only in the claim that is kept.
            return code;
        }
    }
    // Marks the mount as complete. undoMount acts on this value alone, so a run that failed part
    // way is not undone twice.
    mountStep_ = kMountStepsDone;
    if (mounts) {
        // The uuid is read from the stored record, since a new machine gets its uuid only while
        // the steps run.
        MappedLunClaims::keepMounted(luns, job, machineUuid(virtualMachine_));
    } else if (unmounts) {
        MappedLunClaims::endMount(luns, job, machineUuid(virtualMachine));
        // Deleted or kept without the mount's disks, the machine is no mount's any more.
        MappedLunClaims::forgetMachine(job, machineName(virtualMachine), machineUuid(virtualMachine));
    }
    return 0;
}

// Passes in the stored machine, disks and mount point map, which the copy, the creation and the
// attaching of disks read afterwards. It therefore has to run after the volumes are mounted and
// before those steps.
int HypervMountService::populateVmConfiguration()
{
    if (!mountsMachine(operation_)) {
        LOG_INFO("Skipping populateVmConfiguration, operation: %s", operation_);
        return 0;
    }
    auto hyperv = HypervManagementService::create();
    const int code = hyperv->populateVmConfiguration(configFilePath_, virtualDisks_, virtualMachine_, &mountPointMap_);
    if (code != 0)
        LOG_ERROR("populateVmConfiguration - populateVmConfiguration from file %s failed error %d", configFilePath_,
                  code);
    return code;
}

// A clone copies the disk files to the machine's folder, while a mount runs on the backup's files
// where they are and only has their permissions set. Other operations do nothing here.
int HypervMountService::copyVirtualDisks(ExecutionResult& result)
{
    if (isOperation(operation_, "clone")) {
        // The copy gets a local string, so whatever it does to the destination leaves the
        // machine's recorded location alone.
        std::string destination = virtualMachine_ ? virtualMachine_->location : std::string();
        const int code = copyVirtualDisks(result, virtualDisks_, destination, volumeSets_);
        if (code != 0)
            LOG_ERROR("copyVirtualDisks - copyVirtualDisks failed, error %d", code);
        return code;
    }
    // What becomes of the permissions is not looked at: a mount gets 0 from this step either way.
    if (isOperation(operation_, "mount"))
        setPermissionOnFiles(listMountedFiles());
    return 0;
}

std::vector<std::string> HypervMountService::listMountedFiles() const
{
    // A set, because several volume maps may name one mount point and its files should be listed
    // once. Volumes without a mount point are left out.
    std::set<std::string> mountPoints;
    for (const std::shared_ptr<RestoreVolumeSet>& set : volumeSets_) {
        std::vector<RestoreVolumeMetadataMap> maps;
        set->getRestoreVolumeMetadataMaps(maps);
        for (const RestoreVolumeMetadataMap& map : maps) {
            const std::string mountPoint = map.getCurrentVolumeDetails().getMountPoint();
            if (!mountPoint.empty())
                mountPoints.insert(withoutFinalBackslash(mountPoint));
        }
    }
    std::vector<std::string> files;
    for (const std::string& mountPoint : mountPoints)
        collectFilesBelow(mountPoint, files);
    return files;
}

// Makes the machine and keeps the claims' record in step with it: noted by name before the call,
// completed with the uuid once Hyper-V gives one, and dropped if none was given. The uuid in the
// shared record, not the return code, tells whether something was defined.
int HypervMountService::createVirtualMachine()
{
    if (!mountsMachine(operation_)) {
        LOG_INFO("Skipping createVirtualMachine, operation: %s", operation_);
        return 0;
    }
    // A machine that already has a uuid is used as it is. vmCreated_ stays false for it, so the
    // undo will not delete a machine that this run did not make.
    if (!virtualMachine_ || !virtualMachine_->uuid.empty())
        return virtualMachine_ ? 0 : kHypervCallFailed;
    // On the record before it exists: a run that ends while the machine is made leaves it to the next start.
    const std::string job = jobName();
    const std::string name = virtualMachine_->name;
    if (!MappedLunClaims::noteMachine(job, name)) {
        setErrorMsg("The virtual machine " + name + " could not be recorded; it was not made");
        return kHypervCallFailed;
    }
    const int code = createVM(virtualDisks_, virtualMachine_, mountPointMap_);
    // A machine that Hyper-V defined but could not finish stays defined: the undo removes it as any other.
    if (!virtualMachine_->uuid.empty()) {
        // Set even when createVM returned an error: with a uuid present there is a machine to
        // remove, and the undo looks only at this flag.
        MappedLunClaims::noteMachineMade(job, name, virtualMachine_->uuid);
        vmCreated_ = true;
    } else {
        // Without a uuid no machine is known to have been defined, so the note made before the
        // call is withdrawn.
        MappedLunClaims::forgetMachine(job, name, std::string());
    }
    if (code != 0) {
        LOG_ERROR("createVirtualMachine -  createVM failed, err %d", code);
        return code;
    }
    // Also covers a call that succeeded but left the uuid empty.
    vmCreated_ = true;
    return 0;
}

// Prepares the folder and has Hyper-V define the machine. The disks are not attached here;
// addDisksToVM does that in the next step. An existing uuid is an error at this level, although
// the step that calls this treats it as nothing to do.
int HypervMountService::createVM(const VirtualDiskList&, const VirtualMachinePtr& machine, const PathMap&)
{
    if (!machine)
        return kHypervCallFailed;
    if (!machine->uuid.empty()) {
        LOG_ERROR("createVM - VM with name %s already exists, uuid: %s", machine->name, machine->uuid);
        return kHypervCallFailed;
    }
    // An empty path and a folder that cannot be created give the same code, as in both cases the
    // machine has no place to live.
    if (machine->location.empty()) {
        LOG_ERROR("createVM - Invalid arguments. Path is empty");
        return kDatastorePathMissing;
    }
    // The record keeps the folder as the request named it: the reply gives it back.
    std::string folder = machine->location;
    if (createDirectoryRecursive(folder) < 0) {
        LOG_DEBUG("createVM - createDirectoryRecursive for %s failed", machine->location);
        return kDatastorePathMissing;
    }
    auto hyperv = HypervManagementService::create();
    if (hyperv->createVirtualMachine(machine))
        return 0;
    LOG_ERROR("createVM - createVirtualMachine with name %s uuid %s failed", machine->name, machine->uuid);
    return kHypervCallFailed;
}

int HypervMountService::addDisksToVM()
{
    if (!mountsMachine(operation_)) {
        LOG_INFO("Skipping addDisksToVM, operation: %s", operation_);
        return 0;
    }
    const int code = addDisksToVM(virtualMachine_, virtualDisks_);
    if (code != 0)
        LOG_ERROR("addDisksToVM -  addDisksToVM failed, err %d", code);
    return code;
}

int HypervMountService::addDisksToVM(const VirtualMachinePtr& machine, const VirtualDiskList& disks)
{
    auto hyperv = HypervManagementService::create();
    // The record belongs to the thread and may still hold an earlier call's error, which would
    // otherwise be reported as the reason for this failure.
    threadErrorRecord() = ErrorRecord();
    if (machine && hyperv->addDisksToVirtualMachine(machine, disks))
        return 0;
    LOG_ERROR("addDisksToVM - addDisksToVirtualMachine vm %s(%s) failed", machineName(machine), machineUuid(machine));
    // The message is passed on only if the call left an error code; otherwise the caller gets the
    // return code alone.
    if (threadErrorRecord().code != 0)
        setErrorMsg(threadErrorRecord().message);
    return kHypervCallFailed;
}

// Detaches the disks that lie on the request's mapped LUNs. If the origin of any disk cannot be
// settled, the step fails before a single one is taken out.
int HypervMountService::removeDisksFromVM()
{
    if (!isOperation(operation_, "unmount") || !virtualMachine_)
        return 0;
    VirtualDiskList found;
    if (const int code = findMountedVirtualDisks(virtualMachine_, found); code != 0)
        return code;
    const int code = removeDisksFromVM(virtualMachine_, found);
    if (code != 0)
        LOG_ERROR("removeDisksFromVM -  removeDisksFromVM failed, err %d", code);
    return code;
}

// Follows each disk file to its volume, from there to the LUNs beneath it, and compares those with
// the request's mapped LUNs. It also decides whether the machine may go: one disk that is not the
// mount's, or cannot be traced, clears deleteVm_. With disk A on a mapped LUN and disk B on a
// local volume, A is returned and the machine is kept.
int HypervMountService::findMountedVirtualDisks(const VirtualMachinePtr& machine, VirtualDiskList& found)
{
    auto hyperv = HypervManagementService::create();
    int result = 0;
    for (const std::shared_ptr<VirtualDisk>& disk : hyperv->getVirtualMachineDisks(machine, 0)) {
        if (!disk)
            continue;
        std::string volume;
        if (const int code = getVdsManager()->findVolumeUuid(disk->fileName, volume, false); code != 0) {
            LOG_ERROR("findMountedVirtualDisks findVolumeUuid for %s failed, error %d", disk->fileName, code);
            // The first failure is the answer: a later disk that is found must not turn it into success.
            if (result == 0)
                result = code;
            deleteVm_ = false;
            continue;
        }
        std::vector<LunExtent> extents;
        const int code = getVdsManager()->findLunExtents(volume, extents);
        if (code != 0) {
            LOG_ERROR("findMountedVirtualDisks - findLunExtents for volume %s of file %s failed with error %d\n",
                      volume, disk->fileName, code);
            if (result == 0)
                result = code;
        }
        // One matching extent is enough for a volume that spans several LUNs. Mappings without an
        // id are passed over, as an empty id would match an extent that has none.
        bool onMappedLun = false;
        for (const LunExtent& extent : extents)
            for (const DiskMapDetails& mapping : diskMappings_)
                onMappedLun = onMappedLun || (!mapping.getMappedLunId().empty() &&
                                              equalsNoCase(extent.getLunDescriptor().lunId, mapping.getMappedLunId()));
        // Extents count only if the lookup succeeded; a list left by a failed one proves nothing
        // about the disk.
        if (code == 0 && onMappedLun)
            found.push_back(disk);
        else
            deleteVm_ = false;
    }
    return result;
}

// Serves the unmount, the removal of pass-through LUNs and the way back from a failed attach. No
// disks, or a machine that is gone, is success, because nothing is left to detach.
int HypervMountService::removeDisksFromVM(const VirtualMachinePtr& machine, const VirtualDiskList& disks)
{
    if (disks.empty())
        return 0;
    auto hyperv = HypervManagementService::create();
    const std::shared_ptr<VirtualMachine> current = findMountMachine(*hyperv, machine);
    if (!current) {
        LOG_INFO("removeDisksFromVM - vm %s(%s) not found. Ignoring", machineName(machine), machineUuid(machine));
        return 0;
    }
    if (isOperation(operation_, "unmount") && current->enabledState == kMachineRunning) {
        // An emulated IDE disk cannot be taken out of a running machine.
        bool onIde = false;
        // Disks are matched by file name without regard to case. A single match settles it, since
        // the shutdown is for the whole machine.
        for (const std::shared_ptr<VirtualDisk>& attached : hyperv->getVirtualMachineDisks(machine, 1)) {
            if (!attached || !hyperv->isEmulatedIdeController(attached))
                continue;
            for (const std::shared_ptr<VirtualDisk>& disk : disks)
                onIde = onIde || (disk && equalsNoCase(disk->fileName, attached->fileName));
            if (onIde)
                break;
        }
        // Nothing here starts the machine again; the later power step does so only if the request
        // asked for power on.
        if (onIde && !hyperv->shutdownVirtualMachine(machine)) {
            LOG_ERROR("removeDisksFromVM - shutdownVirtualMachine vm %s(%s) failed", machine->name, machine->uuid);
            return kHypervCallFailed;
        }
    }
    // Takes all the disks in one call, so a failure does not say which of them are still attached.
    if (!hyperv->removeDiskFromVirtualMachine(machine, disks)) {
        LOG_ERROR("removeDisksFromVM - removeDisksFromVirtualMachine vm %s(%s) failed", machine->name, machine->uuid);
        return kHypervCallFailed;
    }
    return 0;
}

// Depends on the request's power flag and not on the operation, so it also applies to an unmount
// that keeps its machine.
int HypervMountService::changeVmPowerState()
{
    if (!powerOn_)
        return 0;
    const int code = changePowerState(virtualMachine_);
    if (code != 0)
        LOG_ERROR("changeVmPowerState - changePowerState failed, error %d", code);
    return code;
}

// Starts only a machine that is off. One that runs, is in another state or cannot be found is left
// alone with 0. A failed start is 0 as well, with a warning: an error would make mountVolumes undo
// the whole mount.
int HypervMountService::changePowerState(const VirtualMachinePtr& machine)
{
    auto hyperv = HypervManagementService::create();
    const std::shared_ptr<VirtualMachine> current = findMountMachine(*hyperv, machine);
    if (!current || current->enabledState != kMachineOff)
        return 0;
    if (!hyperv->startVirtualMachine(machine)) {
        LOG_ERROR("changePowerState poweron=%s failed\n", "True");
        // The machine is there with its disks; the appliance is told that it did not start.
        setWarningMsg("HypervMountService: the virtual machine " + machine->name + " (" + machine->uuid +
                      ") could not be started");
    }
    return 0;
}

// Runs only if the request asked for deletion and the search for the mount's disks did not
// withdraw that. It stands last in the list, after the disks were detached and the volumes
// unmounted.
int HypervMountService::deleteVirtualMachine()
{
    if (!isOperation(operation_, "unmount") || !virtualMachine_ || !deleteVm_)
        return 0;
    const int code = deleteVM(virtualMachine_);
    if (code != 0) {
        LOG_ERROR("deleteVirtualMachine - deleteVM failed, error %d", code);
        return code;
    }
    // Also set when deleteVM found no machine, as that returns 0 too. The pointer is optional.
    if (vmDeleted_ != nullptr)
        *vmDeleted_ = true;
    return 0;
}

// A machine that is already gone counts as deleted, so an undo or a repeated unmount does not fail
// over it.
int HypervMountService::deleteVM(const VirtualMachinePtr& machine)
{
    auto hyperv = HypervManagementService::create();
    const std::shared_ptr<VirtualMachine> current = findMountMachine(*hyperv, machine);
    if (!current) {
        LOG_ERROR("deleteVM - vm %s(%s) not found. Ignoring", machineName(machine), machineUuid(machine));
        return 0;
    }
    if (!hyperv->removeVirtualMachine(machine)) {
        LOG_ERROR("deleteVM - removeVirtualMachine vm %s(%s) failed", machine->name, machine->uuid);
        return kHypervCallFailed;
    }
    return 0;
}

// Takes back what this run made and tells whether the machine and the volumes are gone. The
// callers end the claims on true and keep them on false. It is used both for a step that failed
// and for a finished mount that has to be taken back.
bool HypervMountService::undoMountVolumes()
{
    // A machine that could not be removed still runs on the volumes: they stay, and so does the job's claim.
    const bool machineGone = !vmCreated_ || deleteVM(virtualMachine_) == 0;
    // The note is dropped only when the machine is gone; otherwise it stays for
    // undoMachinesOfUnreportedMounts to try again.
    if (vmCreated_ && machineGone) {
        MappedLunClaims::forgetMachine(jobName(), machineName(virtualMachine_), machineUuid(virtualMachine_));
    }
    // Position 4 is createVirtualMachine, so from there on copyVirtualDisks has returned 0 and its
    // files are complete.
    if (mountStep_ >= 4 && isOperation(operation_, "clone"))
        deleteClonedFiles();
    // Last, once no machine uses them: a failed mount or clone leaves none of the volumes it mounted, as nothing of
    // it was reported. Only the sets it asked to mount, the last maybe in part: the others were never its own.
    if (!mountsMachine(operation_))
        return machineGone;
    // The order of the two tests matters: with the machine still there, the unmount is not even
    // tried.
    return machineGone && unmountVolumeSets(false, mountAttempts_) == 0;
}

void HypervMountService::deleteClonedFiles()
{
    // Only what this clone wrote: a parent the copy left where it was is the backup's, not a stale copy.
    const std::set<std::string> made(clonedFiles_.begin(), clonedFiles_.end());
    // For a disk copied as "child.avhdx" whose parent "base.vhdx" stayed on the backup volume,
    // only the child is in the set and only the child is deleted.
    for (const std::shared_ptr<VirtualDisk>& disk : virtualDisks_) {
        if (!disk)
            continue;
        std::vector<std::pair<std::string, const char*>> files{{disk->fileName, "vdisk"}};
        for (const std::string& parent : disk->parentFiles)
            files.emplace_back(parent, "snapfile");
        for (const auto& [file, kind] : files) {
            // A parent shared by two disks comes up twice; the second time it no longer exists and
            // is passed over.
            if (made.count(file) == 0 ||
                platform::getFileAttributesW(platform::fromUtf8(file)) == platform::INVALID_FILE_ATTRIBUTES)
                continue;
            LOG_INFO("mountVolumes - Deleting stale %s %s", kind, file);
            if (!platform::deleteFileW(platform::fromUtf8(file))) {
                SystemError error;
                LOG_WARN("mountVolumes - could not delete %s, the undo goes on: %s", file, error);
            }
        }
    }
}

// Takes back a mount that succeeded but could not be reported. It relies on the members that
// mountVolumes left behind, so it has to be called on the same object.
int HypervMountService::undoMount(ExecutionResult&)
{
    // Only a mount or clone that ran all its steps still stands: a failed one was undone where it failed.
    if (!mountsMachine(operation_) || mountStep_ != kMountStepsDone)
        return 0;
    LOG_WARN("undoMount - the appliance never heard of the %s of vm %s(%s): taking it back", operation_,
             machineName(virtualMachine_), machineUuid(virtualMachine_));
    // What a failed mount undoes, from its last step: the machine, a clone's files, then the volumes it mounted.
    const bool undone = undoMountVolumes();
    // Reset whether or not the undo worked, so a second call finds no finished mount and returns
    // 0.
    mountStep_ = 0;
    // A volume still mounted keeps its LUNs held until the job's unmount: a second mount would run a second
    // machine on its files.
    if (!undone) {
        LOG_ERROR("undoMount - vm %s or a volume of it could not be taken away", machineUuid(virtualMachine_));
        return kHypervCallFailed;
    }
    MappedLunClaims::endMount(mappedLuns(diskMappings_), jobName(), machineUuid(virtualMachine_));
    return 0;
}

// Clears machines noted by earlier runs that never got to report them. The return value is the
// number removed, not an error code; machines that were already gone are not counted.
int HypervMountService::undoMachinesOfUnreportedMounts()
{
    const std::vector<MappedLunClaims::LeftMachine> left = MappedLunClaims::unreportedMachines();
    if (left.empty())
        return 0;
    auto hyperv = HypervManagementService::create();
    int removed = 0;
    for (const MappedLunClaims::LeftMachine& machine : left) {
        // The note may hold only a name, if the earlier run ended before Hyper-V had given a uuid.
        const std::shared_ptr<VirtualMachine> current = hyperv->getVirtualMachine(machine.name, machine.uuid);
        if (!current) {
            LOG_INFO("undoMachinesOfUnreportedMounts - vm %s(%s) of job %s of an earlier run is not there\n",
                     machine.name, machine.uuid, machine.job);
        } else if (!hyperv->removeVirtualMachine(current)) {
            LOG_WARN("undoMachinesOfUnreportedMounts - vm %s(%s), made by job %s of an earlier run that ended before "
                     "the appliance was told of it, could not be removed; its volumes stay mounted\n",
                     current->name, current->uuid, machine.job);
            // The machine still uses these volumes, so the disk manager is told to leave that
            // job's mounts in place.
            if (OsdepVdsManager* disks = getVdsManager())
                disks->keepMountsOfJob(machine.job);
            // Skips the line that forgets the machine, so the note survives and a later call tries
            // again.
            continue;
        } else {
            LOG_INFO("undoMachinesOfUnreportedMounts - removed vm %s(%s), made by job %s of an earlier run that ended "
                     "before the appliance was told of it\n",
                     current->name, current->uuid, machine.job);
            ++removed;
        }
        // Reached when the machine was removed or was not there; both settle the note.
        MappedLunClaims::forgetMachine(machine.job, machine.name, machine.uuid);
    }
    return removed;
}

// Claims the LUNs, passes them through and gives the claim back if that fails. After a success the
// claim stays until removeRdmLuns ends it.
int HypervMountService::addRdmLuns(ExecutionResult&, const VirtualMachinePtr& virtualMachine, const LunList& luns)
{
    // The machine's own disk may not be the disk of a mounted volume: two roads to one disk corrupt it.
    const std::vector<std::string> ids = lunIdsOf(luns);
    const std::string job = jobName();
    std::string held;
    if (!MappedLunClaims::claimForPassThrough(ids, job, machineUuid(virtualMachine), held)) {
        if (held.empty()) {
            setErrorMsg("The claim of the pass-through LUNs could not be recorded");
            return kHypervCallFailed;
        }
        LOG_ERROR("addRdmLuns - the LUN %s is held by a mount or pass-through of this host, error %d", held, kLunInUse);
        setErrorMsg("The LUN " + held + " is held by a mount or pass-through of this host");
        return kLunInUse;
    }
    const int code = passLunsThrough(virtualMachine, luns);
    if (code != 0)
        MappedLunClaims::endPassThrough(ids, job, machineUuid(virtualMachine));
    return code;
}

// Works in two passes: every LUN is located and its disk taken offline first, then all are
// attached in one call. A LUN that cannot be found therefore ends the work before anything is
// attached.
int HypervMountService::passLunsThrough(const VirtualMachinePtr& virtualMachine, const LunList& luns)
{
    bool skipRescan = false;
    for (const StagingDiskDetails& lun : luns) {
        std::string disk;
        if (!findPassThroughDisk(lun, skipRescan, true, kAddRdmScanRounds, disk)) {
            LOG_ERROR("addRdmLuns, failed to  disk %s\n", lun.getStagingLun());
            return kLunNotVisible;
        }
        // Hyper-V takes only an offline host disk as a pass-through disk.
        if (getVdsManager()->offlineDisk(disk, true) != 0) {
            LOG_ERROR("addRdmLuns, failed to offline disk %s\n", disk);
            return kLunNotVisible;
        }
        virtualDisks_.push_back(passThroughDisk(disk));
    }
    const int code = addDisksToVM(virtualMachine, virtualDisks_);
    if (code == 0)
        return 0;
    LOG_ERROR("addRdmLuns, addDisksToVM failed, error %d\n", code);
    // The attach may have worked for some of the disks, so the whole list is taken out again. If
    // that fails it is only logged, and the caller gets the code of the attach.
    if (const int undo = removeDisksFromVM(virtualMachine, virtualDisks_); undo != 0)
        LOG_INFO("addRdmLuns, removeDisksFromVM failed, error %d. Ignoring\n", undo);
    return code;
}

// A LUN whose disk is no longer visible does not stop the others. With three LUNs of which one is
// missing, two disks are detached and the claims of all three end.
int HypervMountService::removeRdmLuns(ExecutionResult&, const VirtualMachinePtr& virtualMachine, const LunList& luns)
{
    bool skipRescan = false;
    VirtualDiskList disks;
    for (const StagingDiskDetails& lun : luns) {
        std::string disk;
        if (!findPassThroughDisk(lun, skipRescan, false, kRemoveRdmScanRounds, disk)) {
            LOG_INFO("removeRdmLuns, failed to find disk %s. Ignoring\n", lun.getStagingLun());
            continue;
        }
        disks.push_back(passThroughDisk(disk));
    }
    const int code = removeDisksFromVM(virtualMachine, disks);
    // The claims are kept on this path, because the machine may still use the disks.
    if (code != 0) {
        LOG_ERROR("removeRdmLuns, removeDisksFromVM failed, err %d\n", code);
        return code;
    }
    MappedLunClaims::endPassThrough(lunIdsOf(luns), jobName(), machineUuid(virtualMachine));
    return 0;
}

int HypervMountService::removeVM(ExecutionResult&, const VirtualMachinePtr& virtualMachine)
{
    LOG_INFO("HypervMountService: remove missing VMs from SCVMM");
    auto hyperv = HypervManagementService::create();
    // This call reports success with 0, unlike removeVirtualMachine, which returns true. It
    // removes the machine from the manager and does not first look it up on this host.
    if (virtualMachine && hyperv->removeVirtualMachineFromSCVMM(virtualMachine) == 0)
        return 0;
    LOG_ERROR("removeVM - removeVirtualMachine vm %s(%s) failed", machineName(virtualMachine),
              machineUuid(virtualMachine));
    return kHypervCallFailed;
}

int HypervMountService::getVmDisks(ExecutionResult&, const VirtualMachinePtr& virtualMachine)
{
    if (!virtualMachine)
        return kVmNotFound;
    auto hyperv = HypervManagementService::create();
    // Looked up first so that an unknown machine gives kVmNotFound; an empty disk list then means
    // a machine without disks.
    if (!findMountMachine(*hyperv, virtualMachine))
        return kVmNotFound;
    // The list is handed over through the object, and the return value carries only the code.
    setVmDiskList(hyperv->getVirtualMachineDisks(virtualMachine, 0));
    return 0;
}
