/*
 * Turns the state of the simulated host into WMI class text and answers, for a namespace, which
 * computed classes it has. Builder functions append class heads and instances to a wide string
 * through value() and number(), then add it under a label to a ComputedWmiClasses list.
 * simStoreWmiClasses() picks the builders by namespace. Classes read from disk images or Fibre
 * Channel records are kept behind a file stamp, statistics for up to a second, and mapped drives
 * until their text changes. Such a cache hands back the same shared pointer while nothing changed,
 * and the join for root\cimv2 relies on comparing those pointers.
 */
#include "hostagents/platform/sim_store_wmi.h"

#include "hostagents/platform/boot_sector.h"
#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/computer_name.h"
#include "hostagents/platform/cluster_wmi.h"
#include "hostagents/platform/fibre_channel.h"
#include "hostagents/platform/host_statistics.h"
#include "hostagents/platform/hyperv_image_wmi.h"
#include "hostagents/platform/hyperv_vm_wmi.h"
#include "hostagents/platform/network_connections.h"
#include "hostagents/platform/physical_drives.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/sql_server_wmi.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/storage_wmi.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/wmi_object_path.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace platform {

namespace {

std::wstring literal(const std::wstring& text) { return classFileLiteral(text); }

std::wstring literal(const std::string& text) { return literal(fromUtf8(text)); }

// Gives the plain object path of an instance, with the key value quoted as a path needs it. The
// result is not yet class file text: callers pass it through literal() as well, which escapes the
// quotes and backslashes a second time.
std::wstring pathOf(const std::wstring& className, const std::wstring& key, const std::wstring& value)
{
    return className + L"." + key + L"=" + quotePathValue(value);
}

// Appends one property line. The text goes in as it stands, so strings must have been through
// literal() first, while numbers and true or false are passed bare.
void value(std::wstring& out, const wchar_t* name, const std::wstring& text)
{
    out += std::wstring(L"  ") + name + L" = " + text + L"\n";
}

void number(std::wstring& out, const wchar_t* name, uint64_t n) { value(out, name, std::to_wstring(n)); }

// Every state file the computed classes come from, with its identity and last change: the classes are computed
// again when this changes. It is taken on every query, so the disks are listed and looked at through one open
// folder rather than by a path walk per file.
struct FileStamp {
    // The name under which the entry is compared, such as "disks/0.img" or "drive 3", not
    // necessarily the path that was looked at.
    std::string name;
    // A file replaced by renaming a new one over it gets another inode, so the change shows even
    // when size and time happen to agree.
    ino_t inode = 0;
    off_t size = 0;
    struct timespec changed {};

