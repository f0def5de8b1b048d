#pragma once
// A backup volume set whose answers a test sets; every operation is recorded as "<operation> <uuid>[ <args>]",
// flags as 0 or 1.
#include "hostagents/zurozira/model/backup_volume_set.h"
#include "hostagents/zurozira/model/testing/call_log.h"
#include "hostagents/zurozira/model/testing/fake_volume_set_parts.h"
#include "hostagents/zurozira/model/testing/fake_live_volume.h"
#include "hostagents/zurozira/model/testing/fake_live_volume_group.h"

class FakeBackupVolumeSet : public FakeVolumeSetParts<BackupVolumeSet> {
public:
    FakeBackupVolumeSet(CallLogPtr log, const std::string& uuid);

    std::string getUuid() const override { return uuid; }
    std::shared_ptr<LiveVolumeGroup> getLiveVolumeGroup() override { return liveGroup; }
    void getLiveMountPoints(std::vector<std::string>& mountPoints) override;
    void getProtectableEntityXml(std::vector<std::string>& texts) override;
    // Sets the mapped flag to scanMappedAfter after recording both flags.
    int scanVolumes(bool& removeStale, bool& mapped) override;
    int unmountVolumes(bool force) override;
    int prepareVolumes(bool fixUnaligned) override;
    int exportVolumes() override;
    int collectConfigFiles() override;
    void getStagingVolumeDetails(std::vector<StagingVolumeDetails>& details) override;
    int computeLogicalVolumeMetadata() override;
    void setLunExtents(std::vector<LunExtent> extents) override;
    std::vector<LunExtent> getLunExtents() const override { return lunExtents; }

    // Adds a live volume to the live group and gives it back.
    std::shared_ptr<FakeLiveVolume> addLiveVolume(const std::string& volumeUuid, const std::string& mountPoint,
                                                  const std::string& fsType = "NTFS");

    CallLogPtr log;
    std::string uuid;
    std::shared_ptr<FakeLiveVolumeGroup> liveGroup;
    // Handed out after the live group's mount points: how a test gives out one the group would leave out.
    std::vector<std::string> extraLiveMountPoints;
    std::vector<std::string> entityXml;
    std::vector<StagingVolumeDetails> stagingDetails;
    std::vector<LunExtent> lunExtents;
    int scanResult = 0;
    int unmountResult = 0;
    int prepareResult = 0;
    int exportResult = 0;
    int collectResult = 0;
    int computeResult = 0;
};
