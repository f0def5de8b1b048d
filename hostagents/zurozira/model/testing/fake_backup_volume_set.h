/*
 * Stands in for a backup volume set in tests of the code that drives one: an operation writes its
 * line to the shared call log and answers a value the test set beforehand, with no disk touched.
 * The live volumes sit in a fake group that the set creates itself and that writes to the same
 * log, so calls on the set, the group and the volumes appear in one sequence. Calls that only hand
 * out a field, such as getUuid or getLunExtents, leave no line.
 */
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
    // Hands out the group that addLiveVolume fills, so a volume added later also shows through a
    // pointer taken earlier.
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

    // What the services' tests do not drive yet: recorded, answered 0 (or nothing).
    int initializeLiveVolumeGroup() override { return record("initializeLiveVolumeGroup"); }
    int initialize(const std::string&) override { return record("initialize"); }
    int mountVolumes() override { return record("mountVolumes"); }
    int prepareUnmountMappedVolumes(bool) override { return record("prepareUnmountMappedVolumes"); }
    int getLiveGroupMetadata(std::string&) override { return record("getLiveGroupMetadata"); }
    int deleteAllSnapshots() override { return record("deleteAllSnapshots"); }
    // Both arguments are left out of the line. Counting with the prefix "snapshotVolume" takes in
    // these lines too, so a count of single-volume snapshots needs the space after the name.
    int snapshotVolumes(int32_t, bool) override { return record("snapshotVolumes"); }
    int snapshotVolume(const std::string& volume, int32_t) override { return record("snapshotVolume", volume); }
    int postFreezeApplicaitonVolumes() override { return record("postFreezeApplicaitonVolumes"); }
    int deleteSnapshots() override { return record("deleteSnapshots"); }
    int deleteSnapshot(const std::string& volume) override { return record("deleteSnapshot", volume); }
    // False for every volume, because record answers 0; the question itself still shows in the
    // log.
    bool hasSnapshot(const std::string& volume) override { return record("hasSnapshot", volume) != 0; }
    std::vector<std::shared_ptr<StagingVolume>> getStagingVolumes() override { return stagingVolumes; }
    // Replaces the details kept so far, and getStagingVolumeDetails appends them to its caller's
    // list, so what is stored here can be read back.
    int setStagingVolumeDetails(const std::vector<StagingVolumeDetails>& details) override
    {
        stagingDetails = details;
        return record("setStagingVolumeDetails");
    }
    std::vector<std::shared_ptr<AuxVolumeDetails>> getAdditionalEntities() override { return {}; }
    int getLogicalVolumeMetadata(std::string&) override { return record("getLogicalVolumeMetadata"); }
    int getVolumeConfigFiles(ConfigFileTable&) override { return record("getVolumeConfigFiles"); }
    int getMetadata(std::string&) override { return record("getMetadata"); }
    void setSnapshotOption(int32_t value) override { record("setSnapshotOption", std::to_string(value)); }
    bool isNasStaging() const override { return nasStaging; }
    void setNasStaging(bool value) override { nasStaging = value; }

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
    // What the operations answer, 0 unless a test changes it. The line is logged before the answer
    // is given, so a call set to fail is in the log as well.
    int scanResult = 0;
    int unmountResult = 0;
    int prepareResult = 0;
    int exportResult = 0;
    int collectResult = 0;
    int computeResult = 0;
    bool nasStaging = false;

private:
    // With uuid "s1", record("deleteSnapshot", "v1") logs "deleteSnapshot s1 v1" and
    // record("initialize") logs "initialize s1". An empty argument adds no trailing space, so it
    // looks the same as none.
    int record(const std::string& operation, const std::string& argument = "")
    {
        log->add(operation + " " + uuid + (argument.empty() ? "" : " " + argument));
        return 0;
    }
};
