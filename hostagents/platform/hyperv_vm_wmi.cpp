/*
 * Presents virtual machines kept as text files under hyperv/vms as Hyper-V's WMI classes, and
 * carries out method calls by rewriting those files. hyperVMachineClasses reads them through
 * listMachines and readMachine, lets addMachine append each machine's instances to ClassTexts and
 * puts class definitions before them. A registered handler loads the machine a call names, checks
 * the request and gives runRequest a change, which edits the file's lines before a job is
 * recorded. The files are the state between calls, and many ids follow from a line's place, so a
 * removal must write such ids out first.
 */
#include "hostagents/platform/hyperv_vm_wmi.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/com.h"
#include "hostagents/platform/decimal_text.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/hyperv_image_wmi.h"
#include "hostagents/platform/hyperv_resource_pools.h"
#include "hostagents/platform/os_version.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/wmi_instance_xml.h"
#include "hostagents/platform/wmi_method_handlers.h"
#include "hostagents/platform/wmi_object_path.h"
#include "hostagents/platform/wmi_object_text.h"
#include "hostagents/platform/tools/stand_in_hold.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <dirent.h>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// The ReturnValue of a method that went on as a job, whether that job completed, failed or still
// runs: the outcome is then read from the Job path. The two codes after it are refusals and come
// without a job.
constexpr uint32_t kHypervVmWmiJobStarted = 4096;
constexpr uint32_t kInvalidParameter = 32773;
constexpr uint32_t kInvalidState = 32775;
// The error of a job that did not find a file it was given (ERROR_FILE_NOT_FOUND).
constexpr uint32_t kFileNotFoundJobError = 2;
// States as the machine files store them and EnabledState shows them.
constexpr uint64_t kRunning = 2;
constexpr uint64_t kOff = 3;

const char* const kMachinesFolder = "hyperv/vms";

// One "adapter=" line: kind, name, MAC address, switch and addresses, separated by bars, and
// perhaps an identifier. The file gives an adapter no id; its place among the adapter lines makes
// its InstanceID, so their order must be kept.
struct AdapterConf {
    bool legacy = false;
    std::string name;
    std::string mac;
    std::string switchName;
    std::vector<std::string> addresses;
    std::string identifier; // VirtualSystemIdentifiers, when it has one
};

// The outcome that a "fail=" line prescribes for one method: Refuse returns the code itself,
// FailedJob a job that ended with the code, Running a job that does not finish and Empty a
// completed job behind which nothing was changed.
struct FailConf {
    enum class Kind { Refuse, FailedJob, Running, Empty } kind = Kind::Refuse;
    uint32_t code = 0;
};

// A drive of a settings object: a synthetic disk drive with the virtual hard disk of a file, a DVD drive, or a
// pass-through drive on a host disk.
struct DriveConf {
    std::string kind; // "disk", "dvd" or "passthrough"
    // An index into the controllers of the same StorageConf. readDrive checks it against the
    // controllers read so far, so it is in range for later use.
    size_t controller = 0;
    std::string slot;
    std::string target; // the disk file or the DVD's image file (either may be empty), or the host disk's number
    std::string id;     // InstanceID, when it is not the drive's place
    bool shared = false;          // PersistentReservationsSupported
    std::optional<uint64_t> size; // the guest's logical disk, in bytes
};

// The storage and files of one settings object (the machine's own or a checkpoint's).
struct StorageConf {
    // Set once a "configuration=" line was read. The three paths are then shown even when empty,
    // while without the line the properties are left out.
    bool configured = false;
    std::string configurationDataRoot, configurationFile, snapshotDataRoot;
    // True stands for SCSI, whose address stays empty; an IDE controller has "0" or "1". Drives
    // and InstanceIDs refer to the position in this list.
    std::vector<std::pair<bool, std::string>> controllers; // (SCSI, IDE address)
    std::vector<DriveConf> drives;
};

struct CheckpointConf {
    std::string name;
    std::string id; // InstanceID of its settings
    bool recovery = false;
    StorageConf storage;
    std::optional<std::string> parent; // "none" or the index of the checkpoint it stands on (default the one before)
};

struct ReferencePointConf {
    std::string name;
    std::string id;                                         // InstanceID
    std::vector<std::pair<std::string, std::string>> disks; // (virtual disk identifier, RCT identifier)
};

struct ResourcePropertyConf {
    std::string name;
    std::string type; // a type of the class-file format ("string", "uint16", "string[]" ...)
    std::vector<std::string> values;
};

struct ResourceConf {
    std::string className;
    std::string id; // InstanceID
    std::vector<ResourcePropertyConf> properties;
};

// What one machine file says; the initial values are what a missing line means. It is a picture of
// the file at the time of reading: handlers decide by it but change the file's lines, so after an
// edit it is out of date.
struct MachineConf {
    std::string uuid;
    std::string name;
    uint64_t state = kOff;
    uint64_t replication = 0;
    uint64_t generation = 1;
    bool secureBoot = false;
    bool virtualNuma = true;
    uint64_t processors = 1;
    bool limitProcessorFeatures = false;
    uint64_t memory = 1024;
    bool dynamicMemory = false;
    uint64_t targetMemoryBuffer = 0;
    uint64_t reservation = 0;
    uint64_t limit = 0;
    // Kept apart from the items, since an empty "kvp=" line gives the machine the component
    // without any item.
    bool kvpComponent = false;
    std::vector<std::pair<std::string, std::string>> kvp;
    // "no" leaves the machine without a shutdown component, "yes" turns it off on request, and
    // "ignore" accepts the request but leaves it running.
    std::string shutdown = "no";
    std::string dataRoot; // where a defined machine keeps its configuration
    std::vector<AdapterConf> adapters;
    std::optional<uint64_t> userSnapshotType;
    std::optional<std::string> version;
    std::vector<CheckpointConf> checkpoints;
    StorageConf storage;                // of the machine's own settings
    std::vector<std::string> bootOrder; // "network" or "drive<n>" (of the machine's own drives)
    std::optional<uint64_t> current;    // the checkpoint the machine stands on (default the last)
    std::vector<ReferencePointConf> referencePoints;
    std::vector<ResourceConf> resources;
    std::map<std::string, FailConf> fails;       // by lower-case method name
};

std::string lowerText(std::string text)
{
    // The cast matters for UTF-8 text: tolower must not be given a negative value, which a byte
    // above 127 is where char is signed.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A value the machine files can hold: one line.
bool oneLine(const std::wstring& text) { return text.find_first_of(L"\r\n") == std::wstring::npos; }

// getline gives no part after a separator at the end, so that empty part is added by hand: "a|b|"
// has three parts. Drive and adapter lines depend on it, as their last field may be empty. An
// empty text has no parts at all.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    if (!text.empty() && text.back() == separator)
        parts.emplace_back();
    return parts;
}

bool folderExists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A machine's identifier names its file: letters, digits, "-", "_", "{" and "}" only.
bool validUuid(const std::string& uuid)
{
    // The text comes from paths that callers send and becomes a file name: with "/" or "." let
    // through, it could name a file outside the machines' folder. The colon is refused as well, so
    // the id of a part, such as ab:Checkpoint0, does not pass for a machine.
    if (uuid.empty())
        return false;
    for (char c : uuid)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '{' && c != '}')
            return false;
    return true;
}

std::string machineFile(const std::string& uuid) { return platformPath(kMachinesFolder) + "/" + uuid + ".conf"; }

bool readFlag(const std::string& value, bool& flag)
{
    // The words are matched without regard to letter case, and another text leaves the flag as it
    // was. The methods write flags back as 1 or 0, which are among the accepted forms.
    if (value == "1" || lowerText(value) == "yes" || lowerText(value) == "true")
        flag = true;
    else if (value == "0" || lowerText(value) == "no" || lowerText(value) == "false")
        flag = false;
    else
        return false;
    return true;
}

// Without an id line of its own, checkpoint n of a machine (its n-th "checkpoint=" line) has settings of this
// InstanceID, and so on for reference points and resources.
std::string checkpointSettingsId(const std::string& uuid, size_t n)
{
    // Numbers start at 0: the first checkpoint of machine ab is Microsoft:ab:Checkpoint0. If an
    // earlier checkpoint's lines went, the next would slip into this id, which is why pinIds
    // writes the ids out before a removal.
    return "Microsoft:" + uuid + ":Checkpoint" + std::to_string(n);
}

std::string referencePointId(const std::string& uuid, size_t n)
{
    return "Microsoft:" + uuid + ":ReferencePoint" + std::to_string(n);
}

std::string resourceId(const std::string& uuid, size_t n) { return "Microsoft:" + uuid + ":Resource" + std::to_string(n); }

// An id that a method gives a new object: the first of "<prefix><n>" from n = `from` that no object has, so that
// the ids of the objects already there never move.
std::string freshId(const std::string& prefix, size_t from, const std::vector<std::string>& taken)
{
    // With the numbers 0 and 2 taken and `from` 2, n = 2 is in use and the result ends in 3. The
    // loop ends because the list of taken ids is finite.
    for (size_t n = from;; ++n) {
        const std::string id = prefix + std::to_string(n);
        if (std::find(taken.begin(), taken.end(), id) == taken.end())
            return id;
    }
}

// The ids of a machine's checkpoints, reference points or resources.
template <typename T>
std::vector<std::string> idsOf(const std::vector<T>& objects)
{
    // The ids are in file order, so entry n belongs to the n-th block that blockOf finds; pinIds
    // relies on that match.
    std::vector<std::string> ids;
    for (const T& object : objects)
        ids.push_back(object.id);
    return ids;
}

bool wmiName(const std::string& text)
{
    // Such names go unquoted into class-file statements and into lines divided by blanks, where
    // another character would split or end them. The empty text is refused on its own, as all_of
    // is true for it.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
}

bool endsWithNoCase(const std::string& text, const std::string& end)
{
    // The lengths are compared first, because for a shorter text the subtraction would wrap and
    // substr would throw.
    return text.size() >= end.size() && lowerText(text.substr(text.size() - end.size())) == lowerText(end);
}

// The classes of resources that "resource=" lines and AddResourceSettings may hold: settings classes other than
// those the layer computes from lines of their own.
bool resourceClassName(const std::string& name)
{
    static const char* const kOwnLines[] = {"Msvm_VirtualSystemSettingData",
                                            "Msvm_VirtualSystemSnapshotSettingData",
                                            "Msvm_VirtualSystemGlobalSettingData",
                                            "Msvm_VirtualSystemReferencePointSettingData",
                                            "Msvm_ProcessorSettingData",
                                            "Msvm_MemorySettingData",
                                            "Msvm_SyntheticEthernetPortSettingData",
                                            "Msvm_EmulatedEthernetPortSettingData",
                                            "Msvm_EthernetPortAllocationSettingData",
                                            "Msvm_BootSourceSettingData"};
    // Letter case is ignored, so the lower-case template keys in hyperVMachineClasses pass the
    // same test. Msvm_ResourceAllocationSettingData is accepted; Msvm_MemorySettingData is not,
    // since addMachine makes it from the memory lines and the class would otherwise be defined
    // twice.
    if (!wmiName(name) || !endsWithNoCase(name, "SettingData"))
        return false;
    for (const char* own : kOwnLines)
        if (lowerText(name) == lowerText(own))
            return false;
    return true;
}

bool resourceValue(const std::string& type, const std::string& value)
{
    uint64_t number = 0;
    // The part before the bracket is the element's type, so a value of uint16[] is checked as a
    // uint16: 65535 passes, 65536 does not. Strings pass unchecked.
    const std::string base = type.substr(0, type.find('['));
    if (base == "string")
        return true;
    if (base == "boolean")
        return value == "true" || value == "false";
    if (base == "sint32" || base == "sint64") {
        const bool negative = !value.empty() && value[0] == '-';
        return readDecimal(negative ? value.substr(1) : value, base == "sint32" ? 0x80000000ULL : INT64_MAX, number);
    }
    const std::map<std::string, uint64_t> unsignedMax = {
        {"uint8", 0xFF}, {"uint16", 0xFFFF}, {"uint32", UINT32_MAX}, {"uint64", UINT64_MAX}};
    auto max = unsignedMax.find(base);
    // A type that is not in the map is refused rather than taken as text.
    return max != unsignedMax.end() && readDecimal(value, max->second, number);
}

// "<Name> <type> <value>": a property of the resource before it; an array property takes one element a line (none
// when the value is left out), the InstanceID names the resource.
bool readResourceProperty(const std::string& line, ResourceConf& resource)
{
    // The line is cut at its first two blanks, so the value may hold blanks itself: "ElementName
    // string My Disk" gives the value "My Disk".
    const size_t blank = line.find(' ');
    if (blank == std::string::npos)
        return false;
    const std::string name = line.substr(0, blank);
    const size_t second = line.find(' ', blank + 1);
    const std::string type = line.substr(blank + 1, second == std::string::npos ? std::string::npos : second - blank - 1);
    const bool hasValue = second != std::string::npos;
    const std::string value = hasValue ? line.substr(second + 1) : std::string();
    const bool array = type.size() > 2 && type.compare(type.size() - 2, 2, "[]") == 0;
    static const std::set<std::string> kTypes = {"string", "boolean", "uint8",  "uint16",
                                                 "uint32", "uint64",  "sint32", "sint64"};
    // Refused are names that do not fit a class file, system names that start with two
    // underscores, unknown types, a plain property without a value and a value its type cannot
    // hold. An array may leave the value out, which stands for an empty array.
    if (!wmiName(name) || name.rfind("__", 0) == 0 || !kTypes.count(type.substr(0, type.find('['))) ||
        (array && type.find('[') != type.size() - 2) || (!array && !hasValue) ||
        (hasValue && !resourceValue(type, value)))
        return false;
    // The InstanceID is not kept among the properties. It replaces the id by place that
    // readMachine gave the resource, and addResource writes it from there, so listing it here too
    // would write it twice.
    if (lowerText(name) == "instanceid") {
        if (type != "string" || value.empty())
            return false;
        resource.id = value;
        return true;
    }
    for (ResourcePropertyConf& property : resource.properties)
        if (lowerText(property.name) == lowerText(name)) {
            // A name seen before is one more element of its array. For a plain property, or with
            // another type than before, the repetition is an error and does not replace the first
            // value.
            if (!array || property.type != type)
                return false;
            property.values.push_back(value);
            return true;
        }
    resource.properties.push_back({name, type, {}});
    if (hasValue)
        resource.properties.back().values.push_back(value);
    return true;
}

// "ide <address>" or "scsi".
bool readController(const std::string& value, StorageConf& storage)
{
    // Nothing but the two IDE addresses and "scsi" passes. The order of these lines counts: drives
    // name their controller by its index, and the controller's InstanceID is made of it.
    if (value == "scsi") {
        storage.controllers.emplace_back(true, "");
        return true;
    }
    if (value.rfind("ide ", 0) == 0 && (value.substr(4) == "0" || value.substr(4) == "1")) {
        storage.controllers.emplace_back(false, value.substr(4));
        return true;
    }
    return false;
}

// "<kind>|<controller>|<slot>|<target>" and the options "shared" and "size=<bytes>" after it.
bool readDrive(const std::string& value, StorageConf& storage)
{
    // For example "disk|0|1|/d/a.vhdx|size=1048576": a virtual hard disk in slot 1 of the first
    // controller, whose guest disk has 1048576 / 512 = 2048 blocks.
    std::vector<std::string> parts = split(value, '|');
    DriveConf drive;
    uint64_t controller = 0, slot = 0;
    // The controller must be one already read for this settings object, so controller lines stand
    // before the drives on them. The fourth field has to be there even when it is empty:
    // "dvd|0|1|" splits into four parts and is a drive without a medium.
    if (parts.size() < 4 || (parts[0] != "disk" && parts[0] != "dvd" && parts[0] != "passthrough") ||
        !readDecimal(parts[1], UINT32_MAX, controller) || controller >= storage.controllers.size() ||
        !readDecimal(parts[2], 0xFFFF, slot))
        return false;
    drive.kind = parts[0];
    drive.controller = controller;
    drive.slot = parts[2];
    drive.target = parts[3];
    uint64_t number = 0;
    // A pass-through target is a host disk's number, which hostDiskPath puts into the path of an
    // Msvm_DiskDrive; a file name here would name no such disk.
    if (drive.kind == "passthrough" && !readDecimal(drive.target, UINT32_MAX, number))
        return false;
    // The options may come in any order, and an unknown one makes the line invalid. A size is
    // taken for a virtual hard disk alone and must be a multiple of 512, because addStorage shows
    // it as a count of 512-byte blocks.
    for (size_t i = 4; i < parts.size(); ++i) {
        uint64_t size = 0;
        if (parts[i] == "shared")
            drive.shared = true;
        else if (parts[i].rfind("id=", 0) == 0 && parts[i].size() > 3)
            drive.id = parts[i].substr(3);
        else if (drive.kind == "disk" && parts[i].rfind("size=", 0) == 0 &&
                 readDecimal(parts[i].substr(5), UINT64_MAX, size) && size % 512 == 0)
            drive.size = size;
        else
            return false;
    }
    storage.drives.push_back(drive);
    return true;
}

// "<ConfigurationDataRoot>|<ConfigurationFile>|<SnapshotDataRoot>".
bool readConfiguration(const std::string& value, StorageConf& storage)
{
    // There must be three fields, though each may be empty: "a||" gives a data root and two empty
    // paths.
    std::vector<std::string> parts = split(value, '|');
    if (parts.size() != 3)
        return false;
    storage.configured = true;
    storage.configurationDataRoot = parts[0];
    storage.configurationFile = parts[1];
    storage.snapshotDataRoot = parts[2];
    return true;
}

