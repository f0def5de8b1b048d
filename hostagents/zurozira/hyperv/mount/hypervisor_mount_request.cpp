/*
 * Turns the XML text of a request into the plain data the states work from, and that data back
 * into the XML replies. The parser first lists the announced files, then sorts the request by its
 * operation word: clean and getvmdisks are read from root attributes alone, the other operations
 * from child elements through the small readers below. Each reader appends to the request it is
 * given and skips elements of other names. Disks are held by shared pointer, so the objects listed
 * in the request are the ones that the services receive and the reply describes.
 */
#include "hostagents/zurozira/hyperv/mount/hypervisor_mount_request.h"

#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/backup/config_file_receiver.h"
#include "hostagents/zurozira/model/records/virtual_disk.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"

#include <boost/algorithm/string/predicate.hpp>

#include <cstdlib>

namespace {

// Three words share the mount kind because one service call does all three. The word itself stays
// in the request, where the service, the unmount exception at the end of parsing and the reply
// still tell them apart.
int32_t operationKind(const std::string& operation)
{
    using boost::iequals;
    if (iequals(operation, "mount") || iequals(operation, "unmount") || iequals(operation, "clone"))
        return kMountKindMount;
    if (iequals(operation, "addrdm"))
        return kMountKindAddRdm;
    if (iequals(operation, "removerdm"))
        return kMountKindRemoveRdm;
    if (iequals(operation, "clean"))
        return kMountKindClean;
    if (iequals(operation, "getvmdisks"))
        return kMountKindGetVmDisks;
    return kMountKindNone;
}

// A LUN's or a machine's identifier: it becomes a map key or names one thing the host is asked for, never a path.
bool isIdentifier(const std::string& id) { return id.find_first_of("\\/") == std::string::npos && id != ".."; }

// False for a mapping whose identifiers could name something else than one volume and one LUN: the backed-up
// volume's path becomes the key that moves the backup's files onto the mounted copy.
bool readMappings(const XmlCommand& list, HypervisorMountRequest& request)
{
    for (const XmlCommand* mapping = list.firstChild; mapping; mapping = mapping->nextSibling) {
        if (mapping->name != "objectMapping")
            continue;
        std::string mapped;
        // A mapping without a target LUN is only skipped, while one with a refused name ends the
        // whole request.
        if (!mapping->lookupAttribute("restoeObjectId", mapped)) {
            LOG_WARN("Invalid object mapping found. Continuing with the next mapping");
            continue;
        }
        const std::string backedUp = mapping->getAttribute("hostBackupObjectId");
        std::string local;
        // The flag tells an absent local id from an empty one: absent adds nothing to localLunMap,
        // and the empty text left in local passes isIdentifier.
        const bool hasLocal = mapping->lookupAttribute("restoeObjectLocalId", local);
        // The backed-up side is a path and may hold separators, so only its ".." elements are
        // tested; the two LUN ids may hold none.
        if (climbsOut(backedUp) || !isIdentifier(mapped) || !isIdentifier(local)) {
            LOG_WARN("Refusing the object mapping of %s to LUN %s: a name climbs out with \"..\" or a LUN holds a "
                     "path separator",
                     backedUp, mapped);
            return false;
        }
        LOG_INFO("Received object mappings: Backed-up LUN ID %s Mapped LUN ID %s ", backedUp, mapped);
        request.diskMaps.emplace_back(backedUp, std::string(), mapped);
        if (hasLocal) {
            LOG_INFO("Received Local object mappings: Mapped LUN ID %s local LUN ID %s", mapped, local);
            // Two mappings to the same LUN leave two entries in diskMaps but one here, the later
            // local id replacing the earlier.
            request.localLunMap[mapped] = local;
        }
    }
    return true;
}

void readVolumes(const XmlCommand& list, HypervisorMountRequest& request)
{
    for (const XmlCommand* volume = list.firstChild; volume; volume = volume->nextSibling) {
        if (volume->name != "vmvolume")
            continue;
        auto disk = std::make_shared<VirtualDisk>();
        disk->name = volume->getAttribute("name");
        disk->fileName = volume->getAttribute("filename");
        // Any value other than "true", compared without case, means a disk that is not the boot
        // disk.
        disk->boot = boost::iequals(volume->getAttribute("isbootvmdk"), "true");
        request.virtualDisks.push_back(disk);
    }
}

bool readLuns(const XmlCommand& list, HypervisorMountRequest& request)
{
    for (const XmlCommand* lun = list.firstChild; lun; lun = lun->nextSibling) {
        if (lun->name != "lun")
            continue;
        std::string uuid = lun->getAttribute("uuid");
        // Only the part after the first dot is kept: "naa.600a" becomes "600a", "a.b.c" becomes
        // "b.c", and an id without a dot stays whole.
        const size_t dot = uuid.find('.');
        if (dot != std::string::npos)
            uuid.erase(0, dot + 1);
        // Nothing after the dot names no LUN either: a service would look for a disk of an empty identifier.
        if (uuid.empty())
            continue;
        // Tested after the prefix is cut, because the remainder is what the services are given.
        if (!isIdentifier(uuid)) {
            LOG_WARN("Refusing the LUN %s: a LUN's identifier holds no path separator or \"..\"", uuid);
            return false;
        }
        StagingDiskDetails staging;
        staging.setStagingLun(uuid);
        staging.setLunIdType(0);
        request.stagingDisks.push_back(staging);
    }
    return true;
}

// Serves both kinds of disk element in the reply. The first three attributes carry the names that
// readVolumes reads, so a disk goes back under the terms it came in.
void addDiskAttributes(XmlCommand& element, const VirtualDisk& disk)
{
    element.setAttribute("name", disk.name);
    element.setAttribute("filename", disk.fileName);
    element.setAttribute("isbootvmdk", disk.boot ? "true" : "false");
    element.setAttribute("disktype", disk.diskType);
    element.setAttribute("diskid", disk.diskId);
    element.setAttribute("controllerid", disk.controllerId);
    element.setAttribute("controllertype", disk.controllerType);
    element.setAttribute("controlleridentifier", disk.controllerIdentifier);
}

} // namespace

