// Where a volume's data lies on the host's LUNs: one extent per partition, with the disk's LUN identity.
#include "hostagents/platform/clock.h"
#include "hostagents/platform/com_values.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/disk/records/lun_extent.h"
#include "hostagents/zurozira/disk/thread_volume_cache.h"
#include "rux/common/utils/string_utils.h"

#include <cctype>
#include <mutex>

namespace {

constexpr int kExtentAttempts = 4;
constexpr int64_t kExtentRetryPauseMs = 3000;

// A piece that stands for the whole volume on a LUN that has no partition the cache knows.
LunExtent wholeVolumeExtent(const std::string& lunId, uint64_t size)
{
    LunExtent extent;
    LunDescriptor descriptor;
    descriptor.lunId = lunId;
    extent.setLunDescriptor(descriptor);
    extent.setStartOffset(0);
    extent.setLength(size);
    return extent;
}

} // namespace

int OsdepVdsManager::getLunExtentsFromVolume(const std::shared_ptr<VolumeObject>& volume,
                                             std::vector<LunExtent>& extents)
{
    if (!volume)
        return platform::E_FAIL;
    if (volume->getPartitions().empty() && volume->getFileSystemName() == "CSVFS") {
        LOG_INFO("getLunExtentsFromVolume: Volume %s is a CSV, reporting file system size as extents\n",
                 volume->getName());
        extents.push_back(wholeVolumeExtent(kNoPage83, volume->getSize()));
        return 0;
    }
    if (volume->getPartitions().empty() && volume->isOnNoDisk()) {
        // As a volume that is not on a fixed drive: one piece of its own, named by the volume.
        LOG_INFO("getLunExtentsFromVolume: Volume %s is on no disk, reporting its size as one extent\n",
                 volume->getName());
        extents.push_back(wholeVolumeExtent(upperCased(volume->getName()), volume->getSize()));
        return 0;
    }
    bool added = false;
    for (const auto& partition : volume->getPartitions()) {
        std::shared_ptr<DiskObject> disk = partition->getDisk().lock();
        if (!disk) {
            LOG_WARN("getLunExtentsFromVolume - DiskIndex=%d could not found DiskObject\n", partition->getDiskNumber());
            continue;
        }
        LunDescriptor descriptor;
        descriptor.lunId = disk->getLunId();
        descriptor.lunIdType = 0;
        std::string scsiAddress = disk->getScsiAddress();
        if (!scsiAddress.empty()) {
            descriptor.lunIdType = 1;
            descriptor.lunLocalId = scsiAddress;
        }
        LunExtent extent;
        extent.setLunDescriptor(descriptor);
        extent.setStartOffset(partition->getStartKey());
        extent.setLength(static_cast<uint64_t>(partition->getLength()));
        extents.push_back(extent);
        added = true;
    }
    return added ? 0 : platform::E_FAIL;
}

int OsdepVdsManager::findLunExtents(std::string volume, std::vector<LunExtent>& extents)
{
    VolumeCacheEntry* memo = nullptr;
    if (ThreadVolumeCache* cache = threadVolumeCache()) {
        memo = &(*cache)[volume];
        if (!memo->lunExtents.empty()) {
            extents = memo->lunExtents;
            return 0;
        }
    }

    {
        std::unique_lock<ReadersWriterLock> lock(cacheLock_);
        for (int attempt = 0; attempt < kExtentAttempts; ++attempt) {
            std::shared_ptr<VolumeObject> cached = getVolumeFromPath(volume);
            if (!cached)
                break;
            int result = getLunExtentsFromVolume(cached, extents);
            if (!extents.empty()) {
                if (memo)
                    memo->lunExtents = extents;
                return 0;
            }
            LOG_WARN("findLunExtents - getLunExtentsFromVolume failed for volume %s: %s. retry = %d\n", volume,
                     vdsErrorName(result), attempt);
            platform::sleepMs(kExtentRetryPauseMs);
            // The lock is ours already: the re-enumeration must not take it again.
            int reenumerated = reenumerate(false, true, false, false);
            if (reenumerated != 0)
                LOG_INFO("findLunExtents - reenumerate Volume failed with error 0x%x\n", reenumerated);
        }
    }

    // Not on a cached disk: a volume that is not on a fixed drive (a share, a removable medium) is one piece of
    // its own, named by the volume text.
    std::string mountPoint;
    int result = getVolumeMountPoint(volume, mountPoint);
    if (result != 0) {
        LOG_WARN("findLunExtents - getVolumeMountPoint for %s failed, Error: 0x%x\n", volume, result);
        return -1;
    }
    if (mountPoint.empty() || mountPoint.back() != '\\')
        mountPoint += '\\';
    if (isFixedDrive(mountPoint))
        return -1;
    uint64_t size = 0;
    if (computeSize(volume, size, nullptr) != 0)
        return -1;
    extents.push_back(wholeVolumeExtent(upperCased(volume), size));
    if (memo)
        memo->lunExtents = extents;
    return 0;
}