// False with the reason for a line this reader does not understand.
bool readMachine(const std::string& uuid, const std::string& text, MachineConf& vm, std::string& error)
{
    // Stops at the first line in error and leaves in `vm` what was read before it. References by
    // index are checked after the loop, because they may point at lines further down.
    vm.uuid = uuid;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    // The object whose lines these are ("checkpoint", "referencepoint", "resource"): the lines that describe one
    // follow its first line, so that removing the object removes them all.
    std::string block;
    while (std::getline(lines, line)) {
        ++number;
        // A file with CR LF line ends reads like one with plain line feeds.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            error = "line " + std::to_string(number) + ": no \"=\"";
            return false;
        }
        const std::string key = lowerText(line.substr(0, equals));
        const std::string value = line.substr(equals + 1);
        // The start of a key tells whose line it is: checkpointid belongs to a checkpoint. For the
        // same reason a new key of the machine itself must not begin with one of these three
        // words.
        const std::string owner = key.rfind("checkpoint", 0) == 0        ? "checkpoint"
                                  : key.rfind("referencepoint", 0) == 0  ? "referencepoint"
                                  : key.rfind("resource", 0) == 0        ? "resource"
                                                                         : "";
        const bool startsBlock = key == "checkpoint" || key == "referencepoint" || key == "resource";
        // The storage of a settings object: the machine's own until the first checkpoint line, then the last
        // checkpoint's. Such lines leave the object they follow open.
        const bool storageLine = key == "configuration" || key == "controller" || key == "drive";
        // This check is what makes the calls of back() further down valid: a "checkpointid=" line
        // gets that far only after its "checkpoint=" line. A "name=" line between the two closes
        // the block and makes the later one an error.
        if (!owner.empty() && !startsBlock && block != owner) {
            error = "line " + std::to_string(number) + ": " + line + " does not follow its " + owner + " line";
            return false;
        }
        // After "checkpoint=" and "drive=" a "checkpointid=" may still follow, because the drive
        // line does not touch `block`.
        if (!storageLine)
            block = owner;
        StorageConf& storage = vm.checkpoints.empty() ? vm.storage : vm.checkpoints.back().storage;
        // A setting that is a plain number or flag needs an entry in one of these maps and no
        // branch of its own; the pointers lead straight into `vm`.
        const std::map<std::string, uint64_t*> numbers = {{"state", &vm.state},
                                                          {"replication", &vm.replication},
                                                          {"generation", &vm.generation},
                                                          {"processors", &vm.processors},
                                                          {"memory", &vm.memory},
                                                          {"targetmemorybuffer", &vm.targetMemoryBuffer},
                                                          {"reservation", &vm.reservation},
                                                          {"limit", &vm.limit}};
        const std::map<std::string, bool*> flags = {{"secureboot", &vm.secureBoot},
                                                    {"virtualnuma", &vm.virtualNuma},
                                                    {"limitprocessorfeatures", &vm.limitProcessorFeatures},
                                                    {"dynamicmemory", &vm.dynamicMemory}};
        bool valid = true;
        if (key == "name") {
            vm.name = value;
        } else if (numbers.count(key)) {
            // The limits are those of the WMI properties that show the values: EnabledState and
            // ReplicationMode are uint16 and TargetMemoryBuffer is uint32. A larger value is an
            // error in the file, not cut down.
            const uint64_t max = key == "state" || key == "replication" ? 0xFFFF
                                 : key == "targetmemorybuffer"          ? UINT32_MAX
                                                                        : UINT64_MAX;
            valid = readDecimal(value, max, *numbers.at(key));
        } else if (flags.count(key)) {
            valid = readFlag(value, *flags.at(key));
        } else if (key == "kvp") {
            vm.kvpComponent = true;
            // Cut at the first blank, so data may hold blanks: "OSName My System" is the item
            // OSName with the data "My System". Without a blank the data is empty.
            const size_t blank = value.find(' ');
            if (!value.empty())
                vm.kvp.emplace_back(value.substr(0, blank), blank == std::string::npos ? "" : value.substr(blank + 1));
        } else if (key == "snapshottype") {
            uint64_t type = 0;
            valid = readDecimal(value, 0xFFFF, type);
            vm.userSnapshotType = type;
        } else if (key == "version") {
            vm.version = value;
        } else if (key == "checkpoint") {
            // The id is made from the count before the push, so the first checkpoint gets number
            // 0. A "checkpointid=" line may replace it.
            vm.checkpoints.push_back({value, checkpointSettingsId(uuid, vm.checkpoints.size()), false});
        } else if (key == "dataroot") {
            vm.dataRoot = value;
        } else if (key == "configuration") {
            valid = readConfiguration(value, storage);
        } else if (key == "controller") {
            valid = readController(value, storage);
        } else if (key == "drive") {
            valid = readDrive(value, storage);
        } else if (key == "bootorder") {
            // Stored as written; the entries are checked after the loop, when the number of drives
            // is known.
            vm.bootOrder = split(value, ',');
        } else if (key == "checkpointrequest") {
            valid = true; // kept in the file for a person or a test
        } else if (key == "checkpointid") {
            valid = !value.empty();
            if (valid)
                vm.checkpoints.back().id = value;
        } else if (key == "checkpointparent") {
            // The number is read here for its form alone. Whether there is such a checkpoint is
            // decided after the loop, so a checkpoint may name one that stands further down.
            uint64_t index = 0;
            valid = value == "none" || readDecimal(value, UINT32_MAX, index);
            if (valid)
                vm.checkpoints.back().parent = value;
        } else if (key == "current") {
            uint64_t index = 0;
            valid = readDecimal(value, UINT32_MAX, index);
            vm.current = index;
        } else if (key == "checkpointtype") {
            valid = value == "recovery" || value == "standard";
            if (valid)
                vm.checkpoints.back().recovery = value == "recovery";
        } else if (key == "referencepoint") {
            vm.referencePoints.push_back({value, referencePointId(uuid, vm.referencePoints.size()), {}});
        } else if (key == "referencepointid") {
            valid = !value.empty();
            if (valid)
                vm.referencePoints.back().id = value;
        } else if (key == "referencepointdisk") {
            const size_t bar = value.find('|');
            valid = bar != std::string::npos;
            if (valid)
                vm.referencePoints.back().disks.emplace_back(value.substr(0, bar), value.substr(bar + 1));
        } else if (key == "resource") {
            valid = resourceClassName(value);
            // The resource is added even when its class was refused; the function returns with the
            // error right after, so later lines do not see it.
            vm.resources.push_back({value, resourceId(uuid, vm.resources.size()), {}});
        } else if (key == "resourceproperty") {
            valid = readResourceProperty(value, vm.resources.back());
        } else if (key == "shutdown") {
            vm.shutdown = lowerText(value);
            valid = vm.shutdown == "yes" || vm.shutdown == "no" || vm.shutdown == "ignore";
        } else if (key == "adapter") {
            std::vector<std::string> parts = split(value, '|');
            // Five fields, or six with an identifier: "synthetic|Net||lan|" is an adapter without
            // a MAC address and without addresses, connected to the switch named lan.
            valid = (parts.size() == 5 || parts.size() == 6) && (parts[0] == "synthetic" || parts[0] == "legacy");
            if (valid) {
                AdapterConf adapter{parts[0] == "legacy", parts[1], parts[2], parts[3], {}, {}};
                if (!parts[4].empty())
                    adapter.addresses = split(parts[4], ',');
                if (parts.size() == 6)
                    adapter.identifier = parts[5];
                vm.adapters.push_back(adapter);
            }
        } else if (key == "fail") {
            // "fail=DefineSystem 32773" refuses the call, "fail=DefineSystem job 5" gives a job
            // that failed with 5, and the words "running" and "empty" take the place of the number
            // for the other two kinds. Other forms are errors.
            std::vector<std::string> words = split(value, ' ');
            FailConf fail;
            uint64_t code = 0;
            if (words.size() == 2 && words[1] == "running")
                fail.kind = FailConf::Kind::Running;
            else if (words.size() == 2 && words[1] == "empty")
                fail.kind = FailConf::Kind::Empty;
            else if (words.size() == 3 && words[1] == "job" && readDecimal(words[2], UINT32_MAX, code))
                fail.kind = FailConf::Kind::FailedJob;
            else if (words.size() != 2 || !readDecimal(words[1], UINT32_MAX, code))
                valid = false;
            fail.code = static_cast<uint32_t>(code);
            // A later line for the same method replaces the earlier one. The name is lowered here
            // because runRequest looks it up in lower case.
            if (valid)
                vm.fails[lowerText(words[0])] = fail;
        } else {
            // An unknown key is an error: a misspelt line is reported with its number instead of
            // quietly having no effect.
            valid = false;
        }
        if (!valid) {
            error = "line " + std::to_string(number) + ": " + line + " is not understood";
            return false;
        }
    }
    if (vm.generation != 1 && vm.generation != 2) {
        error = "generation must be 1 or 2";
        return false;
    }
    // addMachine turns these indexes into paths without a check of its own, so one that is out of
    // range has to end here. The same holds for `current` and the boot order below.
    for (const CheckpointConf& c : vm.checkpoints) {
        uint64_t index = 0;
        if (c.parent && *c.parent != "none" &&
            (!readDecimal(*c.parent, UINT32_MAX, index) || index >= vm.checkpoints.size())) {
            error = "checkpointparent " + *c.parent + " names no checkpoint";
            return false;
        }
    }
    if (vm.current && *vm.current >= vm.checkpoints.size()) {
        error = "current names no checkpoint";
        return false;
    }
    // "drive2" needs three drive lines before the first checkpoint line, since drives after it
    // belong to a checkpoint and not to the machine.
    for (const std::string& entry : vm.bootOrder) {
        uint64_t drive = 0;
        if (entry != "network" && (entry.rfind("drive", 0) != 0 || !readDecimal(entry.substr(5), UINT32_MAX, drive) ||
                                   drive >= vm.storage.drives.size())) {
            error = "bootorder entry " + entry + " names no drive of the machine";
            return false;
        }
    }
    return true;
}

bool loadMachine(const std::string& uuid, MachineConf& vm)
{
    std::string text, error;
    // The name is checked before a path is made of it. A bad name, a missing file and a line in
    // error all give false and the reason is dropped; callers that need it go through
    // listMachines.
    return validUuid(uuid) && readWholeFile(machineFile(uuid), text) && readMachine(uuid, text, vm, error);
}

// The machines in file-name order; the first file that cannot be read gives its reason instead.
std::vector<MachineConf> listMachines(std::string& error)
{
    std::vector<std::string> names;
    const std::string folder = platformPath(kMachinesFolder);
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0)
                names.push_back(name.substr(0, name.size() - 5));
        }
        ::closedir(dir);
    }
    // readdir promises no order; sorting gives the instances the same order at each computation.
    std::sort(names.begin(), names.end());
    std::vector<MachineConf> machines;
    for (const std::string& uuid : names) {
        MachineConf vm;
        std::string text;
        if (!validUuid(uuid))
            error = "the name is not a machine identifier";
        else if (!readWholeFile(machineFile(uuid), text))
            error = "cannot be read";
        else
            readMachine(uuid, text, vm, error);
        // One bad file empties the whole list. Searches such as findCheckpoint then find nothing
        // and their calls are refused, while hyperVMachineClasses shows the reason.
        if (!error.empty()) {
            error = std::string(kMachinesFolder) + "/" + uuid + ".conf: " + error;
            return {};
        }
        machines.push_back(std::move(vm));
    }
    return machines;
}

// Rewrites the machine's state line (the other lines stay as they are).
bool writeMachineState(const std::string& uuid, uint64_t state)
{
    std::string text;
    if (!readWholeFile(machineFile(uuid), text))
        return false;
    std::istringstream lines(text);
    std::string line, out;
    bool written = false;
    while (std::getline(lines, line)) {
        // Just the value of a state line is replaced, so comments, order and the other settings
        // survive a state change.
        if (!written && lowerText(line).rfind("state=", 0) == 0) {
            line = "state=" + std::to_string(state);
            written = true;
        }
        out += line + "\n";
    }
    // The end of the file is a valid place even behind checkpoint or resource lines, because a
    // state line belongs to no block.
    if (!written)
        out += "state=" + std::to_string(state) + "\n";
    return writeFileAtomically(machineFile(uuid), out, 0600) == 0;
}

// Rewrites the machine's file through `edit`, which gets its lines.
bool editMachineLines(const std::string& uuid, const std::function<void(std::vector<std::string>&)>& edit)
{
    std::string text;
    if (!readWholeFile(machineFile(uuid), text))
        return false;
    // `edit` gets the lines without their breaks and may add or remove some; each is written back
    // with one break. The result is not parsed again here, so `edit` must leave lines that
    // readMachine accepts, or the next computation fails.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    edit(lines);
    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    return writeFileAtomically(machineFile(uuid), out, 0600) == 0;
}

std::wstring w(const std::string& text) { return fromUtf8(text); }
std::wstring literal(const std::string& text) { return classFileLiteral(fromUtf8(text)); }
std::wstring literalW(const std::wstring& text) { return classFileLiteral(text); }

std::wstring systemPath(const std::string& uuid)
{
    // Associations and method results use this one text for a machine, so they agree as strings
    // with what the classes show.
    return L"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=" + quotePathValue(w(uuid));
}

std::wstring instancePath(const wchar_t* className, const std::string& instanceId)
{
    return std::wstring(className) + L".InstanceID=" + quotePathValue(w(instanceId));
}

std::wstring devicePath(const wchar_t* className, const std::string& deviceId)
{
    return std::wstring(className) + L".DeviceID=" + quotePathValue(w(deviceId));
}

// A guest key-value item as Hyper-V hands it out: the embedded instance's XML text.
std::string kvpItemXml(const std::string& name, const std::string& data)
{
    // Names and data are escaped, as they may hold characters that mean something in XML. The
    // whole item then becomes one string of the GuestIntrinsicExchangeItems array, where textArray
    // turns it into a literal.
    return "<INSTANCE CLASSNAME=\"Msvm_KvpExchangeDataItem\"><PROPERTY NAME=\"Data\" TYPE=\"string\"><VALUE>" +
           toUtf8(escapeXml(w(data))) + "</VALUE></PROPERTY><PROPERTY NAME=\"Name\" TYPE=\"string\"><VALUE>" +
           toUtf8(escapeXml(w(name))) +
           "</VALUE></PROPERTY><PROPERTY NAME=\"Source\" TYPE=\"uint16\"><VALUE>2</VALUE></PROPERTY></INSTANCE>";
}

std::wstring textArray(const std::vector<std::string>& texts)
{
    std::wstring out = L"[";
    // The comma goes before each element but the first, and an empty list gives [].
    for (size_t i = 0; i < texts.size(); ++i)
        out += (i ? L", " : L"") + literal(texts[i]);
    return out + L"]";
}

std::wstring boolText(bool value) { return value ? L"true" : L"false"; }

// A class of the machines' "resource=" lines: its name as first written, its properties' types beyond those every
// resource class has, and its instances.
struct ResourceClassText {
    std::wstring name;
    std::map<std::string, std::pair<std::string, std::string>> types; // by lower-case name: (name, type)
    std::wstring instances;
};

// The text of each class, filled machine by machine.
struct ClassTexts {
    // addMachine adds instance texts alone to these. The class statements are put before them at
    // the end, so a class is defined even when no machine adds an instance to it.
    std::wstring systems, service, settings, defineState, snapshots, processors, memory, synthetic, emulated,
        allocations, guestNetworks, settingComponents, settingDataComponents, kvp, shutdown, systemDevices,
        referencePoints, referencePointOwners;
    std::map<std::string, ResourceClassText> resources; // by lower-case class name
    std::string error;                                  // two lines that give a property two types
    std::wstring logicalDisks, elementSettings, bootSources, logicalIdentities;
    std::vector<std::string> switches; // the host's virtual switches, which adapters are connected to by name
};

// What every resource class has; other properties come from the lines of its resources.
const std::pair<const char*, const char*> kResourceProperties[] = {
    {"ResourceType", "uint16"},   {"ResourceSubType", "string"},  {"ElementName", "string"},
    {"Parent", "string"},         {"Address", "string"},          {"AddressOnParent", "string"},
    {"HostResource", "string[]"}, {"Connection", "string[]"},     {"VirtualSystemIdentifiers", "string[]"},
    {"PoolID", "string"}};

std::wstring resourceValueText(const std::string& type, const std::string& value)
{
    // Covers string[] elements too, as the test looks at the start of the type. Numbers and
    // booleans stand as they are, having passed resourceValue when the file was read.
    return type.rfind("string", 0) == 0 ? literal(value) : w(value);
}

void addResource(const std::string& uuid, const ResourceConf& r, ClassTexts& t,
                 const std::function<void(const std::wstring&)>& component)
{
    // Resources of one class share this entry across machines, in whatever letter case their lines
    // name it. The spelling met first becomes the class's name, and the path at the end uses it
    // too.
    ResourceClassText& c = t.resources[lowerText(r.className)];
    if (c.name.empty())
        c.name = w(r.className);
    c.instances += L"instance\n  InstanceID = " + literal(r.id) + L"\n";
    for (const ResourcePropertyConf& p : r.properties) {
        std::string known;
        for (const auto& [name, type] : kResourceProperties)
            if (lowerText(name) == lowerText(p.name))
                known = type;
        // emplace leaves an entry of that name alone and returns it, so a property seen before is
        // compared with its first type: uint16 on one machine and string on another sets the
        // error, since one class cannot declare both.
        auto [entry, added] = c.types.emplace(lowerText(p.name), std::make_pair(p.name, p.type));
        if ((!known.empty() && known != p.type) || (!added && entry->second.second != p.type))
            t.error = std::string(kMachinesFolder) + "/" + uuid + ".conf: " + r.className + "." + p.name +
                      " has two types";
        // hyperVMachineClasses declares the common properties for each resource class itself; one
        // left in this map would be declared a second time.
        if (!known.empty())
            c.types.erase(entry);
        std::wstring value;
        // A plain property has one value at most. An array is written as a bracketed list, which
        // is [] when the file gave it no element.
        if (p.type.find('[') == std::string::npos) {
            value = resourceValueText(p.type, p.values.empty() ? std::string() : p.values.front());
        } else {
            value = L"[";
            for (size_t i = 0; i < p.values.size(); ++i)
                value += (i ? L", " : L"") + resourceValueText(p.type, p.values[i]);
            value += L"]";
        }
        c.instances += L"  " + w(p.name) + L" = " + value + L"\n";
    }
    component(std::wstring(c.name) + L".InstanceID=" + quotePathValue(w(r.id)));
}

// An instance of a resource class of the storage: its properties are of the types every resource class has, and
// PersistentReservationsSupported (a boolean) besides.
void addStorageResource(ClassTexts& t, const wchar_t* className, const std::wstring& values)
{
    // Shares the entries that addResource uses, so storage from drive lines and from resource
    // lines ends up in one class. `values` must start with the InstanceID line and end with a line
    // break, as it is appended as it is.
    ResourceClassText& c = t.resources[lowerText(toUtf8(className))];
    if (c.name.empty())
        c.name = className;
    c.types.emplace("persistentreservationssupported", std::make_pair("PersistentReservationsSupported", "boolean"));
    c.instances += L"instance\n" + values;
}