bool isPlainFileName(const std::string& name)
{
    return isPlainName(name) && name.find_first_of("*?\"<>|") == std::string::npos;
}

// Whatever was read before a refusal stays in the request, which is how the caller still gets the
// file list. The operation's kind is settled before any machine or disk is read, since it decides
// where these are looked for.
int parseHypervisorMountRequest(const std::string& text, HypervisorMountRequest& request)
{
    // A request object used before must not carry its lists or machine over, as the readers only
    // append.
    request = HypervisorMountRequest();
    XmlCommand root("");
    root.parse(text);
    // The root starts without a name, so text that yields no root element is refused here too.
    if (root.name != "hypervisor-mount")
        return kMalformedHypervisorMount;
    // Listed before anything else is read: their contents follow the request on the link whether it is taken or
    // refused, and each must be read off it.
    for (const XmlCommand* child = root.firstChild; child; child = child->nextSibling) {
        std::string length;
        // The length attribute is what marks an announced file; one of length 0 is listed as well.
        if (child->name != "sending" || !child->lookupAttribute("length", length))
            continue;
        AnnouncedConfigFile file;
        file.name = child->getAttribute("filename");
        file.length = child->getUInt64Attribute("length");
        file.checksum = child->getUIntAttribute("checksum", 0);
        request.configFiles.push_back(file);
    }
    // A loop of its own, so that the list is complete before a refusal: returning from the loop
    // above would leave later files unlisted and their bytes unread on the link. A nameless file
    // of length 0 passes, having no contents to store.
    for (const AnnouncedConfigFile& file : request.configFiles) {
        if (file.name.empty() && file.length != 0) {
            LOG_WARN("Refusing the hypervisor-mount request: a configuration file of %Q bytes has no name", file.length);
            return ConfigFileReceiver::kErrorReceive;
        }
    }
    request.operation = root.getAttribute("operation");
    request.deleteVm = root.getBoolAttribute("deletevm");
    request.powerOn = root.getBoolAttribute("poweron");
    request.jobName = root.getAttribute("jobname");
    request.kind = operationKind(request.operation);

    // An operation this agent does not know is refused rather than answered "OK" for work never done.
    if (request.kind == kMountKindNone)
        return kMalformedHypervisorMount;
    // The machine is described by the root's own attributes here, with the account to reach it. An
    // empty uniqueid is accepted, since isIdentifier only rejects separators and "..".
    if (request.kind == kMountKindClean) {
        auto machine = std::make_shared<VirtualMachine>();
        machine->name = root.getAttribute("name");
        machine->uuid = root.getAttribute("uniqueid");
        machine->userName = root.getAttribute("username");
        // From here on the record holds the decrypted password, so it should not be logged or put
        // into a reply.
        machine->password = decryptString(root.getAttribute("password"));
        request.machine = machine;
        return isIdentifier(machine->uuid) ? 0 : kMalformedHypervisorMount;
    }
    if (request.kind == kMountKindGetVmDisks) {
        auto machine = std::make_shared<VirtualMachine>();
        machine->name = root.getAttribute("vmname");
        machine->uuid = root.getAttribute("vmuuid");
        // Emptiness needs its own test because isIdentifier lets an empty text through.
        if (machine->uuid.empty() || !isIdentifier(machine->uuid))
            return kMalformedHypervisorMount;
        request.machine = machine;
        request.parentDisk = root.getBoolAttribute("parentdisk");
        return 0;
    }

    // Collected first and judged after the loop, since the children may come in any order. With
    // several virtualMachine elements the last one sets all three values.
    std::string vmName, vmPath, vmUuid;
    for (const XmlCommand* child = root.firstChild; child; child = child->nextSibling) {
        const std::string& name = child->name;
        if (name == "hostObject2zorObject2retoreObjectMappings") {
            if (!readMappings(*child, request))
                return kMalformedHypervisorMount;
        } else if (name == "vmvolumes") {
            readVolumes(*child, request);
        } else if (name == "luns") {
            if (!readLuns(*child, request))
                return kMalformedHypervisorMount;
        } else if (name == "FilesetDesc") {
            std::string fullPath, spec;
            // Both attributes must be present, or the path stays as it was. "D:\vm" with spec
            // "*.vhdx" gives "D:\vm\*.vhdx"; a path already ending in a backslash gets no second
            // one.
            if (child->lookupAttribute("fullpath", fullPath) && child->lookupAttribute("spec", spec)) {
                if (fullPath.empty() || fullPath.back() != '\\')
                    fullPath += '\\';
                request.filesetPath = fullPath + spec;
            }
        } else if (name == "virtualMachine") {
            vmUuid = child->getAttribute("vmuuid");
            vmName = child->getAttribute("vmname");
            vmPath = child->getAttribute("vmpath");
        }
    }
    // Comes before the unmount exception below, so a malformed identifier refuses an unmount too.
    if (!isIdentifier(vmUuid))
        return kMalformedHypervisorMount;
    // A uuid is enough alone; without it, name and path are needed together. A request with only
    // vmname falls through to the last line: an unmount goes on with no machine set, a mount or
    // addrdm gets 5211.
    if (!vmUuid.empty() || (!vmName.empty() && !vmPath.empty())) {
        auto machine = std::make_shared<VirtualMachine>();
        machine->name = vmName;
        machine->location = vmPath;
        machine->uuid = vmUuid;
        request.machine = machine;
        return 0;
    }
    return boost::iequals(request.operation, "unmount") ? 0 : kMalformedHypervisorMount;
}

