// The volumes on the LUNs of a backup image that the appliance mapped to this host for a restore or a mount, each
// described as "logicalVolume" metadata, so the restore side knows what it is to mount.
#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/disk/records/disk_map_details.h"
#include "hostagents/zurozira/disk/records/fs_prop.h"

#include <shared_mutex>

namespace {

// Volumes show up on a disk some time after the disk itself: the partitions are looked for in up to six passes,
// with a pause after each.
constexpr int kLastPass = 5;
constexpr int64_t kPassPauseMs = 3000;
constexpr const char* kSystemReservedLabel = "System Reserved";

} // namespace

int OsdepVdsManager::getFsMetadataFromMappedLuns(const std::map<std::string, bool>& lunBootMap,
                                                 const std::map<std::string, std::string>& localIds,
                                                 std::vector<std::string>& metadata)
{
    std::vector<std::string> disks;
    std::vector<LunDescriptor> lunMaps;
    for (const auto& [lunId, bootDisk] : lunBootMap) {
        LunDescriptor lun;
        lun.lunId = lunId;
        lun.bootDisk = bootDisk;
        lun.pciSlotNumber = 0;
        auto local = localIds.find(lunId);
        setLunLocalIdFromText(local == localIds.end() ? std::string() : local->second, false, lun);
        std::string diskName;
        int result = scanMappedLun(lun, diskName);
        if (result != 0) {
            LOG_WARN("getFsMetadataFromMappedLuns - scanMappedLun for %s failed %d\n", lunId, result);
            return result;
        }
        disks.push_back(diskName);
        lunMaps.push_back(lun);
    }

    std::vector<std::string> volumes;
    for (int pass = 0;; ++pass) {
        volumes.clear();
        bool retry = false;
        for (const std::string& diskName : disks) {
            std::vector<std::string> systemReserved;
            {
                std::shared_lock<ReadersWriterLock> lock(cacheLock_);
                std::shared_ptr<DiskObject> disk = getDiskFromDeviceName(diskName);
                if (!disk)
                    continue;
                if (disk->getPartitions().empty()) {
                    LOG_INFO("getFsMetadataFromMappedLuns - no partitions found on disk %s. Will reenumerate volume "
                             "and retry\n",
                             diskName);
                    retry = true;
                }
                for (const std::shared_ptr<PartitionObject>& partition : disk->getPartitions()) {
                    std::shared_ptr<VolumeObject> volume = partition->getVolume().lock();
                    if (!volume) {
                        LOG_WARN("getFsMetadataFromMappedLuns - failed to find volume for partition on Disk %s\n",
                                 diskName);
                        return -1;
                    }
                    if (volume->getLabel() != kSystemReservedLabel)
                        volumes.push_back(volume->getName());
                    else if (pass == 0)
                        systemReserved.push_back(volume->getName());
                }
            }
            // The unmount takes the cache lock itself (it clears the cached drive root), so it runs once this
            // disk's walk has let the lock go.
            for (const std::string& name : systemReserved)
                unmountVolume(name, true);
        }
        if (retry && pass < kLastPass) {
            int result = reenumerate(false, true, true, false);
            if (result < 0)
                LOG_WARN("getFsMetadataFromMappedLuns - reenumerate Volume failed 0x%x\n", result);
        }
        platform::sleepMs(kPassPauseMs);
        if (!retry || pass == kLastPass)
            break;
    }

    for (const std::string& volumeName : volumes) {
        FsProp prop;
        std::string text;
        int result = getFsMetadata(volumeName, prop, "", {}, lunMaps, text);
        if (result != 0) {
            LOG_WARN("getFsMetadataFromMappedLuns - getFsMetadata for %s failed with error %d\n", volumeName, result);
            return result;
        }
        metadata.push_back(text);
    }
    return 0;
}
