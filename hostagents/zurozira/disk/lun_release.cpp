// Letting go of LUNs before the appliance takes them away: their volumes unmounted, volumes and disks taken
// offline, cluster disks taken out of the cluster; and, after LUNs vanished, the traces dynamic disks leave in the
// Virtual Disk Service (a missing disk in its pack, failed volumes) cleared.
#include "hostagents/platform/clock.h"
#include "hostagents/platform/com_values.h"
#include "hostagents/platform/disk_device_controls.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/volume_device_controls.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/cluster/cluster_disk_helpers.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/job_hooks.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "rux/common/utils/encoding.h"
#include "rux/common/utils/string_utils.h"

#include <mutex>
#include <shared_mutex>

namespace {

// Turns LUN descriptors into disks and volumes and releases them step by step, going on to the
// next LUN when one fails. findLunVolumes does the resolving for unmountLun and offlineLun, and
// its diskWalked flag separates a disk that was not found from one whose volumes are only partly
// known. removeLun leads either to removeMappedLuns, which takes disks out of the cluster and ends
// in unmountLun, or to removeStaleLuns, which saves VDS ids from the cache, re-enumerates and then
// cleans up in the service by those ids. cacheLock_ is held only for short lookups and updates of
// cached records, not across the device work.
constexpr int64_t kExclusiveOpenSeconds = 15;
// With the 15 seconds above, this allows about sixty tries when each open fails at once.
constexpr int64_t kExclusiveOpenPauseMs = 250;

// Types 3 and 5 pass here although findLunDisk resolves only 0 and 1, so such a descriptor is
// found only if convertLunDesc turns it into one of those two.
bool lunIdTypeSupported(int32_t type) { return type == 0 || type == 1 || type == 3 || type == 5; }

// Opens a volume or disk device for us alone, waiting a while for other holders to let it go. The last error of
// the last try is kept on failure.
platform::HANDLE openExclusive(const std::string& path)
{
    const int64_t start = platform::unixSeconds();
    const std::wstring wide = toWString(path);
    for (;;) {
        // Share mode 0 makes the open fail while another handle to the device is in the way, and
        // keeps others out for as long as this handle is open.
        platform::HANDLE handle = platform::createFileW(wide, platform::GENERIC_READ | platform::GENERIC_WRITE, 0,
                                                        platform::OPEN_EXISTING, 0);
        // The clock is checked after the try, so at least one open is made. Every error is waited
        // out alike: a path that does not exist costs the full wait too.
        if (handle != platform::INVALID_HANDLE_VALUE || platform::unixSeconds() >= start + kExclusiveOpenSeconds)
            return handle;
        uint32_t error = platform::getLastError();
        platform::sleepMs(kExclusiveOpenPauseMs);
        platform::setLastError(error);
    }
}

} // namespace

// Expects a descriptor that convertLunDesc has already been run on, as all its callers do. The
// lookup by identifier is made without bringing the disk online, so resolving a LUN does not
// change the disk's state.
int OsdepVdsManager::findLunDisk(const LunDescriptor& lun, std::string& diskName)
{
    std::string localId = lun.lunLocalId;
    if (lun.lunIdType == 0)
        return findDiskFromLunId(lun.lunId, diskName, false, false);
    if (lun.lunIdType == 1)
        return findDiskFromLunDesc(localId, diskName);
    return platform::E_FAIL;
}

