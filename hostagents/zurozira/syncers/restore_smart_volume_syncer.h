#pragma once
// Copies a staging volume onto a network share or a folder (file-system and CIFS restores), in the restore
// direction. The share is the set's first entity, connected with the job's credentials before the copy.
#include "hostagents/zurozira/syncers/smart_volume_syncer.h"

class RestoreSmartVolumeSyncer : public SmartVolumeSyncer {
public:
    RestoreSmartVolumeSyncer(std::shared_ptr<VolumeSet> volumeSet, const SyncerVolumeMetadataMap& volumeMetadata,
                             const std::string& userName, const std::string& password, const std::string& jobOptions,
                             SessionContext* session);
    ~RestoreSmartVolumeSyncer() override;

    // 0 once the share is connected, 5663 when it refuses the credentials, -1 when the set names no entity.
    int32_t prepare() override;
    int32_t finish() override { return 0; }

    std::string getSource() override { return getStagingMountPoint(); }
    std::string getSnapshot() override { return std::string(); }
    std::string getTarget() override { return targetPath_; }

private:
    std::string targetPath_;
};
