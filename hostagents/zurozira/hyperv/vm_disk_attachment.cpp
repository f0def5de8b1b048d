// Attaching disks to a machine and taking them out again: on free SCSI slots of a machine that has disks, on the
// disks' own placement on a machine that has none yet, and removal by file or host disk.
#include "hostagents/platform/com_values.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/constants/hyperv_wmi_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"
#include "hostagents/zurozira/hyperv/resource_settings.h"
#include "hostagents/zurozira/model/records/virtual_disk.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"

#include <boost/algorithm/string/predicate.hpp>

#include <map>

namespace names = HyperVWmiNames;

namespace {

// A controller number or slot as decimal text; false for anything else.
bool attachmentNumber(const std::string& text, uint32_t& number)
{
    // Nine digits at most keep the value within 999999999, which fits 32 bits, so stoul cannot
    // throw and the cast loses nothing. "007" gives 7, while "-1" and " 1" are refused. On false,
    // number keeps the value it had.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    number = static_cast<uint32_t>(std::stoul(text));
    return true;
}

// The first entry of a resource's host-resource property.
std::string firstHostResource(const std::shared_ptr<WmiInstance>& resource, const char* property)
{
    // A missing or empty property gives an empty string, since front() must not be called on an
    // empty list.
    const std::vector<std::string> entries = resource->getStringArrayProperty(property);
    return entries.empty() ? std::string() : entries.front();
}

} // namespace

// Puts each disk on the next free SCSI slot and ignores the placement in its record, unless the
// machine has no devices yet. Null entries are skipped. The first failure ends the run with false,
// and disks attached before it stay attached.
bool HypervManagementService::addDisksToVirtualMachine(const std::shared_ptr<VirtualMachine>& machine,
                                                       const std::vector<std::shared_ptr<VirtualDisk>>& disks)
{
    std::shared_ptr<WmiInstance> service, system;
    if (!serviceAndMachine("addDisksToVirtualMachine", machine, service, system))
        return false;
    auto settings = getActiveSettingData(system);
    std::vector<std::shared_ptr<WmiInstance>> scsiControllers, ideControllers;
    getResourceSettings(system, settings, names::kResourceAllocationSettingData, scsiControllerSubType(),
                        scsiControllers);
    getResourceSettings(system, settings, names::kResourceAllocationSettingData, ideControllerSubType(),
                        ideControllers);
    // In the newer namespace a machine without controllers is acceptable, because a SCSI
    // controller can be added below. The IDE controllers matter for this check alone; the loop
    // places disks on SCSI.
    if (scsiControllers.empty() && ideControllers.empty() && !useV2Namespace) {
        LOG_WARN("addDisksToVirtualMachine - No controllers found on the machine\n");
        return false;
    }
    // Gathers what already occupies the machine: hard disk files, pass-through disks and, in the
    // newer namespace, DVD drives. The newer namespace keeps files in a storage class of their
    // own, so the class differs for them.
    std::vector<std::shared_ptr<WmiInstance>> devices;
    getResourceSettings(system, settings,
                        useV2Namespace ? names::kStorageAllocationSettingData : names::kResourceAllocationSettingData,
                        virtualHardDiskSubType(), devices);
    getResourceSettings(system, settings, names::kResourceAllocationSettingData, physicalDiskSubType(), devices);
    if (useV2Namespace)
        getResourceSettings(system, settings, names::kResourceAllocationSettingData, names::kV2SyntheticDvdDrive,
                            devices);
    // With nothing attached there are no occupied slots to work around, and the disks go where
    // their own records say.
    if (devices.empty())
        return addDisksToEmptyVirtualMachine(machine, disks);

    ScsiSlotMap slots;
    ScsiControllerRows rows;
    // Built once from the attached devices and then shared by the whole loop. Reading it anew for
    // each disk would lose the slots given to disks earlier in the same call.
    initializeScsiMap(devices, slots, rows);
    for (const auto& disk : disks) {
        if (!disk)
            continue;
        uint32_t slot = 0;
        auto controller = findFreeScsiSlot(scsiControllers, slots, rows, slot);
        if (!controller) {
            // A controller is added only when the existing ones have no free slot. It joins
            // scsiControllers so that the following disks can use its remaining slots.
            controller = addScsiController(service, system);
            if (controller) {
                scsiControllers.push_back(controller);
                // The new controller's first slot, marked used for the disks after this one.
                if (!findFreeScsiSlot({controller}, slots, rows, slot))
                    slot = 0;
            }
        }
        if (!controller) {
            LOG_WARN("addDisksToVirtualMachine - No controllers are available for adding disk.\n");
            return false;
        }
        std::shared_ptr<WmiInstance> added;
        // A pass-through disk is one resource that sits directly on the controller. A file needs
        // two: a synthetic drive in the slot, and then the hard disk inside that drive.
        if (disk->passThrough) {
            added = addPhysicalDisk(service, system, controller, slot, disk);
        } else {
            auto drive = addSyntheticDisk(service, system, controller, slot);
            if (!drive) {
                LOG_WARN("addDisksToVirtualMachine - addSyntheticDisk failed for %s(%s)", disk->location,
                         disk->fileName);
                return false;
            }
            added = addVirtualHardDisk(service, system, drive, disk);
            if (added) {
                LOG_INFO(
                    "addDisksToVirtualMachine - Successfully added VirtualHardDisk disk %s to VM %s (%s) at diskId "
                    "%d\n",
                    disk->fileName, machine->name, machine->uuid, slot);
            } else {
                LOG_WARN(
                    "addDisksToVirtualMachine - Failed to add VirtualHardDisk disk %s to vm: %s(%s) at diskId %d\n",
                    disk->fileName, machine->name, machine->uuid, slot);
                // Takes the drive out again so that no empty drive keeps the slot. Even when this
                // works, added is still null and the check below returns false.
                if (!removeSystemResource(service, system, drive))
                    LOG_INFO("addDisksToVirtualMachine - Failed to remove synthetic disk from vm: %s, uuid: %s\n",
                             machine->name, machine->uuid);
            }
        }
        if (!added) {
            LOG_WARN("addVirtualHardDisk - failed for %s(%s)", disk->location, disk->fileName);
            return false;
        }
        // Reached only with the disk attached, so added is not null here.
        initializeVirtualDisk(added, disk);
    }
    return true;
}

