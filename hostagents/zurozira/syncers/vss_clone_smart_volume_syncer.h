#pragma once
// Copies listed files (or, with no list, a whole folder) out of an image that is mounted already into a folder of
// this host, in the restore direction: the SQL Server databases of a mount or clone. Nothing is mounted, prepared
// or finished by the syncer itself.
#include "hostagents/zurozira/syncers/smart_volume_syncer.h"

class VssCloneSmartVolumeSyncer : public SmartVolumeSyncer {
public:
    VssCloneSmartVolumeSyncer(std::shared_ptr<VolumeSet> volumeSet, const SyncerVolumeMetadataMap& volumeMetadata,
                              const std::string& sourcePath, const std::string& targetPath,
                              const std::string& jobOptions, const std::vector<std::string>& fileList,
                              SessionContext* session);
    ~VssCloneSmartVolumeSyncer() override;

    int32_t mountStagingVolume() override { return 0; }
    int32_t unmountStagingVolume() override { return 0; }
    int32_t prepare() override { return 0; }
    int32_t finish() override { return 0; }
    bool skipNtfsDedup() override { return !fileList_.empty(); }
    std::vector<std::string> getFileList() override { return fileList_; }
    std::string getSource() override { return sourcePath_; }
    std::string getSnapshot() override { return std::string(); }
    std::string getTarget() override { return targetPath_; }

private:
    std::string sourcePath_;
    std::string targetPath_;
    std::vector<std::string> fileList_;
};
