// A machine's disks: its virtual hard disks and pass-through disks with their parent chains, the parent of one disk
// file, and the disk the machine boots from.
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"

#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/hyperv_wmi_names.h"
#include "hostagents/zurozira/core/path_utils.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/hyperv/vhd_image_service.h"
#include "hostagents/zurozira/hyperv/vhd_utils.h"
#include "hostagents/zurozira/model/records/virtual_disk.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>

namespace names = HyperVWmiNames;

namespace {

// Of the failure statuses a parent query can give, getParent compares with this one alone; a
// failure with another status is logged and not tried again.
constexpr uint32_t kImageAccessDenied = 0x80070005;
constexpr uint32_t kDriveBootSource = 1;
// The valid positions run from 0 to 3, so this value is one past the last and doubles as the
// "nothing found yet" start of the search in identifyBootDisk.
constexpr int32_t kIdeBootPositions = 4;

// A slot or controller number as the IDE position needs it; -1 for anything else.
int32_t idePart(const std::string& text)
{
    // Four digits at most keep the value at 9999 or below, so std::stoi can neither throw nor
    // overflow. An empty text, "-1", "1a" and "10000" all give -1.
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stoi(text);
}

// Windows file names ignore case, so C:\vm\a.vhdx and c:\VM\A.VHDX have to count as the same file;
// an exact comparison would miss a loop spelled differently.
bool seenBefore(const std::vector<std::string>& seen, const std::string& path)
{
    return std::any_of(seen.begin(), seen.end(), [&](const std::string& s) { return boost::iequals(s, path); });
}

// The ParentPath property of an embedded instance in CIM XML; empty when it has none.
std::string parentPathOf(const std::string& xml)
{
    XmlCommand instance;
    instance.parse(xml);
    std::string parent;
    // The instance itself remembers where the search stands: findChild starts it and findNextChild
    // goes on from there. The loop does not stop at a match, so with several ParentPath properties
    // the last one holding a VALUE wins.
    for (XmlCommand* property = instance.findChild("PROPERTY"); property; property = instance.findNextChild()) {
        if (property->getAttribute("NAME") != "ParentPath")
            continue;
        if (XmlCommand* value = property->findChild("VALUE"))
            parent = value->text;
    }
    return parent;
}

} // namespace

// Walks from the disk towards its base and returns the parents, nearest first, without the disk
// itself: if c has parent b and b has parent a, the result is b, a. The walk ends when getParent
// returns false, which happens for a disk without a parent as well as for a failed query, so a
// short chain is no proof that the base was reached.
std::vector<std::string> HypervManagementService::parentChain(const std::string& diskPath)
{
    std::vector<std::string> chain;
    // The disk itself is entered at the start, so a file that names itself as its parent ends the
    // walk at once with an empty chain.
    std::vector<std::string> seen{diskPath};
    std::string current = diskPath, parent;
    // Two separate strings are needed: getParent clears its output before it uses the path, so
    // passing one string for both would wipe the path being asked about.
    while (getParent(current, parent)) {
        // A chain that comes back to a file already met would be followed for ever.
        if (seenBefore(seen, parent)) {
            LOG_WARN("Parent disk file %s of %s was met before in the chain of %s; the chain ends there", parent,
                     current, diskPath);
            break;
        }
        chain.push_back(parent);
        seen.push_back(parent);
        current = parent;
    }
    return chain;
}