    bool operator==(const FileStamp& other) const
    {
        return name == other.name && inode == other.inode && size == other.size &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

// The root is part of the stamp because the caches are static: when the platform root moves to
// another folder, classes of the former root must not be served, even if the file lists look
// alike.
struct SourceStamp {
    std::string root;
    std::vector<FileStamp> files;

    bool operator==(const SourceStamp& other) const { return root == other.root && files == other.files; }
};

// Adds a stamp for a file that can be looked at and nothing for one that cannot. A file that
// appears or vanishes therefore changes the length of the list, which is enough to make two stamps
// differ. With AT_FDCWD as the folder, the name is taken as an ordinary path.
void addStamp(int folder, const std::string& name, const std::string& shownAs, std::vector<FileStamp>& files)
{
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, 0) == 0)
        files.push_back(FileStamp{shownAs, st.st_ino, st.st_size, st.st_mtim});
}

// Collects the stamps in a fixed order: the entries of disks, the physical-drive table,
// volumes.xml, then the storage state files. Equality compares the lists position by position, so
// the order must be the same on every call. A state file that the image classes come to depend on
// has to be added here, or its changes go unseen until another file changes.
SourceStamp sourceStamp()
{
    SourceStamp stamp;
    stamp.root = platformRoot();
    if (DIR* dir = ::opendir(platformPath("disks").c_str())) {
        std::vector<std::string> names;
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                names.push_back(entry->d_name);
        // readdir gives entries in no promised order; without sorting, the same folder could yield
        // unequal stamps and make the classes be computed again for nothing.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names)
            addStamp(::dirfd(dir), name, "disks/" + name, stamp.files);
        ::closedir(dir);
    }
    // Disks the physical-drive table names elsewhere (attached virtual disks, image files, loop devices).
    for (const auto& [number, path] : readPhysicalDriveTable())
        addStamp(AT_FDCWD, path, "drive " + std::to_string(number), stamp.files);
    addStamp(AT_FDCWD, platformPath("volumes.xml"), "volumes.xml", stamp.files);
    for (const std::string& name : storageStateFiles())
        addStamp(AT_FDCWD, platformPath(name), name, stamp.files);
    return stamp;
}

// The one source of a disk's Plug and Play id. Win32_DiskDrive, Win32_PnPEntity and both kinds of
// association use it, so their references meet only as long as all of them take the id from here.
std::wstring pnpEntityId(const SimDisk& disk) { return simDiskInstanceId(disk.number, disk.record); }

// The adapter names the controller's device instance: a whole instance id ("VMBUS\{...}\{...}", "PCI\VEN_...\3&..")
// as it stands, else that instance under the simulated adapter's bus.
std::wstring controllerId(const std::string& adapter)
{
    // A backslash marks a whole instance id. An adapter "4" becomes PCI\VEN_1AF4&DEV_1004\4, while
    // VMBUS\{...}\{...} is kept unchanged.
    return adapter.find('\\') != std::string::npos ? fromUtf8(adapter)
                                                   : L"PCI\\VEN_1AF4&DEV_1004\\" + fromUtf8(adapter);
}

// Looks up a key that SimDiskRecord has no field for. An absent key and one with an empty value
// both give an empty string, so callers treat them alike.
std::string recordKey(const SimDiskRecord& record, const char* key)
{
    auto found = record.otherKeys.find(key);
    return found == record.otherKeys.end() ? std::string() : found->second;
}

// The bus the disk reports ("interface" in its record, SCSI when none); IDE and SATA disks hang on IDE controllers.
std::wstring interfaceType(const SimDiskRecord& record)
{
    std::string type = recordKey(record, "interface");
    return type.empty() ? L"SCSI" : fromUtf8(type);
}

// SATA counts as IDE here, so a SATA disk goes to Win32_IDEController although its InterfaceType
// still reads SATA.
bool onIdeController(const SimDiskRecord& record)
{
    std::wstring type = interfaceType(record);
    return equalsNoCase(type, L"IDE") || equalsNoCase(type, L"SATA");
}

// Builds seven classes in one pass over the disks: the class heads are written first, then each
// present disk appends its instances to the texts it belongs in. Drive, PnP entity and controller
// are tied together by association instances whose references repeat the DeviceID values written
// here, so a change to how an id is formed must reach both sides.
void diskClasses(const std::vector<SimDisk>& disks, ComputedWmiClasses& classes)
{
    std::wstring drives = L"class Win32_DiskDrive\n"
                          L"property DeviceID string key\n"
                          L"property Name string\n"
                          L"property Caption string\n"
                          L"property Model string\n"
                          L"property Index uint32\n"
                          L"property Size uint64\n"
                          L"property BytesPerSector uint32\n"
                          L"property SCSIPort uint16\n"
                          L"property SCSIBus uint32\n"
                          L"property SCSITargetId uint16\n"
                          L"property SCSILogicalUnit uint16\n"
                          L"property PNPDeviceID string\n"
                          L"property Partitions uint32\n"
                          L"property InterfaceType string\n"
                          L"property MediaType string\n"
                          L"property SerialNumber string\n";
    std::wstring entities = L"class Win32_PnPEntity\n"
                            L"property DeviceID string key\n"
                            L"property Name string\n"
                            L"property PNPClass string\n";
    const wchar_t* controllerClass = L"property DeviceID string key\n"
                                     L"property Name string\n"
                                     L"property PNPDeviceID string\n";
    // In this and the following pairs, index 0 is the SCSI side and index 1 the IDE side; the
    // variable kind in the loop selects between them.
    std::wstring controllers[2] = {std::wstring(L"class Win32_SCSIController\n") + controllerClass,
                                   std::wstring(L"class Win32_IDEController\n") + controllerClass};
    std::wstring pnpDevices = L"class Win32_PnPDevice\n"
                              L"qualifier Association\n"
                              L"property SameElement ref:Win32_DiskDrive key\n"
                              L"property SystemElement ref:Win32_PnPEntity key\n";
    std::wstring controllerDevices[2] = {L"class Win32_SCSIControllerDevice\n"
                                         L"qualifier Association\n"
                                         L"property Antecedent ref:Win32_SCSIController key\n"
                                         L"property Dependent ref:Win32_PnPEntity key\n",
                                         L"class Win32_IDEControllerDevice\n"
                                         L"qualifier Association\n"
                                         L"property Antecedent ref:Win32_IDEController key\n"
                                         L"property Dependent ref:Win32_PnPEntity key\n"};
    const wchar_t* controllerNames[2] = {L"Win32_SCSIController", L"Win32_IDEController"};
    // The adapters already written as controllers, kept apart for the two kinds because each kind
    // has a controller class of its own.
    std::set<std::string> adapters[2];
    for (const SimDisk& disk : disks) {
        // An absent disk is left out before anything is written, so no association refers to a
        // drive or entity that is not listed.
        if (!disk.record.present)
            continue;
        const std::wstring name = simDiskName(disk.number);
        const std::wstring caption =
            disk.record.caption.empty() ? L"ZurOzira Simulated Disk" : fromUtf8(disk.record.caption);
        drives += L"instance\n";
        value(drives, L"DeviceID", literal(name));
        value(drives, L"Name", literal(name));
        value(drives, L"Caption", literal(caption));
        value(drives, L"Model", literal(caption));
        number(drives, L"Index", disk.number);
        number(drives, L"Size", disk.size);
        // A fixed sector size; it is not read from the image or the record.
        number(drives, L"BytesPerSector", 512);
        number(drives, L"SCSIPort", disk.record.scsiPort);
        number(drives, L"SCSIBus", disk.record.scsiBus);
        number(drives, L"SCSITargetId", disk.record.scsiTarget);
        number(drives, L"SCSILogicalUnit", disk.record.scsiLun);
        value(drives, L"PNPDeviceID", literal(pnpEntityId(disk)));
        number(drives, L"Partitions", disk.layout.partitions.size());
        value(drives, L"InterfaceType", literal(interfaceType(disk.record)));
        value(drives, L"MediaType", literal(L"Fixed hard disk media"));
        // Without a serial number the line is omitted, so the property has no value rather than an
        // empty string.
        if (!recordKey(disk.record, "serialnumber").empty())
            value(drives, L"SerialNumber", literal(recordKey(disk.record, "serialnumber")));

        entities += L"instance\n";
        value(entities, L"DeviceID", literal(pnpEntityId(disk)));
        value(entities, L"Name", literal(caption));
        value(entities, L"PNPClass", literal(L"DiskDrive"));

        pnpDevices += L"instance\n";
        value(pnpDevices, L"SameElement", literal(pathOf(L"Win32_DiskDrive", L"DeviceID", name)));
        value(pnpDevices, L"SystemElement", literal(pathOf(L"Win32_PnPEntity", L"DeviceID", pnpEntityId(disk))));

        // A disk that names no adapter keeps its drive, entity and Win32_PnPDevice instances, but
        // has no controller and no controller association. This check must stay after those three
        // are written.
        if (disk.record.scsiAdapter.empty())
            continue;
        const int kind = onIdeController(disk.record) ? 1 : 0;
        const std::wstring controller = controllerId(disk.record.scsiAdapter);
        // insert() reports whether the adapter is new. With disks 0 and 1 both SCSI on adapter
        // "4", disk 0 writes the controller and its association, and disk 1 writes just its
        // association, so the controller's key occurs once.
        if (adapters[kind].insert(disk.record.scsiAdapter).second) {
            controllers[kind] += L"instance\n";
            value(controllers[kind], L"DeviceID", literal(controller));
            value(controllers[kind], L"Name",
                  literal(kind ? L"ZurOzira Simulated IDE Controller" : L"ZurOzira Simulated SCSI Controller"));
            value(controllers[kind], L"PNPDeviceID", literal(controller));
        }
        controllerDevices[kind] += L"instance\n";
        value(controllerDevices[kind], L"Antecedent", literal(pathOf(controllerNames[kind], L"DeviceID", controller)));
        value(controllerDevices[kind], L"Dependent",
              literal(pathOf(L"Win32_PnPEntity", L"DeviceID", pnpEntityId(disk))));
    }
    // The classes are added even when no disk gave an instance, so a query finds an empty class
    // instead of an unknown one.
    classes.emplace_back("(simstore) Win32_DiskDrive", drives);
    classes.emplace_back("(simstore) Win32_PnPEntity", entities);
    classes.emplace_back("(simstore) Win32_SCSIController", controllers[0]);
    classes.emplace_back("(simstore) Win32_IDEController", controllers[1]);
    classes.emplace_back("(simstore) Win32_PnPDevice", pnpDevices);
    classes.emplace_back("(simstore) Win32_SCSIControllerDevice", controllerDevices[0]);
    classes.emplace_back("(simstore) Win32_IDEControllerDevice", controllerDevices[1]);
}

// Brings a GUID to the braced form that volume paths use: 1234-... becomes {1234-...}, and one
// that opens with a brace stays as it is. Empty stays empty, since the callers test for that to
// skip elements without a GUID.
std::string bracedGuidText(const std::string& guid)
{
    return guid.empty() || guid.front() == '{' ? guid : "{" + guid + "}";
}

// A folder volume is as large as the file system that holds its folder; 0 (no Capacity) when that cannot be read.
uint64_t folderVolumeCapacity(const std::string& element)
{
    // An element without a folder is caught before statvfs, because an empty relative path would
    // otherwise measure the file system of the root itself.
    std::string folder = volumeAttributeText(element, "folder");
    struct statvfs fs {};
    if (folder.empty() || ::statvfs(platformPath(folder).c_str(), &fs) != 0)
        return 0;
    // f_blocks counts units of f_frsize, not of f_bsize. 1,000,000 blocks of 4096 bytes give
    // 4,096,000,000; the cast makes the product 64 bits wide.
    return static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
}

// Writes one Win32_Volume instance from up to two sources: the volume's element in volumes.xml and
// what its file system's own bytes told. Either pointer may be null, and a zero capacity means
// unknown. Properties without a source are left out, apart from the three booleans at the end,
// which are written in any case.
void volumeInstance(std::wstring& out, const std::wstring& guidPath, const std::string* element, uint64_t capacity,
                    const BootSectorFacts* facts)
{
    out += L"instance\n";
    value(out, L"DeviceID", literal(guidPath));
    // The name is settled by precedence: a drive letter first, then a mount point, else the GUID
    // path set here. DeviceID stays the GUID path whichever one wins.
    std::wstring name = guidPath;
    std::string letter = element ? volumeAttribute(*element, "letter") : std::string();
    std::string mountPoint = element ? volumeAttributeText(*element, "mountpoint") : std::string();
    // Only a single letter is accepted. "e" gives DriveLetter "E:" and Name "E:\", while "e:" is
    // ignored and the mount point is tried next. The casts to unsigned char matter because isalpha
    // and toupper are undefined for negative values.
    if (letter.size() == 1 && std::isalpha(static_cast<unsigned char>(letter[0]))) {
        std::wstring drive(1, static_cast<wchar_t>(std::toupper(static_cast<unsigned char>(letter[0]))));
        value(out, L"DriveLetter", literal(drive + L":"));
        name = drive + L":\\";
    } else if (!mountPoint.empty()) {
        name = fromUtf8(mountPoint);
        // Volume names end in a backslash, as the GUID path and "E:\" do, so a mount point C:\Data
        // becomes C:\Data\.
        if (name.back() != L'\\')
            name += L'\\';
    }
    value(out, L"Name", literal(name));
    value(out, L"Caption", literal(name));
    if (capacity)
        number(out, L"Capacity", capacity);
    // A file system named in volumes.xml takes precedence over the one found in the volume's
    // bytes.
    std::string fileSystem = element ? volumeAttributeText(*element, "fs") : std::string();
    if (fileSystem.empty() && facts)
        fileSystem = facts->fileSystem;
    if (!fileSystem.empty())
        value(out, L"FileSystem", literal(fileSystem));
    // A cluster size of zero counts as unknown and gives no BlockSize.
    if (facts && facts->bytesPerCluster)
        number(out, L"BlockSize", facts->bytesPerCluster);
    // The free bytes that a file system of the image tier reports are not computed from its allocation maps; the
    // host's record names them ("freespace"), and a volume without one has no FreeSpace, never a made-up figure.
    std::string freeSpace = element ? volumeAttribute(*element, "freespace") : std::string();
    // The digits are copied unquoted into the class text, so this test keeps anything but a plain
    // number out of it. Nineteen digits reach at most 9,999,999,999,999,999,999, which fits a
    // uint64; a number of twenty digits may not.
    if (!freeSpace.empty() && freeSpace.size() <= 19 && freeSpace.find_first_not_of("0123456789") == std::string::npos)
        value(out, L"FreeSpace", fromUtf8(freeSpace));
    std::string label = element ? volumeAttributeText(*element, "label") : std::string();
    if (!label.empty())
        value(out, L"Label", literal(label));
    // Just the exact text "true" counts. Another spelling, a missing attribute or a volume without
    // an element reads as false.
    value(out, L"BootVolume", element && volumeAttribute(*element, "boot") == "true" ? L"true" : L"false");
    value(out, L"SystemVolume", element && volumeAttribute(*element, "system") == "true" ? L"true" : L"false");
    value(out, L"Automount", L"true");
}

// The ext file systems that some disks of a Linux host carry: their superblock lies past the first sector, where
// the boot sector's reader does not look. Windows would name them nothing it knows; their own names are truer than
// none, which reads as a volume whose file system has not come up yet.
std::string extFileSystem(uint32_t disk, uint64_t offset)
{
    // One hundred bytes are enough: the last field used is the four-byte word at 96. The
    // superblock begins 1024 bytes into the partition, and its magic number 0xEF53 is stored low
    // byte first at 56 and 57. A failed read gives the same empty answer as a wrong magic.
    uint8_t superblock[100];
    if (!readSimDiskBytes(disk, offset + 1024, superblock, sizeof superblock) || superblock[56] != 0x53 ||
        superblock[57] != 0xef)
        return std::string();
    const uint64_t compatible = loadLe(superblock + 92, 4);
    const uint64_t incompatible = loadLe(superblock + 96, 4);
    constexpr uint32_t kHasJournal = 0x4;
    constexpr uint32_t kExtentsFlexOr64Bit = 0x40 | 0x80 | 0x200;
    // The ext4 features are tested before the journal because an ext4 volume usually has a journal
    // too and would otherwise be called ext3. Incompatible flags 0x42 give ext4; flags 0x2 with
    // compatible flags 0x4 give ext3; without the journal bit the answer is ext2.
    if (incompatible & kExtentsFlexOr64Bit)
        return "ext4";
    return (compatible & kHasJournal) ? "ext3" : "ext2";
}

// Lists volumes from two places: first the data partitions of the present disks, matched by GUID
// to their elements in volumes.xml, then the elements that stand for a folder. The set of paths
// already listed keeps a GUID from appearing twice, with the disk's volume taking precedence.
void volumeClass(ComputedWmiClasses& classes)
{
    std::wstring text = L"class Win32_Volume\n"
                        L"property DeviceID string key\n"
                        L"property Name string\n"
                        L"property Caption string\n"
                        L"property DriveLetter string\n"
                        L"property Label string\n"
                        L"property FileSystem string\n"
                        L"property Capacity uint64\n"
                        L"property BlockSize uint64\n"
                        L"property FreeSpace uint64\n"
                        L"property BootVolume boolean\n"
                        L"property SystemVolume boolean\n"
                        L"property Automount boolean\n";
    // Listing the disks' volumes first gives every partition its GUID in volumes.xml before it is read.
    std::vector<SimVolume> onDisks = listSimVolumes();
    std::vector<std::string> elements = readVolumeElements();
    // The pointers lead into elements, which must therefore not grow or be reordered while this
    // map is in use. Keys are upper case because a GUID may be written in either case; of two
    // elements with the same GUID the later one stays.
    std::map<std::string, const std::string*> byGuid;
    for (const std::string& element : elements) {
        std::string guid = bracedGuidText(volumeAttribute(element, "guid"));
        if (!guid.empty())
            byGuid[toUtf8(upperAscii(fromUtf8(guid)))] = &element;
    }
    std::set<std::wstring> listed;
    for (const SimVolume& volume : onDisks) {
        // Cuts the braced GUID out of the path: the prefix \\?\Volume is 10 characters and the
        // closing backslash 1. A path of 49 characters thus leaves the 38 of {...}, the same form
        // that byGuid has as its key.
        std::wstring guid = volume.guidPath.substr(10, volume.guidPath.size() - 11);
        auto found = byGuid.find(toUtf8(upperAscii(guid)));
        uint8_t sector[512];
        BootSectorFacts facts;
        bool known =
            readSimDiskBytes(volume.disk, volume.offset, sector, sizeof sector) && readBootSector(sector, facts);
        // The ext superblock is tried only when the boot sector told nothing. The assignment
        // inside the condition is meant: it stores the name in facts, and a name that is not empty
        // makes the facts count as known.
        if (!known && !(facts.fileSystem = extFileSystem(volume.disk, volume.offset)).empty())
            known = true;
        volumeInstance(text, volume.guidPath, found == byGuid.end() ? nullptr : found->second, volume.length,
                       known ? &facts : nullptr);
        listed.insert(upperAscii(volume.guidPath));
    }
    // Volumes that live in folders of the root (no disk behind them), as on a host whose system disk is not
    // simulated; network drives are no volumes of this host.
    for (const std::string& element : elements) {
        std::string guid = bracedGuidText(volumeAttribute(element, "guid"));
        // An element with a disk attribute belongs to a partition. Either the loop above listed
        // it, or its disk shows no such volume at present, and then it must not come back as a
        // folder volume.
        if (guid.empty() || !volumeAttribute(element, "disk").empty() || volumeAttribute(element, "type") == "remote")
            continue;
        std::wstring path = L"\\\\?\\Volume" + fromUtf8(guid) + L"\\";
        if (listed.insert(upperAscii(path)).second)
            volumeInstance(text, path, &element, folderVolumeCapacity(element), nullptr);
    }
    classes.emplace_back("(simstore) Win32_Volume", text);
}

// The partition types as Win32_DiskPartition names them.
constexpr uint8_t kEfiSystemType[16] = {0x28, 0x73, 0x2a, 0xc1, 0x1f, 0xf8, 0xd2, 0x11,
                                        0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b};
constexpr uint8_t kBasicDataType[16] = {0xa2, 0xa0, 0xd0, 0xeb, 0xe5, 0xb9, 0x33, 0x44,
                                        0x87, 0xc0, 0x68, 0xb6, 0xb7, 0x26, 0x99, 0xc7};

// The style is decided first because the two kinds of table keep their type in different fields.
// The GPT comparison is on the raw 16 bytes, so the constants above must be in the byte order that
// gptType holds.
std::wstring partitionType(const PartitionEntry& entry)
{
    if (entry.style == PARTITION_STYLE_GPT) {
        if (std::memcmp(entry.gptType, kEfiSystemType, 16) == 0)
            return L"GPT: System";
        if (std::memcmp(entry.gptType, kBasicDataType, 16) == 0)
            return L"GPT: Basic Data";
        return L"GPT: Unknown";
    }
    switch (entry.mbrType) {
    case 0x07: return L"Installable File System";
    case 0x0b:
    case 0x0c: return L"Win95 FAT32";
    case 0x0e: return L"Win95 FAT16";
    default: return L"Unknown";
    }
}

// The partition Windows boots from: the active primary partition of an MBR disk, the EFI system partition of a
// GPT disk.
bool isBootPartition(const SimDisk& disk, const PartitionEntry& entry)
{
    if (entry.style == PARTITION_STYLE_GPT)
        return std::memcmp(entry.gptType, kEfiSystemType, 16) == 0;
    // Only numbers 1 to 4 have an entry in the disk's first sector. Number 5 would compute offset
    // 446 + 16 * 4 = 510, which is past the four entries and holds the sector's signature.
    if (entry.number < 1 || entry.number > 4)
        return false;
    uint8_t status = 0;
    // Reads the status byte of the partition's own table entry: partition 2 has it at 446 + 16 =
    // 462. The value 0x80 means active, and a byte that cannot be read counts as not active.
    return readSimDiskBytes(disk.number, 446 + 16 * (entry.number - 1), &status, 1) && status == 0x80;
}

// Lists the data partitions of the present disks. Unlike the volumes, they need no GUID, so
// nothing is written to volumes.xml here.
void partitionClass(const std::vector<SimDisk>& disks, ComputedWmiClasses& classes)
{
    std::wstring text = L"class Win32_DiskPartition\n"
                        L"property DeviceID string key\n"
                        L"property Name string\n"
                        L"property DiskIndex uint32\n"
                        L"property Index uint32\n"
                        L"property StartingOffset uint64\n"
                        L"property Size uint64\n"
                        L"property Type string\n"
                        L"property BootPartition boolean\n"
                        L"property Bootable boolean\n"
                        L"property PrimaryPartition boolean\n";
    for (const SimDisk& disk : disks) {
        if (!disk.record.present)
            continue;
        // Counts from zero on each disk and advances only for partitions that are listed. On a GPT
        // disk 0 with a reserved partition followed by two data partitions, those two become "Disk
        // #0, Partition #0" and "Disk #0, Partition #1". The index is therefore not the table's
        // entry number.
        uint32_t index = 0;
        for (const PartitionEntry& entry : disk.layout.partitions) {
            // Extended containers and the reserved and LDM partitions are no partitions Windows lists here.
            if (!isDataPartition(entry))
                continue;
            std::wstring id = L"Disk #" + std::to_wstring(disk.number) + L", Partition #" + std::to_wstring(index);
            bool boot = isBootPartition(disk, entry);
            text += L"instance\n";
            value(text, L"DeviceID", literal(id));
            value(text, L"Name", literal(id));
            number(text, L"DiskIndex", disk.number);
            number(text, L"Index", index);
            number(text, L"StartingOffset", entry.startingOffset);
            number(text, L"Size", entry.length);
            value(text, L"Type", literal(partitionType(entry)));
            value(text, L"BootPartition", boot ? L"true" : L"false");
            value(text, L"Bootable", boot ? L"true" : L"false");
            // On an MBR disk the logical drives are numbered from 5, after the four slots of the
            // primary table; GPT knows no such difference, so its partitions all count as primary.
            value(text, L"PrimaryPartition",
                  entry.style == PARTITION_STYLE_GPT || entry.number <= 4 ? L"true" : L"false");
            ++index;
        }
    }
    classes.emplace_back("(simstore) Win32_DiskPartition", text);
}

// Asks the file system afresh on each call, so a folder made or removed while the program runs is
// noticed by the next query. A plain file of that name does not count.
bool hasFolder(const char* name)
{
    struct stat st {};
    return ::stat(platformPath(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The performance counters and the computer's memory, read afresh at most once a second (the counters' own
// refresh is no faster).
void statisticsClasses(ComputedWmiClasses& classes)
{
    HostStatistics host;
    readHostStatistics(host);
    std::wstring memory = L"class Win32_PerfFormattedData_PerfOS_Memory\n"
                          L"property Name string key\n"
                          L"property AvailableBytes uint64\n"
                          L"instance\n";
    value(memory, L"Name", literal(std::wstring(L"")));
    number(memory, L"AvailableBytes", host.availableBytes);
    classes.emplace_back("(statistics) Win32_PerfFormattedData_PerfOS_Memory", memory);

    std::string computerName;
    computerNameNetBios(computerName);
    std::wstring computer = L"class Win32_ComputerSystem\n"
                            L"property Name string key\n"
                            L"property TotalPhysicalMemory uint64\n"
                            L"instance\n";
    value(computer, L"Name", literal(computerName));
    number(computer, L"TotalPhysicalMemory", host.totalBytes);
    classes.emplace_back("(statistics) Win32_ComputerSystem", computer);

    std::wstring processor = L"class Win32_PerfFormattedData_Counters_ProcessorInformation\n"
                             L"property Name string key\n"
                             L"property PercentProcessorTime uint64\n"
                             L"instance\n";
    // The processor class has a single instance for all processors together; no instance per
    // processor is written.
    value(processor, L"Name", literal(std::wstring(L"_Total")));
    number(processor, L"PercentProcessorTime", host.processorPercent);
    classes.emplace_back("(statistics) Win32_PerfFormattedData_Counters_ProcessorInformation", processor);

    std::wstring processes = L"class Win32_PerfFormattedData_PerfProc_Process\n"
                             L"property Name string key\n"
                             L"property IDProcess uint32\n"
                             L"property HandleCount uint32\n"
                             L"property PercentProcessorTime uint64\n"
                             L"property PrivateBytes uint64\n";
    // Process names are written as the class's key without any numbering here, so IDProcess is
    // what tells apart processes that carry the same name.
    for (const ProcessStatistics& process : readProcessStatistics()) {
        processes += L"instance\n";
        value(processes, L"Name", literal(process.name));
        number(processes, L"IDProcess", process.processId);
        number(processes, L"HandleCount", process.handleCount);
        number(processes, L"PercentProcessorTime", process.processorPercent);
        number(processes, L"PrivateBytes", process.privateBytes);
    }
    classes.emplace_back("(statistics) Win32_PerfFormattedData_PerfProc_Process", processes);
}

// The Fibre Channel adapters of fc/ as WMI's root\WMI describes them.
void fibreChannelClass(ComputedWmiClasses& classes)
{
    std::wstring text = L"class MSFC_FCAdapterHBAAttributes\n"
                        L"property InstanceName string key\n"
                        L"property Manufacturer string\n"
                        L"property Model string\n"
                        L"property ModelDescription string\n"
                        L"property SerialNumber string\n"
                        L"property FirmwareVersion string\n"
                        L"property DriverName string\n"
                        L"property DriverVersion string\n"
                        L"property NumberOfPorts uint32\n"
                        L"property Active boolean\n";
    for (const FibreChannelAdapter& adapter : fibreChannelAdapters()) {
        text += L"instance\n";
        value(text, L"InstanceName", literal(adapter.name));
        // The property names serve twice: as the name in the class text and, in UTF-8, as the key
        // looked up in the adapter's record.
        for (const wchar_t* name : {L"Manufacturer", L"Model", L"ModelDescription", L"SerialNumber", L"FirmwareVersion",
                                    L"DriverName", L"DriverVersion"})
            value(text, name, literal(adapter.value(toUtf8(name))));
        // Values that do not read as their type are left out (null), never guessed.
        std::string ports = adapter.value("NumberOfPorts");
        // all_of is true for an empty range, hence the separate test for empty. Fewer than ten
        // digits means at most 999,999,999, which fits a uint32, so the digits can be copied
        // without converting them.
        if (!ports.empty() && ports.size() < 10 && std::all_of(ports.begin(), ports.end(), ::isdigit))
            value(text, L"NumberOfPorts", fromUtf8(ports));
        std::string active = adapter.value("Active");
        // Either word is accepted in any case and written in lower case, so a record's "TRUE"
        // becomes true; other text leaves the property out.
        if (equalsNoCase(fromUtf8(active), L"true") || equalsNoCase(fromUtf8(active), L"false"))
            value(text, L"Active", equalsNoCase(fromUtf8(active), L"true") ? L"true" : L"false");
    }
    classes.emplace_back("(fc) MSFC_FCAdapterHBAAttributes", text);
}

// Computes the Fibre Channel classes again only when the stamp of fc or of one of its adapters
// changed. The lock is held throughout, so callers that come together wait for one computation and
// share its result.
std::shared_ptr<const ComputedWmiClasses> fibreChannelClasses()
{
    static std::mutex mutex;
    static std::vector<FileStamp> lastStamp;
    static std::shared_ptr<const ComputedWmiClasses> last;
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<FileStamp> stamp;
    // The folder's own stamp shows adapters that were added or removed, and the stamps below show
    // a record edited in place, which leaves the folder's time as it was.
    addStamp(AT_FDCWD, platformPath("fc"), "fc", stamp);
    for (const FibreChannelAdapter& adapter : fibreChannelAdapters())
        addStamp(AT_FDCWD, platformPath("fc/" + adapter.name), adapter.name, stamp);
    if (last && stamp == lastStamp)
        return last;
    auto classes = std::make_shared<ComputedWmiClasses>();
    fibreChannelClass(*classes);
    lastStamp = stamp;
    last = classes;
    return last;
}

// Returns the kept statistics for up to a second. After a computation at 0.0 s, a query at 0.9 s
// gets the same pointer and one at 1.0 s computes anew. Readers that still hold the former result
// keep it intact, because a new object is built rather than the old one altered.
std::shared_ptr<const ComputedWmiClasses> statisticsClassesOfThisSecond()
{
    static std::mutex mutex;
    static std::chrono::steady_clock::time_point lastTime;
    static std::shared_ptr<const ComputedWmiClasses> last;
    static std::string lastComputerName;
    // The computer's name is no counter: a root that names another computer is seen at once.
    std::string computerName;
    computerNameNetBios(computerName);
    std::lock_guard<std::mutex> lock(mutex);
    // The steady clock does not jump when the system time is set, so the one-second limit holds
    // across such a change.
    auto now = std::chrono::steady_clock::now();
    if (last && now - lastTime < std::chrono::seconds(1) && computerName == lastComputerName)
        return last;
    auto classes = std::make_shared<ComputedWmiClasses>();
    statisticsClasses(*classes);
    lastTime = now;
    lastComputerName = computerName;
    last = classes;
    return last;
}

// The network drives of the agent's own logon session, as Win32_MappedLogicalDisk shows them to it: its remembered
// drive connections that are connected. Asked for on every query (a share's folder may come or go at any time),
// the same pointer comes back while the answer stays the same.
std::shared_ptr<const ComputedWmiClasses> mappedDriveClasses()
{
    std::wstring text = L"class Win32_MappedLogicalDisk\n"
                        L"property DeviceID string key\n"
                        L"property Name string\n"
                        L"property ProviderName string\n";
    for (const ConnectedNetworkDrive& drive : connectedNetworkDrives()) {
        text += L"instance\n";
        value(text, L"DeviceID", literal(drive.localName));
        value(text, L"Name", literal(drive.localName));
        value(text, L"ProviderName", literal(drive.remoteName));
    }
    // The text is built before the lock is taken, so asking for the drives does not hold up other
    // callers; the lock covers just the comparison and the exchange of the kept result.
    static std::mutex mutex;
    static std::shared_ptr<const ComputedWmiClasses> last;
    std::lock_guard<std::mutex> lock(mutex);
    // The text itself serves as the stamp. front() is valid here because a kept result holds
    // exactly one class.
    if (!last || last->front().second != text)
        last = std::make_shared<const ComputedWmiClasses>(
            ComputedWmiClasses{{"(network) Win32_MappedLogicalDisk", text}});
    return last;
}

// Declared ahead because simStoreWmiClasses() calls it before its definition. The unnamed
// namespace further down is the same one as this, so both name one function.
std::shared_ptr<const ComputedWmiClasses> imageClassesOfRoot(bool storage);

} // namespace

// Quotes text for a class file. Backslashes and quotes are doubled up with a backslash:
// \\.\PHYSICALDRIVE0 becomes "\\\\.\\PHYSICALDRIVE0". Line feeds must be escaped because a
// property takes one line of the file, and carriage returns are dropped, so a Windows line end
// turns into a single \n.
std::wstring classFileLiteral(const std::wstring& text)
{
    std::wstring out = L"\"";
    for (wchar_t c : text) {
        switch (c) {
        case L'\\': out += L"\\\\"; break;
        case L'"': out += L"\\\""; break;
        case L'\n': out += L"\\n"; break;
        case L'\r': break;
        case L'\t': out += L"\\t"; break;
        default: out += c;
        }
    }
    return out + L"\"";
}

// Gives only the head of a job class, with the key property under the name the caller chooses.
// Instances are for the caller to append, starting with an "instance" line.
std::wstring jobClassText(const std::wstring& className, const std::wstring& keyName)
{
    return L"class " + className + L"\n" + L"property " + keyName + L" string key\n" +
           L"property Name string\n"
           L"property JobState uint16\n"
           L"property PercentComplete uint16\n"
           L"property ErrorCode uint16\n"
           L"property JobCompletionStatusCode uint32\n"
           L"property ErrorDescription string\n"
           L"property ErrorSummaryDescription string\n";
}

// Returns the file names without the folder, sorted so that the jobs come in the same order on
// each call. A folder that cannot be opened gives an empty list.
std::vector<std::string> jobFileNames(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            // The length test asks for at least one character before the suffix, so "7.job" is
            // taken and a file called just ".job" is not. It also keeps the subtraction from going
            // below zero.
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".job") == 0)
                names.push_back(name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Tells whether a namespace exists on this host by the state behind it. These conditions go
// together with the branches of simStoreWmiClasses(), so a namespace added to one needs its
// counterpart in the other.
bool hasSimStoreWmiClasses(const std::wstring& nameSpace)
{
    if (hasSqlServerWmiClasses(nameSpace) || hasClusterWmiClasses(nameSpace))
        return true;
    if (equalsNoCase(nameSpace, L"root\\wmi"))
        return hasFolder("fc");
    if (hasHyperVMachines(nameSpace))
        return true;
    // A root that names its computer stands for a whole computer, which always has root\cimv2.
    struct stat computer {};
    if (equalsNoCase(nameSpace, L"root\\cimv2") && ::stat(platformPath("computer.conf").c_str(), &computer) == 0)
        return true;
    return (equalsNoCase(nameSpace, L"root\\cimv2") || equalsNoCase(nameSpace, kStorageNamespace) ||
            equalsNoCase(nameSpace, kVirtualizationNamespace)) &&
           hasFolder("disks");
}

// Chooses the builders by namespace. In the branches decided here, a missing folder gives an empty
// list instead of a null pointer. The order matters: whatever is neither handled above nor
// root\cimv2 goes to the SQL Server classes, so a new namespace must be tested before that point.
std::shared_ptr<const ComputedWmiClasses> simStoreWmiClasses(const std::wstring& nameSpace)
{
    if (equalsNoCase(nameSpace, L"root\\wmi"))
        return hasFolder("fc") ? fibreChannelClasses() : std::make_shared<const ComputedWmiClasses>();
    if (equalsNoCase(nameSpace, kVirtualizationNamespace) || equalsNoCase(nameSpace, kOldVirtualizationNamespace)) {
        // Computed on every call: attaching, detaching and the machines' methods change them.
        auto classes = std::make_shared<ComputedWmiClasses>();
        // Disk images count only in the current virtualization namespace; the old one can have
        // classes through its machines alone.
        const bool images = equalsNoCase(nameSpace, kVirtualizationNamespace) && hasFolder("disks");
        const bool machines = hasHyperVMachines(nameSpace);
        // The image classes and the bare image service are alternatives: machines on a host
        // without a disks folder get just the service.
        if (images)
            hyperVImageClasses(*classes);
        else if (machines)
            hyperVImageServiceClass(*classes, equalsNoCase(nameSpace, kVirtualizationNamespace));
        if (machines)
            hyperVMachineClasses(nameSpace, *classes);
        // One call adds the job classes for images and machines alike, and none are added when the
        // host has neither.
        if (images || machines)
            hyperVJobClasses(*classes, images);
        return classes;
    }
    if (equalsNoCase(nameSpace, kClusterNamespace))
        return clusterWmiClasses(nameSpace);
    if (equalsNoCase(nameSpace, kStorageNamespace))
        return hasFolder("disks") ? imageClassesOfRoot(true) : std::make_shared<const ComputedWmiClasses>();
    if (!equalsNoCase(nameSpace, L"root\\cimv2"))
        return sqlServerWmiClasses(nameSpace);
    // The statistics and the mapped drives are part of every root\cimv2; the disks' classes of one with a disks
    // folder. The parts are joined again only when one of them changed, so a reader's cache lasts as long as all do.
    static std::mutex mutex;
    // The parts of the last join are held as shared pointers, not merely as addresses. That keeps
    // the old objects alive, so a new part cannot land at an old part's address and be mistaken
    // for it.
    static std::shared_ptr<const ComputedWmiClasses> lastDisks, lastStatistics, lastServices, lastDrives, last;
    // Null stands for a host without a disks folder. It takes part in the comparison below, so
    // creating or removing the folder leads to a new join.
    std::shared_ptr<const ComputedWmiClasses> disks = hasFolder("disks") ? imageClassesOfRoot(false) : nullptr;
    std::shared_ptr<const ComputedWmiClasses> statistics = statisticsClassesOfThisSecond();
    std::shared_ptr<const ComputedWmiClasses> services = sqlServerWmiClasses(nameSpace);
    std::shared_ptr<const ComputedWmiClasses> drives = mappedDriveClasses();
    // Taken only after the parts are fetched, so this lock is not held while their own locks are
    // waited for or while the images are read.
    std::lock_guard<std::mutex> lock(mutex);
    // Compares pointers, not contents. This works because the parts' caches return the same object
    // while nothing changed; a part that built a new object on every call would force a new join
    // each time.
    if (last && disks == lastDisks && statistics == lastStatistics && services == lastServices &&
        drives == lastDrives)
        return last;
    auto joined = std::make_shared<ComputedWmiClasses>();
    if (disks)
        joined->insert(joined->end(), disks->begin(), disks->end());
    joined->insert(joined->end(), statistics->begin(), statistics->end());
    joined->insert(joined->end(), services->begin(), services->end());
    joined->insert(joined->end(), drives->begin(), drives->end());
    lastDisks = disks;
    lastStatistics = statistics;
    lastServices = services;
    lastDrives = drives;
    last = joined;
    return last;
}

namespace {

// The classes read from the disk images: root\cimv2's disks, partitions and volumes, or the storage namespace's
// volumes. Each is computed again only when the images or their records changed.
std::shared_ptr<const ComputedWmiClasses> imageClassesOfRoot(bool storage)
{
    // One cache slot: the classes together with the stamp of the files they came from.
    struct Computed {
        SourceStamp stamp;
        std::shared_ptr<const ComputedWmiClasses> classes;
    };
    static std::mutex mutex;
    // Both namespaces share the same source files but give different classes, so each has its own
    // slot and a query on one does not push out the other's result. The first use is recognised by
    // the null classes pointer.
    static Computed cimv2, storageNamespace;
    std::lock_guard<std::mutex> lock(mutex);
    Computed& last = storage ? storageNamespace : cimv2;
    SourceStamp stamp = sourceStamp();
    if (last.classes && stamp == last.stamp)
        return last.classes;
    auto classes = std::make_shared<ComputedWmiClasses>();
    if (storage) {
        storageClasses(*classes);
    } else {
        // One listing serves both the drives and the partitions, so they agree on which disks are
        // present and what their tables hold. The volumes make a listing of their own inside
        // volumeClass().
        std::vector<SimDisk> disks = listSimDisks();
        diskClasses(disks, *classes);
        partitionClass(disks, *classes);
        volumeClass(*classes);
    }
    // Naming new volumes may have written volumes.xml; the stamp after that is the one that stays.
    last.stamp = sourceStamp();
    last.classes = classes;
    return last.classes;
}

} // namespace

} // namespace platform
