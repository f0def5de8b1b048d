// The staging volume of a backup on its one staging LUN: partitioned when the LUN is new, otherwise waited for,
// checked for 1 MiB alignment, a dirty file system (repaired with chkdsk as the ChkDsk setting allows) and a file
// system Windows cannot read. A volume that cannot be used is answered with 5578, which makes the appliance revert
// the LUN to its last good copy rather than copy into it.
#include "hostagents/zurozira/disk/osdep_vds_manager.h"

#include "hostagents/zurozira/core/talvoro_logger.h"

#include <mutex>
#include <shared_mutex>

namespace {

constexpr int32_t kEFail = static_cast<int32_t>(0x80004005);

} // namespace

int OsdepVdsManager::getVolumeFromPartitionInfo(const std::string& diskName,
                                                const std::shared_ptr<PartitionObject>& wanted, std::string& volumeName)
{
    if (!wanted) {
        LOG_WARN("getVolumeFromPartitionInfo - partition is null\n");
        return kEFail;
    }
    std::shared_lock<ReadersWriterLock> held(cacheLock_);
    std::shared_ptr<DiskObject> disk = getDiskFromDeviceName(diskName);
    if (!disk) {
        LOG_WARN("getVolumeFromPartitionInfo - disk is NULL\n");
        return kEFail;
    }
    for (const auto& partition : disk->getPartitions()) {
        if (wanted->getStartKey() != 0 &&
            (partition->getStartKey() != wanted->getStartKey() || partition->getLength() != wanted->getLength()))
            continue;
        // A partition without a volume (the reserved partition of a GPT disk) is passed over.
        if (std::shared_ptr<VolumeObject> volume = partition->getVolume().lock()) {
            wanted->setStartingOffset(partition->getStartingOffset());
            volumeName = volume->getName();
            return 0;
        }
    }
    return kEFail;
}

int32_t OsdepVdsManager::getPartitionStyleOfVolume(const std::string& path)
{
    // The lookup may rebuild the cache.
    std::unique_lock<ReadersWriterLock> held(cacheLock_);
    std::shared_ptr<VolumeObject> volume = getVolumeFromPath(path);
    if (!volume)
        return 0;
    for (const auto& partition : volume->getPartitions())
        if (std::shared_ptr<DiskObject> disk = partition->getDisk().lock())
            return disk->getPartitionStyle();
    return 0;
}
