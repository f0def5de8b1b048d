// A machine's settings and its disks' controllers and slots, read from the files of a backup when the backup is
// mounted or cloned, with every path of the protected host moved onto the place where the backup is mounted now.
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/hyperv/config_number.h"
#include "hostagents/zurozira/hyperv/file_text.h"
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"
#include "hostagents/zurozira/model/records/virtual_disk.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"
#include "hostagents/zurozira/session/session_context.h"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>

namespace {

// An older configuration names each device group "_<GUID>_": 38 characters.
bool isDeviceGroup(const std::string& name) { return name.size() == 38 && name.front() == '_' && name.back() == '_'; }

// Flags the description writes as "true"; "yes" counts for the two that always took it.
bool trueOrYes(const std::string& value) { return value == "true" || value == "yes"; }

// The parsed document of a configuration or description file; false (logged with the operation's prefix) when
// the file cannot be read, is empty or is no XML: a file that does not parse describes nothing, and reading it
// as an empty document would report the machine placed without reading anything.
bool readConfigDocument(const char* operation, const std::string& path, XmlCommand& root)
{
    std::string text;
    if (!readWholeFile(path, text)) {
        LOG_WARN("%sCouldn't open VM config file: %s\n", operation, path);
        return false;
    }
    if (text.empty()) {
        LOG_WARN("%sInvalid  xml string: %s\n", operation, text);
        return false;
    }
    root.parse(text);
    // A root without a name is the sign that the text did not parse, so this test has to follow
    // the parse and come before any use of the children.
    if (root.name.empty()) {
        LOG_WARN("%s%s is not an XML document\n", operation, path);
        return false;
    }
    return true;
}

// The description of the calling thread's job, its folder made when missing: "<tmpdata>\<job>\vm_device_blob".
// False on a thread without a job or with a job name that is not one plain name (it becomes a folder's name).
bool currentJobDescriptionPath(std::string& path)
{
    SessionContext* session = SessionContext::getCurrent();
    // Without a session the name stays empty, which the test below turns down along with names
    // that hold more than one path element.
    const std::string job = session ? session->getJobName() : std::string();
    if (!isPlainName(job)) {
        LOG_WARN("populateVmConfiguration - the thread's job name \"%s\" is not one plain name\n", job);
        return false;
    }
    // The job's name becomes part of a path here, which is why it has to pass the plain-name test
    // first.
    const std::string folder = InstallationPaths::instance()->tmpDataDir + "\\" + job;
    createDirectories(folder);
    path = folder + "\\vm_device_blob";
    return true;
}

// Turns each "vmvolume" into a record for placeDisks. The file names stay as they were on the
// protected host, since placeDisks finds a disk's record by that name.
void readDescribedVolumes(const XmlCommand& volumes, const char* ideType, const char* scsiType,
                          std::vector<VirtualDisk>& records)
{
    for (const XmlCommand* volume = volumes.firstChild; volume; volume = volume->nextSibling) {
        if (volume->name != "vmvolume")
            continue;
        VirtualDisk record;
        // Only "ide" selects the IDE type; a missing attribute or any other value is taken as
        // SCSI.
        record.controllerType = volume->getAttribute("controllertype") == "ide" ? ideType : scsiType;
        record.controllerId = volume->getAttribute("controllerid");
        record.controllerIdentifier = volume->getAttribute("controlleridentifier");
        record.diskId = volume->getAttribute("diskid");
        record.fileName = volume->getAttribute("filename");
        record.boot = volume->getAttribute("isbootvmdk") == "true";
        records.push_back(std::move(record));
    }
}

// One "virtualMachine" element of the description: its settings into the machine (a later element overwrites
// them), its disks and adapters appended.
void readDescribedMachine(const XmlCommand& element, const char* ideType, const char* scsiType,
                          VirtualMachine& machine, std::vector<VirtualDisk>& records)
{
    // Generation and secure boot are attributes of the element itself and are written each time,
    // while the settings below change only when their child element is present. INT64_MAX goes
    // with the signed field that the number is cast to.
    machine.generation = static_cast<int64_t>(configNumber(element.getAttribute("generation"), INT64_MAX));
    machine.secureBootEnabled = trueOrYes(element.getAttribute("secure_boot_enabled"));
    for (const XmlCommand* item = element.firstChild; item; item = item->nextSibling) {
        if (item->name == "vmvolumes") {
            readDescribedVolumes(*item, ideType, scsiType, records);
        } else if (item->name == "processor") {
            machine.processorCount = configNumber(item->getAttribute("quantity"));
            machine.limitProcessorFeatures = trueOrYes(item->getAttribute("limit_processor_features"));
        } else if (item->name == "memory") {
            machine.memorySize = configNumber(item->getAttribute("quantity"));
            machine.memoryLimit = configNumber(item->getAttribute("limit"));
            machine.memoryReservation = configNumber(item->getAttribute("reservation"));
            machine.targetMemoryBuffer =
                static_cast<uint32_t>(configNumber(item->getAttribute("target_memory_buffer"), UINT32_MAX));
            // Unlike the two flags read through trueOrYes, this one takes only "true"; "yes"
            // leaves dynamic memory off.
            machine.dynamicMemoryEnabled = item->getAttribute("dynamic_memory_enabled") == "true";
        } else if (item->name == "netInterfaces") {
            // Adapters are added without a comparison with those the machine has, so a record that
            // already holds some keeps them and grows.
            for (const XmlCommand* port = item->firstChild; port; port = port->nextSibling) {
                if (port->name != "netInterface")
                    continue;
                // The instance, the port name and the alternative port name are not read from the
                // description and stay as the type sets them.
                VmNetworkInterface adapter;
                adapter.name = port->getAttribute("name");
                adapter.friendlyName = port->getAttribute("friendlyname");
                adapter.macAddress = port->getAttribute("macaddress");
                adapter.switchName = port->getAttribute("switchname");
                adapter.altSwitchName = port->getAttribute("altswitchname");
                machine.netInterfaces.push_back(std::move(adapter));
            }
        }
    }
}

// Gives each disk of the list the placement its record names and moves its file onto the mounted copy. Disks
// placed before a failure keep what they got.
int placeDisks(const char* operation, const std::vector<std::shared_ptr<VirtualDisk>>& disks,
               const std::vector<VirtualDisk>& records, const std::string& source, const PathMap* pathMap)
{
    // Works disk by disk and stops at the first failure. Null entries in the list are skipped and
    // do not count as one.
    for (const auto& disk : disks) {
        if (!disk)
            continue;
        // The comparison is exact, case included, and uses the path on the protected host. It must
        // come before findMountedFile, which overwrites that path; afterwards the record would no
        // longer be found.
        auto record = std::find_if(records.begin(), records.end(),
                                   [&](const VirtualDisk& r) { return r.fileName == disk->fileName; });
        if (record == records.end()) {
            LOG_WARN("%scould not found details of disk %s from config file %s\n", operation, disk->fileName, source);
            return -1;
        }
        const int code = HypervManagementService::findMountedFile(pathMap, disk->fileName);
        if (code != 0) {
            LOG_WARN("%sfindMountedFile for %s failed, error %d\n", operation, disk->fileName, code);
            return code;
        }
        // findMountedFile works on the text of the path alone; this also checks where the path
        // really resolves to, which a link inside the backup could change.
        if (!HypervManagementService::staysInMountedCopy(pathMap, disk->fileName)) {
            LOG_WARN("%sthe disk %s is not a file of the mounted copy\n", operation, disk->fileName);
            return -1;
        }
        // The placement is copied only after both checks, so a disk that fails them keeps its old
        // controller and slot, though its fileName may already have been moved.
        disk->controllerType = record->controllerType;
        disk->controllerId = record->controllerId;
        disk->controllerIdentifier = record->controllerIdentifier;
        disk->diskId = record->diskId;
    }
    return 0;
}

} // namespace

