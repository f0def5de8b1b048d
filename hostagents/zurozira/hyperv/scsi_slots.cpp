// Placing disks on a machine's controllers: the map of used SCSI slots, a free slot, and the resources that add a
// SCSI controller, a synthetic drive, a virtual hard disk on it or a pass-through host disk.
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"

#include "hostagents/platform/com_values.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/constants/hyperv_wmi_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/hyperv/error_record.h"
#include "hostagents/zurozira/hyperv/resource_settings.h"
#include "hostagents/zurozira/model/records/virtual_disk.h"

#include <boost/algorithm/string/predicate.hpp>

namespace names = HyperVWmiNames;

namespace {

// Keeps track of which SCSI slots of a machine are taken and builds the resources that fill them.
// The slot map and the controller rows belong together and are passed from call to call:
// initializeScsiMap marks the slots in use, then findFreeScsiSlot picks a controller and slot and
// marks it too. A virtual hard disk needs two additions, first a synthetic drive on that
// controller and slot, then the disk with the drive as its parent; a pass-through disk goes on the
// controller directly. The add methods all end in addSystemResource and return null on failure.
constexpr int32_t kScsiRows = 4;
// The map is flat, with index row * 64 + slot: slot 3 of the second controller (row 1) is entry
// 67, and four rows use entries 0 to 255.
constexpr int32_t kScsiSlotsPerRow = 64;

// A slot property as a number; -1 for a text that is not a decimal slot.
int32_t slotNumber(const std::string& text)
{
    // At most nine digits keeps the value within int32_t, the largest being 999999999. A sign or a
    // blank is refused as well, so "-1" and " 3" both give -1.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return static_cast<int32_t>(std::stol(text));
}

// The controller's row, a controller met for the first time taking the next one; -1 past the map's four rows.
int32_t scsiRowOf(const std::string& instanceId, HypervManagementService::ScsiControllerRows& rows)
{
    // rows.size() is read before the insertion, so the first controller gets 0 and the next 1;
    // emplace leaves a known controller's number alone. A fifth controller is stored with 4 and
    // gives -1 on this and every later call.
    auto [entry, added] = rows.emplace(instanceId, static_cast<int32_t>(rows.size()));
    return entry->second < kScsiRows ? entry->second : -1;
}

} // namespace

void HypervManagementService::initializeScsiMap(const std::vector<std::shared_ptr<WmiInstance>>& diskResources,
                                                ScsiSlotMap& slots, ScsiControllerRows& rows)
{
    // The slots are cleared but the rows are not, so controllers the caller's map already holds
    // keep their numbers.
    slots.fill(0);
    const char* dvdDrive = names::kV2SyntheticDvdDrive;
    for (const auto& resource : diskResources) {
        if (!resource)
            continue;
        const std::string subType = resource->getStringProperty(names::kResourceSubType);
        int32_t slot = -1;
        std::shared_ptr<WmiInstance> controller;
        // A virtual hard disk sits in a drive and the drive on a controller, so the slot is read
        // from the drive and the controller is two parents up.
        if (subType == virtualHardDiskSubType()) {
            auto drive = parentOf(resource);
            if (!drive) {
                LOG_WARN("initializeScsiMap - Failed to find hard drive for disk. Ignoring\n");
                continue;
            }
            slot = slotNumber(drive->getStringProperty(slotProperty()));
            controller = parentOf(drive);
        } else if (subType == physicalDiskSubType() || subType == dvdDrive) {
            // Pass-through disks and DVD drives carry the slot themselves and have the controller
            // as their direct parent.
            slot = slotNumber(resource->getStringProperty(slotProperty()));
            controller = parentOf(resource);
        } else {
            LOG_WARN("initializeScsiMap - unknown resource type %s\n", subType);
            continue;
        }
        if (!controller) {
            LOG_WARN("initializeScsiMap - Failed to find controller for disk. Ignoring\n");
            continue;
        }
        // Disks on other controllers are left out without a warning. The test comes before
        // scsiRowOf, so such a controller does not use up one of the four rows.
        if (!boost::iequals(controller->getStringProperty(names::kResourceSubType), scsiControllerSubType()))
            continue;
        const int32_t row = scsiRowOf(controller->getStringProperty(names::kInstanceId), rows);
        // A slot outside the row, or a fifth controller, cannot be recorded.
        if (row < 0 || slot < 0 || slot >= kScsiSlotsPerRow)
            continue;
        // Row 2, slot 5 marks entry 133.
        slots[static_cast<size_t>(row * kScsiSlotsPerRow + slot)] = 1;
    }
}

// Goes through the controllers in the order given and takes the lowest free slot of the first one
// that has any. The slot is marked at once, so a second call with the same map gives a different
// place even before the first disk is added. When nothing is free it returns null and leaves the
// slot argument untouched.
std::shared_ptr<WmiInstance>
HypervManagementService::findFreeScsiSlot(const std::vector<std::shared_ptr<WmiInstance>>& controllers,
                                          ScsiSlotMap& slots, ScsiControllerRows& rows, uint32_t& slot)
{
    for (const auto& controller : controllers) {
        if (!controller)
            continue;
        // A controller not seen before gets the next row here. After initializeScsiMap that row is
        // still all zero, so a controller without disks, or one just added, starts at slot 0.
        const int32_t row = scsiRowOf(controller->getStringProperty(names::kInstanceId), rows);
        if (row < 0)
            continue;
        for (int32_t s = 0; s < kScsiSlotsPerRow; ++s) {
            uint8_t& used = slots[static_cast<size_t>(row * kScsiSlotsPerRow + s)];
            if (used == 0) {
                used = 1;
                slot = static_cast<uint32_t>(s);
                return controller;
            }
        }
    }
    return nullptr;
}