// The host disk of a simstore disk as Msvm_DiskDrive names it, and the full path a pass-through drive's
// HostResource holds (the server as a local connection names it).
std::string hostDiskDeviceId(const std::string& number) { return "Microsoft:HostDisk:" + number; }
std::wstring hostDiskPath(bool v2, const std::string& number)
{
    // A full path with server and namespace, unlike the other references here. Its key is the
    // DeviceID that hyperVMachineClasses gives the same disk number in Msvm_DiskDrive.
    return std::wstring(L"\\\\localhost\\") + (v2 ? kVirtualizationNamespace : kOldVirtualizationNamespace) + L":" +
           devicePath(L"Msvm_DiskDrive", hostDiskDeviceId(number));
}

// The controllers, drives and disks of one settings object, tied to it as its components; the drives' paths in
// their order.
std::vector<std::wstring> addStorage(const MachineConf& vm, bool v2, const std::string& ownerId,
                                     const std::wstring& owner, const StorageConf& storage, ClassTexts& t)
{
    // Runs once for the machine's own settings and once for each checkpoint. The owner's id starts
    // each id by place, so the same controller is Microsoft:ab:Controller0 for the machine and
    // Microsoft:ab:Checkpoint0:Controller0 for its first checkpoint.
    const wchar_t* rasd = L"Msvm_ResourceAllocationSettingData";
    auto component = [&](const std::wstring& part) {
        t.settingComponents +=
            L"instance\n  GroupComponent = " + literalW(owner) + L"\n  PartComponent = " + literalW(part) + L"\n";
    };
    std::vector<std::wstring> controllers, drives;
    for (size_t n = 0; n < storage.controllers.size(); ++n) {
        const auto& [scsi, address] = storage.controllers[n];
        const std::string id = ownerId + ":Controller" + std::to_string(n);
        const std::wstring subtype =
            scsi ? (v2 ? L"Microsoft:Hyper-V:Synthetic SCSI Controller" : L"Microsoft Synthetic SCSI Controller")
                 : (v2 ? L"Microsoft:Hyper-V:Emulated IDE Controller" : L"Microsoft Emulated IDE Controller");
        // A controller keeps its identifier in every checkpoint, as Hyper-V's do.
        const std::string identifier = "{" + vm.uuid + "-" + std::to_string(n) + "}";
        // An IDE controller has an Address and a name with it, as in "IDE Controller 0"; a SCSI
        // controller gets neither.
        addStorageResource(t, rasd,
                           L"  InstanceID = " + literal(id) + L"\n  ResourceType = " + (scsi ? L"6" : L"5") +
                               L"\n  ResourceSubType = " + literalW(subtype) + L"\n  ElementName = " +
                               (scsi ? L"\"SCSI Controller\"" : L"\"IDE Controller " + w(address) + L"\"") +
                               (scsi ? L"" : L"\n  Address = " + literal(address)) +
                               L"\n  VirtualSystemIdentifiers = " + textArray({identifier}) + L"\n");
        controllers.push_back(instancePath(rasd, id));
        component(controllers.back());
    }
    for (size_t n = 0; n < storage.drives.size(); ++n) {
        const DriveConf& drive = storage.drives[n];
        // A drive with an id in its line keeps it wherever the line stands. One without is named
        // by its place, until applyRemoval writes that id into the line.
        const std::string id = drive.id.empty() ? ownerId + ":Drive" + std::to_string(n) : drive.id;
        const bool dvd = drive.kind == "dvd", passThrough = drive.kind == "passthrough";
        const std::wstring subtype =
            dvd           ? (v2 ? L"Microsoft:Hyper-V:Synthetic DVD Drive" : L"Microsoft Synthetic DVD Drive")
            : passThrough ? (v2 ? L"Microsoft:Hyper-V:Physical Disk Drive" : L"Microsoft Physical Disk Drive")
                          : (v2 ? L"Microsoft:Hyper-V:Synthetic Disk Drive" : L"Microsoft Synthetic Disk Drive");
        // The index was checked by readDrive. The slot goes into AddressOnParent in the newer
        // namespace and into Address in the older one, and MachineStorage::slotOf reads either.
        std::wstring values = L"  InstanceID = " + literal(id) + L"\n  ResourceType = " + (dvd ? L"16" : L"17") +
                              L"\n  ResourceSubType = " + literalW(subtype) + L"\n  Parent = " +
                              literalW(controllers[drive.controller]) + L"\n  " +
                              (v2 ? L"AddressOnParent" : L"Address") + L" = " + literal(drive.slot) + L"\n";
        // A pass-through drive points at the host disk itself, so no medium object follows for it.
        if (passThrough)
            values += L"  HostResource = [" + literalW(hostDiskPath(v2, drive.target)) + L"]\n" +
                      (v2 ? L"  PersistentReservationsSupported = " + boolText(drive.shared) + L"\n" : L"");
        addStorageResource(t, rasd, values);
        drives.push_back(instancePath(rasd, id));
        component(drives.back());
        // The drive is already tied to its owner here; what is skipped is the medium, so an empty
        // drive still shows.
        if (passThrough || drive.target.empty())
            continue;
        // The medium in the drive: a virtual hard disk, or a DVD's image.
        const std::string diskId = id + ":Disk";
        // In the older namespace the medium is a resource allocation like its drive and names its
        // file in Connection; in the newer one it has a class of its own and uses HostResource.
        const wchar_t* diskClass = v2 ? L"Msvm_StorageAllocationSettingData" : rasd;
        const std::wstring diskSubtype =
            dvd ? (v2 ? L"Microsoft:Hyper-V:Virtual CD/DVD Disk" : L"Microsoft Virtual CD/DVD Disk")
                : (v2 ? L"Microsoft:Hyper-V:Virtual Hard Disk" : L"Microsoft Virtual Hard Disk");
        addStorageResource(t, diskClass,
                           L"  InstanceID = " + literal(diskId) + L"\n  ResourceType = " + (dvd ? L"16" : L"31") +
                               L"\n  ResourceSubType = " + literalW(diskSubtype) + L"\n  Parent = " +
                               literalW(drives.back()) + L"\n  " + (v2 ? L"HostResource" : L"Connection") + L" = " +
                               textArray({drive.target}) + L"\n" +
                               (v2 ? L"  PersistentReservationsSupported = " + boolText(drive.shared) + L"\n" : L""));
        const std::wstring disk = instancePath(diskClass, diskId);
        component(disk);
        if (!drive.size)
            continue;
        // The guest's view of the disk, present when the drive line gives a size: 1048576 bytes
        // show as 2048 blocks. It is tied to the disk's settings, not to those of the drive.
        const std::string logicalId = diskId + ":Logical";
        t.logicalDisks += L"instance\n  DeviceID = " + literal(logicalId) +
                          L"\n  BlockSize = 512\n  NumberOfBlocks = " + std::to_wstring(*drive.size / 512) + L"\n";
        t.elementSettings += L"instance\n  ManagedElement = " + literalW(devicePath(L"Msvm_LogicalDisk", logicalId)) +
                             L"\n  SettingData = " + literalW(disk) + L"\n";
    }
    return drives;
}

// Switch n of hyperv/switches.
const wchar_t* switchClassName(bool v2) { return v2 ? L"Msvm_VirtualEthernetSwitch" : L"Msvm_VirtualSwitch"; }
std::wstring switchPath(bool v2, size_t n)
{
    // A switch has no id in its file, so its place makes its name: the first is switch-0.
    // addResources reads the number back out of such a path.
    return std::wstring(switchClassName(v2)) + L".CreationClassName=" + quotePathValue(switchClassName(v2)) +
           L",Name=" + quotePathValue(L"switch-" + std::to_wstring(n));
}

std::wstring referencePointPath(const std::string& uuid, const std::string& id)
{
    // Both keys are needed later: destroyReferencePoint finds the machine's file by
    // VirtualSystemIdentifier and the point in it by InstanceID.
    return L"Msvm_VirtualSystemReferencePoint.InstanceID=" + quotePathValue(w(id)) +
           L",VirtualSystemIdentifier=" + quotePathValue(w(uuid));
}

void addMachine(const MachineConf& vm, bool v2, ClassTexts& t)
{
    // Writes one machine's objects into `t`. They are tied together by path texts, so a path made
    // here must repeat the keys of the instance it names, or an association leads nowhere.
    const std::wstring system = systemPath(vm.uuid);
    t.systems += L"instance\n  CreationClassName = \"Msvm_ComputerSystem\"\n  Name = " + literal(vm.uuid) +
                 L"\n  ElementName = " + literal(vm.name) + L"\n  Caption = \"Virtual Machine\"\n  EnabledState = " +
                 std::to_wstring(vm.state) + L"\n  ReplicationMode = " + std::to_wstring(vm.replication) + L"\n";

    const std::string settingsId = "Microsoft:" + vm.uuid;
    const std::wstring settings = instancePath(L"Msvm_VirtualSystemSettingData", settingsId);
    // The checkpoint policy and configuration version, which the machine's checkpoints share.
    std::wstring policy;
    // A policy that the file does not give is left out, not shown as 0 or empty.
    if (vm.userSnapshotType)
        policy += L"  UserSnapshotType = " + std::to_wstring(*vm.userSnapshotType) + L"\n";
    if (vm.version)
        policy += L"  Version = " + literal(*vm.version) + L"\n";
    // Each checkpoint stands on the one before it, and the machine on its last.
    auto checkpointPath = [&](size_t n) { return instancePath(L"Msvm_VirtualSystemSettingData", vm.checkpoints[n].id); };
    // Where a settings object keeps its files.
    auto files = [&](const StorageConf& storage) {
        if (!storage.configured)
            return std::wstring();
        return L"  ConfigurationDataRoot = " + literal(storage.configurationDataRoot) + L"\n  ConfigurationFile = " +
               literal(storage.configurationFile) + L"\n  SnapshotDataRoot = " + literal(storage.snapshotDataRoot) +
               L"\n";
    };
    // The storage comes before the settings' own text because the boot order needs the drives'
    // paths.
    const std::vector<std::wstring> drives = addStorage(vm, v2, settingsId, settings, vm.storage, t);
    // A generation 2 machine's boot order: sources of its own, a drive's tied to the drive.
    std::vector<std::string> bootOrder;
    // Boot sources exist for generation 2 in the newer namespace. Otherwise the loop does not run,
    // `bootOrder` stays empty and BootSourceOrder is not written.
    for (size_t n = 0; v2 && vm.generation == 2 && n < vm.bootOrder.size(); ++n) {
        const std::string id = settingsId + ":BootSource" + std::to_string(n);
        const bool network = vm.bootOrder[n] == "network";
        t.bootSources += L"instance\n  InstanceID = " + literal(id) + L"\n  BootSourceType = " +
                         (network ? L"2" : L"1") + L"\n  BootSourceDescription = " + literal(vm.bootOrder[n]) + L"\n";
        const std::wstring source = instancePath(L"Msvm_BootSourceSettingData", id);
        // "drive1" gives the number 1 and thus the second path of `drives`; readMachine has
        // checked that it exists. A network source has no drive and gets no such association.
        if (!network)
            t.logicalIdentities += L"instance\n  SystemElement = " +
                                   literalW(drives[std::stoul(vm.bootOrder[n].substr(5))]) + L"\n  SameElement = " +
                                   literalW(source) + L"\n";
        bootOrder.push_back(toUtf8(source));
    }
    // Parent is the checkpoint the machine stands on: with three checkpoints and no "current="
    // line it is index 2. A machine without checkpoints has no Parent.
    t.settings +=
        L"instance\n  InstanceID = " + literal(settingsId) + L"\n  ElementName = " + literal(vm.name) +
        L"\n  Description = \"Active settings for the virtual machine.\"\n  VirtualSystemIdentifier = " +
        literal(vm.uuid) + L"\n  VirtualSystemType = \"Microsoft:Hyper-V:System:Realized\"\n" + policy +
        files(vm.storage) + (bootOrder.empty() ? L"" : L"  BootSourceOrder = " + textArray(bootOrder) + L"\n") +
        (vm.checkpoints.empty()
             ? L""
             : L"  Parent = " + literalW(checkpointPath(vm.current ? *vm.current : vm.checkpoints.size() - 1)) + L"\n");
    // These lines continue the instance begun just above, so nothing else may be appended to
    // `t.settings` in between.
    if (v2)
        t.settings += L"  VirtualSystemSubType = \"Microsoft:Hyper-V:SubType:" + std::to_wstring(vm.generation) +
                      L"\"\n  SecureBootEnabled = " + boolText(vm.secureBoot) + L"\n  VirtualNumaEnabled = " +
                      boolText(vm.virtualNuma) + L"\n";
    // The active settings alone are tied to the machine here; checkpoints go into `t.snapshots`
    // instead, which is how a caller tells the two apart by association.
    t.defineState +=
        L"instance\n  ManagedElement = " + literalW(system) + L"\n  SettingData = " + literalW(settings) + L"\n";
    auto component = [&](const std::wstring& part) {
        t.settingComponents +=
            L"instance\n  GroupComponent = " + literalW(settings) + L"\n  PartComponent = " + literalW(part) + L"\n";
    };

    // settingOwner takes the last part off this id again and modifyResources compares it with
    // "Processor" and "Memory", so these endings must not change by themselves.
    const std::string processorId = settingsId + ":Processor";
    t.processors += L"instance\n  InstanceID = " + literal(processorId) + L"\n  ResourceSubType = " +
                    (v2 ? L"\"Microsoft:Hyper-V:Processor\"" : L"\"Microsoft Processor\"") +
                    L"\n  ElementName = \"Processor\"\n  VirtualQuantity = " + std::to_wstring(vm.processors) +
                    L"\n  LimitProcessorFeatures = " + boolText(vm.limitProcessorFeatures) + L"\n";
    component(instancePath(L"Msvm_ProcessorSettingData", processorId));

    // As with the processor there is one such object for the machine; checkpoints get none, so
    // their memory cannot be read or changed through these classes.
    const std::string memoryId = settingsId + ":Memory";
    t.memory += L"instance\n  InstanceID = " + literal(memoryId) + L"\n  ResourceSubType = " +
                (v2 ? L"\"Microsoft:Hyper-V:Memory\"" : L"\"Microsoft Virtual Machine Memory\"") +
                L"\n  ElementName = \"Memory\"\n  VirtualQuantity = " + std::to_wstring(vm.memory) +
                L"\n  DynamicMemoryEnabled = " + boolText(vm.dynamicMemory) + L"\n  TargetMemoryBuffer = " +
                std::to_wstring(vm.targetMemoryBuffer) + L"\n  Reservation = " + std::to_wstring(vm.reservation) +
                L"\n  Limit = " + std::to_wstring(vm.limit) + L"\n";
    component(instancePath(L"Msvm_MemorySettingData", memoryId));

    // The adapters of a settings object: the machine's active settings, and a copy in each checkpoint's.
    auto addPorts = [&](const std::string& ownerId, const std::wstring& owner) {
        // Adapters of both kinds are counted together: a legacy adapter behind a synthetic one is
        // Port1. addResources numbers new adapters by the same count.
        for (size_t i = 0; i < vm.adapters.size(); ++i) {
            const AdapterConf& adapter = vm.adapters[i];
            const wchar_t* portClass =
                adapter.legacy ? L"Msvm_EmulatedEthernetPortSettingData" : L"Msvm_SyntheticEthernetPortSettingData";
            const std::string portId = ownerId + ":Port" + std::to_string(i);
            const std::wstring subtype =
                adapter.legacy
                    ? (v2 ? L"Microsoft:Hyper-V:Emulated Ethernet Port" : L"Microsoft Emulated Ethernet Port")
                    : (v2 ? L"Microsoft:Hyper-V:Synthetic Ethernet Port" : L"Microsoft Synthetic Ethernet Port");
            (adapter.legacy ? t.emulated : t.synthetic) +=
                L"instance\n  InstanceID = " + literal(portId) + L"\n  ResourceSubType = " + literalW(subtype) +
                L"\n  ElementName = " + literal(adapter.name) + L"\n  Caption = " +
                (adapter.legacy ? L"\"Legacy Network Adapter\"" : L"\"Virtual Ethernet Port\"") + L"\n  Address = " +
                literal(adapter.mac) + L"\n" +
                (adapter.identifier.empty()
                     ? L""
                     : L"  VirtualSystemIdentifiers = " + textArray({adapter.identifier}) + L"\n");
            const std::wstring port = instancePath(portClass, portId);
            t.settingComponents +=
                L"instance\n  GroupComponent = " + literalW(owner) + L"\n  PartComponent = " + literalW(port) + L"\n";
            std::vector<std::wstring> parts;
            // A connected adapter's Ethernet connection: its switch by the name it was connected to (HostResource
            // empty when the host no longer has a switch of that name).
            if (!adapter.switchName.empty()) {
                const std::string allocationId = portId + ":Allocation";
                // The name is looked up in the host's list; when two switches share it, the first
                // is taken, as an adapter has one connection. HostResource is an array, so an
                // unknown name simply leaves it empty.
                std::vector<std::string> host;
                for (size_t n = 0; n < t.switches.size(); ++n)
                    if (t.switches[n] == adapter.switchName && host.empty())
                        host.push_back(toUtf8(switchPath(v2, n)));
                t.allocations += L"instance\n  InstanceID = " + literal(allocationId) +
                                 (v2 ? L"\n  ResourceSubType = \"Microsoft:Hyper-V:Ethernet Connection\"" : L"") +
                                 L"\n  LastKnownSwitchName = " + literal(adapter.switchName) + L"\n  Parent = " +
                                 literalW(port) + L"\n  HostResource = " + textArray(host) + L"\n";
                parts.push_back(instancePath(L"Msvm_EthernetPortAllocationSettingData", allocationId));
            }
            // The guest's addresses hang on the port and not on the settings object, and an
            // adapter without addresses or connection has this object too, with an empty list.
            const std::string guestId = "Microsoft:GuestNetwork:" + portId;
            t.guestNetworks += L"instance\n  InstanceID = " + literal(guestId) + L"\n  IPAddresses = " +
                               textArray(adapter.addresses) + L"\n";
            parts.push_back(instancePath(L"Msvm_GuestNetworkAdapterConfiguration", guestId));
            // Both parts are tied to the port through Msvm_SettingDataComponent; the port itself
            // was tied to its settings object through Msvm_VirtualSystemSettingDataComponent
            // above.
            for (const std::wstring& part : parts)
                t.settingDataComponents += L"instance\n  GroupComponent = " + literalW(port) + L"\n  PartComponent = " +
                                           literalW(part) + L"\n";
        }
    };
    addPorts(settingsId, settings);
    // `component` ties to the active settings, so resources of "resource=" lines show there and
    // not in the checkpoints.
    for (const ResourceConf& resource : vm.resources)
        addResource(vm.uuid, resource, t, component);
    for (size_t n = 0; n < vm.checkpoints.size(); ++n) {
        const CheckpointConf& c = vm.checkpoints[n];
        const std::wstring checkpoint = checkpointPath(n);
        // Without a "checkpointparent=" line the parent is the checkpoint before, and the first
        // has none. The word "none" leaves Parent out, and a number names that checkpoint, an
        // index that readMachine has checked.
        t.settings +=
            L"instance\n  InstanceID = " + literal(c.id) + L"\n  ElementName = " + literal(c.name) +
            L"\n  Description = \"Checkpoint settings for the virtual machine.\"\n"
            L"  VirtualSystemIdentifier = " +
            literal(vm.uuid) + L"\n  VirtualSystemType = " +
            (c.recovery ? L"\"Microsoft:Hyper-V:Snapshot:Recovery\"" : L"\"Microsoft:Hyper-V:Snapshot:Realized\"") +
            L"\n" + policy + files(c.storage) +
            (!c.parent             ? (n == 0 ? L"" : L"  Parent = " + literalW(checkpointPath(n - 1)) + L"\n")
             : *c.parent == "none" ? L""
                                   : L"  Parent = " + literalW(checkpointPath(std::stoul(*c.parent))) + L"\n");
        // The checkpoint's own storage lines are used here, while addPorts below repeats the
        // machine's present adapters under the checkpoint's id.
        addStorage(vm, v2, c.id, checkpoint, c.storage, t);
        t.snapshots +=
            L"instance\n  Antecedent = " + literalW(system) + L"\n  Dependent = " + literalW(checkpoint) + L"\n";
        addPorts(c.id, checkpoint);
    }
    for (const ReferencePointConf& point : vm.referencePoints) {
        // The two arrays run in step: entry i of one belongs to entry i of the other, so they must
        // be filled together.
        std::vector<std::string> disks, rctIds;
        for (const auto& [disk, rctId] : point.disks) {
            disks.push_back(disk);
            rctIds.push_back(rctId);
        }
        t.referencePoints += L"instance\n  InstanceID = " + literal(point.id) + L"\n  VirtualSystemIdentifier = " +
                             literal(vm.uuid) + L"\n  ElementName = " + literal(point.name) +
                             L"\n  VirtualDiskIdentifiers = " + textArray(disks) +
                             L"\n  ResilientChangeTrackingIdentifiers = " + textArray(rctIds) + L"\n";
        t.referencePointOwners += L"instance\n  Antecedent = " + literalW(system) + L"\n  Dependent = " +
                                  literalW(referencePointPath(vm.uuid, point.id)) + L"\n";
    }

    auto device = [&](const std::wstring& part) {
        t.systemDevices +=
            L"instance\n  GroupComponent = " + literalW(system) + L"\n  PartComponent = " + literalW(part) + L"\n";
    };
    // Tests the component and not the items: a machine with an empty "kvp=" line shows the
    // component with an empty array.
    if (vm.kvpComponent) {
        std::vector<std::string> items;
        for (const auto& [name, data] : vm.kvp)
            items.push_back(kvpItemXml(name, data));
        const std::string id = "Microsoft:" + vm.uuid + ":KvpExchange";
        t.kvp += L"instance\n  DeviceID = " + literal(id) + L"\n  SystemName = " + literal(vm.uuid) +
                 L"\n  GuestIntrinsicExchangeItems = " + textArray(items) + L"\n";
        device(devicePath(L"Msvm_KvpExchangeComponent", id));
    }
    // With "ignore" the component is there as well; the difference shows when initiateShutdown is
    // called.
    if (vm.shutdown != "no") {
        const std::string id = "Microsoft:" + vm.uuid + ":Shutdown";
        t.shutdown += L"instance\n  DeviceID = " + literal(id) + L"\n  SystemName = " + literal(vm.uuid) + L"\n";
        device(devicePath(L"Msvm_ShutdownComponent", id));
    }
}

