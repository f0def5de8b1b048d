#pragma once
// The restore volume set as the agent builds it from a "volumeSet" element of the backup's metadata: a live group
// and a staging group, made with the set and kept for its whole life. Most operations go to the staging group
// when one of its volumes is mapped, else to the live group when all of its volumes are, else answer -1 and run
// nothing.
#include "hostagents/zurozira/jobs/backup/records/restore_volume_metadata_map.h"
#include "hostagents/zurozira/model/restore_volume_set.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class DiskMapDetails;
class NameValueCollection;
class NasMountReq;
class RestoreLiveVolumeGroup;
class RestoreStagingVolumeGroup;

class RestoreVolumeSetImpl : public RestoreVolumeSet {
public:
    RestoreVolumeSetImpl();
    // A set over groups made elsewhere (of a kind derived from the restore groups, say); neither may be null.
    RestoreVolumeSetImpl(std::shared_ptr<RestoreLiveVolumeGroup> liveGroup,
                         std::shared_ptr<RestoreStagingVolumeGroup> stagingGroup);
    ~RestoreVolumeSetImpl() override;

    // A restore set takes its staging volumes from the metadata only: the volume is dropped.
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

    // Reads the "volumeSet" element: 0 when some "liveVolumeGroup" and some "stagingVolumeGroup" child were read
    // without failure, -1 when either kind was not, -22 for another root, no "uuid" or no children.
    int initialize(const std::string& text) override;
    // Either group asks for a rescan.
    bool getRescanReqd() override;
    // Both groups avoid the rescan.
    bool getAvoidRescan() override;
    void setAvoidRescan(bool value) override;
    // The live group first; the staging group is left alone when the live group fails.
    int updateVolumesWithLunMaps(const std::vector<DiskMapDetails>& diskMaps,
                                 const std::map<std::string, std::string>& localIds, int mode) override;
    int updateVolumesWithRestoreOptions(const std::string& restoreOptions, const NameValueCollection& parameters,
                                        bool* mountFlag, bool* logVolume) override;
    int updateVolumesWithVolumeMaps(const std::vector<std::string>& volumeMaps, bool useSourceMountPoint) override;
    // The disk manager's NAS checks first (this platform has no NAS client: 1, and no volume changes).
    virtual int updateVolumesFromNasShare(const NasMountReq& request);
    void setStagingVolumeMaps(const std::vector<std::string>& volumeMaps) override;
    int getRestoreVolumeMetadataMaps(std::vector<RestoreVolumeMetadataMap>& maps) override;
    bool isAffectedForRestore() override;
    virtual std::vector<std::shared_ptr<StagingVolume>> getStagingVolumes();
    virtual void getRecoverableEntityXml(std::vector<std::string>& texts);
    int exportLiveVolumes() override;
    int importLiveVolumes() override;
    int scanVolumes(ObjectMappings options, bool scan) override;
    int scanLiveVolumes(ObjectMappings options) override;
    int removeMappedLuns(bool staleDevices, bool mappedLuns) override;
    int mountVolumes() override;
    int unmountVolumes(bool force) override;
    bool getUseVolumeMaps() const override { return useVolumeMaps_; }
    virtual void setUseVolumeMaps(bool value);
    virtual bool getStagingOption() const;
    virtual void setStagingOption(bool value);
    int assignDefaultMountPoints(StagingMountPointList& pairs) override;
    int assignMountPoints(bool skipUnmounted, LiveMountPointList& pairs) override;
    void fetchVolumeMaps() override;
    // Each mapped volume's mount point now to its mount point when backed up (the first pair of a mount point
    // wins); empty when the set is not affected.
    std::map<std::string, std::string> fetchMount2BkpVolumeMappings() override;

    std::shared_ptr<RestoreLiveVolumeGroup> getRestoreLiveVolumeGroup() const { return liveGroup_; }
    std::shared_ptr<RestoreStagingVolumeGroup> getStagingVolumeGroup() const { return stagingGroup_; }

private:
    static constexpr int kNotAffected = -1;

    // The staging group's operation when that group is affected, else the live group's when it is, else -1.
    template <typename StagingCall, typename LiveCall>
    int dispatch(StagingCall staging, LiveCall live);

    std::shared_ptr<RestoreLiveVolumeGroup> liveGroup_;
    std::shared_ptr<RestoreStagingVolumeGroup> stagingGroup_;
    bool useVolumeMaps_ = false;
};
