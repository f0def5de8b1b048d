/*
 * Finds the mount paths of the fixed volumes that lie wholly on the disks a caller identifies by
 * bus, slot and LUN. getVolumes enables the backup privilege, prepares COM and hands the
 * identifiers to a DiskInventory, whose run() works in a fixed order: number the NVMe identifiers,
 * read Storage Spaces, match the Windows disks, select the volumes. The stages share member maps
 * and sets: virtual disks read first tell the matching which Windows disks to pass over, and
 * matchedDisks_ is the final filter on disk extents. An identifier left without a disk fails the
 * run unless Storage Spaces can account for it.
 */
#include "hostagents/zurozira/flr/scanfs/disk_inventory.h"

#include "hostagents/platform/file_io.h"
#include "hostagents/platform/handle.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/zurozira/common/registry_explorer.h"
#include "hostagents/zurozira/common/windows_version.h"
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/flr/scanfs/filesystem_scanner.h"
#include "hostagents/zurozira/flr/scanfs/process_com.h"
#include "rux/common/utils/encoding.h"
#include "rux/common/utils/guid_text.h"
#include "rux/common/utils/hex_text.h"
#include "rux/common/utils/string_split.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Marks a number that is not known: a controller's UINumber or slot, an identifier's matched disk,
// or the Windows disk index of a virtual disk.
constexpr uint32_t kNone = UINT32_MAX;
constexpr const char* kStorageNamespace = "Root\\Microsoft\\Windows\\Storage";
constexpr const char* kCimNamespace = "root\\cimv2";
// Given to each next() call, so the enumeration loops wait for WMI without a time limit and end on
// a null instance.
constexpr int32_t kEndlessWait = -1;

// Keys of virtual disks ("{guid}") are compared and ordered as the C run-time's stricmp does: byte by byte after
// folding A to Z.
struct NoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const
    {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            // The unsigned cast makes bytes above 0x7F sort after ASCII whether or not char is
            // signed; "{AB}" and "{ab}" fold to the same key.
            auto fold = [](char c) { return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
            return fold(x) < fold(y);
        });
    }
};

// The diagnostic text of the matching. It costs only its formatting until a failure needs it: with the log at TRACE
// the lines are written as they come, otherwise they wait here and are printed after the unmatched disks.
class InventoryTrace {
public:
    template <typename... Args>
    void operator()(const char* format, const Args&... args)
    {
        char line[4096];
        formatString(line, sizeof line, format, args...);
        if (TalvoroLogger::instance()->threshold(LogChannel::GENERIC) <= LogLevel::TRACE)
            LOG_TRACE("%s\n", line);
        else
            lines_.emplace_back(line);
    }
    // Stays empty while the log is at TRACE, since the lines were written at once; reportUnmatched
    // then prints no trace block.
    const std::vector<std::string>& lines() const { return lines_; }

private:
    std::vector<std::string> lines_;
};

// What WMI and the registry tell of one Windows disk.
struct WindowsDisk {
    std::string name;
    uint32_t index = 0;
    uint64_t size = 0;
    uint16_t scsiPort = 0;
    uint32_t scsiBus = 0;
    uint16_t scsiTargetId = 0;
    uint16_t scsiLogicalUnit = 0;
    std::string interfaceType;
    std::string serialNumber;
    // From the registry value UINumber; stays kNone when no controller key of the disk has one,
    // and the location or the VMBus id has to identify the controller instead.
    uint32_t uiNumber = kNone;
    // Device number taken from LocationInformation, set only for a controller key without a
    // UINumber.
    uint32_t locationSlot = kNone;
    std::string vmbusControllerId;
    std::string locationInformation;
    int32_t rawUiNumber = -1; // as read, for the messages only
    // The LUN less the zero-size LUNs below it on the same controller; Hyper-V and NVMe
    // identifiers are compared with this, not with scsiLogicalUnit.
    uint16_t adjustedLun = 0;