// --- the methods -------------------------------------------------------------------------------------------------

std::wstring vmParameterText(const WbemObjectPtr& object, const wchar_t* name)
{
    // A missing object, a missing, null or empty value and one that does not convert all give an
    // empty text, so callers check the text alone. Numbers arrive as decimal text through the
    // conversion. The length is taken from the string itself, as a BSTR may hold null characters.
    Variant value, converted;
    if (!object || object->get(name, &value, nullptr) != S_OK || value.vt == VT_NULL || value.vt == VT_EMPTY)
        return {};
    if (!succeeded(variantChangeType(&converted, &value, 0, VT_BSTR)))
        return {};
    return std::wstring(converted.bstrVal, sysStringLen(converted.bstrVal));
}

void setOut(WmiMethodCall& call, uint32_t returnValue, const std::wstring& job)
{
    // A call without an out object, or an out parameter that the object lacks, is passed over
    // without an error.
    if (!call.out)
        return;
    if (Variant* slot = call.out->mutableValue(L"ReturnValue")) {
        // The old value is cleared before type and content are overwritten; otherwise a string it
        // held would be lost without being freed.
        variantClear(slot);
        slot->vt = VT_UI4;
        slot->ulVal = returnValue;
    }
    // For a refusal the job is empty and the Job parameter stays as it was.
    if (Variant* slot = call.out->mutableValue(L"Job"); slot && !job.empty()) {
        variantClear(slot);
        slot->vt = VT_BSTR;
        slot->bstrVal = sysAllocString(job.c_str());
    }
}

// What the class file says for a call that no machine file backs: its "fail" or "answer" line, else not supported.
// Runs a request on the machine: its "fail" line, a refusal, or the change followed by a completed job.
HRESULT runRequest(WmiMethodCall& call, const MachineConf& vm, uint32_t refusal, const std::function<bool()>& change,
                   const std::function<std::wstring()>& recordJob = nullptr)
{
    // The order is the rule here: a "fail=" line wins over a refusal, and both leave the machine
    // as it is. After them comes the change and then the job, so a completed job stands for a
    // change that has been written.
    auto fail = vm.fails.find(lowerText(toUtf8(call.methodName)));
    if (fail != vm.fails.end()) {
        switch (fail->second.kind) {
        case FailConf::Kind::Refuse: setOut(call, fail->second.code, L""); return WBEM_S_NO_ERROR;
        case FailConf::Kind::FailedJob:
            // The call itself succeeds and gives 4096; the failure shows in the job alone, with
            // the code of the line.
            setOut(call, kHypervVmWmiJobStarted,
                   recordHyperVJob(call.methodName, fail->second.code, "The operation failed.", std::nullopt));
            return WBEM_S_NO_ERROR;
        case FailConf::Kind::Running:
            setOut(call, kHypervVmWmiJobStarted, recordRunningHyperVJob(call.methodName));
            return WBEM_S_NO_ERROR;
        case FailConf::Kind::Empty:
            // A job that completes without having done anything.
            setOut(call, kHypervVmWmiJobStarted, recordHyperVJob(call.methodName, 0, "", std::nullopt));
            return WBEM_S_NO_ERROR;
        }
    }
    // A refusal is an answer too: the HRESULT says success and the reason is in ReturnValue. 0
    // means that the handler had no objection.
    if (refusal != 0) {
        setOut(call, refusal, L"");
        return WBEM_S_NO_ERROR;
    }
    // A file that cannot be rewritten is an error of the call, unlike a job that failed: there is
    // neither a ReturnValue nor a job.
    if (!change())
        return WBEM_E_FAILED;
    // A caller whose change makes an object passes `recordJob` to tie the job to it; for the
    // others a plain completed job is enough.
    std::wstring job = recordJob ? recordJob() : recordHyperVJob(call.methodName, 0, "", std::nullopt);
    if (job.empty())
        return WBEM_E_FAILED;
    setOut(call, kHypervVmWmiJobStarted, job);
    return WBEM_S_NO_ERROR;
}

// The machine a call names, when the namespace holds the machines and its file exists.
bool machineOfCall(const WmiMethodCall& call, const std::wstring& uuid, MachineConf& vm)
{
    // The namespace is asked first, so a call in the namespace that does not hold the machines is
    // left to its class files even when a machine of that name exists.
    return hasHyperVMachines(call.nameSpace) && loadMachine(toUtf8(uuid), vm);
}

HRESULT requestStateChange(WmiMethodCall& call)
{
    MachineConf vm;
    if (!machineOfCall(call, vmParameterText(call.target, L"Name"), vm))
        return classFileMethodAnswer(call);
    // A test holds the call here (the machine made, its state not yet changed) while the FIFO is there.
    stand_in_hold::holdWhileAsked("hyperv/hold-RequestStateChange", [] {});
    // 0 stands for a missing request; it is not among the states accepted below, so such a call is
    // refused as an invalid parameter.
    uint64_t requested = 0;
    readDecimal(toUtf8(vmParameterText(call.in, L"RequestedState")), 0xFFFF, requested);
    // Pausing (9 in the newer namespace) shows as 32768.
    const uint64_t target = requested == 9 ? 32768 : requested;
    uint32_t refusal = 0;
    // The form is checked before the state. A machine whose state is 32768 that is asked for 9
    // gets 32775, because the request was turned into 32768 first and equals its state.
    if (target != 2 && target != 3 && target != 6 && target != 32768)
        refusal = kInvalidParameter;
    else if (target == vm.state)
        refusal = kInvalidState;
    return runRequest(call, vm, refusal, [&] { return writeMachineState(vm.uuid, target); });
}

HRESULT initiateShutdown(WmiMethodCall& call)
{
    MachineConf vm;
    if (!machineOfCall(call, vmParameterText(call.target, L"SystemName"), vm))
        return classFileMethodAnswer(call);
    // The guest has to run to be asked, so a machine that is off or paused is refused with 32775.
    const uint32_t refusal = vm.state != kRunning ? kInvalidState : 0;
    // A guest that ignores the request keeps running after the job.
    return runRequest(call, vm, refusal, [&] { return vm.shutdown == "ignore" || writeMachineState(vm.uuid, kOff); });
}

HRESULT destroySystem(WmiMethodCall& call, const wchar_t* parameter)
{
    // The machine is named by a path in a parameter, because the method belongs to the management
    // service and not to the machine. A path that does not parse leaves `uuid` empty, loadMachine
    // refuses the empty name, and the call is answered 32773.
    WbemObjectPath path;
    std::wstring uuid;
    if (parseObjectPath(vmParameterText(call.in, parameter), path))
        for (const auto& key : path.keys)
            if (equalsNoCase(key.name, L"Name"))
                uuid = key.value;
    MachineConf vm;
    if (!hasHyperVMachines(call.nameSpace))
        return classFileMethodAnswer(call);
    if (!loadMachine(toUtf8(uuid), vm)) {
        setOut(call, kInvalidParameter, L"");
        return WBEM_S_NO_ERROR;
    }
    // State 2 alone is in the way; a machine in one of the other states is removed as it is.
    const uint32_t refusal = vm.state == kRunning ? kInvalidState : 0;
    // The machine's checkpoints, adapters and resources are lines of this file and go with it. The
    // files of its virtual disks are left alone.
    return runRequest(call, vm, refusal, [&] { return ::unlink(machineFile(vm.uuid).c_str()) == 0; });
}

// The texts of a string-array parameter (a single text counts as one).
std::vector<std::wstring> parameterTexts(const WbemObjectPtr& object, const wchar_t* name)
{
    std::vector<std::wstring> texts;
    Variant value;
    if (!object || object->get(name, &value, nullptr) != S_OK)
        return texts;
    // A null element becomes an empty text instead of being dropped, so the texts keep their
    // positions; the handlers then refuse it as settings that do not parse.
    if (value.vt == (VT_ARRAY | VT_BSTR) && value.parray) {
        for (uint32_t i = 0; i < value.parray->count; ++i) {
            BSTR item = static_cast<BSTR*>(value.parray->data)[i];
            texts.emplace_back(item ? std::wstring(item, sysStringLen(item)) : std::wstring());
        }
    } else if (value.vt == VT_BSTR && value.bstrVal) {
        texts.emplace_back(value.bstrVal, sysStringLen(value.bstrVal));
    }
    return texts;
}

void setOutTexts(WmiMethodCall& call, const wchar_t* name, const std::vector<std::wstring>& texts)
{
    Variant* slot = call.out ? call.out->mutableValue(name) : nullptr;
    // The new array is made before the old value is cleared, so a failure leaves the parameter as
    // it was. From the assignment on the array belongs to the parameter.
    SAFEARRAY* array = slot ? safeArrayCreateVector(VT_BSTR, 0, static_cast<uint32_t>(texts.size())) : nullptr;
    if (!array)
        return;
    for (size_t i = 0; i < texts.size(); ++i)
        static_cast<BSTR*>(array->data)[i] = sysAllocString(texts[i].c_str());
    variantClear(slot);
    slot->vt = VT_ARRAY | VT_BSTR;
    slot->parray = array;
}

void setOutText(WmiMethodCall& call, const wchar_t* name, const std::wstring& text)
{
    // Clears the old value first, as setOut does, and passes over an out parameter that is not
    // there.
    if (Variant* slot = call.out ? call.out->mutableValue(name) : nullptr) {
        variantClear(slot);
        slot->vt = VT_BSTR;
        slot->bstrVal = sysAllocString(text.c_str());
    }
}

// Requests to the host rather than to a machine (defining one) fail by the "fail=" lines of hyperv/host.conf.
MachineConf hostConf()
{
    // The machine reader is used, so "fail=" lines have the same form here as in a machine's file.
    // Without the file the result has no such lines and requests to the host go through.
    MachineConf host;
    std::string text, error;
    if (readWholeFile(platformPath("hyperv/host.conf"), text))
        readMachine("host", text, host, error);
    return host;
}

// The virtual switches of the host, by name: hyperv/switches, one name a line.
std::vector<std::string> switchNames()
{
    std::vector<std::string> names;
    std::string text;
    if (!readWholeFile(platformPath("hyperv/switches"), text))
        return names;
    std::istringstream lines(text);
    // The position in this list, empty lines not counted, is the number in a switch's path.
    // addMachine and addResources both count by it, so the file's order matters to paths that
    // callers hold.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            names.push_back(line);
    return names;
}

// The machine and the part an InstanceID of its settings names ("Microsoft:<uuid>:Memory" gives "Memory").
bool settingOwner(const std::wstring& instanceId, MachineConf& vm, std::string& part)
{
    const std::string id = toUtf8(instanceId);
    // "Microsoft:" has 10 characters. In Microsoft:ab:Memory the next colon is at 12, so the
    // machine is the two characters from 10 on, ab, and the part is what follows position 12,
    // Memory. A text with no second colon is the machine's own settings and gives false.
    const size_t colon = id.find(':', 10);
    if (id.rfind("Microsoft:", 0) != 0 || colon == std::string::npos)
        return false;
    part = id.substr(colon + 1);
    return loadMachine(id.substr(10, colon - 10), vm);
}

// A new machine from its settings' text: a file of its own, off, with the name, generation and data root asked.
HRESULT defineSystem(WmiMethodCall& call, const wchar_t* parameter, const wchar_t* resultName)
{
    if (!folderExists(platformPath(kMachinesFolder)))
        return classFileMethodAnswer(call);
    // The two namespaces name the folder differently: ConfigurationDataRoot in the newer one,
    // ExternalDataRoot in the older.
    const bool v2 = equalsNoCase(call.nameSpace, kVirtualizationNamespace);
    WmiInstanceXml settings;
    parseWmiInstanceXml(vmParameterText(call.in, parameter), settings);
    // A property that the settings lack reads as an empty text. The name must be given; the data
    // root and the subtype may be missing, and without a subtype the machine is of generation 1.
    const std::wstring name = settings.properties[L"ElementName"];
    const std::wstring root = settings.properties[v2 ? L"ConfigurationDataRoot" : L"ExternalDataRoot"];
    const std::wstring subtype = settings.properties[L"VirtualSystemSubType"];
    // The values become lines of the new file, so a break in one of them would start a line of its
    // own, for example a second "state=" line.
    if (name.empty() || !oneLine(name) || !oneLine(root) ||
        !(subtype.empty() || subtype == L"Microsoft:Hyper-V:SubType:1" || subtype == L"Microsoft:Hyper-V:SubType:2")) {
        setOut(call, kInvalidParameter, L"");
        return WBEM_S_NO_ERROR;
    }
    GUID guid{};
    if (coCreateGuid(guid) != S_OK)
        return WBEM_E_FAILED;
    // The text has 32 hexadecimal digits and 4 hyphens, 36 characters, which fit the buffer with
    // the closing null and pass validUuid.
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    // runRequest needs a machine for its "fail=" lines, and for a machine that does not exist yet
    // these are the host's. The new identifier is put in so that the change and the result use the
    // same one.
    MachineConf host = hostConf();
    host.uuid = text;
    const bool second = subtype == L"Microsoft:Hyper-V:SubType:2";
    // As Hyper-V makes them: a generation 1 machine comes with its two IDE controllers, a generation 2 machine
    // without any controller.
    const std::string lines = "name=" + toUtf8(name) + "\nstate=3\ngeneration=" + (second ? "2" : "1") + "\n" +
                              (root.empty() ? "" : "dataroot=" + toUtf8(root) + "\n") +
                              (second ? "" : "controller=ide 0\ncontroller=ide 1\n");
    // The whole file is written in one step, so a computation at the same time sees either no
    // machine or a complete one.
    HRESULT hr =
        runRequest(call, host, 0, [&] { return writeFileAtomically(machineFile(host.uuid), lines, 0600) == 0; });
    // A call that was made to fail, stay running or do nothing succeeds as well but leaves no
    // file, so the file decides whether there is a resulting machine to name.
    if (succeeded(hr) && ::access(machineFile(host.uuid).c_str(), F_OK) == 0)
        setOutText(call, resultName, systemPath(host.uuid));
    return hr;
}