// Returns 0 only when every partition's volume is known. On failure diskWalked tells what the
// outputs are worth: false means no volumes were collected, true means that volumes holds those
// found before the first gap. The descriptor is converted in place, and names are appended to
// volumes without clearing it.
int OsdepVdsManager::findLunVolumes(LunDescriptor& lun, std::vector<std::string>& volumes, std::string* diskNameOut,
                                    bool* diskWalked)
{
    if (diskWalked)
        *diskWalked = false;
    if (!lunIdTypeSupported(lun.lunIdType)) {
        LOG_WARN("findLunVolumes: lunIdTypeSupported failed for %s %d\n", lun.lunId, lun.lunIdType);
        return -1;
    }
    int converted = convertLunDesc(lun, false);
    if (converted != 0) {
        LOG_WARN("findLunVolumes: cannot convert lun id %s to local format\n", lun.lunId);
        return converted;
    }
    std::string diskName;
    int found = findLunDisk(lun, diskName);
    // A lookup that succeeds but names no disk is treated as a failure as well; E_FAIL then stands
    // in for the code in the log.
    if (found < 0 || diskName.empty()) {
        LOG_WARN("findLunVolumes -  findDiskFrom for %s failed with error 0x%x\n", lun.lunId,
                 static_cast<uint32_t>(found < 0 ? found : platform::E_FAIL));
        return -1;
    }
    if (diskNameOut)
        *diskNameOut = diskName;

    std::shared_lock<ReadersWriterLock> lock(cacheLock_);
    // The lock covers both the lookup and the walk over the partitions, since a re-enumeration may
    // replace these records. Elsewhere, too, getDiskFromDeviceName and getVolumeFromDeviceName are
    // called with cacheLock_ held.
    std::shared_ptr<DiskObject> disk = getDiskFromDeviceName(diskName);
    if (!disk) {
        LOG_WARN("findLunVolumes - getDiskFromDeviceName for %s failed\n", diskName);
        return -1;
    }
    if (diskWalked)
        *diskWalked = true;
    for (const std::shared_ptr<PartitionObject>& partition : disk->getPartitions()) {
        // The partition refers to its volume weakly, so the volume may be gone. With three
        // partitions and the second one's volume missing, the caller gets one name, -1 and
        // diskWalked true.
        std::shared_ptr<VolumeObject> volume = partition->getVolume().lock();
        if (!volume) {
            LOG_WARN("findLunVolumes - failed to find volume for partition on Disk %s\n", diskName);
            return -1;
        }
        volumes.push_back(volume->getName());
    }
    return 0;
}

// Returns 0 or -1. A LUN whose disk could not be found is skipped without changing the result; a
// failed unmount or a partly known disk sets -1, and no later success resets it.
int OsdepVdsManager::unmountLun(std::vector<LunDescriptor> luns)
{
    int result = 0;
    for (LunDescriptor lun : luns) {
        std::vector<std::string> volumes;
        bool diskWalked = false;
        if (findLunVolumes(lun, volumes, nullptr, &diskWalked) != 0) {
            LOG_INFO("unmountLun - findLunVolumes failed for %s\n", lun.lunId);
            // A disk whose volumes are only partly known is still let go of as far as they are known, and the
            // failure is reported: answering success would let the appliance take the LUN away while volumes on it
            // stay mounted.
            if (!diskWalked)
                continue;
            result = -1;
        }
        // These are copied names and findLunVolumes has released its lock, so the unmounting runs
        // without cacheLock_.
        for (const std::string& volumeName : volumes) {
            int unmounted = unmountVolume(volumeName, true);
            if (unmounted < 0) {
                LOG_WARN("unmountLun - unmountVolume failed mount point: %s, with error 0x%x\n", volumeName,
                         static_cast<uint32_t>(unmounted));
                result = -1;
                // The cached drive root is left alone here, because the volume may still be
                // mounted.
                continue;
            }
            // Exclusive, as the cached record is changed. The volume is looked up again by name
            // because its record may have been replaced while no lock was held.
            std::unique_lock<ReadersWriterLock> lock(cacheLock_);
            if (std::shared_ptr<VolumeObject> cached = getVolumeFromDeviceName(volumeName))
                cached->setDriveRoot("");
            else
                LOG_INFO("unmountLun - getVolumeFromDeviceName failed for %s\n", volumeName);
            cleanupOSMountPointCache(volumeName);
        }
    }
    return result;
}