// Moves a path of the protected host onto its mounted copy, choosing the longest matching prefix
// without regard to case. It returns 0 with the path rewritten, or -1 with the path as it was.
int HypervManagementService::findMountedFile(const PathMap* pathMap, std::string& path)
{
    const PathMap::value_type* best = nullptr;
    if (pathMap)
        for (const auto& entry : *pathMap)
            if (boost::istarts_with(path, entry.first) && (!best || entry.first.size() > best->first.size()))
                best = &entry;
    // A null map ends here too, as a map in which nothing matches.
    if (!best)
        return -1;
    // The path comes from the backed-up configuration: one that climbs out of the mounted copy would name a file of
    // this host.
    const std::string rest = path.substr(best->first.size());
    if (climbsOut(rest)) {
        LOG_WARN("findMountedFile - %s leaves the mounted copy of %s\n", path, best->first);
        return -1;
    }
    // The remainder is joined on with no separator added, so the two sides of a map entry must
    // agree on whether they end in a backslash.
    path = best->second + rest;
    return 0;
}

// Looks at the mounted side of the map, not at the protected host's side, so it is meant for paths
// that have already been moved. Lying below one of the mounted places is enough.
bool HypervManagementService::staysInMountedCopy(const PathMap* pathMap, const std::string& path)
{
    if (!pathMap)
        return false;
    for (const auto& entry : *pathMap) {
        // The closing backslash makes the prefix end at a whole folder name; without it E:\mnt1
        // would also accept E:\mnt10\a.vhd.
        const std::string place =
            !entry.second.empty() && entry.second.back() == '\\' ? entry.second : entry.second + '\\';
        // The three tests build on one another: the prefix alone would let E:\mnt\..\x through,
        // the second turns that down by its text, and the last one follows the path on the disk
        // itself.
        if (boost::istarts_with(path, place) && !climbsOut(path.substr(place.size())) &&
            resolvesBelowFolder(platform::fromUtf8(path), platform::fromUtf8(place)))
            return true;
    }
    return false;
}