// Sets the machine's "key=value" lines: each replaces the line of its key, or is added after the others.
bool setMachineLines(const std::string& uuid, const std::vector<std::pair<std::string, std::string>>& changes)
{
    // The keys in `changes` must be lower case, as the lines are lowered for the comparison. The
    // changes go into one rewrite, so the file does not hold half of them; an empty list writes
    // the same lines back and counts as success.
    return editMachineLines(uuid, [&](std::vector<std::string>& lines) {
        for (const auto& [key, value] : changes) {
            bool written = false;
            for (std::string& line : lines)
                if (lowerText(line).rfind(key + "=", 0) == 0)
                    line = key + "=" + value, written = true;
            if (!written)
                lines.push_back(key + "=" + value);
        }
    });
}

// A setting that a method may change, with the machine's value of it.
struct MachineSetting {
    const wchar_t* property;
    const char* key; // of the machine file
    // True for a yes-or-no setting: its text is read by readFlag and `max` plays no part.
    bool flag;
    uint64_t max;
    // For a flag this is 0 or 1, so that flags and numbers are compared in the same way.
    uint64_t current;
};

// Appends a change for each setting the settings give with a value other than the machine's; false for a value
// the setting cannot take.
bool settingChanges(const WmiInstanceXml& settings, const std::vector<MachineSetting>& known,
                    std::vector<std::pair<std::string, std::string>>& changes)
{
    // A setting that the text does not mention stays as it is, and one equal to the machine's
    // value adds no line: "true" against a flag that is off gives the change "1", against one that
    // is on none. After a false result `changes` may already hold some entries, so the caller has
    // to drop the whole request.
    for (const MachineSetting& setting : known) {
        auto found = settings.properties.find(setting.property);
        if (found == settings.properties.end())
            continue;
        uint64_t value = 0;
        bool flag = false;
        if (setting.flag ? !readFlag(toUtf8(found->second), flag)
                         : !readDecimal(toUtf8(found->second), setting.max, value))
            return false;
        if (setting.flag)
            value = flag ? 1 : 0;
        if (value != setting.current)
            changes.emplace_back(setting.key, std::to_string(value));
    }
    return true;
}

// New memory and processor settings of machines, from their settings' texts: each value that differs from the
// machine's is written, as Hyper-V applies what it is given.
HRESULT modifyResources(WmiMethodCall& call, const wchar_t* parameter)
{
    if (!hasHyperVMachines(call.nameSpace))
        return classFileMethodAnswer(call);
    // The changes of the texts are gathered before a line is written, so a bad text among them
    // leaves the machine untouched.
    std::vector<std::pair<std::string, std::string>> changes; // (key, value)
    MachineConf vm;
    for (const std::wstring& text : parameterTexts(call.in, parameter)) {
        WmiInstanceXml settings;
        std::string part;
        uint64_t quantity = 0;
        MachineConf owner;
        // The first text decides the machine and the others must belong to it, since one file is
        // rewritten. VirtualQuantity has to be there and not 0 even when another setting is the
        // one to change.
        bool valid =
            parseWmiInstanceXml(text, settings) && settingOwner(settings.properties[L"InstanceID"], owner, part) &&
            (vm.uuid.empty() || owner.uuid == vm.uuid) && (part == "Memory" || part == "Processor") &&
            readDecimal(toUtf8(settings.properties[L"VirtualQuantity"]), UINT64_MAX, quantity) && quantity != 0;
        if (valid) {
            // A row ties a property to the key of the machine file. The key must be one that
            // readMachine knows, and the limit must not be above what it accepts, or the written
            // line would make the file unreadable.
            const std::vector<MachineSetting> known =
                part == "Memory"
                    ? std::vector<MachineSetting>{{L"VirtualQuantity", "memory", false, UINT64_MAX, owner.memory},
                                                  {L"DynamicMemoryEnabled", "dynamicmemory", true, 1,
                                                   owner.dynamicMemory},
                                                  {L"Reservation", "reservation", false, UINT64_MAX, owner.reservation},
                                                  {L"Limit", "limit", false, UINT64_MAX, owner.limit},
                                                  {L"TargetMemoryBuffer", "targetmemorybuffer", false, UINT32_MAX,
                                                   owner.targetMemoryBuffer}}
                    : std::vector<MachineSetting>{
                          {L"VirtualQuantity", "processors", false, UINT64_MAX, owner.processors},
                          {L"LimitProcessorFeatures", "limitprocessorfeatures", true, 1, owner.limitProcessorFeatures}};
            valid = settingChanges(settings, known, changes);
        }
        if (!valid) {
            setOut(call, kInvalidParameter, L"");
            return WBEM_S_NO_ERROR;
        }
        vm = owner;
    }
    // Reached with an empty machine when the call held no settings at all, which is refused like a
    // bad text.
    if (vm.uuid.empty()) {
        setOut(call, kInvalidParameter, L"");
        return WBEM_S_NO_ERROR;
    }
    return runRequest(call, vm, 0, [&] { return setMachineLines(vm.uuid, changes); });
}

// The key value of a path ("InstanceID" of "Msvm_VirtualSystemSettingData.InstanceID=\"x\""), or empty.
std::string keyOfPath(const std::wstring& text, const wchar_t* keyName)
{
    // The key's name is compared without letter case. A text that does not parse and a path
    // without that key both give an empty result, which callers take as naming nothing.
    WbemObjectPath path;
    if (parseObjectPath(text, path))
        for (const auto& key : path.keys)
            if (equalsNoCase(key.name, keyName))
                return toUtf8(key.value);
    return {};
}

// The first value of a resource's property, or empty.
std::string resourceProperty(const ResourceConf& resource, const std::string& name)
{
    // For an array this is its first element. A property that is there without values counts as
    // missing.
    for (const ResourcePropertyConf& property : resource.properties)
        if (lowerText(property.name) == lowerText(name) && !property.values.empty())
            return property.values.front();
    return {};
}

bool oneOf(const std::string& subtype, std::initializer_list<const char*> names)
{
    return std::any_of(names.begin(), names.end(), [&](const char* name) { return subtype == name; });
}

bool controllerSubtype(const std::string& subtype, bool& ide)
{
    // The names of both namespaces are accepted. `ide` is written whatever the result, and is
    // false for a subtype that is no controller.
    ide = oneOf(subtype, {"Microsoft:Hyper-V:Emulated IDE Controller", "Microsoft Emulated IDE Controller"});
    return ide ||
           oneOf(subtype, {"Microsoft:Hyper-V:Synthetic SCSI Controller", "Microsoft Synthetic SCSI Controller"});
}

bool diskDriveSubtype(const std::string& subtype)
{
    // A drive that can hold a virtual hard disk, as opposed to a DVD or pass-through drive;
    // refusal() lets a disk go into no other.
    return oneOf(subtype, {"Microsoft:Hyper-V:Synthetic Disk Drive", "Microsoft Synthetic Disk Drive"});
}

bool driveSubtype(const std::string& subtype)
{
    return diskDriveSubtype(subtype) ||
           oneOf(subtype, {"Microsoft:Hyper-V:Physical Disk Drive", "Microsoft Physical Disk Drive",
                           "Microsoft:Hyper-V:Synthetic DVD Drive", "Microsoft Synthetic DVD Drive"});
}

bool hardDiskSubtype(const std::string& subtype)
{
    return oneOf(subtype, {"Microsoft:Hyper-V:Virtual Hard Disk", "Microsoft Virtual Hard Disk"});
}

// The controllers and drives of a machine's own settings by InstanceID, from its storage lines and its resources,
// so that a new drive goes only onto a free slot of one of its controllers and a disk only into an empty drive.
struct MachineStorage {
    // True means IDE, the opposite of the pair in StorageConf, where true means SCSI; hence the
    // negation in the constructor.
    std::map<std::string, bool> controllers; // IDE or not
    struct Drive {
        std::string controller, slot;
        bool diskDrive = false; // a synthetic disk drive, which can take a virtual hard disk
        // Set from a drive line's file or by a virtual hard disk resource whose Parent is the
        // drive.
        bool holdsMedium = false;
    };
    std::map<std::string, Drive> drives;

    explicit MachineStorage(const MachineConf& vm)
    {
        // The ids are put together exactly as addStorage does it, so the Parent path that a caller
        // took from the classes is found here.
        for (size_t n = 0; n < vm.storage.controllers.size(); ++n)
            controllers["Microsoft:" + vm.uuid + ":Controller" + std::to_string(n)] = !vm.storage.controllers[n].first;
        for (size_t n = 0; n < vm.storage.drives.size(); ++n) {
            const DriveConf& d = vm.storage.drives[n];
            // A pass-through drive's target is a host disk and no medium, so it does not count as
            // holding one.
            drives[d.id.empty() ? "Microsoft:" + vm.uuid + ":Drive" + std::to_string(n) : d.id] =
                Drive{"Microsoft:" + vm.uuid + ":Controller" + std::to_string(d.controller), d.slot, d.kind == "disk",
                      d.kind != "passthrough" && !d.target.empty()};
        }
        // Resources come after the drive lines and in file order: a disk marks its drive as full
        // only if the drive is already known, so a drive's resource has to stand before that of
        // its disk.
        for (const ResourceConf& r : vm.resources)
            add(r);
    }

    void add(const ResourceConf& r)
    {
        // Controllers and drives are entered and a disk fills its drive; resources of other
        // subtypes change nothing. addResources calls this for each resource it accepts, so two
        // new drives in one call cannot take the same slot.
        const std::string subtype = resourceProperty(r, "ResourceSubType");
        bool ide = false;
        if (controllerSubtype(subtype, ide))
            controllers[r.id] = ide;
        else if (driveSubtype(subtype))
            drives[r.id] = Drive{keyOfPath(w(resourceProperty(r, "Parent")), L"InstanceID"), slotOf(r),
                                 diskDriveSubtype(subtype), false};
        else if (auto drive = drives.find(keyOfPath(w(resourceProperty(r, "Parent")), L"InstanceID"));
                 hardDiskSubtype(subtype) && drive != drives.end())
            drive->second.holdsMedium = true;
    }

    static std::string slotOf(const ResourceConf& r)
    {
        // The newer namespace gives the slot in AddressOnParent, the older in Address; the first
        // one counts when both are filled.
        const std::string onParent = resourceProperty(r, "AddressOnParent");
        return onParent.empty() ? resourceProperty(r, "Address") : onParent;
    }

    // Why Hyper-V would refuse the new resource, or empty.
    std::string refusal(const ResourceConf& r) const
    {
        const std::string subtype = resourceProperty(r, "ResourceSubType");
        const std::string parent = keyOfPath(w(resourceProperty(r, "Parent")), L"InstanceID");
        if (driveSubtype(subtype)) {
            auto controller = controllers.find(parent);
            uint64_t slot = 0;
            // The parent is looked up among the machine's own controllers, so a drive cannot be
            // hung on a checkpoint's or on another machine's.
            if (controller == controllers.end())
                return "a drive's Parent names no controller of the machine";
            // An IDE controller has the slots 0 and 1, a SCSI controller 0 to 63. A missing slot
            // does not read as a number and is refused here too.
            if (!readDecimal(slotOf(r), controller->second ? 1 : 63, slot))
                return "a drive's slot is not one of its controller";
            for (const auto& [id, drive] : drives) {
                // Slots are compared as numbers and on the same controller only, so slot 0 may be
                // in use once on each.
                uint64_t taken = 0;
                if (drive.controller == parent && readDecimal(drive.slot, UINT32_MAX, taken) && taken == slot)
                    return "a drive's slot is taken";
            }
        } else if (hardDiskSubtype(subtype)) {
            auto drive = drives.find(parent);
            // Both a parent that is no drive and a drive of another kind end here.
            if (drive == drives.end() || !drive->second.diskDrive)
                return "a virtual hard disk's Parent names no disk drive of the machine";
            if (drive->second.holdsMedium)
                return "a virtual hard disk's drive holds a disk";
        }
        // Empty also for controllers and for kinds that this class does not know: they are
        // accepted without a look at their Parent.
        return {};
    }
};

// A virtual hard disk whose file is not there: Hyper-V's job fails.
bool missingDiskFile(const ResourceConf& r)
{
    if (!hardDiskSubtype(resourceProperty(r, "ResourceSubType")))
        return false;
    // The file stands in HostResource or, by the older namespace's way, in Connection. A resource
    // that names no file, or a folder, counts as missing as well.
    std::string file = resourceProperty(r, "HostResource");
    if (file.empty())
        file = resourceProperty(r, "Connection");
    FileStatus status;
    return file.empty() || !files().getStatus(file, status) || status.isDirectory;
}

// A resource from the settings a method was given (their InstanceID is the template's, not the resource's); false
// for a value that a line cannot hold.
bool resourceFromSettings(const WmiInstanceXml& settings, ResourceConf& resource)
{
    resource.className = toUtf8(settings.className);
    for (const auto& [name, value] : settings.properties) {
        // A property whose type the settings do not declare is taken as a string.
        auto declared = settings.types.find(name);
        std::wstring type = declared == settings.types.end() ? L"string" : declared->second;
        if (type == L"ref")
            type = L"string"; // Hyper-V's resource references are texts
        // The InstanceID is left out because addResources gives the resource a fresh one; names
        // with two underscores are system properties, which readResourceProperty would refuse.
        if (equalsNoCase(name, L"InstanceID") || name.rfind(L"__", 0) == 0)
            continue;
        const bool array = type.size() > 2 && type.compare(type.size() - 2, 2, L"[]") == 0;
        if (!array && !oneLine(value))
            return false;
        // An array comes as one text with line breaks between its elements. Each goes through
        // readResourceProperty just as a line of the file would, so what is accepted here can be
        // read back later. An empty array yields no element and its property is left out.
        for (const std::string& element : array ? split(toUtf8(value), '\n') : std::vector<std::string>{toUtf8(value)})
            if (element.find('\r') != std::string::npos ||
                !readResourceProperty(toUtf8(name) + " " + toUtf8(type) + " " + element, resource))
                return false;
    }
    return true;
}