// Lists the machine's disks, with pass-through disks added when flag is not 0. An empty list can
// mean no disks, no connection or a machine that was not found. As a side effect the machine's own
// details are filled in, if they were not loaded before.
std::vector<std::shared_ptr<VirtualDisk>>
HypervManagementService::getVirtualMachineDisks(const std::shared_ptr<VirtualMachine>& machine, int flag)
{
    std::vector<std::shared_ptr<VirtualDisk>> disks;
    if (!connected || !machine)
        return disks;
    auto computerSystem = findComputerSystem(machine->name, machine->uuid);
    if (!computerSystem) {
        LOG_WARN("Couldn't retrieve Virtual machine with name: %s\n", machine->name);
        return disks;
    }
    auto settings = getActiveSettingData(computerSystem);
    std::vector<std::shared_ptr<WmiInstance>> resources;
    getResourceSettings(computerSystem, settings,
                        useV2Namespace ? names::kStorageAllocationSettingData : names::kResourceAllocationSettingData,
                        virtualHardDiskSubType(), resources);
    // Pass-through disks are asked for under the resource allocation class in both namespaces, so
    // there is no choice of class here as there is for virtual disks.
    if (flag != 0)
        getResourceSettings(computerSystem, settings, names::kResourceAllocationSettingData, physicalDiskSubType(),
                            resources);
    for (const auto& resource : resources) {
        auto disk = std::make_shared<VirtualDisk>();
        // A resource that cannot be turned into a disk is left out rather than returned half
        // filled.
        if (initializeVirtualDisk(resource, disk))
            disks.push_back(disk);
    }
    addSnapshotDisk(disks);
    // This has to come before identifyBootDisk, which picks its method by machine->generation, and
    // the generation is read here.
    getGuestIpAddresses(*this, computerSystem, machine);
    // The result is ignored on purpose of the return value: a list in which no boot disk could be
    // found is still returned whole.
    identifyBootDisk(machine, disks);
    return disks;
}

// Appends to parentFiles without clearing it, so a second call on the same disks would list their
// parents twice.
void HypervManagementService::addSnapshotDisk(const std::vector<std::shared_ptr<VirtualDisk>>& disks)
{
    for (const auto& disk : disks) {
        if (!disk)
            continue;
        for (const std::string& parent : parentChain(disk->fileName)) {
            disk->parentFiles.push_back(parent);
            LOG_INFO("addSnapshotDisk - adding parent disk file %s to disk %s", parent, disk->fileName);
        }
    }
}

// False means that the call could not be prepared and was not made. True means only that it was
// made; whether it succeeded is in result.code, so a caller has to look at both. The output is
// emptied before the call, so a second attempt cannot leave the first one's instance behind.
bool HypervManagementService::queryParent(const std::string& method, const std::string& path,
                                          std::shared_ptr<WmiInstance>& out, WmiMethodResult& result)
{
    auto in = requestor->getMethodInParameters(names::kImageManagementService, method);
    if (!in || in->putString(names::kPathParameter, path) != 0)
        return false;
    // The failure is reported here, with what follows of it, rather than by the requestor.
    out.reset();
    result = requestor->invokeMethod(names::kImageManagementService, method, in, out, 0);
    return true;
}

// Asks Hyper-V for the disk's description and takes the parent from it. parentPath is cleared
// first and set last, so it is empty whenever the result is false. False covers a disk without a
// parent as well as every failure, and parentChain stops on either.
bool HypervManagementService::getParent(const std::string& diskPath, std::string& parentPath)
{
    parentPath.clear();
    if (!connected) {
        LOG_WARN("getParent - WMIRequestor is not connected");
        return false;
    }
    VhdImageService::registerMethods();
    // The two namespaces differ both in the method and in the name of its output parameter, so the
    // two choices must follow the same flag.
    const std::string method = useV2Namespace ? names::kGetVirtualHardDiskSettingData : names::kGetVirtualHardDiskInfo;
    const char* outName = useV2Namespace ? names::kSettingData : names::kInfo;
    std::shared_ptr<WmiInstance> out;
    WmiMethodResult result;
    if (!queryParent(method, diskPath, out, result))
        return false;
    // Hyper-V reads the file under its own account: a file that refuses it is repaired once and read again.
    if (result.code != 0 && result.status == kImageAccessDenied &&
        fixPermissions(withPreferredSeparators(platform::fromUtf8(diskPath))) &&
        !queryParent(method, diskPath, out, result))
        return false;
    // Logging does not end the method; whether it goes on depends on the description text being
    // there.
    if (result.code != 0)
        logMethodFailure(method, result);
    const std::string xml = out ? out->getStringProperty(outName) : std::string();
    if (xml.empty()) {
        LOG_WARN("getParent - Invalid xml string: %s", xml);
        return false;
    }
    parentPath = parentPathOf(xml);
    return !parentPath.empty();
}