// Returns 0 or 1. For each LUN the volumes come first (mount points, flush, dismount, offline) and
// the disk last, so that data still cached for a volume can reach the disk before it goes offline
// and read-only.
int OsdepVdsManager::offlineLun(std::vector<LunDescriptor> luns)
{
    // Refreshes the cached volumes first, because findLunVolumes takes the names to release from
    // the cache.
    reenumerate(false, true, true, false);
    int result = 0;
    for (LunDescriptor lun : luns) {
        std::vector<std::string> volumes;
        std::string diskName;
        bool diskWalked = false;
        if (findLunVolumes(lun, volumes, &diskName, &diskWalked) != 0) {
            LOG_INFO("offlineLun - findLunVolumes failed for %s\n", lun.lunId);
            // As in unmountLun: what is known of a partly known disk is released, and the failure reported.
            if (!diskWalked)
                continue;
            result = 1;
        }
        for (const std::string& volumeName : volumes) {
            int deleted = deleteVolumeMountPoints(volumeName, true, job_hooks::currentJobName());
            if (deleted == kMountPointHeld) {
                // Another job has the volume mounted: it stays online for that job.
                LOG_WARN("offlineLun - volume %s is mounted by another job; it is not taken offline\n", volumeName);
                result = 1;
                continue;
            }
            // Any other failure is recorded, but the volume is still opened and dismounted below.
            if (deleted < 0) {
                LOG_WARN("offlineLun - unmountVolume for volume %s failed: %s\n", volumeName, SystemError(deleted));
                result = 1;
            }
            std::string device = volumeName;
            // With the trailing backslash the name means the root directory of the volume; without
            // it, CreateFile opens the volume device that the control codes need.
            if (!device.empty() && device.back() == '\\')
                device.pop_back();
            platform::HANDLE volume = openExclusive(device);
            if (volume == platform::INVALID_HANDLE_VALUE) {
                SystemError error;
                LOG_WARN("offlineLun - CreateFile failed for volume %s: %s\n", device, error);
                result = 1;
                continue;
            }
            // Flushing comes before the dismount so that buffered writes go out while the file
            // system is still there. A failure in any of the three steps sets the result, and the
            // next step is tried all the same.
            if (!platform::flushFileBuffers(volume)) {
                SystemError error;
                LOG_WARN("offineLun - FlushFileBuffers failed for volume %s: %s\n", device, error);
                result = 1;
            }
            if (!platform::dismountVolume(volume)) {
                SystemError error;
                LOG_WARN("offineLun - FSCTL_DISMOUNT_VOLUME failed for volume %s: %s\n", device, error);
                result = 1;
            }
            if (!platform::volumeOffline(volume)) {
                SystemError error;
                LOG_WARN("offineLun - IOCTL_VOLUME_OFFLINE failed for volume %s: %s\n", device, error);
                result = 1;
            }
            platform::closeHandle(volume);
        }

        platform::HANDLE disk = openExclusive(diskName);
        if (disk == platform::INVALID_HANDLE_VALUE) {
            SystemError error;
            LOG_WARN("offlineLun - CreateFile failed for disk %s: %s\n", diskName, error);
            result = 1;
            continue;
        }
        // The same two bits serve as value and as mask, so both are switched on and the disk's
        // other attributes stay as they are.
        const uint64_t offlineReadOnly = platform::DISK_ATTRIBUTE_OFFLINE | platform::DISK_ATTRIBUTE_READ_ONLY;
        if (!platform::setDiskAttributes(disk, true, offlineReadOnly, offlineReadOnly)) {
            // A disk that keeps no attributes has nothing to set.
            if (platform::getLastError() != platform::ERROR_INVALID_FUNCTION) {
                SystemError error;
                LOG_WARN("offlineLun - IOCTL_DISK_SET_DISK_ATTRIBUTES failed for disk %s: %s\n", diskName, error);
                result = 1;
            }
        }
        platform::closeHandle(disk);
    }
    return result;
}

// staleDevices takes precedence: the mapped path is taken only when it is false and mappedLuns is
// true. Every other combination, both false included, goes to the stale path.
int OsdepVdsManager::removeLun(std::vector<LunDescriptor> luns, const void*, bool staleDevices, bool mappedLuns, bool)
{
    if (!staleDevices && mappedLuns)
        return removeMappedLuns(luns);
    return removeStaleLuns(luns);
}

