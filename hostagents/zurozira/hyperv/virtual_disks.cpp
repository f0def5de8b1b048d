// Describing a machine's disks: a VirtualDisk from a disk resource, the volume that holds a disk file, and the
// host's disk drives behind pass-through disks.
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"

#include "hostagents/platform/file_system.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/constants/hyperv_wmi_names.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/hyperv/virtual_disk_functions.h"
#include "hostagents/zurozira/model/records/virtual_disk.h"

#include <boost/algorithm/string/predicate.hpp>

namespace names = HyperVWmiNames;

namespace {

constexpr const char* kPhysicalDrivePrefix = "\\\\.\\PHYSICALDRIVE";
// Counted without the terminator: 4 characters of "\\.\" and 13 of "PHYSICALDRIVE".
constexpr size_t kPhysicalDrivePrefixLength = 17;
// GetVolumePathNameA's buffer: MAX_PATH characters with the terminator.
constexpr size_t kVolumePathBuffer = 260;

// A path on a share: "\\?\UNC\..." or "\\server\...", but not a device or long-path prefix of a local path.
bool isNetworkPath(std::string path)
{
    // Works on a copy of the path, so that "//server/share/d.vhdx" is recognised as a share too.
    for (char& c : path)
        if (c == '/')
            c = '\\';
    // Has to come before the test below, which would take the "\\?\" at its start for a local
    // path.
    if (boost::istarts_with(path, "\\\\?\\UNC\\"))
        return true;
    return boost::starts_with(path, "\\\\") && !boost::starts_with(path, "\\\\?\\") &&
           !boost::starts_with(path, "\\\\.\\");
}

// The size of the file, or nothing when it is not there.
bool diskFileSize(const std::string& path, uint64_t& size)
{
    platform::FindData data;
    platform::HANDLE search = platform::findFirstFileExW(platform::fromUtf8(path), data, false);
    if (search == platform::INVALID_HANDLE_VALUE)
        return false;
    // Closed before the attributes are checked, so the directory case returns without an open
    // search handle.
    platform::findClose(search);
    if (data.attributes & platform::FILE_ATTRIBUTE_DIRECTORY)
        return false;
    size = data.size;
    return true;
}

// A drive number in decimal, nothing else: the rest of a device name never goes into a query.
bool driveNumberOf(const std::string& text, uint32_t& number)
{
    // Nine digits give at most 999,999,999, which fits in 32 bits, so stoul cannot throw and the
    // cast loses nothing.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    number = static_cast<uint32_t>(std::stoul(text));
    return true;
}

} // namespace

// Sub type names differ between the two WMI namespaces. initializeVirtualDisk compares a
// resource's sub type with this one to tell a disk file from a pass-through disk.
const char* HypervManagementService::virtualHardDiskSubType() const
{
    return useV2Namespace ? names::kV2VirtualHardDisk : names::kV1VirtualHardDisk;
}

const char* HypervManagementService::physicalDiskSubType() const
{
    return useV2Namespace ? names::kV2PhysicalDiskDrive : names::kV1PhysicalDiskDrive;
}

// describeController and isEmulatedIdeController both compare with this name, so the two must run
// with the same useV2Namespace.
const char* HypervManagementService::ideControllerSubType() const
{
    return useV2Namespace ? names::kV2EmulatedIdeController : names::kV1EmulatedIdeController;
}

const char* HypervManagementService::scsiControllerSubType() const
{
    return useV2Namespace ? names::kV2SyntheticScsiController : names::kV1SyntheticScsiController;
}

// The property that holds a device's slot on its controller; initializeVirtualDisk copies its
// value into diskId.
const char* HypervManagementService::slotProperty() const
{
    return useV2Namespace ? names::kAddressOnParent : names::kAddress;
}

// Follows the resource's parent path one step up. A null resource or an empty path gives null, so
// calls can be nested without a test in between.
std::shared_ptr<WmiInstance> HypervManagementService::parentOf(const std::shared_ptr<WmiInstance>& resource)
{
    const std::string parent = resource ? resource->getStringProperty(names::kParent) : std::string();
    return parent.empty() ? nullptr : requestor->getInstance(parent, 0);
}