// Chooses the source of the settings: the agent's description for a binary configuration or one
// that maps to no mount, otherwise the machine's own XML file or that of its backup snapshot. The
// disks are placed from the same source. After an error the machine and some disks may already be
// changed.
int HypervManagementService::populateVmConfiguration(std::string& configPath,
                                                     std::vector<std::shared_ptr<VirtualDisk>> disks,
                                                     std::shared_ptr<VirtualMachine> machine, const PathMap* pathMap)
{
    // A working copy, so the caller's path changes only when everything has succeeded.
    std::string working = configPath;
    std::string descriptionPath;
    if (!currentJobDescriptionPath(descriptionPath))
        return -1;

    // Newer configurations are binary: the description the agent wrote at backup time stands for them.
    const size_t dot = working.rfind('.');
    // The npos test must come first, since substr throws for a position past the end. On this
    // route configPath keeps the value the caller gave it.
    if (dot != std::string::npos && boost::iequals(working.substr(dot), ".vmcx"))
        return populateVmConfigurationFromBlob(descriptionPath, disks, machine, pathMap);
    int code = findMountedFile(pathMap, working);
    // A configuration on a volume that is not mounted can still be replaced by the description, so
    // this is no failure yet.
    if (code != 0) {
        LOG_WARN("populateVmConfiguration - findMountedFile for %s failed, trying with vm_device_blob file\n", working);
        return populateVmConfigurationFromBlob(descriptionPath, disks, machine, pathMap);
    }
    // Here there is no fallback to the description: a path that maps to a mount but leads out of
    // it ends the call.
    if (!staysInMountedCopy(pathMap, working)) {
        LOG_WARN("populateVmConfiguration - the configuration %s is not a file of the mounted copy\n", working);
        return -1;
    }
    // May replace the working path with the snapshot's configuration, so all the reading below has
    // to follow it.
    code = getBackupConfigFile(working, pathMap);
    if (code != 0) {
        LOG_WARN("populateVmConfiguration - getBackupConfigFile for %s failed, error %d\n", working, code);
        return code;
    }
    // The settings are worth having but not needed to place the disks.
    code = create()->getVMObjectFromVMConfig(working, machine);
    if (code != 0)
        LOG_INFO("populateVmConfiguration - getVMObjectFromVMConfig failed, error %d\n", code);
    std::vector<VirtualDisk> records;
    // The same file as above is read a second time, now for the drives; unlike the settings, these
    // are required.
    code = findVhdFromConfig(working, records);
    if (code != 0) {
        LOG_WARN("populateVmConfiguration - findVirtualDisks failed, error %d\n", code);
        return code;
    }
    code = placeDisks("populateVmConfiguration - ", disks, records, working, pathMap);
    // The parents are looked up from each disk's fileName, so the check makes sense only once
    // placeDisks has moved every name onto the mounted copy.
    if (code == 0)
        code = checkParentsMounted("populateVmConfiguration - ", disks, pathMap);
    if (code != 0)
        return code;
    // Tells the caller which file was really read, which can be a snapshot's and not the one asked
    // for.
    configPath = working;
    return 0;
}

