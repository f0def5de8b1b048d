#pragma once
// Copies a staging volume back onto the live volume it was taken from (out-of-band VSS restores), in the restore
// direction; the live volume is the set's "vssvolume" entity unless a target was given before.
#include "hostagents/zurozira/syncers/smart_volume_syncer.h"

class VssRestoreSmartVolumeSyncer : public SmartVolumeSyncer {
public:
    VssRestoreSmartVolumeSyncer(std::shared_ptr<VolumeSet> volumeSet, const SyncerVolumeMetadataMap& volumeMetadata,
                                const std::string& userName, const std::string& password, const std::string& jobOptions,
                                const std::vector<std::string>& fileList, SessionContext* session);
    ~VssRestoreSmartVolumeSyncer() override;

    // 0, or -1 when no target is set and the set names no "vssvolume" entity.
    int32_t prepare() override;
    int32_t finish() override { return 0; }
    // The copy; a failure is logged.
    int32_t sync() override;

    bool skipNtfsDedup() override { return !fileList_.empty(); }
    std::vector<std::string> getFileList() override { return fileList_; }
    // The staging volume's first current mount point, else its own mount point.
    std::string getSource() override;
    std::string getSnapshot() override { return std::string(); }
    std::string getTarget() override { return targetPath_; }

private:
    std::string targetPath_;
    std::vector<std::string> fileList_;
};