// Fills the controller fields of the disk and leaves them as they were when there is no
// controller. An IDE controller is identified by its address, the others by their instance ID, so
// controllerId has to be read together with controllerType. Of the virtual system identifiers only
// the first is kept.
void HypervManagementService::describeController(const std::shared_ptr<WmiInstance>& controller, VirtualDisk& disk)
{
    if (!controller)
        return;
    disk.controllerType = controller->getStringProperty(names::kResourceSubType);
    disk.controllerId = disk.controllerType == ideControllerSubType()
                            ? controller->getStringProperty(names::kAddress)
                            : controller->getStringProperty(names::kInstanceId);
    const std::vector<std::string> identifiers = controller->getStringArrayProperty(names::kVirtualSystemIdentifiers);
    if (!identifiers.empty())
        disk.controllerIdentifier = identifiers.front();
}

// Goes by the controllerType that describeController stored, so the disk must have been
// initialized before; a null disk gives false.
bool HypervManagementService::isEmulatedIdeController(const std::shared_ptr<VirtualDisk>& disk)
{
    return disk && disk->controllerType == ideControllerSubType();
}

// Fills the disk from a resource of one of two kinds: a virtual hard disk file or a physical disk
// passed through. False means that the caller should leave the disk out: bad arguments, another
// sub type, a shared disk or a missing file. Fields set before such a return stay set, so a disk
// that was refused may be partly filled.
bool HypervManagementService::initializeVirtualDisk(const std::shared_ptr<WmiInstance>& resource,
                                                    const std::shared_ptr<VirtualDisk>& disk)
{
    if (!resource || !disk) {
        LOG_WARN("initializeVirtualDisk: source or destination disk object is invalid. Skipping initialization");
        return false;
    }
    const std::string subType = resource->getStringProperty(names::kResourceSubType);
    // Support for persistent reservations is taken as the sign of a shared disk. The flag is acted
    // on only after the file name is filled in, so that the log can name the disk.
    const bool shared = resource->getBoolProperty(names::kPersistentReservationsSupported);
    if (subType == virtualHardDiskSubType()) {
        // The path of the disk file is the first entry of a string array, whose property name
        // depends on the namespace.
        const std::vector<std::string> files =
            resource->getStringArrayProperty(useV2Namespace ? names::kHostResource : names::kConnection);
        if (!files.empty()) {
            disk->fileName = files.front();
            disk->location = getVolumeForFile(disk->fileName);
        }
        disk->passThrough = false;
        if (shared) {
            LOG_WARN("initializeVirtualDisk: Disk %s is shared. Skipping", disk->fileName);
            return false;
        }
        // The size the guest sees: Hyper-V's logical disk when it has one, else the virtual size the file states.
        if (auto logical = requestor->associatorsOf(resource->getRelPath(), names::kLogicalDisk)) {
            if (auto found = logical->next(lookupWaitMs())) {
                // The capacity in bytes: 512-byte blocks times 83,886,080 blocks make 40 GiB.
                disk->maximumCapacity =
                    found->getUInt64Property(names::kBlockSize) * found->getUInt64Property(names::kNumberOfBlocks);
            } else {
                uint64_t size = 0;
                // A failed size query does not reject the disk; maximumCapacity just keeps its
                // earlier value.
                if (getVirtualDiskMaxSize(platform::fromUtf8(disk->fileName), size) == 0)
                    disk->maximumCapacity = size;
            }
        }
        uint64_t fileSize = 0;
        if (!diskFileSize(disk->fileName, fileSize)) {
            LOG_INFO("initializeVirtualDisk: file doesn't exist %s, ignoring", disk->fileName);
            return false;
        }
        disk->fileSize = fileSize;
        // A disk file sits in a drive and the drive on a controller, so the controller is two
        // steps up. Type and slot come from the drive, not from the file's resource.
        if (auto drive = parentOf(resource)) {
            disk->diskType = drive->getStringProperty(names::kResourceSubType);
            disk->diskId = drive->getStringProperty(slotProperty());
            describeController(parentOf(drive), *disk);
        }
        return true;
    }
    if (subType == physicalDiskSubType()) {
        const std::vector<std::string> hosts = resource->getStringArrayProperty(names::kHostResource);
        if (!hosts.empty()) {
            // The resource names its host disk by a WMI path, so the host's drives are searched
            // for the one with that path, which supplies the drive number. Drive number 2 gives
            // "\\.\PHYSICALDRIVE2", the form that findHostDiskDrive can turn back into a drive.
            for (const auto& drive : listHostDiskDrives()) {
                if (!namesHostDisk(hosts.front(), *drive))
                    continue;
                disk->fileName = kPhysicalDrivePrefix + std::to_string(drive->getUInt32Property(names::kDriveNumber));
                std::string lunId, scsiAddress;
                // A pass-through disk has no volume, so location takes the LUN's identifier. A
                // failed lookup is logged and the disk is still described.
                if (getVdsManager()->findLunUuidFromDeviceName(disk->fileName, lunId, scsiAddress) == 0)
                    disk->location = lunId;
                else
                    LOG_INFO("Couldn't find Lun Uuid for disk %s\n", disk->fileName);
            }
        }
        if (shared) {
            LOG_WARN("initializeVirtualDisk: Disk %s is shared. Skipping", disk->fileName);
            return false;
        }
        disk->passThrough = true;
        disk->diskType = subType;
        disk->diskId = resource->getStringProperty(slotProperty());
        // There is no separate drive resource here as there is for a disk file: the resource
        // itself gives type and slot, and its parent is the controller.
        describeController(parentOf(resource), *disk);
        return true;
    }
    return false;
}

