#pragma once
// The backup volume set as the agent builds it: a live group and a staging group, made with the set and kept for
// its whole life. The set forwards the job's requests to its groups; it decides which group answers, refuses the
// staging operations while no staging volume has a staging disk, and assembles the set's documents.
#include "hostagents/zurozira/model/backup_volume_set.h"

#include <memory>
#include <string>
#include <vector>

class BackupLiveVolumeGroup;
class BackupStagingVolumeGroup;

class BackupVolumeSetImpl : public BackupVolumeSet {
public:
    BackupVolumeSetImpl();
    ~BackupVolumeSetImpl() override;

    void addStagingVolume(const std::shared_ptr<StagingVolume>& volume) override;
    std::shared_ptr<StagingVolume> findStagingVolume(const std::string& uuid) override;
    std::shared_ptr<MountableVolume> getLiveVolume(const std::string& uuid, bool useSnapshot,
                                                   bool& isSnapshot) override;
    void getLiveVolumeUuids(std::vector<std::string>& uuids) override;
    int getSyncerVolumeMetadataMaps(std::vector<SyncerVolumeMetadataMap>& maps) override;
    void getProtectableEntityXml(std::vector<std::string>& texts) override;
    int removeMappedVolumes() override;
    void setMevSanPorts(const std::vector<SanPortDetails>& ports) override;
    void setHostSanPorts(const std::vector<SanPortDetails>& ports) override;
    std::shared_ptr<LiveVolumeGroup> getLiveVolumeGroup() override;
    void getLiveMountPoints(std::vector<std::string>& mountPoints) override;

    int initializeLiveVolumeGroup() override;
    int initialize(const std::string& text) override;
    int scanVolumes(bool& removeStale, bool& mapped) override;
    int mountVolumes() override;
    int prepareUnmountMappedVolumes(bool unused) override;
    int unmountVolumes(bool force) override;
    int prepareVolumes(bool fixUnaligned) override;
    int exportVolumes() override;
    void setLunExtents(std::vector<LunExtent> extents) override;
    std::vector<LunExtent> getLunExtents() const override;
    int getLiveGroupMetadata(std::string& metadata) override;
    int deleteAllSnapshots() override;
    int snapshotVolumes(int32_t value, bool withDevice) override;
    int snapshotVolume(const std::string& uuid, int32_t value) override;
    int postFreezeApplicaitonVolumes() override;
    int deleteSnapshots() override;
    int deleteSnapshot(const std::string& uuid) override;
    bool hasSnapshot(const std::string& uuid) override;
    std::vector<std::shared_ptr<StagingVolume>> getStagingVolumes() override;
    void getStagingVolumeDetails(std::vector<StagingVolumeDetails>& details) override;
    int setStagingVolumeDetails(const std::vector<StagingVolumeDetails>& details) override;
    std::vector<std::shared_ptr<AuxVolumeDetails>> getAdditionalEntities() override;
    // With active staging volumes the staging group's document, computed once and kept; otherwise the live
    // group's, computed anew on every call. A failure keeps the text held before.
    int computeLogicalVolumeMetadata() override;
    int getLogicalVolumeMetadata(std::string& metadata) override;
    // Nothing of the staging group is handed on when the live group fails.
    int getVolumeConfigFiles(ConfigFileTable& files) override;
    // "volumeSet" with the staging group's element first, then the live group's.
    int getMetadata(std::string& metadata) override;
    int collectConfigFiles() override;
    void setSnapshotOption(int32_t value) override;
    bool isNasStaging() const override;
    void setNasStaging(bool value) override;

    std::shared_ptr<BackupLiveVolumeGroup> getBackupLiveVolumeGroup() const { return liveGroup_; }
    std::shared_ptr<BackupStagingVolumeGroup> getBackupStagingVolumeGroup() const { return stagingGroup_; }

private:
    // Whether a staging operation may run: some staging volume has a staging disk.
    bool hasActiveStagingVolumes();

    std::string logicalVolumeMetadata_;
    std::shared_ptr<BackupLiveVolumeGroup> liveGroup_;
    std::shared_ptr<BackupStagingVolumeGroup> stagingGroup_;
};