// New adapters of a machine (Ethernet port settings), and connections of its adapters to a switch (port
// allocation settings whose Parent is the adapter and whose HostResource is the switch).
HRESULT addResources(WmiMethodCall& call, const wchar_t* targetParameter, const wchar_t* parameter,
                     const wchar_t* resultName)
{
    if (!hasHyperVMachines(call.nameSpace))
        return classFileMethodAnswer(call);
    MachineConf vm;
    WbemObjectPath target;
    std::string targetUuid;
    // The target is a machine's path (its Name) or the path of its settings, where Microsoft:ab
    // gives ab. The settings of a checkpoint, Microsoft:ab:Checkpoint0, leave a colon in the name
    // and are refused by loadMachine.
    if (parseObjectPath(vmParameterText(call.in, targetParameter), target))
        for (const auto& key : target.keys) {
            if (equalsNoCase(key.name, L"Name"))
                targetUuid = toUtf8(key.value);
            else if (equalsNoCase(key.name, L"InstanceID") && key.value.rfind(L"Microsoft:", 0) == 0)
                targetUuid = toUtf8(key.value.substr(10));
        }
    const std::vector<std::string> switches = switchNames();
    std::vector<AdapterConf> adapters;
    std::vector<ResourceConf> added;
    std::vector<std::wstring> results;
    // An unknown machine is not answered here; the flag carries it to the common refusal behind
    // the loop.
    bool valid = loadMachine(targetUuid, vm);
    if (valid)
        adapters = vm.adapters;
    // Tracks the slots and drives in use, at first from the file and then with each resource
    // accepted below.
    MachineStorage storage(vm);
    bool missingFile = false;
    for (const std::wstring& text : parameterTexts(call.in, parameter)) {
        WmiInstanceXml settings;
        if (!valid || !parseWmiInstanceXml(text, settings)) {
            valid = false;
            break;
        }
        // Three kinds of settings go three ways: resource classes become "resource=" blocks,
        // Ethernet ports become new adapters, and what is left must be a connection of an adapter
        // to a switch. None of them touches the file before the whole list has been accepted.
        if (resourceClassName(toUtf8(settings.className))) {
            ResourceConf resource;
            valid = resourceFromSettings(settings, resource);
            if (!valid)
                break;
            // The ids given earlier in this call count as taken, too. With Resource0 in the file
            // the first new resource becomes Resource1 and the second Resource2.
            std::vector<std::string> taken = idsOf(vm.resources);
            for (const ResourceConf& other : added)
                taken.push_back(other.id);
            resource.id = freshId("Microsoft:" + vm.uuid + ":Resource", taken.size(), taken);
            // The reason in the text is not passed on; the caller gets 32773 for each of them.
            valid = storage.refusal(resource).empty();
            bool ide = false;
            if (valid && controllerSubtype(resourceProperty(resource, "ResourceSubType"), ide) &&
                resourceProperty(resource, "VirtualSystemIdentifiers").empty()) {
                // Hyper-V names each new controller.
                GUID guid{};
                std::string identifier = coCreateGuid(guid) == S_OK ? guidText(guid) : std::string();
                for (char& c : identifier)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                // Added as if it were a line of the file, so it is stored as an array with one
                // element, the form in which it will be read back.
                valid = !identifier.empty() &&
                        readResourceProperty("VirtualSystemIdentifiers string[] " + identifier, resource);
            }
            if (!valid)
                break;
            // Entered before the next text is looked at, so that the next one meets this drive or
            // disk as already there.
            storage.add(resource);
            missingFile = missingFile || missingDiskFile(resource);
            results.push_back(w(resource.className) + L".InstanceID=" + quotePathValue(w(resource.id)));
            added.push_back(resource);
            continue;
        }
        // The newer settings class and the legacy one differ in the kind of adapter line alone;
        // the rest of the text is read alike.
        const bool synthetic = equalsNoCase(settings.className, L"Msvm_SyntheticEthernetPortSettingData");
        if (synthetic || equalsNoCase(settings.className, L"Msvm_EmulatedEthernetPortSettingData")) {
            // A static address only when asked for: else Hyper-V gives the adapter one when it starts.
            bool staticMac = false;
            readFlag(toUtf8(settings.properties[L"StaticMacAddress"]), staticMac);
            // The array arrives with line breaks between its elements, and an adapter line has
            // room for one identifier, so the first is kept.
            const std::vector<std::string> identifiers =
                split(toUtf8(settings.properties[L"VirtualSystemIdentifiers"]), '\n');
            AdapterConf adapter{!synthetic,
                                toUtf8(settings.properties[L"ElementName"]),
                                staticMac ? toUtf8(settings.properties[L"Address"]) : std::string(),
                                "",
                                {},
                                identifiers.empty() ? std::string() : identifiers.front()};
            // A bar separates the fields of an adapter line and a break ends it, so neither may be
            // in a value. When this gives false, the next round or the check behind the loop
            // refuses the call.
            valid = oneLine(fromUtf8(adapter.name)) && adapter.name.find('|') == std::string::npos &&
                    adapter.mac.find_first_of("|\r\n") == std::string::npos &&
                    adapter.identifier.find_first_of("|\r") == std::string::npos;
            // The number is the count before the push, as addPorts counts: with two adapters the
            // new one is Port2.
            const std::string portId = "Microsoft:" + vm.uuid + ":Port" + std::to_string(adapters.size());
            results.push_back(instancePath(synthetic ? L"Msvm_SyntheticEthernetPortSettingData"
                                                     : L"Msvm_EmulatedEthernetPortSettingData",
                                           portId));
            adapters.push_back(adapter);
            continue;
        }
        // A connection: the adapter is one of this machine's, the switch one of the host's.
        WbemObjectPath parent, host;
        std::string portId;
        // The adapter's place is read back from the end of its InstanceID, so for machine ab the
        // id Microsoft:ab:Port1 means the second adapter.
        if (parseObjectPath(settings.properties[L"Parent"], parent))
            for (const auto& key : parent.keys)
                if (equalsNoCase(key.name, L"InstanceID"))
                    portId = toUtf8(key.value);
        const std::string prefix = "Microsoft:" + vm.uuid + ":Port";
        uint64_t port = 0, switchNumber = 0;
        std::wstring switchName;
        if (parseObjectPath(settings.properties[L"HostResource"], host))
            for (const auto& key : host.keys)
                if (equalsNoCase(key.name, L"Name") && key.value.rfind(L"switch-", 0) == 0)
                    switchName = key.value.substr(7);
        // `adapters` already holds those added earlier in this call, so one call may make an
        // adapter and connect it. The prefix holds the machine's identifier, which keeps other
        // machines' ports out; a switch number must be a place in the host's list.
        valid = equalsNoCase(settings.className, L"Msvm_EthernetPortAllocationSettingData") &&
                portId.rfind(prefix, 0) == 0 && readDecimal(portId.substr(prefix.size()), UINT32_MAX, port) &&
                port < adapters.size() && readDecimal(toUtf8(switchName), UINT32_MAX, switchNumber) &&
                switchNumber < switches.size();
        if (!valid)
            break;
        // The switch's name is stored, not its number, so the connection survives a change in the
        // order of hyperv/switches.
        adapters[port].switchName = switches[switchNumber];
        results.push_back(instancePath(L"Msvm_EthernetPortAllocationSettingData", portId + ":Allocation"));
    }
    // A call without settings is refused as well. Nothing has been written up to here, so one bad
    // entry undoes the whole list.
    if (!valid || results.empty()) {
        setOut(call, kInvalidParameter, L"");
        return WBEM_S_NO_ERROR;
    }
    // A "fail=" line for this method comes first and is left to runRequest. Otherwise the job ends
    // with error 2 and no line is written, not even for the other resources of the call.
    if (missingFile && !vm.fails.count(lowerText(toUtf8(call.methodName)))) {
        setOut(call, kHypervVmWmiJobStarted,
               recordHyperVJob(call.methodName, kFileNotFoundJobError, "The system cannot find the file specified.",
                               std::nullopt));
        return WBEM_S_NO_ERROR;
    }
    // Stays false when runRequest answers by a "fail=" line, since the change does not run then;
    // the results are set by this flag.
    bool changed = false;
    HRESULT hr = runRequest(call, vm, 0, [&] {
        return changed = editMachineLines(vm.uuid, [&](std::vector<std::string>& lines) {
            // The adapter lines are taken out and written again as one group in the same order,
            // which keeps their port numbers. They go to the end with the new resources, where
            // they do not come between a checkpoint and its lines.
            std::vector<std::string> kept;
            for (const std::string& line : lines)
                if (lowerText(line).rfind("adapter=", 0) != 0)
                    kept.push_back(line);
            for (const AdapterConf& adapter : adapters) {
                std::string addresses;
                for (const std::string& address : adapter.addresses)
                    addresses += (addresses.empty() ? "" : ",") + address;
                kept.push_back("adapter=" + std::string(adapter.legacy ? "legacy" : "synthetic") + "|" + adapter.name +
                               "|" + adapter.mac + "|" + adapter.switchName + "|" + addresses +
                               (adapter.identifier.empty() ? "" : "|" + adapter.identifier));
            }
            for (const ResourceConf& resource : added) {
                // The id is written into the block, so it stays with the resource when others are
                // removed. An array gets one line for each of its values.
                kept.push_back("resource=" + resource.className);
                kept.push_back("resourceproperty=InstanceID string " + resource.id);
                for (const ResourcePropertyConf& property : resource.properties) {
                    if (property.values.empty())
                        kept.push_back("resourceproperty=" + property.name + " " + property.type);
                    for (const std::string& value : property.values)
                        kept.push_back("resourceproperty=" + property.name + " " + property.type + " " + value);
                }
            }
            lines = kept;
        });
    });
    // A job that was made to fail or to do nothing names nothing.
    if (succeeded(hr) && changed)
        setOutTexts(call, resultName, results);
    return hr;
}

// The machine a Msvm_ComputerSystem path names (its Name key).
std::string machineOfPath(const std::wstring& text)
{
    WbemObjectPath path;
    if (parseObjectPath(text, path))
        for (const auto& key : path.keys)
            if (equalsNoCase(key.name, L"Name"))
                return toUtf8(key.value);
    return {};
}

// The index of the line that starts object n (the n-th line of that key), and the end of its block: the lines of
// the following keys that belong to it.
std::pair<size_t, size_t> blockOf(const std::vector<std::string>& lines, const std::string& key, size_t n,
                                  const std::vector<std::string>& followers)
{
    // For the lines name, checkpoint, checkpointid, checkpoint (0 to 3) object 0 is the range 1 to
    // 3 and object 1 the range 3 to 4, the end not included. `seen` grows only on lines of the
    // key, because the first half of the condition leaves the others early.
    size_t seen = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lowerText(lines[i]).rfind(key + "=", 0) != 0 || seen++ != n)
            continue;
        size_t end = i + 1;
        while (end < lines.size() && std::any_of(followers.begin(), followers.end(), [&](const std::string& f) {
                   return lowerText(lines[end]).rfind(f + "=", 0) == 0;
               }))
            ++end;
        return {i, end};
    }
    // An empty range behind the last line means that there is no such object; callers compare the
    // two ends before they use the first.
    return {lines.size(), lines.size()};
}

// These are the keys that readMachine lets follow a checkpoint, the storage lines included. One
// that is missing here would stay behind when its checkpoint is removed and then belong to another
// object or to none.
const std::vector<std::string> kCheckpointLines = {
    "checkpointrequest", "checkpointid", "checkpointtype", "checkpointparent", "configuration", "controller", "drive"};
const std::vector<std::string> kReferencePointLines = {"referencepointid", "referencepointdisk"};

// Writes the id of every object of that key that has none of its own, before one of them is removed: an object's
// default id is its place, which a removal would move, and a caller's path must keep naming the same object.
void pinIds(std::vector<std::string>& lines, const std::string& key, const std::vector<std::string>& followers,
            const std::vector<std::string>& ids)
{
    const std::string idKey = key + "id";
    // From the last to the first, so a line put in does not move the blocks still to come. `ids`
    // must be in file order, as idsOf gives them.
    for (size_t n = ids.size(); n-- > 0;) {
        const auto [first, end] = blockOf(lines, key, n, followers);
        if (first == end)
            continue;
        const bool named = std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                                       lines.begin() + static_cast<std::ptrdiff_t>(end),
                                       [&](const std::string& line) { return lowerText(line).rfind(idKey + "=", 0) == 0; });
        // With three checkpoints and the first about to go, the second gets
        // "checkpointid=Microsoft:ab:Checkpoint1" and keeps that id although it is then the first
        // in the file. One with an id line is left alone.
        if (!named)
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(first) + 1, idKey + "=" + ids[n]);
    }
}

// Removes object n of that key with its lines, the others keeping their ids.
void removeBlock(std::vector<std::string>& lines, const std::string& key, const std::vector<std::string>& followers,
                 const std::vector<std::string>& ids, size_t n)
{
    // The order matters: ids first, then a new search for the block, because the lines just put in
    // have moved it.
    pinIds(lines, key, followers, ids);
    const auto [first, end] = blockOf(lines, key, n, followers);
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.begin() + static_cast<std::ptrdiff_t>(end));
}

// The machine and the index of the checkpoint whose settings have that InstanceID.
bool findCheckpoint(const std::string& instanceId, MachineConf& vm, size_t& n)
{
    // The id may be free text from a "checkpointid=" line, so the machine cannot be read out of it
    // and the files are searched. The first match in file-name order counts, and an empty id
    // matches nothing.
    std::string error;
    for (MachineConf& candidate : listMachines(error))
        for (size_t i = 0; i < candidate.checkpoints.size(); ++i)
            if (!instanceId.empty() && candidate.checkpoints[i].id == instanceId) {
                vm = candidate;
                n = i;
                return true;
            }
    return false;
}

// The InstanceIDs of the drives of a machine's own settings, in their order.
std::vector<std::string> ownDriveIds(const MachineConf& vm)
{
    // Follows the same rule as addStorage, so these are the ids that callers see: the line's own
    // one, or else the drive's place.
    std::vector<std::string> ids;
    for (size_t n = 0; n < vm.storage.drives.size(); ++n)
        ids.push_back(vm.storage.drives[n].id.empty() ? "Microsoft:" + vm.uuid + ":Drive" + std::to_string(n)
                                                      : vm.storage.drives[n].id);
    return ids;
}

// What of a machine a removal names: resources of its "resource=" lines, drives of its own "drive=" lines, or the
// medium in such a drive (the drive's InstanceID and ":Disk").
struct ResourceRemoval {
    // Indexes into the machine's resources and its own drives. Being sets, they take a path that
    // is given twice once, and they are sorted, which the renumbering of the boot order in
    // applyRemoval needs.
    std::set<size_t> resources, drives, media;
};

bool ownsForRemoval(const MachineConf& vm, const std::string& id, ResourceRemoval& removal)
{
    // Enters what the id names and gives true, also when it was entered before. The resources are
    // searched first, then drives and their media; controllers of "controller=" lines are not
    // looked for, so they cannot be removed.
    for (size_t r = 0; r < vm.resources.size(); ++r)
        if (vm.resources[r].id == id)
            return removal.resources.insert(r), true;
    const std::vector<std::string> drives = ownDriveIds(vm);
    for (size_t d = 0; d < drives.size(); ++d) {
        const DriveConf& drive = vm.storage.drives[d];
        if (drives[d] == id)
            return removal.drives.insert(d), true;
        // A medium counts where addStorage shows one: in a drive that is no pass-through and has a
        // file.
        if (drives[d] + ":Disk" == id && drive.kind != "passthrough" && !drive.target.empty())
            return removal.media.insert(d), true;
    }
    return false;
}

// What stands on what is removed goes with it, as Hyper-V removes a drive's disk with the drive.
void addDependents(const MachineConf& vm, ResourceRemoval& removal)
{
    const std::vector<std::string> drives = ownDriveIds(vm);
    // Repeats until a round adds nothing. If a controller resource goes, the first round finds the
    // drive whose Parent it is, the second the disk in that drive, and the third ends the loop.
    for (bool grown = true; grown;) {
        grown = false;
        std::set<std::string> gone;
        for (size_t r : removal.resources)
            gone.insert(vm.resources[r].id);
        for (size_t d : removal.drives)
            gone.insert(drives[d]);
        // Resources alone are searched for dependents: a drive of a "drive=" line stands on a
        // "controller=" line, and those are not removed.
        for (size_t r = 0; r < vm.resources.size(); ++r)
            if (!removal.resources.count(r) &&
                gone.count(keyOfPath(w(resourceProperty(vm.resources[r], "Parent")), L"InstanceID")))
                grown = removal.resources.insert(r).second || grown;
    }
    // The medium is part of the drive's line and goes with it, so emptying the drive first would
    // be useless.
    for (size_t d : removal.drives)
        removal.media.erase(d);
}

// Rewrites the machine's lines for a removal. Every id that a removal would move (an id by place) is written out
// first, so that what a caller holds keeps naming the same object.
void applyRemoval(const MachineConf& vm, const ResourceRemoval& removal, std::vector<std::string>& lines)
{
    // Line numbers are collected here and the lines are deleted at the end. So lines may be put in
    // only before the first number is stored, as is done for the resources' ids just below; the
    // drive lines are changed in place.
    std::set<size_t> erase;
    if (!removal.resources.empty()) {
        // The ids are written out for the resources that stay and those that go alike, since the
        // numbers of the later ones would move down otherwise.
        for (size_t n = vm.resources.size(); n-- > 0;) {
            const auto [first, end] = blockOf(lines, "resource", n, {"resourceproperty"});
            const bool named =
                std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                            lines.begin() + static_cast<std::ptrdiff_t>(end), [](const std::string& line) {
                                return lowerText(line).rfind("resourceproperty=instanceid ", 0) == 0;
                            });
            if (first < end && !named)
                lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                             "resourceproperty=InstanceID string " + vm.resources[n].id);
        }
        // The blocks are searched anew, because the id lines have moved them.
        for (size_t r : removal.resources) {
            const auto [first, end] = blockOf(lines, "resource", r, {"resourceproperty"});
            for (size_t i = first; i < end; ++i)
                erase.insert(i);
        }
    }
    const std::vector<std::string> driveIds = ownDriveIds(vm);
    // `d` counts the drive lines while `i` runs over the lines, so it is the index that `removal`
    // uses. The first checkpoint line ends the loop, as the drives behind it are the checkpoint's.
    size_t d = 0;
    for (size_t i = 0; i < lines.size() && lowerText(lines[i]).rfind("checkpoint=", 0) != 0; ++i) {
        if (lowerText(lines[i]).rfind("drive=", 0) != 0)
            continue;
        // "drive=" has 6 characters. readDrive accepts a line with four fields or more, so the
        // options start at part 4.
        std::vector<std::string> parts = split(lines[i].substr(6), '|');
        const bool named = std::any_of(parts.begin() + 4, parts.end(),
                                       [](const std::string& part) { return part.rfind("id=", 0) == 0; });
        // An id is written out only if a drive goes; taking out a medium moves no drive.
        if (!removal.drives.empty() && !named)
            parts.push_back("id=" + driveIds[d]);
        if (removal.media.count(d)) {
            // An empty drive: the disk's own options go with it.
            parts[3].clear();
            parts.erase(
                std::remove_if(parts.begin() + 4, parts.end(),
                               [](const std::string& part) { return part == "shared" || part.rfind("size=", 0) == 0; }),
                parts.end());
        }
        std::string line = "drive=";
        for (size_t p = 0; p < parts.size(); ++p)
            line += (p ? "|" : "") + parts[p];
        lines[i] = line;
        // A line that goes is rewritten first like the others, which does no harm and keeps the
        // count simple.
        if (removal.drives.count(d))
            erase.insert(i);
        ++d;
    }
    // The boot order names drives by place.
    for (std::string& line : lines) {
        if (lowerText(line).rfind("bootorder=", 0) != 0 || removal.drives.empty())
            continue;
        std::string order;
        // With drive1 removed, "network,drive0,drive1,drive2" becomes "network,drive0,drive1": the
        // entry of the removed drive is dropped, and the old drive2 moves down by the one removed
        // index below it.
        for (const std::string& entry : split(line.substr(10), ',')) {
            uint64_t n = 0;
            if (entry.rfind("drive", 0) == 0 && readDecimal(entry.substr(5), UINT32_MAX, n)) {
                if (removal.drives.count(n))
                    continue;
                n -= static_cast<uint64_t>(std::distance(removal.drives.begin(), removal.drives.lower_bound(n)));
                order += (order.empty() ? "drive" : ",drive") + std::to_string(n);
            } else {
                order += (order.empty() ? "" : ",") + entry;
            }
        }
        line = "bootorder=" + order;
    }
    // From the highest number down, so that a deletion does not shift the lines still to be
    // deleted.
    for (auto i = erase.rbegin(); i != erase.rend(); ++i)
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*i));
}

// Removes resources of one machine by their paths (RemoveResourceSettings; before 6.2 RemoveVirtualSystemResources
// with the machine as TargetSystem). The controllers of "controller=" lines, ports and anything that names no
// resource of the machine are refused with 32773.
HRESULT removeResources(WmiMethodCall& call, const wchar_t* targetParameter, const wchar_t* parameter)
{
    if (!hasHyperVMachines(call.nameSpace))
        return classFileMethodAnswer(call);
    // A text that is no path gives an empty id, which matches no resource or drive, so the call is
    // refused.
    std::vector<std::string> ids;
    for (const std::wstring& text : parameterTexts(call.in, parameter))
        ids.push_back(keyOfPath(text, L"InstanceID"));
    std::string error;
    MachineConf vm;
    ResourceRemoval removal;
    bool valid = false;
    // The first path finds the machine; the rest must name parts of the same one, because one file
    // is rewritten. Without paths no machine is found and the call is refused.
    for (const MachineConf& candidate : listMachines(error))
        if (!ids.empty() && ownsForRemoval(candidate, ids.front(), removal)) {
            vm = candidate;
            valid = true;
            break;
        }
    for (size_t n = 1; valid && n < ids.size(); ++n)
        valid = ownsForRemoval(vm, ids[n], removal);
    // The newer method has no such parameter and passes null; for the older one the named machine
    // must be the one that owns the parts.
    if (valid && targetParameter)
        valid = machineOfPath(vmParameterText(call.in, targetParameter)) == vm.uuid;
    if (!valid) {
        setOut(call, kInvalidParameter, L"");
        return WBEM_S_NO_ERROR;
    }
    // Added after the checks, so what the caller did not name cannot cause a refusal.
    addDependents(vm, removal);
    return runRequest(call, vm, 0, [&] {
        return editMachineLines(vm.uuid, [&](std::vector<std::string>& lines) { applyRemoval(vm, removal, lines); });
    });
}

