#pragma once
// A smart syncer whose job-specific parts a test sets: source, snapshot and target, the prepare and finish codes,
// the lists, the NAS volume maps and the restore flag. Its steps are recorded in a journal (shared with the disk
// manager's fake, for one order across both); a step can be made to throw, and the copy can be answered without a
// child.
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/jobs/backup/records/nas_volume_map.h"
#include "hostagents/zurozira/syncers/smart_volume_syncer.h"

#include <optional>
#include <string>
#include <vector>

namespace syncers_testing {

struct TestSyncerSetup {
    std::shared_ptr<VolumeSet> volumeSet;
    std::string stagingUuid;
    std::string userName;
    std::string password;
    std::string jobOptions;
    SessionContext* session = nullptr;
    bool noUnmount = false;
    std::string requestedMountPoint;
    std::vector<std::string> applicationOptions;
    bool threadCountOverride = false;
};

class TestSmartSyncer : public SmartVolumeSyncer {
public:
    TestSmartSyncer(core_testing::CallJournal& journal, const TestSyncerSetup& setup);

    // Journal lines "prepare", "sync", "finish" (the mount steps are the disk manager's lines).
    int32_t prepare() override;
    int32_t finish() override;
    // With syncAnswer set: records "sync" and answers it; otherwise runs the copy engine child.
    int32_t sync() override;

    std::string getSource() override { return source; }
    std::string getSnapshot() override { return snapshot; }
    std::string getTarget() override { return target; }
    bool isSnapshotSource() override { return snapshotSource; }
    bool skipNtfsDedup() override { return skipDedup; }
    bool isForce() override { return force; }
    std::vector<std::string> getFileList() override { return files; }
    std::vector<std::string> getOpenFileList() override { return openFiles; }
    bool getVolumeMappings(std::vector<NASVolumeMap>& maps) override;
    void setRestore(bool value) { restore_ = value; }

    std::string source;
    std::string snapshot;
    std::string target;
    bool snapshotSource = false;
    bool skipDedup = false;
    bool force = false;
    std::vector<std::string> files;
    std::vector<std::string> openFiles;
    // Handed out by getVolumeMappings when set.
    std::optional<std::vector<NASVolumeMap>> volumeMaps;
    int32_t prepareCode = 0;
    int32_t finishCode = 0;
    std::optional<int32_t> syncAnswer;
    // Added to the result's error texts by an answered copy.
    std::string syncMessage;
    // The step ("prepare", "sync" or "finish") that throws std::runtime_error.
    std::string throwingStep;

private:
    void enter(const std::string& step);

    core_testing::CallJournal& journal_;
};

// The staging records of a backup volume set for the syncer of the given set uuid.
SyncerVolumeMetadataMap metadataFor(const std::string& stagingUuid);

} // namespace syncers_testing
