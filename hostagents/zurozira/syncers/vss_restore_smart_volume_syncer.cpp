/*
 * Runs the base class copy from a mounted staging volume back to a live volume. prepare must come
 * before sync, because it fills in the target path that getTarget returns, while the source is
 * looked up from the staging volume at each call of getSource. The file list given at construction
 * is passed on through its getter.
 */
#include "hostagents/zurozira/syncers/vss_restore_smart_volume_syncer.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/staging_volume.h"
#include "hostagents/zurozira/model/volume_set.h"
#include "hostagents/zurozira/syncers/job_entity.h"

VssRestoreSmartVolumeSyncer::VssRestoreSmartVolumeSyncer(std::shared_ptr<VolumeSet> volumeSet,
                                                         const SyncerVolumeMetadataMap& volumeMetadata,
                                                         const std::string& userName, const std::string& password,
                                                         const std::string& jobOptions,
                                                         const std::vector<std::string>& fileList,
                                                         SessionContext* session)
    : SmartVolumeSyncer(std::move(volumeSet), volumeMetadata, userName, password, jobOptions, session, false,
                        std::string(), {}, false),
      fileList_(fileList)
{
    restore_ = true;
}

VssRestoreSmartVolumeSyncer::~VssRestoreSmartVolumeSyncer() = default;

int32_t VssRestoreSmartVolumeSyncer::prepare()
{
    // A target found earlier is kept, so a repeated prepare does not search the volume metadata
    // again.
    if (!targetPath_.empty())
        return 0;
    targetPath_ = findVssVolumeName(volumeMetadata_);
    if (targetPath_.empty()) {
        LOG_WARN("VssRestoreSmartVolumeSyncer::prepare - volume set %s names no vssvolume entity", getVolumeSetUuid());
        return -1;
    }
    return 0;
}

int32_t VssRestoreSmartVolumeSyncer::sync()
{
    int32_t result = SmartVolumeSyncer::sync();
    if (result != 0)
        LOG_WARN("SyncFilesets: Failed syncing staging volume, err %d", result);
    return result;
}

std::string VssRestoreSmartVolumeSyncer::getSource()
{
    // Without a staging volume there is no path to give, and the caller gets an empty string
    // instead of a null dereference.
    if (!stagingVolume_)
        return std::string();
    const std::vector<std::string>& mountPoints = stagingVolume_->getMountPoints();
    return mountPoints.empty() ? stagingVolume_->getMountPoint() : mountPoints.front();
}