// Only dynamic disks need work here; a disk that is not found or is not dynamic is skipped without
// an error. The result reports unsupported types and failed conversions, while failures of the
// clean-up itself are only logged.
int OsdepVdsManager::removeStaleLuns(std::vector<LunDescriptor> luns)
{
    int result = 0;
    for (LunDescriptor lun : luns) {
        if (!lunIdTypeSupported(lun.lunIdType)) {
            LOG_INFO("removeLun: lunIdTypeSupported failed for %s %d\n", lun.lunId, lun.lunIdType);
            result = -1;
            continue;
        }
        int converted = convertLunDesc(lun, false);
        if (converted != 0) {
            LOG_INFO("removeLun: cannot convert lun id %s to local format\n", lun.lunId);
            result = converted;
            continue;
        }
        std::string diskName;
        if (findLunDisk(lun, diskName) < 0 || diskName.empty())
            continue;
        VdsObjectId packId{};
        if (!isDynamicDisk(diskName, packId))
            continue;

        // The ids are copied out before the re-enumeration below, which may drop the records of a
        // disk that has vanished. After it, these ids are the only way left to reach the objects
        // in the service.
        VdsObjectId diskId{};
        std::vector<VdsObjectId> volumeIds;
        {
            // The block ends the shared lock before reenumerate, which replaces the cached
            // records.
            std::shared_lock<ReadersWriterLock> lock(cacheLock_);
            if (std::shared_ptr<DiskObject> disk = getDiskFromDeviceName(diskName)) {
                diskId = *disk->getVdsId();
                for (const std::shared_ptr<PartitionObject>& partition : disk->getPartitions()) {
                    if (std::shared_ptr<VolumeObject> volume = partition->getVolume().lock())
                        volumeIds.push_back(*volume->getVdsId());
                    else
                        LOG_WARN("removeLun - failed to find volume for partition on Disk %s\n", diskName);
                }
            } else {
                LOG_WARN("removeLun - getDiskFromDeviceName for %s failed\n", diskName);
            }
        }

        LOG_INFO("removeLun - calling reenumerate Disk & Volume\n");
        // A failure is logged and the clean-up still tried, since it asks the service and not the
        // cache.
        int reenumerated = reenumerate(true, true, true, false);
        if (reenumerated < 0)
            LOG_INFO("removeLun - reenumerate Disk & Volume failed: %s\n", vdsErrorName(reenumerated));
        clearMissingDynamicDisk(packId, diskId, volumeIds);
    }
    return result;
}

void OsdepVdsManager::clearMissingDynamicDisk(const VdsObjectId& packId, const VdsObjectId& diskId,
                                              const std::vector<VdsObjectId>& volumeIds)
{
    // The whole clean-up is one piece of work on the service: its objects are looked up and changed together.
    callVdsService("removeLun", [&] {
        // Must run inside callVdsService, which is why this part is a method of its own and is
        // called from here only.
        clearMissingDynamicDiskHeld(packId, diskId, volumeIds);
        return 0;
    });
}