// Uses each disk's controllerType, controllerId and diskId as its placement, after checking that
// the machine has the expected controllers. It stops at the first failure, and the controllers and
// disks added up to then remain.
bool HypervManagementService::addDisksToEmptyVirtualMachine(const std::shared_ptr<VirtualMachine>& machine,
                                                            const std::vector<std::shared_ptr<VirtualDisk>>& disks)
{
    std::shared_ptr<WmiInstance> service, system;
    if (!serviceAndMachine("addDisksToEmptyVirtualMachine", machine, service, system))
        return false;
    // The generation is taken from the host where it can be, and the record is updated with it.
    // Without settings the record's own value stands.
    auto settings = getActiveSettingData(system);
    if (settings) {
        // "Microsoft:Hyper-V:SubType:2" is generation 2; the older namespace names no subtype: generation 1.
        const std::string subType = settings->getStringProperty(names::kVirtualSystemSubType);
        // The number follows the last colon: "Microsoft:Hyper-V:SubType:2" leaves "2", which sets
        // generation 2. A text without a colon, or one that does not end in a plain number, leaves
        // the record's generation alone.
        const size_t colon = subType.rfind(':');
        uint32_t generation = 0;
        if (subType.empty())
            machine->generation = 1;
        else if (colon != std::string::npos && attachmentNumber(subType.substr(colon + 1), generation))
            machine->generation = generation;
    }
    std::vector<std::shared_ptr<WmiInstance>> ideControllers, scsiControllers;
    getResourceSettings(system, settings, names::kResourceAllocationSettingData, ideControllerSubType(),
                        ideControllers);
    getResourceSettings(system, settings, names::kResourceAllocationSettingData, scsiControllerSubType(),
                        scsiControllers);
    // The placement below relies on a machine as Hyper-V defines one.
    const bool asDefined = scsiControllers.empty() && ((machine->generation == 1 && ideControllers.size() == 2) ||
                                                       (machine->generation == 2 && ideControllers.empty()));
    // Generation 1 must have two IDE controllers, generation 2 none, and neither may have a SCSI
    // controller yet. Generation 1 with two IDE controllers and one SCSI controller is refused,
    // for example. Passing this check also guarantees that ideControllers.front() exists for the
    // boot disk below.
    if (!asDefined) {
        LOG_WARN("addDisksToEmptyVirtualMachine - VM %s Generation %d has %d IDE controllers and %d SCSI controllers\n",
                 machine->name, machine->generation, ideControllers.size(), scsiControllers.size());
        return false;
    }
    // Disks that share an identifier share one new controller. Three SCSI disks with identifiers
    // A, A and B lead to two controllers, each made when its first disk comes up.
    std::map<std::string, std::shared_ptr<WmiInstance>> newControllers; // by controllerIdentifier
    for (const auto& disk : disks) {
        if (!disk)
            continue;
        uint32_t slot = 0;
        uint32_t ideNumber = 0;
        std::shared_ptr<WmiInstance> controller;
        // A failed parse is not fatal yet, because the boot case below supplies a slot of its own.
        // The result is checked once the controller is chosen.
        bool slotGiven = attachmentNumber(disk->diskId, slot);
        if (disk->controllerType == ideControllerSubType()) {
            // The controllerId is used as an index into the list. With two controllers "0" and "1"
            // are accepted and "2" is refused. On generation 2 the list is empty, so an IDE disk
            // is refused whatever its number.
            if (!attachmentNumber(disk->controllerId, ideNumber) || ideNumber >= ideControllers.size()) {
                LOG_WARN("addDisksToEmptyVirtualMachine - disk %s names IDE controller '%s', which vm %s does not "
                         "have\n",
                         disk->fileName, disk->controllerId, machine->name);
                return false;
            }
            controller = ideControllers[ideNumber];
        } else if (disk->controllerType == scsiControllerSubType()) {
            if (disk->boot && machine->generation == 1) {
                // A generation 1 machine boots from IDE only.
                controller = ideControllers.front();
                // The boot disk goes to slot 0 of the first IDE controller, whatever its record
                // says. Setting slotGiven lets it pass the check below even if its diskId is not a
                // number.
                slot = 0;
                slotGiven = true;
            } else if (auto known = newControllers.find(disk->controllerIdentifier); known != newControllers.end()) {
                controller = known->second;
            } else {
                controller = addScsiController(service, system);
                if (!controller) {
                    LOG_WARN("Failed to add SCSI controller to the VM %s\n", machine->name);
                    return false;
                }
                // Remembered for later disks with the same identifier; otherwise each of them
                // would get another controller.
                newControllers[disk->controllerIdentifier] = controller;
            }
        } else {
            LOG_WARN("addDisksToEmptyVirtualMachine - disk %s is on a controller of type '%s', neither IDE nor SCSI\n",
                     disk->fileName, disk->controllerType);
            return false;
        }
        // The placement is the disk's own: a slot that is no number would put it somewhere else.
        if (!slotGiven) {
            LOG_WARN("addDisksToEmptyVirtualMachine - disk %s has no slot number but '%s'\n", disk->fileName,
                     disk->diskId);
            return false;
        }
        LOG_INFO("addDisksToEmptyVirtualMachine: Adding %s", disk->fileName);
        // The drive takes the slot, and the disk file is then attached to the drive, so the drive
        // has to exist first.
        auto drive = addSyntheticDisk(service, system, controller, slot);
        if (!drive) {
            LOG_WARN("addDisksToEmptyVirtualMachine - addSyntheticDisk failed for %s (%s) at %d", disk->location,
                     disk->fileName, slot);
            return false;
        }
        // Every disk is attached as a file here, a pass-through one too.
        if (!addVirtualHardDisk(service, system, drive, disk)) {
            LOG_WARN("addDisksToEmptyVirtualMachine - Failed to add VirtualHardDisk disk %s to vm: %s(%s) at diskId "
                     "%d\n",
                     disk->fileName, machine->name, machine->uuid, slot);
            // An empty drive would otherwise stay on the slot. The outcome of this removal is just
            // logged, since the method fails either way.
            if (!removeSystemResource(service, system, drive))
                LOG_INFO("addDisksToEmptyVirtualMachine - Failed to remove synthetic disk from vm: %s, uuid: %s\n",
                         machine->name, machine->uuid);
            return false;
        }
    }
    return true;
}