// Returns the mount point of the volume that holds the path, or an empty string when it cannot be
// found. A path on a share is resolved by the platform call; a local path goes through the VDS
// manager, first to its volume and then to that volume's mount points.
std::string HypervManagementService::getVolumeForFile(const std::string& path)
{
    if (isNetworkPath(path)) {
        std::wstring mountPoint;
        if (!platform::getVolumePathNameW(platform::fromUtf8(path), mountPoint)) {
            SystemError error;
            LOG_WARN("HypervManagementService::getVolumeForFile: Unable to determine the volume for path %s: %s", path,
                     error);
            return {};
        }
        const std::string found = platform::toUtf8(mountPoint);
        // The limit counts the terminator, so a mount point of up to 259 bytes in UTF-8 is
        // accepted.
        if (found.size() >= kVolumePathBuffer) {
            LOG_WARN("HypervManagementService::getVolumeForFile: Unable to determine the volume for path %s: %s", path,
                     SystemError(206)); // ERROR_FILENAME_EXCED_RANGE: longer than the buffer
            return {};
        }
        return found;
    }
    OsdepVdsManager* manager = getVdsManager();
    std::string volume;
    const int result = manager->getVolumeForFile(path, volume);
    if (result != 0) {
        LOG_WARN("getVolumeForFile: failed for %s with error %d", path, result);
        return {};
    }
    std::vector<std::string> mountPoints;
    if (manager->getVolumeMountPoints(volume, mountPoints) != 0)
        return {};
    // A volume can be mounted in several places, and the longest mount point that begins the path
    // wins, in any letter case. For "C:\data\vm\d.vhdx" on a volume mounted at "D:\" and
    // "C:\data\", the result is "C:\data\". With no match it stays empty.
    std::string best;
    for (const std::string& mountPoint : mountPoints)
        if (mountPoint.size() > best.size() && boost::istarts_with(path, mountPoint))
            best = mountPoint;
    return best;
}

// Accepts only the device name prefix, in any letter case, followed by a decimal number:
// "\\.\PhysicalDrive12" queries for drive 12. Any other name, like a query without a result, ends
// in the warning and null.
std::shared_ptr<WmiInstance> HypervManagementService::findHostDiskDrive(const std::string& deviceName)
{
    uint32_t number = 0;
    if (deviceName.size() > kPhysicalDrivePrefixLength &&
        boost::iequals(deviceName.substr(0, kPhysicalDrivePrefixLength), kPhysicalDrivePrefix) &&
        driveNumberOf(deviceName.substr(kPhysicalDrivePrefixLength), number)) {
        // The query text is built from the parsed number, never from the caller's string.
        if (auto found = requestor->queryFirstInstance("SELECT * FROM Msvm_DiskDrive WHERE DriveNumber = " +
                                                       std::to_string(number)))
            return found;
    }
    LOG_WARN("Failed to find DiskDrive for %s\n", deviceName);
    return nullptr;
}

bool HypervManagementService::namesHostDisk(const std::string& hostResource, const WmiInstance& drive)
{
    // The empty test keeps an empty host resource from matching a drive whose path property is
    // empty. Either the path property or the relative path may match, since the resource may hold
    // either form.
    return !hostResource.empty() && (boost::iequals(hostResource, drive.getStringProperty(names::kPath)) ||
                                     boost::iequals(hostResource, drive.getRelPath()));
}

std::vector<std::shared_ptr<WmiInstance>> HypervManagementService::listHostDiskDrives()
{
    std::vector<std::shared_ptr<WmiInstance>> drives;
    // A query that returns nothing gives an empty list, so callers can loop over the result
    // without a check. Each next call gets its own wait, and the first null ends the list.
    if (auto found = requestor->execQuery("SELECT * FROM Msvm_DiskDrive"))
        while (auto drive = found->next(lookupWaitMs()))
            drives.push_back(drive);
    return drives;
}