int HypervManagementService::populateVmConfigurationFromBlob(const std::string& descriptionPath,
                                                             std::vector<std::shared_ptr<VirtualDisk>> disks,
                                                             std::shared_ptr<VirtualMachine> machine,
                                                             const PathMap* pathMap)
{
    LOG_INFO("populateVmConfigurationFromBlob: Reading VM config information from %s file\n", descriptionPath);
    XmlCommand root;
    if (!readConfigDocument("populateVmConfigurationFromBlob: ", descriptionPath, root))
        return -1;
    // Takes the settings when the caller passes no machine, so the disks can be placed without
    // one.
    VirtualMachine scratch;
    VirtualMachine& target = machine ? *machine : scratch;
    std::vector<VirtualDisk> records;
    // The disks of all "virtualMachine" elements go into one list, in which placeDisks then
    // searches by file name.
    for (const XmlCommand* child = root.firstChild; child; child = child->nextSibling)
        if (child->name == "virtualMachine")
            readDescribedMachine(*child, ideControllerSubType(), scsiControllerSubType(), target, records);
    const int code = placeDisks("populateVmConfigurationFromBlob: ", disks, records, descriptionPath, pathMap);
    // The placement's own error code comes first; the parents are checked only when every disk has
    // been placed.
    return code != 0 ? code : checkParentsMounted("populateVmConfigurationFromBlob: ", disks, pathMap);
}

// Expects file names already moved onto the mounted copy. The first parent found outside ends the
// check with -1; a disk without parents passes.
int HypervManagementService::checkParentsMounted(const char* operation,
                                                 const std::vector<std::shared_ptr<VirtualDisk>>& disks,
                                                 const PathMap* pathMap)
{
    // A parent is named by the backed-up disk itself: one elsewhere is a file of this host that the machine would
    // run on.
    for (const auto& disk : disks) {
        if (!disk)
            continue;
        // The whole chain is checked and not just the nearest parent, since every file in it
        // supplies data to the disk.
        for (const std::string& parent : parentChain(disk->fileName))
            if (!staysInMountedCopy(pathMap, parent)) {
                LOG_WARN("%sthe parent %s of disk %s lies outside the mounted copy\n", operation, parent,
                         disk->fileName);
                return -1;
            }
    }
    return 0;
}

// Takes the mounted path of the machine's configuration. When that file names a backup snapshot,
// the path is replaced with the snapshot's own configuration; otherwise it stays as it is and the
// result is 0.
int HypervManagementService::getBackupConfigFile(std::string& configPath, const PathMap* pathMap)
{
    XmlCommand root;
    if (!readConfigDocument("getBackupConfigFile - ", configPath, root))
        return -1;
    std::string snapshot;
    std::string dataRoot;
    // Kept apart from the text, so that an element that is present but empty still counts as
    // naming a snapshot and is then refused below as no plain name, instead of passing for a
    // machine without one.
    bool named = false;
    for (const XmlCommand* global = root.firstChild; global; global = global->nextSibling) {
        if (global->name != "global_settings")
            continue;
        for (const XmlCommand* item = global->firstChild; item; item = item->nextSibling) {
            if (item->name == "current_backup_snapshot") {
                snapshot = item->text;
                named = true;
            } else if (item->name == "snapshots") {
                for (const XmlCommand* entry = item->firstChild; entry; entry = entry->nextSibling) {
                    if (entry->name != "data_root")
                        continue;
                    dataRoot = entry->text;
                    // Added before the lookup, so that a root written as D:\VMs also matches a map
                    // entry D:\VMs\.
                    if (!dataRoot.empty() && dataRoot.back() != '\\')
                        dataRoot += '\\';
                    // The data root is a path of the protected host and has to be moved like any
                    // other; one that maps to no mount fails the call.
                    const int code = findMountedFile(pathMap, dataRoot);
                    if (code != 0) {
                        LOG_WARN("getBackupConfigFile - findMountedFile for %s failed, error %d\n", dataRoot, code);
                        return code;
                    }
                }
            }
        }
    }
    // Without a backup snapshot the machine's own configuration is the one to read.
    if (!named)
        return 0;

    const size_t slash = configPath.rfind('\\');
    std::string stem = slash == std::string::npos ? std::string() : configPath.substr(slash + 1);
    // From E:\mnt\Virtual Machines\A.xml the stem is A. A name without a dot is kept whole,
    // because rfind then gives npos and substr takes everything.
    stem = stem.substr(0, stem.rfind('.'));
    // Without a data root in the file, it is taken as the folder two levels up: E:\mnt\Virtual
    // Machines\A.xml gives E:\mnt\Virtual Machines and then E:\mnt.
    if (dataRoot.empty()) {
        dataRoot = configPath.substr(0, configPath.rfind('\\'));
        dataRoot = dataRoot.substr(0, dataRoot.rfind('\\'));
    }
    if (!dataRoot.empty() && dataRoot.back() != '\\')
        dataRoot += '\\';
    // Both names become one element of a path below the mounted data root, which must not climb out of its mount:
    // a backed-up file may not send the reader elsewhere.
    if (climbsOut(dataRoot) || (!stem.empty() && !isPlainName(stem)) || !isPlainName(snapshot)) {
        LOG_WARN("getBackupConfigFile - the snapshot \"%s\" or the folder %s of %s does not stay inside the mounted "
                 "data root\n",
                 snapshot, dataRoot, configPath);
        return -1;
    }
    // Tells whether there is anything at the path; whether it belongs to the mounted copy is left
    // to the next helper.
    auto exists = [](const std::string& path) {
        return platform::getFileAttributesW(platform::fromUtf8(path)) != platform::INVALID_FILE_ATTRIBUTES;
    };
    // The one found is read next: it must be the mounted copy's own file, wherever a link in it would lead.
    auto found = [&](const std::string& path) {
        if (staysInMountedCopy(pathMap, path))
            return 0;
        LOG_WARN("getBackupConfigFile - the config file %s is not a file of the mounted copy\n", path);
        return -1;
    };
    // The name built from the machine's file is tried first, for example
    // E:\mnt\Snapshots\A-BackupSnapshot.xml. The path is overwritten even when the call fails
    // later, so callers should pass a copy, as populateVmConfiguration does.
    configPath = dataRoot + "Snapshots\\" + stem + "-BackupSnapshot.xml";
    if (exists(configPath)) {
        LOG_INFO("getBackupConfigFile - new config file is %s", configPath);
        return found(configPath);
    }
    LOG_INFO("getBackupConfigFile - new config file %s not found. Trying other approach\n", configPath);
    // The second choice is named after the snapshot itself: a snapshot S1 gives
    // E:\mnt\Snapshots\S1.xml.
    configPath = dataRoot + "Snapshots\\" + snapshot + ".xml";
    if (exists(configPath)) {
        LOG_INFO("getBackupConfigFile - new config file is %s\n", configPath);
        return found(configPath);
    }
    LOG_WARN("getBackupConfigFile - new config file %s not found\n", configPath);
    return -1;
}