// The machine's own storage lines (those before its first checkpoint), for a checkpoint of the machine as it stands:
// its drives lose their own InstanceIDs, so that the checkpoint's settings get ids of their own.
std::vector<std::string> machineStorageLines(const std::vector<std::string>& lines)
{
    std::vector<std::string> storage;
    for (const std::string& line : lines) {
        const std::string key = lowerText(line.substr(0, line.find('=')));
        // Stops at the first checkpoint, so the storage lines of earlier checkpoints are not
        // copied into a new one.
        if (key == "checkpoint")
            break;
        if (key != "configuration" && key != "controller" && key != "drive")
            continue;
        // Controller and configuration lines are copied unchanged; their order is kept, so the
        // drives' controller indexes still fit.
        if (key != "drive") {
            storage.push_back(line);
            continue;
        }
        // "drive=disk|0|0|/d/a.vhdx|id=x" becomes "drive=disk|0|0|/d/a.vhdx". The key stays on the
        // first part, and an empty last field survives the split and the joining.
        std::string kept;
        for (const std::string& part : split(line, '|'))
            if (part.rfind("id=", 0) != 0)
                kept += (kept.empty() ? "" : "|") + part;
        storage.push_back(kept);
    }
    return storage;
}

// A recovery checkpoint: a "checkpoint=" line named after the machine, with a "checkpointrequest=" line of what
// the call asked for, and a job that Msvm_AffectedJobElement ties to the checkpoint's settings. The checkpoint holds
// the machine's storage as it stands (its configuration, controllers and drives); its disks are the machine's own
// files, not differencing disks of their own, so a checkpoint here is no instant of the disks' contents.
HRESULT createSnapshot(WmiMethodCall& call)
{
    if (!hasHyperVMachines(call.nameSpace))
        return classFileMethodAnswer(call);
    // The settings must be an instance of the snapshot settings class; a machine that is not found
    // and settings of another class are both answered 32773.
    MachineConf vm;
    WmiInstanceXml settings;
    if (!loadMachine(machineOfPath(vmParameterText(call.in, L"AffectedSystem")), vm) ||
        !parseWmiInstanceXml(vmParameterText(call.in, L"SnapshotSettings"), settings) ||
        !equalsNoCase(settings.className, L"Msvm_VirtualSystemSnapshotSettingData")) {
        setOut(call, kInvalidParameter, L"");
        return WBEM_S_NO_ERROR;
    }
    // A setting that was not given is noted as "-", so the request line tells it from one that was
    // given empty.
    auto value = [&](const wchar_t* name) {
        auto found = settings.properties.find(name);
        return found == settings.properties.end() ? std::string("-") : toUtf8(found->second);
    };
    const std::string snapshotType = toUtf8(vmParameterText(call.in, L"SnapshotType"));
    const std::string request = "SnapshotType=" + snapshotType + " ConsistencyLevel=" + value(L"ConsistencyLevel") +
                                " IgnoreNonSnapshottableDisks=" + value(L"IgnoreNonSnapshottableDisks") +
                                " GuestBackupType=" + value(L"GuestBackupType");
    // The name counts from 1 and the id from 0: the third checkpoint of a machine named web is
    // "web - (3)", and its id is tried from Checkpoint2 on, with a higher number if that one is
    // taken.
    const size_t n = vm.checkpoints.size();
    const std::string name = vm.name + " - (" + std::to_string(n + 1) + ")";
    // Fixed before the change, as the job recorded afterwards has to name the same object that the
    // lines create.
    const std::string id = freshId("Microsoft:" + vm.uuid + ":Checkpoint", n, idsOf(vm.checkpoints));
    return runRequest(
        call, vm, 0,
        [&] {
            return editMachineLines(vm.uuid, [&](std::vector<std::string>& lines) {
                // The block's lines follow the "checkpoint=" line at once, as readMachine demands,
                // and the storage copy comes last. It is taken after these lines were added, which
                // is harmless because machineStorageLines ends at the first checkpoint line; its
                // result is a copy, so `lines` may grow in the loop.
                lines.push_back("checkpoint=" + name);
                lines.push_back("checkpointid=" + id);
                // 32768 asks for a recovery checkpoint, which stays out of the user's checkpoint tree.
                lines.push_back(std::string("checkpointtype=") + (snapshotType == "32768" ? "recovery" : "standard"));
                lines.push_back("checkpointrequest=" + request);
                for (const std::string& line : machineStorageLines(lines))
                    lines.push_back(line);
            });
        },
        [&] { return recordHyperVJobAffecting(call.methodName, instancePath(L"Msvm_VirtualSystemSettingData", id)); });
}

// Renames a checkpoint (its settings' ElementName); the other settings it is given stay as they are.
HRESULT modifySystemSettings(WmiMethodCall& call)
{
    if (!hasHyperVMachines(call.nameSpace))
        return classFileMethodAnswer(call);
    WmiInstanceXml settings;
    parseWmiInstanceXml(vmParameterText(call.in, L"SystemSettings"), settings);
    const std::wstring name = settings.properties[L"ElementName"];
    const std::string instanceId = toUtf8(settings.properties[L"InstanceID"]);
    MachineConf vm;
    // A machine's settings have the id Microsoft:ab. The default id of a checkpoint leaves a
    // second colon behind those 10 characters, so loadMachine refuses it and the search for a
    // checkpoint follows.
    size_t n = 0;
    // A machine's own settings ("Microsoft:<uuid>"): its name, secure boot and NUMA spanning.
    if (oneLine(name) && instanceId.rfind("Microsoft:", 0) == 0 && loadMachine(instanceId.substr(10), vm)) {
        std::vector<std::pair<std::string, std::string>> changes;
        // An empty name means that the settings do not give one, and the machine keeps its own.
        if (!name.empty() && toUtf8(name) != vm.name)
            changes.emplace_back("name", toUtf8(name));
        if (!settingChanges(settings,
                            {{L"SecureBootEnabled", "secureboot", true, 1, vm.secureBoot},
                             {L"VirtualNumaEnabled", "virtualnuma", true, 1, vm.virtualNuma}},
                            changes)) {
            setOut(call, kInvalidParameter, L"");
            return WBEM_S_NO_ERROR;
        }
        // Settings that equal the machine's leave the list empty; the call still ends with a
        // completed job.
        return runRequest(call, vm, 0, [&] { return setMachineLines(vm.uuid, changes); });
    }
    if (!oneLine(name) || !findCheckpoint(instanceId, vm, n)) {
        setOut(call, kInvalidParameter, L"");
        return WBEM_S_NO_ERROR;
    }
    return runRequest(call, vm, 0, [&] {
        return editMachineLines(vm.uuid, [&](std::vector<std::string>& lines) {
            // The first line of the block alone is replaced. The checkpoint's id does not depend
            // on its name, so paths to it stay good.
            const auto [first, end] = blockOf(lines, "checkpoint", n, kCheckpointLines);
            if (first < end)
                lines[first] = "checkpoint=" + toUtf8(name);
        });
    });
}

// The checkpoint a call's AffectedSnapshot names; false, with the call answered 32773, when there is none.
bool checkpointOfCall(WmiMethodCall& call, MachineConf& vm, size_t& n)
{
    // On success the call is left unanswered for the caller to go on with; on false the answer is
    // set and the caller just returns success.
    if (findCheckpoint(keyOfPath(vmParameterText(call.in, L"AffectedSnapshot"), L"InstanceID"), vm, n))
        return true;
    setOut(call, kInvalidParameter, L"");
    return false;
}

// Removes a checkpoint; those that stood on it stand on the one before it.
HRESULT destroySnapshot(WmiMethodCall& call)
{
    if (!hasHyperVMachines(call.nameSpace))
        return classFileMethodAnswer(call);
    MachineConf vm;
    size_t n = 0;
    if (!checkpointOfCall(call, vm, n))
        return WBEM_S_NO_ERROR;
    // The ids are those of the checkpoints as loaded, so they match the lines before the removal;
    // removeBlock writes them out where they are missing.
    return runRequest(call, vm, 0, [&] {
        return editMachineLines(vm.uuid, [&](std::vector<std::string>& lines) {
            removeBlock(lines, "checkpoint", kCheckpointLines, idsOf(vm.checkpoints), n);
        });
    });
}

// Notes a new change-tracking identifier in the change list of a virtual disk ("<file>.changes", which
// GetVirtualDiskChanges reads): the ranges the list holds then count as changed since it too, so a copy from it is
// never short of a change, as this host does not see what a guest writes.
bool addChangeListId(const std::string& diskPath, const std::string& rctId)
{
    const std::string listPath = diskPath + ".changes";
    std::string text;
    if (!files().readFile(listPath, text))
        text.clear();
    // A list whose last line has no break would otherwise have the id glued to that line. A list
    // that does not exist yet starts as an empty text.
    if (!text.empty() && text.back() != '\n')
        text += "\n";
    return files().writeFileAtomically(listPath, text + "id=" + rctId + "\n", 0600);
}