// Generation 1 is settled from the disks already read, without a query; any other generation goes
// through the boot source order in the active settings. At most one disk is marked, and marks set
// earlier are not taken back.
bool HypervManagementService::identifyBootDisk(const std::shared_ptr<VirtualMachine>& machine,
                                               const std::vector<std::shared_ptr<VirtualDisk>>& disks)
{
    if (!machine)
        return false;
    auto mark = [&](const std::shared_ptr<VirtualDisk>& disk) {
        disk->boot = true;
        LOG_TRACE("identifyBootDisk - VHD %s is being used as boot volume for VM %s\n", disk->fileName, machine->name);
        return true;
    };
    if (machine->generation == 1) {
        // The BIOS boots from the first IDE disk: IDE 0:0, 0:1, 1:0, 1:1 in that order.
        int32_t best = kIdeBootPositions;
        std::shared_ptr<VirtualDisk> boot;
        for (const auto& disk : disks) {
            if (!disk || disk->controllerType != ideControllerSubType())
                continue;
            const int32_t controller = idePart(disk->controllerId), slot = idePart(disk->diskId);
            // Without this check an unreadable slot on controller 0 would give position 2 * 0 - 1
            // = -1 and win over the real first disk.
            if (controller < 0 || slot < 0)
                continue;
            // IDE has two slots per controller: 0:1 gives 1 and 1:0 gives 2, so 0:1 goes first. Of
            // two disks with the same position the earlier in the list stays.
            const int32_t position = 2 * controller + slot;
            if (position < best) {
                best = position;
                boot = disk;
            }
        }
        return boot ? mark(boot) : false;
    }
    if (!connected)
        return false;
    auto computerSystem = findComputerSystem(machine->name, machine->uuid);
    if (!computerSystem) {
        LOG_WARN("identifyBootDisk - Couldn't retrieve Virtual machine with name: %s, uuid: %s\n", machine->name,
                 machine->uuid);
        return false;
    }
    auto settings = getActiveSettingData(computerSystem);
    const std::vector<std::string> order =
        settings ? settings->getStringArrayProperty(names::kBootSourceOrder) : std::vector<std::string>();
    // The address is replaced with every disk drive met, and the loop stops in the pass that finds
    // a controller identifier, so a complete pair always belongs to one and the same drive.
    std::string address, controllerIdentifier;
    bool haveAddress = false, haveController = false;
    for (const std::string& path : order) {
        auto source = requestor->getInstance(path, 0);
        if (!source || source->getUInt32Property(names::kBootSourceType) != kDriveBootSource)
            continue;
        auto found = requestor->associatorsOf(source->getRelPath(), names::kResourceAllocationSettingData);
        auto drive = found ? found->next(lookupWaitMs()) : nullptr;
        // Boot entries for other kinds of drive, such as a DVD drive, are passed over in favour of
        // the next entry.
        if (!drive || drive->getStringProperty(names::kResourceSubType) != names::kV2SyntheticDiskDrive)
            continue;
        address = drive->getStringProperty(names::kAddressOnParent);
        haveAddress = true;
        if (auto controller = parentOf(drive)) {
            const std::vector<std::string> identifiers =
                controller->getStringArrayProperty(names::kVirtualSystemIdentifiers);
            if (!identifiers.empty()) {
                controllerIdentifier = identifiers.front();
                haveController = true;
            }
        }
        if (haveAddress && haveController)
            break;
    }
    if (!haveAddress || !haveController)
        return false;
    // The address alone is not enough, because slot 0 can exist on several controllers; the
    // controller identifier tells them apart. Both are compared as exact text.
    for (const auto& disk : disks)
        if (disk && disk->diskId == address && disk->controllerIdentifier == controllerIdentifier)
            return mark(disk);
    return false;
}
