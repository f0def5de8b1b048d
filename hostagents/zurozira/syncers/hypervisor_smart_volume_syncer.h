#pragma once
// Copies the listed disk files of a virtual machine out of one mounted restore volume into the machine's folder, in
// the restore direction: each file lands at its path below the volume's mount point, below the folder.
#include "hostagents/zurozira/syncers/smart_volume_syncer.h"

class HypervisorSmartVolumeSyncer : public SmartVolumeSyncer {
public:
    HypervisorSmartVolumeSyncer(std::shared_ptr<VolumeSet> volumeSet, const SyncerVolumeMetadataMap& volumeMetadata,
                                const std::vector<std::string>& files, SessionContext* session,
                                const std::string& destinationFolder);
    ~HypervisorSmartVolumeSyncer() override;

    int32_t prepare() override { return 0; }
    int32_t finish() override { return 0; }
    bool skipNtfsDedup() override { return !files_.empty(); }
    std::vector<std::string> getFileList() override { return files_; }
    // The staging volume's mount point; empty without a staging volume.
    std::string getSource() override;
    std::string getSnapshot() override { return std::string(); }
    std::string getTarget() override { return destinationFolder_; }

private:
    std::string destinationFolder_;
    std::vector<std::string> files_;
};