    // The controller's slot as the messages show it.
    int32_t shownSlot() const { return static_cast<int32_t>(uiNumber != kNone ? uiNumber : locationSlot); }
    uint64_t sizeGiB() const { return size >> 30; }
};

// A slot above 1024 stands for a range of nine controller numbers from its low ten bits on.
bool slotRangeMatches(const DiskIdentifier& id, const WindowsDisk& disk)
{
    // Slot 1184 has the low bits 160 and so covers UINumbers 160 to 168. A disk without a UINumber
    // holds kNone, which is beyond the highest possible range end, 1023 + 8.
    const uint32_t low = id.slot & 0x3FFu;
    return id.slot > 1024 && disk.uiNumber >= low && disk.uiNumber <= low + 8;
}

// Compares one identifier with one disk under the rules of the identifier's bus type. What the
// identifier calls lun corresponds to a different Windows field on each bus: the target id for
// plain SCSI and IDE, the bus number for SATA, the adjusted LUN behind a Hyper-V controller.
bool matches(const DiskIdentifier& id, const WindowsDisk& disk)
{
    const bool scsi = equalsNoCase(disk.interfaceType, "SCSI");
    const bool ide = equalsNoCase(disk.interfaceType, "IDE");
    const bool byLocation = disk.locationSlot != kNone && id.slot == disk.locationSlot;
    switch (id.busType) {
    case DiskBusType::SCSI:
        if (!scsi)
            return false;
        if (id.controllerGuid.empty() && id.slot == disk.uiNumber && id.lun == disk.scsiTargetId)
            return true;
        // VMBus controllers are known by GUID, and their disks differ by logical unit rather than
        // by target id.
        if (!id.controllerGuid.empty() && equalsNoCase(id.controllerGuid, disk.vmbusControllerId) &&
            id.lun == disk.adjustedLun)
            return true;
        // Fallback for controllers whose UINumber is missing or lies in a slot range. It is open
        // to identifiers with a controller GUID too.
        return (byLocation || slotRangeMatches(id, disk)) && id.lun == disk.scsiTargetId;
    case DiskBusType::SATA:
        return (ide || equalsNoCase(disk.interfaceType, "SATA")) && id.slot == disk.uiNumber && id.lun == disk.scsiBus;
    case DiskBusType::IDE:
        // The identifier's one bus number has to equal both the port and the bus that Windows
        // reports.
        return ide && static_cast<uint32_t>(id.bus) == disk.scsiPort && static_cast<uint32_t>(id.bus) == disk.scsiBus &&
               id.lun == disk.scsiTargetId;
    case DiskBusType::NVME:
        // NVMe disks are expected under the interface type SCSI. Two of them on one slot are told
        // apart only by nvmeOrdinal, so numberNvmeIdentifiers has to run before any matching.
        return scsi && (id.slot == disk.uiNumber || slotRangeMatches(id, disk)) &&
               static_cast<uint16_t>(id.nvmeOrdinal) == disk.adjustedLun;
    default: return false;
    }
}

class DiskInventory {
public:
    explicit DiskInventory(std::vector<DiskIdentifier>& identifiers) : identifiers_(identifiers) {}

