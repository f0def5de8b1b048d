// The restore service's default steps on the mapped volumes (the image's volumes that the appliance presents as
// LUNs) and on the applications found on them. In band, the image stands in for the live volumes, so the mount and
// unmount go to the live-volume operations with their production flag false.
#include "hostagents/zurozira/services/restore_service.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/model/managed_entity.h"
#include "hostagents/zurozira/model/mountable_volume.h"

namespace {

// Codes of a mount point that cannot be had, or of a volume or point another job holds: the later volumes would fail
// the same way.
bool endsMappedMount(int code)
{
    return code == 5202 || code == 5517 || code == 5569 || code == 5570 ||
           code == JobMountRecord::kVolumeHeldByAnotherJob || code == JobMountRecord::kTargetHeldByAnotherJob;
}

const char* const kScanStep = "RestoreService::scanMappedVolumes_Impl";

} // namespace

bool RestoreService::isLiveRestoreInPlace(RestoreVolumeSet& set) const
{
    return operationType_ == kOperationRestoreInPlace && set.getUseVolumeMaps();
}

int RestoreService::scanMappedVolumes_Impl(ExecutionResult&)
{
    for (const auto& set : volumeSets_) {
        const std::string uuid = set->getUuid();
        if (!set->getRescanReqd()) {
            LOG_INFO("%s: Rescan not reqd for %s, skipping removeMappedLuns", kScanStep, uuid);
        } else if (rebootRemount_) {
            LOG_INFO("%s: Reboot remount, skipping removeMappedLuns", kScanStep);
        } else if (set->getAvoidRescan()) {
            LOG_INFO("%s: AvoidRescan set %s, skipping removeMappedLuns", kScanStep, uuid);
        } else if (operationType_ != kOperationFileRestore) {
            LOG_INFO("Removing luns of volumeset with uuid %s ", uuid);
            set->removeMappedLuns(true, true);
        } else {
            LOG_INFO("%s: skipping removeMappedLuns for volumeset %s since not needed for File Level Restore\n",
                     kScanStep, uuid);
        }
    }
    // A reboot remount and an avoided rescan spare the LUN removal only: the volumes are still looked for.
    for (const auto& set : volumeSets_) {
        const std::string uuid = set->getUuid();
        if (!set->getRescanReqd()) {
            LOG_INFO("%s: Rescan not reqd for %s, skipping scanMappedVolumes", kScanStep, uuid);
        } else if (operationType_ != kOperationFileRestore) {
            LOG_INFO("Scanning mapped volumes of volumeset with uuid %s ", uuid);
            if (int code = set->scanVolumes(objectMappings_, false); code != 0)
                return code;
        } else {
            LOG_INFO("%s: skipping removeMappedLuns for volumeset %s since not needed for File Level Restore\n",
                     kScanStep, uuid);
        }
    }
    return 0;
}

int RestoreService::mountMappedVolumes_Impl(ExecutionResult&)
{
    for (const auto& set : volumeSets_) {
        if (isLiveRestoreInPlace(*set))
            return 0;
    }
    int code = dataMovementMode_ == kInBand ? processMountLiveVolumes(false) : processMountMappedVolumes();
    if (code != 0)
        return code;

    int remembered = 0;
    for (const auto& set : volumeSets_) {
        LOG_INFO("Scanning mapped volumes of volumeset with uuid %s ", set->getUuid());
        if (int scanCode = set->scanVolumes(objectMappings_, true); scanCode != 0) {
            remembered = scanCode;
            if (endsMappedMount(scanCode))
                break;
        }
    }
    if (remembered != 0) {
        // Nothing of the image stays mounted behind a failed step, what this step mounted included.
        StagingMountPointList mountPoints;
        getMappedVolumeMountPoints(mountPoints);
        unmountMappedVolumesHelper(mountPoints, false);
    }
    return remembered;
}

int RestoreService::processMountMappedVolumes()
{
    // A volume that gets no mount point would be left out of a mount answered OK.
    StagingMountPointList mountPoints;
    if (const int code = getMappedVolumeMountPoints(mountPoints); code != 0) {
        LOG_WARN("RestoreService::processMountMappedVolumes: the mount points of the mapped volumes cannot be had, "
                 "err %d; nothing is mounted",
                 code);
        return code;
    }
    StagingMountPointList mounted;
    int code = mountMappedVolumesHelper(mountPoints, mounted);
    if (code != 0)
        unmountMappedVolumesHelper(mounted, false);
    return code;
}