// Takes out file disks by path and pass-through disks by the host disk they stand for. A disk that
// is not found is skipped and does not make the result false, so removing it a second time
// succeeds. The first failed removal ends the run, and disks removed before it stay out.
bool HypervManagementService::removeDiskFromVirtualMachine(const std::shared_ptr<VirtualMachine>& machine,
                                                           const std::vector<std::shared_ptr<VirtualDisk>>& disks)
{
    if (!connected || !machine)
        return false;
    auto system = findComputerSystem(machine->name, machine->uuid);
    if (!system) {
        LOG_WARN("Couldn't retrieve Virtual machine with name: %s, uuid: %s\n", machine->name, machine->uuid);
        return false;
    }
    // Not tested for null here, because removeSystemResource refuses a null service and the first
    // removal then fails.
    auto service = getManagementService();
    auto settings = getActiveSettingData(system);
    // Each list is read once, when the first disk of its kind comes up.
    std::vector<std::shared_ptr<WmiInstance>> hardDisks, passThroughDrives;
    // Flags record the reading, as an empty list is a valid result and would otherwise be read
    // again for each disk.
    bool hardDisksListed = false, passThroughListed = false;
    for (const auto& disk : disks) {
        if (!disk)
            continue;
        if (!disk->passThrough) {
            if (!hardDisksListed) {
                getResourceSettings(system, settings,
                                    useV2Namespace ? names::kStorageAllocationSettingData
                                                   : names::kResourceAllocationSettingData,
                                    virtualHardDiskSubType(), hardDisks);
                hardDisksListed = true;
            }
            // The newer namespace holds the file path in the host resource, the older one in the
            // connection property.
            const char* fileProperty = useV2Namespace ? names::kHostResource : names::kConnection;
            std::shared_ptr<WmiInstance> match;
            // Paths are compared whole but without regard to case, as Windows file names are. The
            // first match is taken.
            for (const auto& resource : hardDisks)
                if (boost::iequals(firstHostResource(resource, fileProperty), disk->fileName)) {
                    match = resource;
                    break;
                }
            if (!match)
                continue;
            // The parent is looked up while the disk is still in the machine, since it is found
            // through the disk. Removal then goes from the inside out: first the disk, then the
            // drive that held it.
            auto drive = parentOf(match);
            if (!removeSystemResource(service, system, match)) {
                LOG_WARN("Failed to remove hard disk %s from vm: %s, uuid: %s\n", disk->fileName, machine->name,
                         machine->uuid);
                return false;
            }
            // A drive that cannot be found cannot be removed: the disk is out, but its drive stays.
            if (!drive || !removeSystemResource(service, system, drive)) {
                LOG_WARN("Failed to remove synthetic disk %s from vm: %s, uuid: %s\n", disk->fileName, machine->name,
                         machine->uuid);
                return false;
            }
            continue;
        }
        // Without a host disk there is nothing to compare the attached drives with, so this record
        // is skipped.
        auto hostDisk = findHostDiskDrive(disk->fileName);
        if (!hostDisk)
            continue;
        if (!passThroughListed) {
            getResourceSettings(system, settings, names::kResourceAllocationSettingData, physicalDiskSubType(),
                                passThroughDrives);
            passThroughListed = true;
        }
        for (const auto& resource : passThroughDrives) {
            if (!namesHostDisk(firstHostResource(resource, names::kHostResource), *hostDisk))
                continue;
            // A pass-through disk has no separate drive to remove after it, so one call is enough.
            if (!removeSystemResource(service, system, resource)) {
                LOG_WARN("Failed to remove physical disk %s from vm: %s, uuid: %s\n", disk->fileName, machine->name,
                         machine->uuid);
                return false;
            }
            // One record removes at most one resource.
            break;
        }
    }
    return true;
}