    // volumes is assigned only when every stage succeeds, whereas the identifiers are changed
    // along the way and keep those changes after a failure.
    bool run(std::vector<std::wstring>& volumes)
    {
        numberNvmeIdentifiers();
        // Has to precede matchDisks, which looks each disk's serial number up in virtualDisks_.
        // When the version check is false both Storage Spaces maps stay empty, and
        // explainedByStorageSpaces then accepts nothing.
        if (isWindowsVersionAtLeast(2) && !readStorageSpaces())
            return false;
        if (!matchDisks())
            return false;
        const size_t unmatched = std::count_if(identifiers_.begin(), identifiers_.end(),
                                               [](const DiskIdentifier& id) { return id.matchedDisk == kNone; });
        if (unmatched != 0 && !explainedByStorageSpaces(unmatched)) {
            reportUnmatched();
            return false;
        }
        return selectVolumes(volumes);
    }

private:
    void numberNvmeIdentifiers()
    {
        for (size_t i = 0; i < identifiers_.size(); ++i) {
            if (identifiers_[i].busType != DiskBusType::NVME)
                continue;
            // Counts the earlier NVMe identifiers on the same slot, so the caller's order matters:
            // slots 160, 160, 192, 160 get the ordinals 0, 1, 0, 2.
            identifiers_[i].nvmeOrdinal = static_cast<int16_t>(
                std::count_if(identifiers_.begin(), identifiers_.begin() + static_cast<std::ptrdiff_t>(i),
                              [&](const DiskIdentifier& earlier) {
                                  return earlier.busType == DiskBusType::NVME && earlier.slot == identifiers_[i].slot;
                              }));
        }
    }

    static bool connect(WmiRequestor& requestor, const char* nameSpace)
    {
        if (requestor.connect())
            return true;
        LOG_WARN("Unable to connect to %s: %s\n", nameSpace, wbemErrorName(requestor.getLastError()));
        return false;
    }

    // "{guid}" of a virtual disk's UniqueId; false for one that is no 16-byte hexadecimal text.
    static bool virtualDiskKey(const std::string& uniqueId, std::string& key)
    {
        GUID guid{};
        // The bytes fill the GUID in memory order, so on a little-endian host a UniqueId starting
        // 00112233 gives a first field of 0x33221100.
        if (!hexToBytes(uniqueId, reinterpret_cast<unsigned char*>(&guid), sizeof guid))
            return false;
        // The braces belong to the key because matchDisk looks up the SerialNumber of
        // Win32_DiskDrive as it stands.
        key = "{" + guidToString(guid) + "}";
        return true;
    }

    // Storage Spaces: the virtual disks, and the physical disks each is built on.
    bool readStorageSpaces()
    {
        WmiRequestor storage(kStorageNamespace, "", "");
        if (!connect(storage, kStorageNamespace))
            return false;
        std::shared_ptr<WmiEnumerator> virtualDisks = storage.enumerateInstances("MSFT_VirtualDisk", 0);
        if (!virtualDisks) {
            LOG_WARN("Unable to enumerate MSFT_VirtualDisk instances: %s\n", storage.getLastErrorText());
            return false;
        }
        std::string key;
        // A UniqueId that is no GUID is passed over. kNone says that no Windows disk has been seen
        // for the virtual disk yet; matchDisk fills in the index.
        while (std::shared_ptr<WmiInstance> disk = virtualDisks->next(kEndlessWait))
            if (virtualDiskKey(disk->getStringProperty("UniqueId"), key))
                virtualDisks_.emplace(key, kNone);
        std::shared_ptr<WmiEnumerator> physicalDisks = storage.enumerateInstances("MSFT_PhysicalDisk", 0);
        if (!physicalDisks) {
            LOG_WARN("Unable to enumerate MSFT_PhysicalDisk instances: %s\n", storage.getLastErrorText());
            return false;
        }
        while (std::shared_ptr<WmiInstance> disk = physicalDisks->next(kEndlessWait)) {
            const uint32_t deviceId = disk->getUInt32Property("DeviceId");
            // Creates the entry even for a physical disk that no virtual disk uses.
            // explainedByStorageSpaces relies on this, as it takes the map's size for the number
            // of physical disks.
            std::set<std::string, NoCaseLess>& builtOn = physicalToVirtual_[deviceId];
            std::shared_ptr<WmiEnumerator> related =
                storage.associatorsOf(disk->getStringProperty("__RELPATH"), "MSFT_VirtualDiskToPhysicalDisk", "", "",
                                      "MSFT_VirtualDisk", "", "");
            // A failed association query ends the whole run, while an unusable UniqueId below
            // costs only that virtual disk.
            if (!related)
                return false;
            while (std::shared_ptr<WmiInstance> virtualDisk = related->next(kEndlessWait)) {
                const std::string uniqueId = virtualDisk->getStringProperty("UniqueId");
                if (!virtualDiskKey(uniqueId, key))
                    continue;
                builtOn.insert(key);
                trace_("Disk %u has a related virtual disk with UniqueId %s (%s)", deviceId, uniqueId, key);
            }
        }
        return true;
    }