// Decides by the operation word and not by the kind, because unmount shares the kind of mount but
// lists no disks.
std::string hypervisorMountReply(const HypervisorMountRequest& request, bool deleted, const std::string& warnings)
{
    XmlCommand reply("hypervisor-mount");
    reply.setAttribute("value", "OK");
    reply.setAttribute("warningmessage", warnings);
    // addChild links at the head: the disks' container goes in first so that the machine comes out first.
    const bool mount = boost::iequals(request.operation, "mount") || boost::iequals(request.operation, "clone");
    const bool disks = boost::iequals(request.operation, "getvmdisks");
    if ((mount || disks) && !request.virtualDisks.empty()) {
        auto* container = new XmlCommand(mount ? "vmObject2HostObjectMappings" : "vmvolumes");
        // Walked backwards for the same head-linking reason: disks A, B are added as B, then A,
        // and come out as A, B.
        for (auto it = request.virtualDisks.rbegin(); it != request.virtualDisks.rend(); ++it) {
            auto* element = new XmlCommand(mount ? "objectMapping" : "vmvolume");
            // An empty pointer still yields an element, without attributes, so the number of
            // elements equals the number of disks.
            if (*it)
                addDiskAttributes(*element, **it);
            container->addChild(element);
        }
        reply.addChild(container);
    }
    if (request.machine) {
        auto* machine = new XmlCommand("virtualMachine");
        machine->setAttribute("vmname", request.machine->name);
        machine->setAttribute("vmpath", request.machine->location);
        machine->setAttribute("vmuuid", request.machine->uuid);
        machine->setAttribute("status", deleted ? "deleted" : "running");
        reply.addChild(machine);
    }
    return reply.serialize();
}

// Warnings and errors are added on failure only; after a success the warnings have their place in
// hypervisorMountReply.
std::string hypervisorMountClosingReply(int code, const std::string& warnings, const std::string& errors)
{
    XmlCommand reply("hypervisor-mount");
    reply.setAttribute("value", code == 0 ? "OK" : "failed");
    reply.setIntAttribute("errorcode", code);
    reply.setAttribute("message", getErrorMessage(code));
    if (code != 0) {
        reply.setAttribute("warningmessage", warnings);
        reply.setAttribute("errormessage", errors);
    }
    return reply.serialize();
}

// Changes the disk objects themselves, so every list sharing them sees the new name. With parent
// files "a.avhdx", "b.vhdx" the disk is reported as "b.vhdx"; one without parents keeps its own
// file name.
void useLastParentFiles(std::vector<std::shared_ptr<VirtualDisk>>& disks)
{
    for (const auto& disk : disks)
        if (disk && !disk->parentFiles.empty())
            disk->fileName = disk->parentFiles.back();
}
