// The restore service's default steps on the host's own (live) volumes: taken away before their data is
// overwritten and brought back afterwards, with their cluster disks taken out of the failover cluster and put back.
#include "hostagents/zurozira/services/restore_service.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/model/live_volume.h"
#include "hostagents/zurozira/model/live_volume_group.h"
#include "rux/common/utils/string_join.h"

#include <algorithm>
#include <set>
#include <vector>

namespace {

constexpr int kProductionUnmountFailed = 5059;
constexpr int kProductionRemountFailed = 5057;
constexpr int kLogVolumeNotFound = 5905;
const char* const kRetainLogOption = "RETAINLOG";

// Journal volumes and volumes of an unknown file system are left alone, as are those the restore does not touch.
bool isHandled(LiveVolume& volume)
{
    return !volume.getDetailsFlag() && !volume.hasUnknownFsType() && volume.getLunMapFlag();
}

} // namespace

bool RestoreService::liveVolumesUntouched() const
{
    if (dataMovementMode_ != kOutOfBand)
        return false;
    return std::any_of(volumeSets_.begin(), volumeSets_.end(),
                       [](const auto& set) { return !set->getUseVolumeMaps(); });
}

int RestoreService::unmountLiveVolumes_Impl(ExecutionResult&)
{
    for (const auto& set : volumeSets_) {
        if (dataMovementMode_ == kOutOfBand && !set->getUseVolumeMaps())
            continue;
        LOG_INFO("Scanning mounted live volumes of volumeset with uuid %s ", set->getUuid());
        int code = set->scanLiveVolumes(objectMappings_);
        if (code != 0) {
            LOG_INFO("RestoreService::unmountLiveVolumes_Impl scanLiveVolumes failed for %s", set->getUuid());
            return code;
        }
    }
    return processUnmountLiveVolumes(true);
}

int RestoreService::mountLiveVolumes_Impl(ExecutionResult&) { return processMountLiveVolumes(true); }

int RestoreService::exportLiveVolumes_Impl(ExecutionResult&)
{
    for (const auto& set : volumeSets_) {
        LOG_INFO("Exporting live volumes of volumeset with uuid %s ", set->getUuid());
        if (int code = set->exportLiveVolumes(); code != 0)
            return code;
    }
    return 0;
}

int RestoreService::importLiveVolumes_Impl(ExecutionResult&)
{
    for (const auto& set : volumeSets_) {
        LOG_INFO("Importing live volumes of volumeset with uuid %s ", set->getUuid());
        if (int code = set->importLiveVolumes(); code != 0)
            return code;
    }
    return 0;
}

int RestoreService::processUnmountLiveVolumes(bool production)
{
    if (liveVolumesUntouched())
        return 0;
    LiveMountPointList mountPoints;
    getLiveVolumeMountPoints(production, mountPoints);
    LiveMountPointList unmounted;
    int code = unmountLiveVolumesHelper(mountPoints, production, unmounted);
    if (code != 0 && production) {
        LOG_WARN("processUnmountLiveVolumes: unmount of production volumes as failed, so remounting volumes\n");
        if (int remountCode = remountProductionVolumes(unmounted); remountCode != 0)
            LOG_WARN("processUnmountLiveVolumes: remounting the production volumes failed, err %d\n", remountCode);
    }
    return code;
}

int RestoreService::processMountLiveVolumes(bool remount)
{
    if (liveVolumesUntouched())
        return 0;
    LiveMountPointList mountPoints;
    getLiveVolumeMountPoints(remount, mountPoints);
    LiveMountPointList mounted;
    int code = mountLiveVolumesHelper(mountPoints, remount, mounted);
    if (code != 0 && !remount) {
        // What this call mounted fresh goes again, its mount points given back.
        LiveMountPointList unmounted;
        unmountLiveVolumesHelper(mounted, false, unmounted);
    }
    return code;
}

int RestoreService::getLiveVolumeMountPoints(bool production, LiveMountPointList& mountPoints)
{
    for (const auto& set : volumeSets_) {
        if (set->isAffectedForRestore())
            set->assignMountPoints(production, mountPoints);
    }
    // A mount point nested in another volume's folder is longer than that volume's: walking from the end
    // unmounts it first, walking from the start mounts it after the volume it lives in.
    sortByMountPointLength(mountPoints);
    return 0;
}