    bool matchDisks()
    {
        WmiRequestor cim(kCimNamespace, "", "");
        if (!connect(cim, kCimNamespace))
            return false;
        std::shared_ptr<WmiEnumerator> disks = cim.enumerateInstances("Win32_DiskDrive", 0);
        if (!disks) {
            LOG_WARN("Unable to enumerate Win32_DiskDrive information: %s\n", cim.getLastErrorText());
            return false;
        }
        while (std::shared_ptr<WmiInstance> instance = disks->next(kEndlessWait))
            matchDisk(cim, *instance);
        return true;
    }

    // Takes one Windows disk through the filters (no name, virtual disk, no usable controller,
    // zero size) and gives it to the first free identifier that matches. Identifiers and disks
    // pair one to one.
    void matchDisk(WmiRequestor& cim, const WmiInstance& instance)
    {
        WindowsDisk disk;
        disk.name = instance.getStringProperty("Name");
        if (disk.name.empty()) {
            LOG_INFO("Disk with no name skipped\n");
            return;
        }
        disk.index = instance.getUInt32Property("Index");
        disk.size = instance.getUInt64Property("Size");
        disk.scsiPort = instance.getUInt16Property("SCSIPort");
        disk.scsiBus = instance.getUInt32Property("SCSIBus");
        disk.scsiTargetId = instance.getUInt16Property("SCSITargetId");
        disk.scsiLogicalUnit = instance.getUInt16Property("SCSILogicalUnit");
        disk.interfaceType = instance.getStringProperty("InterfaceType");
        disk.serialNumber = instance.getStringProperty("SerialNumber");
        trace_("Checking %s disk %u", disk.interfaceType, disk.index);
        // An empty serial number finds nothing, since every key has braces.
        auto virtualDisk = virtualDisks_.find(disk.serialNumber);
        if (virtualDisk != virtualDisks_.end()) {
            virtualDisk->second = disk.index;
            trace_("  has SerialNumber %s, which is a virtual disk, and will be skipped", disk.serialNumber);
            return;
        }
        // Comes after the virtual disk check, so that seenDisks_ can be set against the physical
        // disks, and before readController, so that a disk without a usable controller still
        // counts as seen.
        seenDisks_.insert(disk.index);
        if (!readController(cim, instance, disk))
            return;
        trace_("Found %s disk %u: Name %s; size %u GiB; slot %d; port %u; bus %u; target %u; lun %u: %s",
               disk.interfaceType, disk.index, disk.name, disk.sizeGiB(), disk.shownSlot(), disk.scsiPort, disk.scsiBus,
               disk.scsiTargetId, disk.scsiLogicalUnit, disk.serialNumber);
        // Needs the UINumber from readController as the key. The disk takes no identifier, but its
        // LUN is kept so that later disks on the controller can be renumbered without it.
        if (disk.size == 0 && equalsNoCase(disk.interfaceType, "SCSI")) {
            LOG_DEBUG("  Skipping disk because it reports zero size\n");
            zeroSizeLuns_[disk.uiNumber].insert(disk.scsiLogicalUnit);
            disk.adjustedLun = disk.scsiLogicalUnit;
            noteUnmatched(disk);
            return;
        }
        // Takes account of the zero-size disks enumerated up to here. Controllers without a
        // UINumber share the entry under kNone.
        disk.adjustedLun = adjustLunForZeroSizeDisks(zeroSizeLuns_, disk.uiNumber, disk.scsiLogicalUnit);
        for (DiskIdentifier& id : identifiers_) {
            // An identifier whose matchedDisk is already set is not tried again, so when several
            // fit, the order of the identifiers decides.
            if (id.matchedDisk != kNone || !matches(id, disk))
                continue;
            LOG_DEBUG("  Matched disk %u with %s\n", disk.index, id.text);
            matchedDisks_.insert(disk.index);
            id.matchedDisk = disk.index;
            return;
        }
        noteUnmatched(disk);
    }

