#pragma once
// A restore volume set whose answers a test sets; every operation is recorded as "<operation> <uuid>[ <args>]",
// flags as 0 or 1.
#include "hostagents/zurozira/jobs/backup/records/restore_volume_metadata_map.h"
#include "hostagents/zurozira/model/restore_volume_set.h"
#include "hostagents/zurozira/model/testing/call_log.h"
#include "hostagents/zurozira/model/testing/fake_volume_set_parts.h"
#include "hostagents/zurozira/model/testing/fake_live_volume_group.h"

class FakeRestoreVolumeSet : public FakeVolumeSetParts<RestoreVolumeSet> {
public:
    FakeRestoreVolumeSet(CallLogPtr log, const std::string& uuid);

    std::string getUuid() const override { return uuid; }
    // "initialize <uuid>": takes the uuid of the text's "volumeSet" element, as the set it stands in for does, and
    // keeps the text; answers initializeResult.
    int initialize(const std::string& text) override;
    // "mountVolumes <uuid>" and "unmountVolumes <uuid> <force>", answering mountResult and unmountResult.
    int mountVolumes() override;
    int unmountVolumes(bool force) override;
    std::shared_ptr<LiveVolumeGroup> getLiveVolumeGroup() override { return liveGroup; }
    void getLiveMountPoints(std::vector<std::string>& mountPoints) override;
    void getProtectableEntityXml(std::vector<std::string>& texts) override;
    bool isAffectedForRestore() override;
    bool getUseVolumeMaps() const override { return useVolumeMaps; }
    bool getRescanReqd() override;
    bool getAvoidRescan() override;
    // Sets avoidRescan.
    void setAvoidRescan(bool value) override;
    // Each records its call ("updateVolumesWithLunMaps <uuid> <mode>", "updateVolumesWithRestoreOptions <uuid>
    // <options> <mount flag> <log flag>", "updateVolumesWithVolumeMaps <uuid> <maps joined by ,> <flag>",
    // "setStagingVolumeMaps <uuid> <maps joined by ,>") and answers its result.
    int updateVolumesWithLunMaps(const std::vector<DiskMapDetails>& diskMaps,
                                 const std::map<std::string, std::string>& localIds, int mode) override;
    int updateVolumesWithRestoreOptions(const std::string& restoreOptions, const NameValueCollection& parameters,
                                        bool* mountFlag, bool* logVolume) override;
    int updateVolumesWithVolumeMaps(const std::vector<std::string>& volumeMaps, bool useSourceMountPoint) override;
    void setStagingVolumeMaps(const std::vector<std::string>& volumeMaps) override;
    // The live group's pairs.
    int assignMountPoints(bool skipUnmounted, LiveMountPointList& pairs) override;
    // Appends stagingPairs.
    int assignDefaultMountPoints(StagingMountPointList& pairs) override;
    int scanLiveVolumes(ObjectMappings mappings) override;
    int scanVolumes(ObjectMappings mappings, bool scan) override;
    int exportLiveVolumes() override;
    int importLiveVolumes() override;
    int removeMappedLuns(bool first, bool second) override;
    void fetchVolumeMaps() override;
    std::map<std::string, std::string> fetchMount2BkpVolumeMappings() override;
    // Appends metadataMaps unless metadataMapsResult is set, which it answers with nothing appended.
    int getRestoreVolumeMetadataMaps(std::vector<RestoreVolumeMetadataMap>& maps) override;

    CallLogPtr log;
    std::string uuid;
    std::shared_ptr<FakeLiveVolumeGroup> liveGroup;
    StagingMountPointList stagingPairs;
    std::vector<std::string> entityXml;
    std::map<std::string, std::string> mount2Bkp;
    std::vector<RestoreVolumeMetadataMap> metadataMaps;
    std::string initializedText;
    int initializeResult = 0;
    int mountResult = 0;
    int unmountResult = 0;
    int metadataMapsResult = 0;
    // The mappings the last scan received.
    ObjectMappings lastMappings;
    // What the last LUN-map update received: the disk maps' mapped LUN ids and the local ids.
    std::vector<std::string> lastMappedLuns;
    ObjectMappings lastLocalIds;
    bool affected = true;
    bool useVolumeMaps = false;
    bool rescanReqd = false;
    bool avoidRescan = false;
    int assignDefaultResult = 0;
    int scanLiveResult = 0;
    int scanResult = 0;
    int exportLiveResult = 0;
    int importLiveResult = 0;
    int removeMappedLunsResult = 0;
    int lunMapsResult = 0;
    int restoreOptionsResult = 0;
    int volumeMapsResult = 0;
};