std::shared_ptr<WmiInstance>
HypervManagementService::addScsiController(const std::shared_ptr<WmiInstance>& managementService,
                                           const std::shared_ptr<WmiInstance>& computerSystem)
{
    auto settings = getDefaultResourceSettings(scsiControllerSubType());
    if (!settings) {
        LOG_WARN("Couldn't find RASD for Microsoft Synthetic SCSI Controller\n");
        return nullptr;
    }
    // The template is loaded again by its path, and the name is set on that instance, not on the
    // one the lookup returned.
    auto fresh = requestor->getInstance(settings->getRelPath(), 0);
    if (!fresh || fresh->putString(names::kElementName, "SCSI Controller") != 0)
        return nullptr;
    return addSystemResource(managementService, computerSystem, fresh);
}

std::shared_ptr<WmiInstance>
HypervManagementService::addSyntheticDisk(const std::shared_ptr<WmiInstance>& managementService,
                                          const std::shared_ptr<WmiInstance>& computerSystem,
                                          const std::shared_ptr<WmiInstance>& controller, uint32_t slot)
{
    // The v2 namespace takes its template from the resource pool, the older one from the subtype's
    // capabilities; the subtype names differ as well.
    auto settings = useV2Namespace ? getDefaultSettingsFromPool(names::kV2SyntheticDiskDrive)
                                   : getDefaultResourceSettings(names::kV1SyntheticDiskDrive);
    if (!settings) {
        LOG_WARN("Couldn't find SASD for Microsoft Synthetic Disk Drive\n");
        return nullptr;
    }
    auto copy = settings->clone();
    if (!copy) {
        LOG_WARN("addSyntheticDisk: failed to clone resource\n");
        return nullptr;
    }
    // The parent path ties the drive to its controller, and the slot is written as decimal text,
    // the form slotNumber reads back.
    if (!controller || copy->putString(names::kParent, controller->getRelPath()) != 0 ||
        copy->putString(slotProperty(), std::to_string(slot)) != 0)
        return nullptr;
    return addSystemResource(managementService, computerSystem, copy);
}

// Puts a disk file into a drive that already exists, normally the result of addSyntheticDisk. No
// slot is set here because the drive holds it. A missing template and a failed clone are also
// stored as the thread's failure, while the later null returns before addSystemResource are
// silent.
std::shared_ptr<WmiInstance> HypervManagementService::addVirtualHardDisk(
    const std::shared_ptr<WmiInstance>& managementService, const std::shared_ptr<WmiInstance>& computerSystem,
    const std::shared_ptr<WmiInstance>& drive, const std::shared_ptr<VirtualDisk>& disk)
{
    auto settings = useV2Namespace ? getDefaultSettingsFromPool(names::kV2VirtualHardDisk)
                                   : getDefaultResourceSettings(names::kV1VirtualHardDisk);
    if (!settings) {
        const char* message = "Couldn't find RASD for Microsoft Virtual Hard Disk";
        LOG_WARN("%s\n", message);
        storeThreadFailure(message);
        return nullptr;
    }
    auto copy = settings->clone();
    if (!copy) {
        const char* message = "addVirtualHardDisk: failed to clone resource";
        LOG_WARN("%s\n", message);
        storeThreadFailure(message);
        return nullptr;
    }
    auto fresh = requestor->getInstance(copy->getRelPath(), 0);
    if (!fresh || !drive || !disk || fresh->putString(names::kParent, drive->getRelPath()) != 0)
        return nullptr;
    platform::Variant files;
    makeStringArrayVariant(disk->fileName, files);
    // The file path goes in as a one-element string array, under HostResource in the v2 namespace
    // and under Connection in the older one.
    if (fresh->put(useV2Namespace ? names::kHostResource : names::kConnection, files) != 0)
        return nullptr;
    return addSystemResource(managementService, computerSystem, fresh);
}

// Attaches a disk of the host itself. There is no drive in between: the controller is the parent
// and the slot is set on the disk, matching the one-step lookup in initializeScsiMap.
std::shared_ptr<WmiInstance> HypervManagementService::addPhysicalDisk(
    const std::shared_ptr<WmiInstance>& managementService, const std::shared_ptr<WmiInstance>& computerSystem,
    const std::shared_ptr<WmiInstance>& controller, uint32_t slot, const std::shared_ptr<VirtualDisk>& disk)
{
    auto settings = useV2Namespace ? getDefaultSettingsFromPool(names::kV2PhysicalDiskDrive)
                                   : getDefaultResourceSettings(names::kV1PhysicalDiskDrive);
    if (!settings) {
        LOG_WARN("Couldn't find RASD for Microsoft Physical Disk Drive\n");
        return nullptr;
    }
    // fileName names a host disk here, not a file. It is resolved to the host's disk drive
    // instance, whose path becomes the HostResource in both namespaces.
    auto hostDisk = disk ? findHostDiskDrive(disk->fileName) : nullptr;
    if (!hostDisk)
        return nullptr;
    auto copy = settings->clone();
    auto fresh = copy ? requestor->getInstance(copy->getRelPath(), 0) : nullptr;
    if (!fresh || !controller || fresh->putString(names::kParent, controller->getRelPath()) != 0 ||
        fresh->putString(slotProperty(), std::to_string(slot)) != 0)
        return nullptr;
    platform::Variant host;
    makeStringArrayVariant(hostDisk->getRelPath(), host);
    if (fresh->put(names::kHostResource, host) != 0)
        return nullptr;
    return addSystemResource(managementService, computerSystem, fresh);
}
