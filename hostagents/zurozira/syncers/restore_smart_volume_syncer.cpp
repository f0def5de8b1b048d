#include "hostagents/zurozira/syncers/restore_smart_volume_syncer.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/win_net_drive.h"
#include "hostagents/zurozira/model/managed_entity.h"
#include "hostagents/zurozira/model/volume_set.h"
#include "hostagents/zurozira/syncers/job_entity.h"

namespace {

constexpr int32_t kCifsAuthenticationFailed = 5663;

} // namespace

RestoreSmartVolumeSyncer::RestoreSmartVolumeSyncer(std::shared_ptr<VolumeSet> volumeSet,
                                                   const SyncerVolumeMetadataMap& volumeMetadata,
                                                   const std::string& userName, const std::string& password,
                                                   const std::string& jobOptions, SessionContext* session)
    : SmartVolumeSyncer(std::move(volumeSet), volumeMetadata, userName, password, jobOptions, session, false,
                        std::string(), {}, false)
{
    restore_ = true;
}

RestoreSmartVolumeSyncer::~RestoreSmartVolumeSyncer() = default;

int32_t RestoreSmartVolumeSyncer::prepare()
{
    std::shared_ptr<ManagedEntity> entity = readFirstEntity(volumeMetadata_);
    if (!entity) {
        LOG_WARN("RestoreSmartVolumeSyncer::prepare - volume set %s names no entity to restore to", getVolumeSetUuid());
        return -1;
    }
    // The connection stays; the impersonation that made it ends with this object.
    WinNetDrive drive;
    if (!drive.connect(entity->getName(), userName_, password_))
        return kCifsAuthenticationFailed;
    targetPath_ = entity->getName();
    return 0;
}