int RestoreService::getMappedVolumeMountPoints(StagingMountPointList& mountPoints)
{
    int first = 0;
    for (const auto& set : volumeSets_) {
        if (!set->isAffectedForRestore())
            continue;
        if (const int code = set->assignDefaultMountPoints(mountPoints); code != 0 && first == 0)
            first = code;
    }
    sortByMountPointLength(mountPoints);
    return first;
}

int RestoreService::mountMappedVolumesHelper(const StagingMountPointList& mountPoints, StagingMountPointList& mounted)
{
    int remembered = 0;
    for (const auto& pair : mountPoints) {
        if (!pair.second->getLunMapFlag())
            continue;
        int code = pair.second->mountVolume(pair.first, "", false, mountReplace());
        if (code == 0) {
            mounted.push_back(pair);
            continue;
        }
        if (endsMappedMount(code))
            return code;
        remembered = code;
    }
    return remembered;
}

int RestoreService::unmountMappedVolumes_Impl(ExecutionResult&)
{
    for (const auto& set : volumeSets_) {
        if (!isLiveRestoreInPlace(*set))
            set->scanVolumes(objectMappings_, true);
    }
    return dataMovementMode_ == kInBand ? processUnmountLiveVolumes(false) : processUnmountMappedVolumes();
}

int RestoreService::processUnmountMappedVolumes()
{
    for (const auto& set : volumeSets_) {
        if (isLiveRestoreInPlace(*set))
            return 0;
        set->fetchVolumeMaps();
    }
    // A volume without its mount points cannot be unmounted: nothing is, and the unmount fails with what kept
    // them (5054, a mount point that cannot be had), every record of the mount staying for the next try.
    StagingMountPointList mountPoints;
    if (const int code = getMappedVolumeMountPoints(mountPoints); code != 0) {
        LOG_WARN("RestoreService::processUnmountMappedVolumes: the mount points of the mapped volumes cannot be had, "
                 "err %d; nothing is unmounted",
                 code);
        return code;
    }
    return unmountMappedVolumesHelper(mountPoints, force_);
}

int RestoreService::unmountMappedVolumesHelper(const StagingMountPointList& mountPoints, bool force)
{
    OsdepVdsManager* disks = getVdsManager();
    int remembered = 0;
    for (auto pair = mountPoints.rbegin(); pair != mountPoints.rend(); ++pair) {
        MountableVolume& volume = *pair->second;
        if (!volume.getLunMapFlag())
            continue;
        if (int code = volume.unmountVolume(pair->first, false, force); code != 0) {
            // The volume keeps its mount point reserved: it is still mounted there.
            remembered = code;
            continue;
        }
        const std::vector<std::string>& dirs = volume.getMountDirs();
        const std::string mountDir = dirs.empty() ? std::string() : dirs.front();
        LOG_INFO("releasing mountpoint %s of unmounted staging volume %s", pair->first, volume.getUuid());
        disks->releaseMountPoint(pair->first, true, "", mountDir);
        volume.setMountPoint("");
        volume.clearMountPoints();
    }
    return remembered;
}

int RestoreService::mountMappedApplications_Impl(ExecutionResult&, const std::vector<DiskMapDetails>&,
                                                 MountedApplicationMap& mountedApplications, bool mountReplaceRestore)
{
    for (const auto& set : volumeSets_) {
        const std::map<std::string, std::string> mappings = set->fetchMount2BkpVolumeMappings();
        std::vector<std::string> entities;
        set->getProtectableEntityXml(entities);
        for (const std::string& text : entities) {
            ManagedEntity entity(text);
            if (!supportsApplicationType(entity))
                continue;
            std::shared_ptr<Application> mounted =
                getMountedAppInstance(mappings, entity, provisioningOptions_, mountReplaceRestore);
            std::shared_ptr<Application> source = createSourceApplication(entity);
            if (mounted && source)
                mountedApplications.emplace(mounted, source);
        }
    }
    return 0;
}