    // The disk's controller through its Plug and Play entities: its number, slot or Hyper-V controller id. False
    // for a disk that cannot take part in the matching (no entity, or a bus without controllers to ask).
    bool readController(WmiRequestor& cim, const WmiInstance& instance, WindowsDisk& disk)
    {
        std::shared_ptr<WmiEnumerator> entities = cim.associatorsOf(
            instance.getStringProperty("__RELPATH"), "Win32_PnPDevice", "", "", "Win32_PnPEntity", "", "");
        if (!entities) {
            trace_("  No associated Win32_PnPEntity in Win32_PnPDevice found");
            return false;
        }
        const char* association;
        const char* controllerClass;
        if (equalsNoCase(disk.interfaceType, "SCSI")) {
            association = "Win32_SCSIControllerDevice";
            controllerClass = "Win32_SCSIController";
        } else if (equalsNoCase(disk.interfaceType, "IDE") || equalsNoCase(disk.interfaceType, "SATA")) {
            association = "Win32_IDEControllerDevice";
            controllerClass = "Win32_IDEController";
        } else {
            return false;
        }
        trace_("  Enumerating Win32_PnPEntity objects");
        while (std::shared_ptr<WmiInstance> entity = entities->next(kEndlessWait)) {
            trace_("  Checking a Win32_PnPEntity");
            std::shared_ptr<WmiEnumerator> controllers =
                cim.associatorsOf(entity->getStringProperty("__RELPATH"), association, "", "", controllerClass, "", "");
            if (!controllers) {
                trace_("  Win32_PnPEntity has no associated %s in %s", controllerClass, association);
                continue;
            }
            trace_("  Enumerating %s objects", controllerClass);
            // Every controller found writes into the same disk: a later one replaces the values it
            // can supply and leaves the others. With no controller at all the result is still true
            // and the numbers stay kNone.
            while (std::shared_ptr<WmiInstance> controller = controllers->next(kEndlessWait)) {
                trace_("  Checking a %s", controllerClass);
                readControllerKey(controller->getStringProperty("DeviceID"), disk);
            }
        }
        return true;
    }

    // Tries three sources in turn and uses the first that applies: the UINumber value, the
    // instance part of a VMBUS device id, then the slot inside LocationInformation.
    void readControllerKey(const std::string& deviceId, WindowsDisk& disk)
    {
        const std::wstring key = L"SYSTEM\\CurrentControlSet\\Enum\\" + utf8ToWide(deviceId);
        trace_("  Controller registry key is %s", wideToUtf8(key));
        RegistryExplorer registry;
        std::wstring location;
        if (!registry.readRegistryString(key, L"LocationInformation", location))
            location.clear();
        disk.locationInformation = wideToUtf8(location);
        uint32_t uiNumber = 0;
        const std::vector<std::string> fields = tokenize(deviceId, '\\', kTokenizePlain);
        if (registry.readRegistryDword(key, L"UINumber", uiNumber)) {
            disk.uiNumber = uiNumber;
            disk.rawUiNumber = static_cast<int32_t>(uiNumber);
            trace_("    UINumber is %d", disk.rawUiNumber);
        } else if (fields.size() == 3 && equalsNoCase(fields[0], "VMBUS")) {
            disk.vmbusControllerId = fields[2];
            trace_("    ControllerID is %s", disk.vmbusControllerId);
        } else {
            trace_("    LocationInformation is %s", disk.locationInformation);
            // The indirect form ends in "(bus,device,function)"; its device is the slot.
            const size_t semicolon = disk.locationInformation.rfind(';');
            int slot = 0;
            if (semicolon != std::string::npos &&
                std::sscanf(disk.locationInformation.c_str() + semicolon + 1, "(%*d,%d,%*d)", &slot) == 1)
                disk.locationSlot = static_cast<uint32_t>(slot);
            unsigned device = 0;
            // Before Vista the value is plain text: "PCI bus 2, device 5, function 0" gives slot
            // 5.
            if (!isVistaOrLater() && !disk.locationInformation.empty() &&
                std::sscanf(disk.locationInformation.c_str(), "PCI bus %*d, device %u, function %*d", &device) == 1)
                disk.locationSlot = device;
        }
    }