int RestoreService::unmountLiveVolumesHelper(const LiveMountPointList& mountPoints, bool production,
                                             LiveMountPointList& unmounted)
{
    OsdepVdsManager* disks = getVdsManager();

    // The disks under every volume, and those of them that belong to the cluster.
    std::set<std::string> clusterDisks;
    for (auto pair = mountPoints.rbegin(); pair != mountPoints.rend(); ++pair) {
        const std::string& mountPoint = pair->first;
        LOG_INFO("unmountLiveVolumesHelper - iterating over %s", mountPoint);
        if (!isHandled(*pair->second))
            continue;
        std::set<std::string> volumeDisks;
        if (int code = disks->findDisksOfVolume(mountPoint, volumeDisks); code != 0) {
            LOG_WARN("unmountLiveVolumesHelper - findDisksOfVolume for %s failed with error %d", mountPoint, code);
            return code;
        }
        if (disks->isClusteredVolume(mountPoint)) {
            LOG_INFO("unmountLiveVolumesHelper - Volume %s is a Clustered volume on Disks %s", mountPoint,
                     joinStrings(std::vector<std::string>(volumeDisks.begin(), volumeDisks.end()), ", "));
            clusterDisks.insert(volumeDisks.begin(), volumeDisks.end());
        }
        liveVolumeDisks_.insert(volumeDisks.begin(), volumeDisks.end());
    }

    // A clustered volume cannot be taken away while the cluster owns its disk. What the cluster knew of each disk
    // is kept, so the mount that follows can put it back as it was.
    ClusterDiskHelpers* cluster = clusterDiskHelpers();
    for (const std::string& disk : clusterDisks) {
        DiskResourceDetails details;
        if (int code = cluster->getDiskResourceDetails(disk, details); code != 0) {
            LOG_WARN("unmountLiveVolumesHelper - getDiskResourceDetails for %s failed with error %d", disk, code);
            return code;
        }
        if (int code = cluster->removeDiskFromCluster(disk); code != 0) {
            LOG_WARN("unmountLiveVolumesHelper - removeDiskFromCluster for %s failed with error %d", disk, code);
            return code;
        }
        clusterDisks_[disk] = details;
        disks->onlineDiskNoFlag(disk);
    }

    for (auto pair = mountPoints.rbegin(); pair != mountPoints.rend(); ++pair) {
        LiveVolume& volume = *pair->second;
        if (!isHandled(volume))
            continue;
        if (volume.unmountVolume(pair->first, production, false) != 0) {
            LOG_WARN("unmountLiveVolumesHelper: failed to unmount volume %s\n", volume.getUuid());
            return kProductionUnmountFailed;
        }
        if (!production) {
            LOG_INFO("unmountLiveVolumesHelper: releasing mountpoint %s for live volume %s", pair->first,
                     volume.getUuid());
            disks->releaseMountPoint(pair->first, true, "", "");
            volume.setMountPoint("");
            volume.clearMountPoints();
        }
        unmounted.push_back(*pair);
    }
    return 0;
}

int RestoreService::addClusterDisksBack()
{
    std::string errorText;
    int code = clusterDiskHelpers()->addDisksToCluster(clusterDisks_, errorText);
    if (code != 0)
        LOG_WARN("mountLiveVolumesHelper: addDisksToCluster failed %s, err %d", errorText, code);
    return code;
}

int RestoreService::remountLiveVolume(LiveVolume& volume, const std::string& mountPoint)
{
    const std::string options = volume.hasDetailsText1() ? kRetainLogOption : "";
    int code = volume.mountVolume(mountPoint, options, true, mountReplace());
    if (code != 0)
        LOG_WARN("mountLiveVolumesHelper: failed re-mounting live volume %s, err %d", volume.getUuid(), code);
    return code;
}

int RestoreService::mountLiveVolumesHelper(const LiveMountPointList& mountPoints, bool remount,
                                           LiveMountPointList& mounted)
{
    if (int code = addClusterDisksBack(); code != 0)
        return code;
    // The list holds only what was collected or unmounted before: no volume is filtered here.
    for (const auto& pair : mountPoints) {
        LiveVolume& volume = *pair.second;
        if (remount) {
            if (remountLiveVolume(volume, pair.first) != 0)
                return kProductionRemountFailed;
            continue;
        }
        std::string options;
        if (volume.hasDetailsText1())
            findLogVolume(pair.second, options); // without its journal volume the volume is mounted all the same
        LOG_INFO("mountLiveVolumesHelper: Mounting live volume %s at mountpoint %s ", volume.getUuid(), pair.first);
        if (int code = volume.mountVolume(pair.first, options, false, mountReplace()); code != 0)
            return code;
        mounted.push_back(pair);
    }
    return 0;
}

int RestoreService::remountProductionVolumes(LiveMountPointList unmounted)
{
    // Unmounted deepest first, so mounted again in the opposite order: a nested volume needs its parent mounted.
    // One volume that fails does not keep the others offline.
    sortByMountPointLength(unmounted);
    if (int code = addClusterDisksBack(); code != 0)
        return code;
    bool failed = false;
    for (const auto& pair : unmounted) {
        if (remountLiveVolume(*pair.second, pair.first) != 0)
            failed = true;
    }
    return failed ? kProductionRemountFailed : 0;
}

int RestoreService::findLogVolume(const std::shared_ptr<LiveVolume>& liveVolume, std::string& logVolumeName)
{
    const std::string logDeviceId = liveVolume->getDetailsText1();
    for (const auto& set : volumeSets_) {
        std::shared_ptr<LiveVolumeGroup> group = set->getLiveVolumeGroup();
        if (!group)
            continue;
        for (const auto& candidate : group->getVolumes()) {
            if (candidate->getDetailsFlag() && candidate->getUniqueId() == logDeviceId) {
                logVolumeName = candidate->getUuid();
                return 0;
            }
        }
    }
    LOG_WARN("findLogVolume: unable to find log volume for liveVolume %s\n", liveVolume->getUuid());
    return kLogVolumeNotFound;
}