// Collects the virtual hard disks of an XML configuration with their controller and slot, walking
// device group, controller and drive. The paths remain those of the protected host, as placeDisks
// needs them for its comparison.
int HypervManagementService::findVhdFromConfig(const std::string& configPath, std::vector<VirtualDisk>& records)
{
    XmlCommand root;
    if (!readConfigDocument("findVhdFromConfig - ", configPath, root))
        return -1;
    for (const XmlCommand* group = root.firstChild; group; group = group->nextSibling) {
        if (!isDeviceGroup(group->name))
            continue;
        // Every group starts as IDE and turns to SCSI when a channel identifier is met, so the
        // identifier has to stand before the group's controllers to apply to them.
        std::string controllerType = ideControllerSubType();
        std::string identifier;
        for (const XmlCommand* item = group->firstChild; item; item = item->nextSibling) {
            if (item->name == "ChannelInstanceGuid") {
                identifier = item->text;
                controllerType = scsiControllerSubType();
                continue;
            }
            if (!boost::starts_with(item->name, "controller"))
                continue;
            // The word "controller" has 10 characters, so "controller0" leaves the index "0".
            const std::string index = item->name.substr(10);
            for (const XmlCommand* drive = item->firstChild; drive; drive = drive->nextSibling) {
                if (!boost::starts_with(drive->name, "drive"))
                    continue;
                VirtualDisk record;
                // The type may come before or after the path, so the decision waits until all
                // fields of the drive have been read.
                bool virtualHardDisk = false;
                for (const XmlCommand* field = drive->firstChild; field; field = field->nextSibling) {
                    if (field->name == "pathname" && !field->text.empty()) {
                        record.controllerType = controllerType;
                        record.controllerIdentifier = identifier;
                        record.controllerId = index;
                        // The slot is what follows the 5 characters of "drive": "drive1" gives
                        // "1".
                        record.diskId = drive->name.substr(5);
                        record.fileName = field->text;
                    } else if (field->name == "type" && field->text == "VHD") {
                        virtualHardDisk = true;
                    }
                }
                // Drives of any other type, or without one, are left out.
                if (!virtualHardDisk)
                    continue;
                LOG_INFO("findVhdFromConfig - Adding VHD fileName=%s ControllerType=%s IDEControllerIndex=%s "
                         "scsiControllerGuid=%s DiskIndex=%s\n",
                         record.fileName, record.controllerType, record.controllerId,
                         record.controllerIdentifier, record.diskId);
                // Moved only after the log line, which still needs the record's strings.
                records.push_back(std::move(record));
            }
        }
    }
    return 0;
}