    // Formats at once because the disk is a local of matchDisk. The text is logged only if the run
    // ends with unexplained identifiers.
    void noteUnmatched(const WindowsDisk& disk)
    {
        char text[4096];
        formatString(text, sizeof text,
                     "Unmatched %s disk %u: Name %s; size %u GiB; slot %d; port %u; bus %u; target %u; lun %u: %s; "
                     "UINumber: %d\n  LocationInformation: %s",
                     disk.interfaceType, disk.index, disk.name, disk.sizeGiB(), disk.shownSlot(), disk.scsiPort,
                     disk.scsiBus, disk.scsiTargetId, disk.adjustedLun, disk.serialNumber, disk.rawUiNumber,
                     disk.locationInformation);
        unmatchedReports_.emplace_back(text);
    }

    // Identifiers of LUNs that Storage Spaces pooled are seen by Windows only as the pool's virtual disks: the
    // disks behind such a virtual disk are taken instead.
    bool explainedByStorageSpaces(size_t unmatched)
    {
        // The first test also keeps the unsigned subtraction from wrapping. With 5 physical disks
        // and 3 seen, 2 are hidden: 2 unmatched identifiers are accepted, 3 are not. Only the
        // numbers are compared, so the identifiers keep matchedDisk at kNone.
        if (physicalToVirtual_.size() <= seenDisks_.size() || physicalToVirtual_.size() - seenDisks_.size() < unmatched)
            return false;
        trace_("Some disks could not be found and are probably used by Storage Spaces");
        for (const auto& [deviceId, keys] : physicalToVirtual_) {
            if (seenDisks_.count(deviceId)) {
                trace_("We already saw disk %u", deviceId);
                continue;
            }
            trace_("Checking virtual disks associated with disk %u", deviceId);
            for (const std::string& key : keys) {
                trace_("Checking the virtual disk %s", key);
                auto found = virtualDisks_.find(key);
                // An index of kNone means that no Windows disk carried this virtual disk's GUID as
                // its serial number, so there is nothing to add.
                if (found != virtualDisks_.end() && found->second != kNone) {
                    trace_("Adding disk %u because it is used by Storage Spaces", found->second);
                    // Several physical disks may lead to the same virtual disk; the set keeps its
                    // index once.
                    matchedDisks_.insert(found->second);
                }
            }
        }
        return true;
    }

    void reportUnmatched()
    {
        // These are the Windows disks that no identifier took, for comparison with what was asked
        // for; the identifiers themselves are not listed.
        for (const std::string& text : unmatchedReports_)
            LOG_WARN("%s\n", text);
        if (trace_.lines().empty())
            return;
        LOG_WARN("========== TRACE ==========\n");
        for (const std::string& line : trace_.lines())
            LOG_WARN("%s\n", line);
        LOG_WARN("======== END TRACE ========\n");
    }

