// Rebuilding the object cache: the bus rescan, the stages of a reenumeration and the volumes from WMI.
#include "hostagents/platform/clock.h"
#include "hostagents/platform/com_values.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/disk_device_controls.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/common/windows_version.h"
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "rux/common/utils/string_utils.h"

#include <mutex>
#include <shared_mutex>

namespace {

constexpr uint32_t ERROR_DEVICE_NOT_CONNECTED = 1167;

const char* trueFalse(bool value) { return value ? "True" : "False"; }

// The device path of a volume named by its GUID path: without the trailing backslash.
std::wstring volumeDevice(const std::string& name)
{
    std::string device = name;
    // CreateFile takes a volume GUID path with its trailing backslash as the root folder of the
    // file system; only without it does the call open the volume itself, which the extent query
    // needs.
    if (!device.empty() && device.back() == '\\')
        device.pop_back();
    return platform::fromUtf8(device);
}

} // namespace

int OsdepVdsManager::rescanDisks(bool reenumerateCache, bool disks, bool volumes)
{
    // With reenumerateCache false the other two flags have no effect. Failures on either path
    // reach the log alone; the return value is 0.
    if (reenumerateCache)
        reenumerate(disks, volumes, true, true);
    else
        performSCSIBusRescan();
    return 0;
}

// Runs the stages in a fixed order: bus, disks, volumes, then VDS on top where it is in use. With
// lock false nothing here takes cacheLock_, so the caller must hold it exclusively, because the
// stages rewrite the maps. A failed stage ends the pass.
int OsdepVdsManager::reenumerate(bool disks, bool volumes, bool lock, bool logEntry)
{
    if (logEntry)
        LOG_DEBUG("OsdepVdsManager::reenumerate Enter - Disk=%s Volume=%s\n", trueFalse(disks), trueFalse(volumes));
    // The bus rescan comes before the cache lock: the lock order puts busRescanLock first.
    if (disks)
        performSCSIBusRescan();
    std::unique_lock<ReadersWriterLock> held(cacheLock_, std::defer_lock);
    if (lock)
        held.lock();
    if (disks) {
        int result = reenumerateDisk();
        if (result < 0) {
            LOG_WARN("reenumerate - reenumerateDisk failed: %s\n", vdsErrorName(result));
            return result;
        }
    }
    if (volumes) {
        int result = reenumerateVolumeAndPartition();
        if (result < 0) {
            LOG_WARN("reenumerate - reenumerateVolumeAndPartition failed: %s\n", vdsErrorName(result));
            return result;
        }
    }
    // VDS is switched on by a version below the one asked for, by the force setting, or by a
    // single dynamic disk. The test follows the disk stage so that disks just found count, and it
    // is skipped once VDS is in use.
    if (!isVdsInUse()) {
        bool useVds = !isWindowsVersionAtLeast(2) || ConnectorConfig::instance()->getBool(kConfigForceVDS);
        for (const auto& [name, disk] : diskMap_)
            useVds = useVds || disk->getDynamic();
        if (useVds) {
            setVdsInUse();
            if (std::shared_ptr<VdsServiceObject> vds = getVdsServiceObject())
                vds->initializeVdsServiceIfNeeded();
        }
    }
    // Asked again instead of an else: when the block above has just switched VDS on, the same pass
    // goes through VDS too.
    if (isVdsInUse()) {
        int result = vdsReenumerate(disks, volumes);
        if (result < 0) {
            LOG_WARN("reenumerate - vdsReenumerate disk failed: %s\n", vdsErrorName(result));
            return result;
        }
    }
    return 0;
}

int OsdepVdsManager::vdsReenumerate(bool disks, bool volumes)
{
    int result = vdsRefresh();
    if (result < 0)
        return result;
    // The service settles its objects after a refresh before they are walked.
    platform::sleepMs(3000);
    result = doEnumeration(disks, volumes);
    if (result < 0)
        LOG_WARN("vdsReenumerate - doEnumeration failed with error 0x%x\n", static_cast<uint32_t>(result));
    return result;
}

int OsdepVdsManager::vdsRefresh()
{
    return callVdsService("vdsRefresh", [] { return platform::vdsRefresh(); });
}