// Removes a single resource and reports whether that really happened. It serves both the removal
// above and the clean-up after a failed attachment. A null service, machine or resource gives
// false before any removal is requested.
bool HypervManagementService::removeSystemResource(const std::shared_ptr<WmiInstance>& managementService,
                                                   const std::shared_ptr<WmiInstance>& computerSystem,
                                                   const std::shared_ptr<WmiInstance>& resource)
{
    if (!requestor->getInstance(names::kVirtualSystemManagementService, 0) || !managementService) {
        LOG_WARN("Couldn't retrieve VirtualSystemManagementService\n");
        return false;
    }
    if (!computerSystem || !resource)
        return false;
    const char* method = useV2Namespace ? names::kRemoveResourceSettings : names::kRemoveVirtualSystemResources;
    auto in = requestor->getMethodInParameters(names::kVirtualSystemManagementService, method);
    if (!in) {
        LOG_WARN("removeSystemResource: Failed to spawn instance of parameter definition. Error code = 0x%x\n",
                 static_cast<uint32_t>(requestor->getLastError()));
        return false;
    }
    platform::HRESULT hr = 0;
    // The older method has to be told which machine is meant. The newer one gets no such
    // parameter, as the resource's path is enough.
    if (!useV2Namespace && (hr = in->putString(names::kTargetSystem, computerSystem->getRelPath())) != 0) {
        LOG_WARN("removeSystemResource: Invalid value to the parameter 'TargetSystem'. Error code = 0x%x\n",
                 static_cast<uint32_t>(hr));
        return false;
    }
    platform::Variant resources;
    // A removal names the resource by its path, unlike a change, which sends the full settings
    // text. The parameter is an array, here with one entry.
    makeStringArrayVariant(resource->getRelPath(), resources);
    if ((hr = in->put(useV2Namespace ? names::kResourceSettings : names::kResourceSettingData, resources)) != 0) {
        LOG_WARN("removeSystemResource: Invalid value to the parameter 'ResourceSettingsData'. Error code = 0x%x\n",
                 static_cast<uint32_t>(hr));
        return false;
    }
    std::shared_ptr<WmiInstance> out;
    hr = requestor->execMethod(managementService->getRelPath(), method, in, out);
    if (!platform::succeeded(hr)) {
        LOG_WARN("RemoveVirtualSystemResources: Could not execute method. Error code = 0x%x\n",
                 static_cast<uint32_t>(hr));
        return false;
    }
    // Only a completed removal counts: a refusal or a failed job leaves the resource in the machine.
    return methodSucceeded(out, method, computerSystem->getStringProperty(names::kElementName));
}