    // Opens every fixed volume and asks for its disk extents. One volume that cannot be opened or
    // queried fails the call, even if it lies on a disk nobody asked for.
    bool selectVolumes(std::vector<std::wstring>& volumes)
    {
        std::vector<FixedVolume> fixed;
        if (!findFixedVolumes("getVolumes: ", fixed))
            return false;
        std::vector<std::wstring> selected;
        for (const FixedVolume& volume : fixed) {
            std::wstring device = volume.guidPath;
            // With a trailing backslash the path would name the volume's root directory; without
            // it CreateFile opens the volume itself, which the extent query needs.
            while (!device.empty() && device.back() == L'\\')
                device.pop_back();
            platform::HANDLE handle =
                platform::createFileW(device, platform::GENERIC_READ, platform::kShareAll, platform::OPEN_EXISTING,
                                      platform::FILE_FLAG_BACKUP_SEMANTICS);
            if (handle == platform::INVALID_HANDLE_VALUE) {
                SystemError error;
                LOG_WARN("getVolumes: Failed to open volume %W [%W] for reading: %s\n", volume.mountPath,
                         volume.guidPath, error);
                return false;
            }
            std::vector<platform::DiskExtent> extents;
            const bool read = platform::getVolumeDiskExtents(handle, extents);
            // Captured before closeHandle, which could change the last error that the message
            // below reports.
            SystemError error;
            platform::closeHandle(handle);
            if (!read) {
                LOG_WARN("getVolumes: Failed to get disk extents for volume %W [%W]: %s\n", volume.mountPath,
                         volume.guidPath, error);
                return false;
            }
            // A volume spanning disks 1 and 2 is left out when only disk 1 was matched.
            if (std::all_of(extents.begin(), extents.end(), [this](const platform::DiskExtent& extent) {
                    return matchedDisks_.count(extent.diskNumber);
                }))
                selected.push_back(volume.mountPath);
        }
        volumes = std::move(selected);
        return true;
    }

    std::vector<DiskIdentifier>& identifiers_;
    InventoryTrace trace_;
    // UINumber of a controller to the unadjusted LUNs of its zero-size SCSI disks.
    std::map<uint32_t, std::set<uint16_t>> zeroSizeLuns_;
    // Indexes of the named Windows disks that are not virtual disks, whether matched or not.
    std::set<uint32_t> seenDisks_;
    // Disks whose volumes may be selected: those paired with an identifier, plus the virtual disks
    // added for Storage Spaces.
    std::set<uint32_t> matchedDisks_;
    // "{guid}" of each virtual disk to its Windows disk index, kNone until matchDisk meets it.
    std::map<std::string, uint32_t, NoCaseLess> virtualDisks_;
    // DeviceId of each physical disk to the keys of the virtual disks built on it. The ids are
    // compared directly with Windows disk indexes.
    std::map<uint32_t, std::set<std::string, NoCaseLess>> physicalToVirtual_;
    std::vector<std::string> unmatchedReports_;
};

} // namespace

uint16_t adjustLunForZeroSizeDisks(const std::map<uint32_t, std::set<uint16_t>>& zeroSizeLuns, uint32_t uiNumber,
                                   uint16_t lun)
{
    auto found = zeroSizeLuns.find(uiNumber);
    if (found == zeroSizeLuns.end())
        return lun;
    // lower_bound leaves the LUN itself out of the count. With zero-size LUNs 0 and 3, LUN 5
    // becomes 3 and LUN 2 becomes 1. The set holds distinct values, so at most lun of them lie
    // below lun and the subtraction cannot go under zero.
    const auto below = std::distance(found->second.begin(), found->second.lower_bound(lun));
    return static_cast<uint16_t>(lun - below);
}

// The identifiers are updated in place with nvmeOrdinal and matchedDisk. Without the backup
// privilege the call fails before touching them or WMI.
bool getVolumes(std::vector<DiskIdentifier>& identifiers, std::vector<std::wstring>& volumes)
{
    if (!enableBackupPrivilege())
        return false;
    // COM has to be ready before run() makes its first WMI connection.
    initializeProcessCom();
    DiskInventory inventory(identifiers);
    return inventory.run(volumes);
}