// Pack and disk are both looked up before anything is changed, so if either is gone no volume is
// deleted. Failed volumes are then deleted before the missing disk is removed from its pack.
void OsdepVdsManager::clearMissingDynamicDiskHeld(const VdsObjectId& packId, const VdsObjectId& diskId,
                                                  const std::vector<VdsObjectId>& volumeIds)
{
    std::shared_ptr<platform::VdsPack> pack;
    platform::HRESULT hr = platform::vdsGetObject(packId, platform::VDS_OT_PACK, nullptr, nullptr, &pack);
    if (hr < 0 || !pack) {
        LOG_INFO("removeLun - getVdsObject Pack failed: %s\n", vdsErrorName(hr < 0 ? hr : platform::E_FAIL));
        return;
    }
    std::shared_ptr<platform::VdsDisk> disk;
    hr = platform::vdsGetObject(diskId, platform::VDS_OT_DISK, &disk, nullptr);
    if (hr < 0 || !disk) {
        LOG_INFO("removeLun - getVdsObject Disk failed: %s\n", vdsErrorName(hr < 0 ? hr : platform::E_FAIL));
        return;
    }
    for (const VdsObjectId& volumeId : volumeIds) {
        std::shared_ptr<platform::VdsVolume> volume;
        hr = platform::vdsGetObject(volumeId, platform::VDS_OT_VOLUME, nullptr, &volume);
        if (hr < 0 || !volume) {
            LOG_INFO("removeLun - getVdsObject Volume failed: %s\n", vdsErrorName(hr < 0 ? hr : platform::E_FAIL));
            // One volume that cannot be looked up does not keep the others, or the disk, from
            // being handled.
            continue;
        }
        platform::VdsVolumeProp volumeProp;
        if ((hr = volume->getProperties(volumeProp)) < 0) {
            LOG_INFO("removeLun - GetProperties of Volume failed: %s\n", vdsErrorName(hr));
            continue;
        }
        // Only a volume the service reports as failed is deleted; one in any other status keeps
        // its data.
        if (volumeProp.status == platform::VDS_VS_FAILED && (hr = volume->deleteVolume(true)) < 0)
            LOG_INFO("removeLun - Delete volume failed: %s\n", vdsErrorName(hr));
    }
    platform::VdsDiskProp diskProp;
    if ((hr = disk->getProperties(diskProp)) < 0) {
        LOG_INFO("removeLun - GetProperties of Disk failed: %s\n", vdsErrorName(hr));
        return;
    }
    // The status is read after the re-enumeration, so a disk that has come back is no longer
    // missing and stays in its pack.
    if (diskProp.status == platform::VDS_DS_MISSING && (hr = pack->removeMissingDisk(diskProp.id)) < 0)
        LOG_INFO("removeLun - RemoveMissingDisk failed: %s\n", vdsErrorName(hr));
}

// Works in two passes: each disk is first taken out of the cluster where needed and checked for
// being online, then all online ones are unmounted together. The result is that of unmountLun
// alone; LUNs skipped in the first pass do not show in it.
int OsdepVdsManager::removeMappedLuns(std::vector<LunDescriptor> luns)
{
    std::vector<LunDescriptor> toUnmount;
    for (LunDescriptor lun : luns) {
        if (!lunIdTypeSupported(lun.lunIdType)) {
            LOG_INFO("removeLun: lunIdTypeSupported failed for %s %d\n", lun.lunId, lun.lunIdType);
            continue;
        }
        if (convertLunDesc(lun, false) != 0) {
            LOG_INFO("removeLun: cannot convert lun id %s to local format\n", lun.lunId);
            continue;
        }
        std::string diskName;
        if (findLunDisk(lun, diskName) < 0 || diskName.empty())
            continue;
        // Refreshes this disk first, so that the cluster and online checks below do not go by an
        // old state.
        refreshDisk(diskName, false);
        if (isClusterDisk(diskName)) {
            if (clusterDiskHelpers()->removeDiskFromCluster(diskName) != 0)
                LOG_INFO("removeLun: removeDiskFromCluster failed for %s\n", diskName);
            else
                onlineDisk(diskName, false); // the cluster leaves a disk it lets go of offline
        }
        // Must follow the onlineDisk above: a disk just released by the cluster would otherwise
        // count as offline and its volumes would not be unmounted. The descriptor is pushed
        // already converted, and findLunVolumes converts it again.
        if (isDiskOnline(diskName))
            toUnmount.push_back(lun);
    }
    // One volume refresh for all LUNs, made after disks were brought online, so that unmountLun
    // can find their volumes in the cache.
    reenumerate(false, true, true, false);
    int result = unmountLun(toUnmount);
    if (result != 0)
        LOG_INFO("removeLun: unmountLun failed with error %d\n", result);
    return result;
}