// Requests that queue up share a rescan. One made at second 100 that waits behind a rescan started
// at 103 finds 100 <= 103 and returns; one made at 105 runs its own. Failures are logged and still
// give 0.
int OsdepVdsManager::performSCSIBusRescan()
{
    // The clock is read before the lock. Read after the wait, the time could lie past the start of
    // the rescan just waited for, and each waiter would scan again.
    const int64_t requested = platform::unixSeconds();
    std::unique_lock<ReadersWriterLock> held(busRescanLock_);
    // A rescan that started after this request covers it: the caller waited while it ran.
    if (requested <= lastBusRescanTime_)
        return 0;
    const int64_t started = platform::unixSeconds();
    uint32_t root = 0;
    // A null device ID names the root of the device tree, so the reenumeration below starts from
    // the top.
    if (platform::cmLocateDevNodeEx(root, nullptr, 0) != platform::CR_SUCCESS) {
        LOG_WARN("OsdepVdsManager::performSCSIBusRescan - CM_Locate_DevNode_Ex failed\n");
        return 0;
    }
    if (platform::cmReenumerateDevNodeEx(root, 0) != platform::CR_SUCCESS) {
        LOG_WARN("OsdepVdsManager::performSCSIBusRescan - CM_Reenumerate_DevNode_Ex failed\n");
        return 0;
    }
    // Set only when both calls succeeded, so a failed rescan satisfies nobody. The start is
    // stored, not the end: a device that arrives midway may have been missed, and later requests
    // must scan again.
    lastBusRescanTime_ = started;
    if (isVdsInUse()) {
        int refreshed = vdsRefresh();
        if (refreshed < 0)
            LOG_WARN("OsdepVdsManager::performSCSIBusRescan - Vds Refresh failed 0x%x\n",
                     static_cast<uint32_t>(refreshed));
    }
    return 0;
}

// Shared, so several callers can hold off rescans at once; performSCSIBusRescan waits until all of
// them have let go. Each call needs one matching unlockBusRescan.
int OsdepVdsManager::lockBusRescan()
{
    busRescanLock_.lock_shared();
    return 0;
}

int OsdepVdsManager::unlockBusRescan()
{
    // Releasing a hold that was never taken would break the lock for every later rescan: refused and reported.
    if (!busRescanLock_.releaseShared()) {
        LOG_WARN("%s: Failed to unlock rescan mutex!!!\n", "OsdepVdsManager::unlockBusRescan");
        return 5597;
    }
    return 0;
}

// Keeps the part after the last backslash, and of that only a GUID in braces if one follows the
// last ampersand. "A\B\1&2&{C}" gives "{C}", while "A\B\1&2&C" gives "1&2&C".
std::string OsdepVdsManager::scsiAdapterText(const std::string& controllerDeviceId)
{
    std::string rest = controllerDeviceId;
    size_t slash = rest.rfind('\\');
    if (slash != std::string::npos)
        rest = rest.substr(slash + 1);
    size_t amp = rest.rfind('&');
    if (amp != std::string::npos && amp + 1 < rest.size() && rest[amp + 1] == '{')
        rest = rest.substr(amp + 1);
    return rest;
}