std::string newRctId()
{
    // The result has 40 characters, "rct:" and the 36 of the identifier, and fits the buffer. An
    // empty text tells the caller that no identifier could be made.
    GUID guid{};
    if (coCreateGuid(guid) != S_OK)
        return {};
    char text[48];
    std::snprintf(text, sizeof text, "rct:%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

// Turns a checkpoint into a reference point of its name: one pair per virtual hard disk of the machine (its
// storage settings' InstanceID and a new change-tracking identifier), and a job tied to the point.
HRESULT convertToReferencePoint(WmiMethodCall& call)
{
    if (!hasHyperVMachines(call.nameSpace))
        return classFileMethodAnswer(call);
    MachineConf vm;
    size_t n = 0;
    if (!checkpointOfCall(call, vm, n))
        return WBEM_S_NO_ERROR;
    // Name and id are settled before the change, since both the file's lines and the job's path
    // use them.
    ReferencePointConf point{vm.checkpoints[n].name,
                             freshId("Microsoft:" + vm.uuid + ":ReferencePoint", vm.referencePoints.size(),
                                     idsOf(vm.referencePoints)),
                             {}};
    // Runs in step with `point.disks`: an entry is added for each pair, an empty one where a
    // resource names no file, because the change below joins the two by index.
    std::vector<std::string> diskFiles;
    // The machine's own virtual hard disks, by the InstanceID of their storage settings, then any other storage
    // settings the machine file holds.
    for (size_t n = 0; n < vm.storage.drives.size(); ++n) {
        const DriveConf& drive = vm.storage.drives[n];
        if (drive.kind != "disk" || drive.target.empty())
            continue;
        // The same id that addStorage gives the disk, so a caller can match the reference point's
        // entry with the storage settings it has read. Inside this loop `n` is the drive's index;
        // behind it `n` is the checkpoint's again.
        const std::string driveId = drive.id.empty() ? "Microsoft:" + vm.uuid + ":Drive" + std::to_string(n) : drive.id;
        point.disks.emplace_back(driveId + ":Disk", newRctId());
        diskFiles.push_back(drive.target);
        // Ends the call before anything has been written.
        if (point.disks.back().second.empty())
            return WBEM_E_FAILED;
    }
    // Disks that were added by AddResourceSettings are "resource=" blocks; in the newer namespace
    // they have the storage class tested here.
    for (const ResourceConf& resource : vm.resources) {
        if (lowerText(resource.className) != "msvm_storageallocationsettingdata")
            continue;
        std::string file;
        for (const ResourcePropertyConf& property : resource.properties)
            if (lowerText(property.name) == "hostresource" && !property.values.empty())
                file = property.values.front();
        point.disks.emplace_back(resource.id, newRctId());
        diskFiles.push_back(file);
        if (point.disks.back().second.empty())
            return WBEM_E_FAILED;
    }
    return runRequest(
        call, vm, 0,
        [&] {
            // The change lists are written before the machine's file. If one fails, the checkpoint
            // is still there and the call can be made again; a disk without a file name has no
            // list.
            for (size_t i = 0; i < diskFiles.size(); ++i)
                if (!diskFiles[i].empty() && !addChangeListId(diskFiles[i], point.disks[i].second))
                    return false;
            return editMachineLines(vm.uuid, [&](std::vector<std::string>& lines) {
                // Removal and new block are one rewrite, so the file holds either the checkpoint
                // or the reference point, not both and not neither.
                removeBlock(lines, "checkpoint", kCheckpointLines, idsOf(vm.checkpoints), n);
                lines.push_back("referencepoint=" + point.name);
                lines.push_back("referencepointid=" + point.id);
                for (const auto& [disk, rctId] : point.disks)
                    lines.push_back("referencepointdisk=" + disk + "|" + rctId);
            });
        },
        [&] { return recordHyperVJobAffecting(call.methodName, referencePointPath(vm.uuid, point.id)); });
}

HRESULT destroyReferencePoint(WmiMethodCall& call)
{
    if (!hasHyperVMachines(call.nameSpace))
        return classFileMethodAnswer(call);
    const std::wstring path = vmParameterText(call.in, L"AffectedReferencePoint");
    const std::string id = keyOfPath(path, L"InstanceID");
    MachineConf vm;
    size_t n = 0;
    // The machine is taken from the path's second key, so one file is read instead of a search
    // through them all.
    bool found = loadMachine(keyOfPath(path, L"VirtualSystemIdentifier"), vm);
    // The loop has no body: it ends at the point with that id or at the count, and the check below
    // reads the count as not found. Without a machine it does not run.
    for (n = 0; found && n < vm.referencePoints.size() && vm.referencePoints[n].id != id; ++n) {
    }
    if (!found || n == vm.referencePoints.size()) {
        setOut(call, kInvalidParameter, L"");
        return WBEM_S_NO_ERROR;
    }
    return runRequest(call, vm, 0, [&] {
        return editMachineLines(vm.uuid, [&](std::vector<std::string>& lines) {
            removeBlock(lines, "referencepoint", kReferencePointLines, idsOf(vm.referencePoints), n);
        });
    });
}

void registerHandlers()
{
    // Both generations of method names are registered, whatever the host's version. They share a
    // handler and differ in the parameter names passed to it: DestroySystem reads AffectedSystem,
    // DestroyVirtualSystem reads ComputerSystem.
    registerWmiMethodHandler(L"Msvm_ComputerSystem", L"RequestStateChange", requestStateChange);
    registerWmiMethodHandler(L"Msvm_ShutdownComponent", L"InitiateShutdown", initiateShutdown);
    registerWmiMethodHandler(L"Msvm_VirtualSystemManagementService", L"DestroySystem",
                             [](WmiMethodCall& call) { return destroySystem(call, L"AffectedSystem"); });
    registerWmiMethodHandler(L"Msvm_VirtualSystemManagementService", L"DestroyVirtualSystem",
                             [](WmiMethodCall& call) { return destroySystem(call, L"ComputerSystem"); });
    registerWmiMethodHandler(L"Msvm_VirtualSystemManagementService", L"ModifySystemSettings", modifySystemSettings);
    registerWmiMethodHandler(L"Msvm_VirtualSystemManagementService", L"DefineSystem", [](WmiMethodCall& call) {
        return defineSystem(call, L"SystemSettings", L"ResultingSystem");
    });
    registerWmiMethodHandler(L"Msvm_VirtualSystemManagementService", L"DefineVirtualSystem", [](WmiMethodCall& call) {
        return defineSystem(call, L"SystemSettingData", L"DefinedSystem");
    });
    registerWmiMethodHandler(L"Msvm_VirtualSystemManagementService", L"ModifyResourceSettings",
                             [](WmiMethodCall& call) { return modifyResources(call, L"ResourceSettings"); });
    // The handlers take a missing result parameter lightly, so the two generations may differ in
    // their out parameters as well.
    registerWmiMethodHandler(L"Msvm_VirtualSystemManagementService", L"ModifyVirtualSystemResources",
                             [](WmiMethodCall& call) { return modifyResources(call, L"ResourceSettingData"); });
    registerWmiMethodHandler(L"Msvm_VirtualSystemManagementService", L"AddResourceSettings", [](WmiMethodCall& call) {
        return addResources(call, L"AffectedConfiguration", L"ResourceSettings", L"ResultingResourceSettings");
    });
    registerWmiMethodHandler(L"Msvm_VirtualSystemManagementService", L"AddVirtualSystemResources",
                             [](WmiMethodCall& call) {
                                 return addResources(call, L"TargetSystem", L"ResourceSettingData", L"NewResources");
                             });
    registerWmiMethodHandler(L"Msvm_VirtualSystemManagementService", L"RemoveResourceSettings",
                             [](WmiMethodCall& call) { return removeResources(call, nullptr, L"ResourceSettings"); });
    registerWmiMethodHandler(
        L"Msvm_VirtualSystemManagementService", L"RemoveVirtualSystemResources",
        [](WmiMethodCall& call) { return removeResources(call, L"TargetSystem", L"ResourceSettingData"); });
    registerWmiMethodHandler(L"Msvm_VirtualSystemSnapshotService", L"CreateSnapshot", createSnapshot);
    registerWmiMethodHandler(L"Msvm_VirtualSystemSnapshotService", L"DestroySnapshot", destroySnapshot);
    registerWmiMethodHandler(L"Msvm_VirtualSystemSnapshotService", L"ConvertToReferencePoint",
                             convertToReferencePoint);
    registerWmiMethodHandler(L"Msvm_VirtualSystemReferencePointService", L"DestroyReferencePoint",
                             destroyReferencePoint);
}

} // namespace

bool hasHyperVMachines(const std::wstring& nameSpace)
{
    // One of the two namespaces at most has the machines: the newer one from version 6.2 on, the
    // older one before it. Comparing the two truth values covers both cases. A host without the
    // machines' folder has them in neither.
    const bool v2 = equalsNoCase(nameSpace, kVirtualizationNamespace);
    if (!v2 && !equalsNoCase(nameSpace, kOldVirtualizationNamespace))
        return false;
    return folderExists(platformPath(kMachinesFolder)) && v2 == verifyVersionAtLeast(6, 2, 0);
}

void hyperVMachineClasses(const std::wstring& nameSpace, ComputedWmiClasses& classes)
{
    // Registered on every computation: a test may have replaced or removed a handler since.
    registerHandlers();
    const bool v2 = equalsNoCase(nameSpace, kVirtualizationNamespace);
    std::string error;
    std::vector<MachineConf> machines = listMachines(error);
    if (!error.empty()) {
        // A statement the class reader does not know: the namespace becomes unreadable with the file's reason.
        classes.emplace_back("(hyperv) " + error, L"unreadable\n");
        // None of the machine classes is added then, so a caller cannot take a part of the
        // machines for the whole.
        return;
    }
    ClassTexts t;
    // The switches are needed before the first machine, because addMachine looks the adapters'
    // switch names up in them.
    t.switches = switchNames();
    for (const MachineConf& vm : machines)
        addMachine(vm, v2, t);
    // Two machines that disagree on a property's type cannot share a class, so the result is the
    // same as for a file that cannot be read.
    if (!t.error.empty()) {
        classes.emplace_back("(hyperv) " + t.error, L"unreadable\n");
        return;
    }
    // Filled before the resource classes are written, since the templates are further instances of
    // those classes.
    std::map<std::string, std::wstring> templates;
    hyperVResourcePoolClasses(v2, classes, templates);
    // The resource classes the templates need exist without any machine's resources.
    for (const auto& [name, instances] : templates)
        if (resourceClassName(name) && !t.resources.count(name))
            t.resources[name].name = name == "msvm_storageallocationsettingdata"
                                         ? L"Msvm_StorageAllocationSettingData"
                                         : L"Msvm_ResourceAllocationSettingData";
    // The common properties come first, then those that the resources brought along, then the
    // instances of the machines and the templates. addResource keeps the common ones out of
    // `types`, so none is declared twice.
    for (const auto& [key, resourceClass] : t.resources) {
        std::wstring text = L"class " + resourceClass.name + L"\nproperty InstanceID string key\n";
        for (const auto& [name, type] : kResourceProperties)
            text += L"property " + w(name) + L" " + w(type) + L"\n";
        for (const auto& [lower, property] : resourceClass.types)
            text += L"property " + w(property.first) + L" " + w(property.second) + L"\n";
        // The keys of both maps are lower-case class names, which is what lets the templates find
        // their class. A class that has none gets no addition.
        auto found = templates.find(key);
        classes.emplace_back("(hyperv) " + toUtf8(resourceClass.name),
                             text + resourceClass.instances + (found == templates.end() ? L"" : found->second));
    }

    // Closes the parameter list of a method, so it has to come right after the method's own
    // parameters.
    const std::wstring jobOut = L"out Job ref:Msvm_ConcreteJob\nout ReturnValue uint32\n";
    classes.emplace_back("(hyperv) Msvm_ComputerSystem", L"class Msvm_ComputerSystem\n"
                                                         L"property CreationClassName string key\n"
                                                         L"property Name string key\n"
                                                         L"property ElementName string\n"
                                                         L"property Caption string\n"
                                                         L"property EnabledState uint16\n"
                                                         L"property ReplicationMode uint16\n"
                                                         L"method RequestStateChange\n"
                                                         L"in RequestedState uint16\n" +
                                                             jobOut + t.systems);
    // The names of methods and parameters must agree with registerHandlers and the handlers, which
    // read the parameters by these names. Each namespace declares its own generation of methods.
    classes.emplace_back(
        "(hyperv) Msvm_VirtualSystemManagementService",
        L"class Msvm_VirtualSystemManagementService\n"
        L"property CreationClassName string key\n"
        L"property Name string key\n" +
            std::wstring(v2 ? L"method DestroySystem\nin AffectedSystem ref:Msvm_ComputerSystem\n"
                            : L"method DestroyVirtualSystem\nin ComputerSystem "
                              L"ref:Msvm_ComputerSystem\n") +
            jobOut +
            (v2 ? L"method ModifySystemSettings\nin SystemSettings string\n" + jobOut +
                      L"method DefineSystem\nin SystemSettings string\nin ResourceSettings string[]\n"
                      L"in ReferenceConfiguration string\nout ResultingSystem ref:Msvm_ComputerSystem\n" +
                      jobOut +
                      L"method ModifyResourceSettings\nin ResourceSettings string[]\n"
                      L"out ResultingResourceSettings string[]\n" +
                      jobOut +
                      L"method AddResourceSettings\nin AffectedConfiguration "
                      L"ref:Msvm_VirtualSystemSettingData\nin ResourceSettings string[]\n"
                      L"out ResultingResourceSettings string[]\n" +
                      jobOut + L"method RemoveResourceSettings\nin ResourceSettings string[]\n" + jobOut
                : L"method DefineVirtualSystem\nin SystemSettingData string\n"
                  L"in ResourceSettingData string[]\nin SourceSetting string\n"
                  L"out DefinedSystem ref:Msvm_ComputerSystem\n" +
                      jobOut +
                      L"method ModifyVirtualSystemResources\nin ComputerSystem ref:Msvm_ComputerSystem\n"
                      L"in ResourceSettingData string[]\n" +
                      jobOut +
                      L"method AddVirtualSystemResources\nin TargetSystem ref:Msvm_ComputerSystem\n"
                      L"in ResourceSettingData string[]\nout NewResources string[]\n" +
                      jobOut +
                      L"method RemoveVirtualSystemResources\nin TargetSystem ref:Msvm_ComputerSystem\n"
                      L"in ResourceSettingData string[]\n" +
                      jobOut) +
            L"instance\n"
            L"  CreationClassName = \"Msvm_VirtualSystemManagementService\"\n"
            L"  Name = \"vmms\"\n");
    // The active settings and the checkpoints are instances of this one class and differ in
    // VirtualSystemType. The properties added for the newer namespace are those that addMachine
    // writes there alone.
    classes.emplace_back("(hyperv) Msvm_VirtualSystemSettingData",
                         L"class Msvm_VirtualSystemSettingData\n"
                         L"property InstanceID string key\n"
                         L"property ElementName string\n"
                         L"property Description string\n"
                         L"property VirtualSystemIdentifier string\n"
                         L"property VirtualSystemType string\n"
                         L"property UserSnapshotType uint16\n"
                         L"property Version string\n"
                         L"property Parent string\n"
                         L"property ConfigurationDataRoot string\n"
                         L"property ConfigurationFile string\n"
                         L"property SnapshotDataRoot string\n" +
                             std::wstring(v2 ? L"property VirtualSystemSubType string\n"
                                               L"property SecureBootEnabled boolean\n"
                                               L"property VirtualNumaEnabled boolean\n"
                                               L"property BootSourceOrder string[]\n"
                                             : L"") +
                             t.settings);
    // The storage's objects beside the resources: the guests' logical disks, the boot sources, the host's disks.
    classes.emplace_back("(hyperv) Msvm_LogicalDisk", L"class Msvm_LogicalDisk\n"
                                                      L"property DeviceID string key\n"
                                                      L"property BlockSize uint64\n"
                                                      L"property NumberOfBlocks uint64\n" +
                                                          t.logicalDisks);
    // Ties a logical disk to the settings of its virtual hard disk; it has an instance for each
    // drive whose line gives a size.
    classes.emplace_back("(hyperv) Msvm_ElementSettingData", L"class Msvm_ElementSettingData\n"
                                                             L"qualifier Association\n"
                                                             L"property ManagedElement ref key\n"
                                                             L"property SettingData ref key\n" +
                                                                 t.elementSettings);
    // addMachine makes boot sources for the newer namespace alone, so the older one loses nothing
    // without these two classes.
    if (v2) {
        classes.emplace_back("(hyperv) Msvm_BootSourceSettingData", L"class Msvm_BootSourceSettingData\n"
                                                                    L"property InstanceID string key\n"
                                                                    L"property BootSourceType uint32\n"
                                                                    L"property BootSourceDescription string\n" +
                                                                        t.bootSources);
        classes.emplace_back("(hyperv) Msvm_LogicalIdentity", L"class Msvm_LogicalIdentity\n"
                                                              L"qualifier Association\n"
                                                              L"property SystemElement ref key\n"
                                                              L"property SameElement ref key\n" +
                                                                  t.logicalIdentities);
    }
    {
        std::wstring drives = L"class Msvm_DiskDrive\nproperty DeviceID string key\nproperty DriveNumber uint32\n"
                              L"property ElementName string\n";
        // A disk that is not present is left out, so a pass-through drive on it has a HostResource
        // that names no instance at that time.
        for (const SimDisk& disk : listSimDisks()) {
            if (!disk.record.present)
                continue;
            drives += L"instance\n  DeviceID = " + literal(hostDiskDeviceId(std::to_string(disk.number))) +
                      L"\n  DriveNumber = " + std::to_wstring(disk.number) + L"\n  ElementName = " +
                      literalW(simDiskName(disk.number)) + L"\n";
        }
        classes.emplace_back("(hyperv) Msvm_DiskDrive", drives);
    }
    // Checkpoints are taken from 6.2 on; those there are can be removed and turned into reference points in both.
    classes.emplace_back("(hyperv) Msvm_VirtualSystemSnapshotService",
                         L"class Msvm_VirtualSystemSnapshotService\n"
                         L"property CreationClassName string key\n"
                         L"property Name string key\n" +
                             (v2 ? L"method CreateSnapshot\n"
                                   L"in AffectedSystem ref:Msvm_ComputerSystem\n"
                                   L"in SnapshotSettings string\n"
                                   L"in SnapshotType uint16\n" +
                                       jobOut
                                 : std::wstring()) +
                             L"method DestroySnapshot\n"
                             L"in AffectedSnapshot ref:Msvm_VirtualSystemSettingData\n" +
                             jobOut +
                             L"method ConvertToReferencePoint\n"
                             L"in AffectedSnapshot ref:Msvm_VirtualSystemSettingData\n"
                             L"in ReferencePointSettings string\n"
                             L"out ResultingReferencePoint ref:Msvm_VirtualSystemReferencePoint\n" +
                             jobOut +
                             L"instance\n"
                             L"  CreationClassName = \"Msvm_VirtualSystemSnapshotService\"\n"
                             L"  Name = \"vssnapshotservice\"\n");
    // The class has no instances: a caller fills one in and hands its text to CreateSnapshot,
    // which checks this class name and notes these properties.
    if (v2)
        classes.emplace_back("(hyperv) Msvm_VirtualSystemSnapshotSettingData",
                             L"class Msvm_VirtualSystemSnapshotSettingData\n"
                             L"property InstanceID string key\n"
                             L"property ConsistencyLevel uint8\n"
                             L"property IgnoreNonSnapshottableDisks boolean\n"
                             L"property GuestBackupType uint8\n");
    classes.emplace_back("(hyperv) Msvm_VirtualSystemReferencePointService",
                         L"class Msvm_VirtualSystemReferencePointService\n"
                         L"property CreationClassName string key\n"
                         L"property Name string key\n"
                         L"method DestroyReferencePoint\n"
                         L"in AffectedReferencePoint ref:Msvm_VirtualSystemReferencePoint\n" +
                             jobOut +
                             L"instance\n"
                             L"  CreationClassName = \"Msvm_VirtualSystemReferencePointService\"\n"
                             L"  Name = \"vsreferencepointservice\"\n");
    classes.emplace_back("(hyperv) Msvm_VirtualSystemReferencePointSettingData",
                         L"class Msvm_VirtualSystemReferencePointSettingData\n"
                         L"property InstanceID string key\n"
                         L"property ConsistencyLevel uint8\n");
    // Both InstanceID and VirtualSystemIdentifier are keys, as referencePointPath writes them; a
    // path with one of them alone would not name the instance.
    classes.emplace_back("(hyperv) Msvm_VirtualSystemReferencePoint",
                         L"class Msvm_VirtualSystemReferencePoint\n"
                         L"property InstanceID string key\n"
                         L"property VirtualSystemIdentifier string key\n"
                         L"property ElementName string\n"
                         L"property VirtualDiskIdentifiers string[]\n"
                         L"property ResilientChangeTrackingIdentifiers string[]\n" +
                             t.referencePoints);
    classes.emplace_back("(hyperv) Msvm_ReferencePointOfVirtualSystem",
                         L"class Msvm_ReferencePointOfVirtualSystem\n"
                         L"qualifier Association\n"
                         L"property Antecedent ref:Msvm_ComputerSystem key\n"
                         L"property Dependent ref:Msvm_VirtualSystemReferencePoint key\n" +
                             t.referencePointOwners);
    // Without instances, too: a caller fills one in to define a machine, and defineSystem reads
    // ElementName and ExternalDataRoot from its text.
    if (!v2)
        classes.emplace_back("(hyperv) Msvm_VirtualSystemGlobalSettingData",
                             L"class Msvm_VirtualSystemGlobalSettingData\n"
                             L"property InstanceID string key\n"
                             L"property ElementName string\n"
                             L"property ExternalDataRoot string\n");
    {
        const wchar_t* switchClass = switchClassName(v2);
        std::wstring text = std::wstring(L"class ") + switchClass +
                            L"\nproperty CreationClassName string key\nproperty Name string key\n"
                            L"property ElementName string\n";
        // The number must be the one that switchPath uses for the same list, or an adapter's
        // HostResource would name another switch.
        for (size_t n = 0; n < t.switches.size(); ++n)
            text += L"instance\n  CreationClassName = " + literalW(switchClass) + L"\n  Name = " +
                    literalW(L"switch-" + std::to_wstring(n)) + L"\n  ElementName = " + literal(t.switches[n]) + L"\n";
        classes.emplace_back(std::string("(hyperv) ") + toUtf8(switchClass), text);
    }
    classes.emplace_back("(hyperv) Msvm_SettingsDefineState",
                         L"class Msvm_SettingsDefineState\n"
                         L"qualifier Association\n"
                         L"property ManagedElement ref:Msvm_ComputerSystem key\n"
                         L"property SettingData ref:Msvm_VirtualSystemSettingData key\n" +
                             t.defineState);
    // The counterpart of Msvm_SettingsDefineState for checkpoints: from the machine to the
    // settings of each of its checkpoints.
    classes.emplace_back("(hyperv) Msvm_SnapshotOfVirtualSystem",
                         L"class Msvm_SnapshotOfVirtualSystem\n"
                         L"qualifier Association\n"
                         L"property Antecedent ref:Msvm_ComputerSystem key\n"
                         L"property Dependent ref:Msvm_VirtualSystemSettingData key\n" +
                             t.snapshots);
    // The start that the processor, memory, port and connection classes have in common; the other
    // resource classes get their properties from kResourceProperties.
    const std::wstring resource =
        L"property InstanceID string key\nproperty ResourceType uint16\nproperty ResourceSubType string\n";
    classes.emplace_back("(hyperv) Msvm_ProcessorSettingData", L"class Msvm_ProcessorSettingData\n" + resource +
                                                                   L"property ElementName string\n"
                                                                   L"property VirtualQuantity uint64\n"
                                                                   L"property LimitProcessorFeatures boolean\n" +
                                                                   t.processors);
    classes.emplace_back("(hyperv) Msvm_MemorySettingData", L"class Msvm_MemorySettingData\n" + resource +
                                                                L"property ElementName string\n"
                                                                L"property VirtualQuantity uint64\n"
                                                                L"property DynamicMemoryEnabled boolean\n"
                                                                L"property TargetMemoryBuffer uint32\n"
                                                                L"property Reservation uint64\n"
                                                                L"property Limit uint64\n" +
                                                                t.memory);
    // StaticMacAddress is declared but not set on the machines' adapters. It matters in the
    // settings a caller sends, where addResources takes the Address only if it is true.
    const std::wstring port = resource + L"property ElementName string\nproperty Caption string\n"
                                         L"property Address string\nproperty StaticMacAddress boolean\n"
                                         L"property VirtualSystemIdentifiers string[]\n";
    // The templates of this class are added here and not in the loop above, because
    // resourceClassName keeps the class out of `t.resources`.
    classes.emplace_back("(hyperv) Msvm_SyntheticEthernetPortSettingData",
                         L"class Msvm_SyntheticEthernetPortSettingData\n" + port + t.synthetic +
                             templates["msvm_syntheticethernetportsettingdata"]);
    classes.emplace_back("(hyperv) Msvm_EmulatedEthernetPortSettingData",
                         L"class Msvm_EmulatedEthernetPortSettingData\n" + port + t.emulated);
    classes.emplace_back("(hyperv) Msvm_VirtualSystemSettingDataComponent",
                         L"class Msvm_VirtualSystemSettingDataComponent\n"
                         L"qualifier Association\n"
                         L"property GroupComponent ref:Msvm_VirtualSystemSettingData key\n"
                         L"property PartComponent ref key\n" +
                             t.settingComponents);
    // In the older namespace there is no template of this class, and the map's operator gives an
    // empty text for the missing entry.
    classes.emplace_back("(hyperv) Msvm_EthernetPortAllocationSettingData",
                         L"class Msvm_EthernetPortAllocationSettingData\n" + resource +
                             L"property ElementName string\n"
                             L"property LastKnownSwitchName string\n"
                             L"property Parent string\n"
                             L"property HostResource string[]\n" +
                             t.allocations + templates["msvm_ethernetportallocationsettingdata"]);
    classes.emplace_back("(hyperv) Msvm_GuestNetworkAdapterConfiguration",
                         L"class Msvm_GuestNetworkAdapterConfiguration\n"
                         L"property InstanceID string key\n"
                         L"property IPAddresses string[]\n" +
                             t.guestNetworks);
    // The group is left an untyped reference because adapters are of two classes; the parts are a
    // port's connection and its guest network settings.
    classes.emplace_back("(hyperv) Msvm_SettingDataComponent", L"class Msvm_SettingDataComponent\n"
                                                               L"qualifier Association\n"
                                                               L"property GroupComponent ref key\n"
                                                               L"property PartComponent ref key\n" +
                                                                   t.settingDataComponents);
    classes.emplace_back("(hyperv) Msvm_KvpExchangeComponent", L"class Msvm_KvpExchangeComponent\n"
                                                               L"property DeviceID string key\n"
                                                               L"property SystemName string\n"
                                                               L"property GuestIntrinsicExchangeItems string[]\n" +
                                                                   t.kvp);
    // The class and its method are declared even if no machine has the component; a call then
    // finds no instance to act on.
    classes.emplace_back("(hyperv) Msvm_ShutdownComponent", L"class Msvm_ShutdownComponent\n"
                                                            L"property DeviceID string key\n"
                                                            L"property SystemName string\n"
                                                            L"method InitiateShutdown\n"
                                                            L"in Force boolean\n"
                                                            L"in Reason string\n" +
                                                                jobOut + t.shutdown);
    // Ties the key-value and shutdown components to their machine, the two kinds of device that
    // addMachine makes.
    classes.emplace_back("(hyperv) Msvm_SystemDevice", L"class Msvm_SystemDevice\n"
                                                       L"qualifier Association\n"
                                                       L"property GroupComponent ref:Msvm_ComputerSystem key\n"
                                                       L"property PartComponent ref key\n" +
                                                           t.systemDevices);
}

} // namespace platform