int OsdepVdsManager::reenumerateVolumeAndPartition()
{
    WmiRequestor wmi("root\\cimv2", "", "");
    if (!wmi.connect()) {
        LOG_WARN("reenumerateVolumeAndPartition - Failed to connect to WMI namespace. Networked drives cannot be "
                 "retrieved\n");
        return platform::E_FAIL;
    }
    std::shared_ptr<WmiEnumerator> volumes = wmi.enumerateInstances("Win32_Volume", 0);
    if (!volumes)
        return 0;
    // Reached only with an enumerator in hand: when WMI cannot be asked, the volumes and
    // partitions of the pass before stay in the cache.
    volumeMap_.clear();
    for (const auto& [name, disk] : diskMap_)
        disk->clearPartitions();
    const std::string ntfs = fsTypeNames_[4];
    while (std::shared_ptr<WmiInstance> instance = volumes->next(-1)) {
        std::string deviceId = instance->getStringProperty("DeviceID");
        auto volume = std::make_shared<VolumeObject>(deviceId, instance->getUInt64Property("Capacity"));
        std::string root = instance->getStringProperty("Name");
        // Only a plain drive root such as "C:\" counts; a mount folder or a volume without a
        // letter leaves the root unset. The cast matters because isalpha is undefined for negative
        // char values.
        if (root.size() == 3 && std::isalpha(static_cast<unsigned char>(root[0])) && root[1] == ':' && root[2] == '\\')
            volume->setDriveRoot(root);
        std::string fileSystem = instance->getStringProperty("FileSystem");
        if (!fileSystem.empty())
            volume->setFileSystemName(fileSystem);
        volume->setBlockSize(instance->getUInt64Property("BlockSize"));
        std::string label = instance->getStringProperty("Label");
        if (!label.empty())
            volume->setLabel(label);
        volume->setBootVolume(instance->getBoolProperty("BootVolume"));
        volume->setSystemVolume(instance->getBoolProperty("SystemVolume"));
        // Where the version test fails, C: is marked as boot volume whatever WMI said. It is the
        // system volume too only on an MBR boot disk, since a GPT disk boots from its separate EFI
        // system partition.
        if (!isWindowsVersionAtLeast(0) && equalsNoCase(volume->getDriveRoot(), "C:\\")) {
            volume->setBootVolume(true);
            if (!bootDiskIsGpt_)
                volume->setSystemVolume(true);
        }

        platform::HANDLE device =
            platform::createFileW(volumeDevice(deviceId), platform::GENERIC_READ,
                                  platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING, 0);
        // A volume that cannot be opened is still cached below, with WMI's facts but no partitions
        // from this step.
        if (device == platform::INVALID_HANDLE_VALUE) {
            SystemError error;
            LOG_INFO("reenumerateVolumeAndPartition - failed to open volume %s: %s. Ignoring\n", deviceId, error);
        } else {
            std::vector<platform::DiskExtent> extents;
            if (platform::getVolumeDiskExtents(device, extents)) {
                std::vector<DiskExtentOfVolume> pieces;
                for (const auto& extent : extents)
                    pieces.push_back({static_cast<int32_t>(extent.diskNumber), extent.startingOffset,
                                      static_cast<int64_t>(extent.length)});
                addPartitionsFromExtents(volume, pieces);
            } else {
                SystemError error;
                // ERROR_INVALID_FUNCTION means the device does not know the extent query, which is
                // taken as a volume backed by no disk.
                const bool onNoDisk = error.code() == static_cast<int32_t>(platform::ERROR_INVALID_FUNCTION);
                volume->setOnNoDisk(onNoDisk);
                // A cluster shared volume that is not connected here is expected as well; other
                // errors get a warning. The volume is kept either way.
                bool quiet = onNoDisk || (error.code() == static_cast<int32_t>(ERROR_DEVICE_NOT_CONNECTED) &&
                                          fileSystem == "CSVFS");
                if (!quiet)
                    LOG_WARN("reenumerateVolumeAndPartition - DeviceIoControl(IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS) "
                             "for volume %s (%s) failed: %s\n",
                             platform::toUtf8(volumeDevice(deviceId)), fileSystem, error);
            }
            platform::NtfsVolumeData ntfsData;
            // The empty test keeps a volume without a file system name from matching an empty
            // table entry.
            if (!ntfs.empty() && fileSystem == ntfs && platform::getNtfsVolumeData(device, ntfsData))
                volume->setFileRecordSize(static_cast<int32_t>(ntfsData.bytesPerFileRecordSegment));
            platform::closeHandle(device);
        }
        volumeMap_[deviceId] = volume;
    }
    return 0;
}

// Asks WMI anew for one volume and stores the answer in its cached object. The name must match
// WMI's DeviceID, trailing backslash included. fileSystem may be overwritten even when E_FAIL is
// returned, for instance when the cache lacks the volume.
int OsdepVdsManager::populateVolumeFsType(const std::string& volumeName, std::string& fileSystem)
{
    WmiRequestor wmi("root\\cimv2", "", "");
    if (!wmi.connect()) {
        LOG_WARN("populateVolumeFsType - Failed to connect to WMI namespace. Networked drives cannot be retrieved\n");
        return platform::E_FAIL;
    }
    std::shared_ptr<WmiEnumerator> volumes = wmi.enumerateInstances("Win32_Volume", 0);
    while (volumes) {
        std::shared_ptr<WmiInstance> instance = volumes->next(-1);
        if (!instance)
            break;
        if (!equalsNoCase(instance->getStringProperty("DeviceID"), volumeName))
            continue;
        fileSystem = instance->getStringProperty("FileSystem");
        if (fileSystem.empty())
            continue;
        // Locked only for the store, after the slow WMI calls, so callers must not hold
        // cacheLock_.
        std::unique_lock<ReadersWriterLock> held(cacheLock_);
        if (std::shared_ptr<VolumeObject> volume = getVolumeFromDeviceName(volumeName)) {
            volume->setFileSystemName(fileSystem);
            return 0;
        }
    }
    return platform::E_FAIL;
}

// Copies the pointers under the lock. The objects are shared with the cache: they outlive a later
// reenumeration that drops them from the map, but their fields can still change.
std::vector<std::shared_ptr<DiskObject>> OsdepVdsManager::cachedDisks()
{
    std::shared_lock<ReadersWriterLock> held(cacheLock_);
    std::vector<std::shared_ptr<DiskObject>> disks;
    for (const auto& [name, disk] : diskMap_)
        disks.push_back(disk);
    return disks;
}

std::vector<std::shared_ptr<VolumeObject>> OsdepVdsManager::cachedVolumes()
{
    std::shared_lock<ReadersWriterLock> held(cacheLock_);
    std::vector<std::shared_ptr<VolumeObject>> volumes;
    for (const auto& [name, volume] : volumeMap_)
        volumes.push_back(volume);
    return volumes;
}
