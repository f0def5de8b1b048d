#pragma once
// A host for the change-tracking backup service's tests: a fresh platform root with the agent's connector.conf,
// one Hyper-V machine "vm1" on the Hyper-V fixture whose files lie on the volumes the disk manager's fake knows, the
// cluster's and the change tracker's fakes, a clock whose sleeps pass at once, and the service with its syncers
// taken from scripts.
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/cluster/testing/scripted_cluster_comm.h"
#include "hostagents/zurozira/common/testing/gated_clock.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/hyperv/testing/hyperv_fixture.h"
#include "hostagents/zurozira/jobs/aux/file_change_tracker.h"
#include "hostagents/zurozira/model/backup_staging_volume.h"
#include "hostagents/zurozira/model/backup_volume_set.h"
#include "hostagents/zurozira/model/backup_volume_set_factory.h"
#include "hostagents/zurozira/model/backup_volume_set_impl.h"
#include "hostagents/zurozira/model/records/virtual_disk.h"
#include "hostagents/zurozira/session/execution_result.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/plain_socket_stream.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/syncers/testing/syncer_results.h"
#include "hostagents/zurozira/syncers/vss_backup_smart_volume_syncer.h"
#include "hostagents/zurozira/virtualization/rct_backup_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace rct_testing {

inline constexpr const char* kVm = "vm1";
inline constexpr const char* kVmId = "0b7a5f0e-0000-4000-8000-0000000000a1";
inline constexpr const char* kWriter = "Microsoft Hyper-V VSS Writer";
inline constexpr uint64_t kGiB = 1073741824ull;

// What one scripted syncer answers, and what the service gave it.
struct SyncerScript {
    int openResult = 0;
    // One result per poll; the last one stays.
    std::vector<ExecutionResult> polls{ExecutionResult(ExecutionResult::kStatusSuccess, 0)};
    int64_t bytesCopied = 0;

    std::string setUuid;
    std::vector<std::string> files;
    std::string rctIds;
    bool useRct = false;
    bool lowSplash = false;
    bool mountSnapshot = true;
    size_t polled = 0;
    bool stopRequested = false;
    bool waited = false;
};

using syncers_testing::failed;
using syncers_testing::finished;
using syncers_testing::running;

// A copy syncer whose thread never starts: it answers from its script and notes what it was given.
class ScriptedSyncer : public VssBackupSmartVolumeSyncer {
public:
    ScriptedSyncer(std::shared_ptr<VolumeSet> set, const SyncerVolumeMetadataMap& map,
                   std::shared_ptr<SyncerScript> script)
        : VssBackupSmartVolumeSyncer(std::move(set), map, "", "", "", nullptr, {}, nullptr, false, "", {}),
          script_(std::move(script))
    {
        setBytesCopied(script_->bytesCopied);
    }

    int open(void*) override
    {
        script_->files = getFileList();
        script_->rctIds = getRctIds();
        script_->useRct = getUseRct();
        script_->lowSplash = getLowSplash();
        return script_->openResult;
    }
    int wait() override
    {
        script_->waited = true;
        return 0;
    }
    ExecutionResult getExecutionResult() override
    {
        const size_t at = std::min(script_->polled, script_->polls.size() - 1);
        ++script_->polled;
        return script_->polls[at];
    }
    void requestStop() override
    {
        script_->stopRequested = true;
        VssBackupSmartVolumeSyncer::requestStop();
    }
    void setMountSnapshot(bool value) override
    {
        script_->mountSnapshot = value;
        VssBackupSmartVolumeSyncer::setMountSnapshot(value);
    }

private:
    std::shared_ptr<SyncerScript> script_;
};

// The service with its syncers taken from the queued scripts (a default one when none is left).
class ScriptedRctService : public RctBackupService {
public:
    explicit ScriptedRctService(SessionContext* session) : RctBackupService(nullptr, session) {}

    std::deque<std::shared_ptr<SyncerScript>> scripts;
    std::vector<std::shared_ptr<SyncerScript>> made;

protected:
    std::unique_ptr<VssBackupSmartVolumeSyncer> makeSyncer(const std::shared_ptr<BackupVolumeSet>& set,
                                                           const SyncerVolumeMetadataMap& map) override
    {
        std::shared_ptr<SyncerScript> script = scripts.empty() ? std::make_shared<SyncerScript>() : scripts.front();
        if (!scripts.empty())
            scripts.pop_front();
        script->setUuid = set->getUuid();
        made.push_back(script);
        return std::make_unique<ScriptedSyncer>(set, map, script);
    }
};

// The activity monitor's tracked files, as the service sees them.
class FakeTracker : public FileChangeTracker {
public:
    struct State {
        std::set<std::wstring> tracked;
        std::vector<std::wstring> stopped;
        bool reachable = true;
    };
    explicit FakeTracker(State& state) : state_(state) {}
    bool queryTrackedFiles() override { return state_.reachable; }
    bool isTracked(const std::wstring& path) override { return state_.tracked.count(path) != 0; }
    bool selectBitmap(const std::wstring&, BitmapEntry&, int64_t, const char*&) override { return false; }
    std::shared_ptr<ChangeBitmap> getChangedBlocks(const std::wstring&, const BitmapEntry&) override { return {}; }
    bool stopTracking(const std::wstring& path) override
    {
        state_.stopped.push_back(path);
        state_.tracked.erase(path);
        return true;
    }
    uint64_t startTracking(const std::wstring&, GUID*, uint64_t*, uint64_t*, uint32_t*) override { return 0; }
    bool deleteBitmaps(const std::wstring&, int) override { return false; }
    bool synchronizeBitmaps(uint64_t) override { return false; }

private:
    State& state_;
};

// A job's session with an appliance link whose end of the job a test can mark.
class EngineSession : public SessionContext {
public:
    MevEngineMessenger* getMessenger() override { return &messenger; }
    PlainSocketStream stream;
    MevEngineMessenger messenger{nullptr, stream};
};

class RctHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(root_.path() / "drives" / "C" / "Agent" / "config");
        ConnectorConfig::instance()->setConfigDirectory("C:\\Agent\\config");
        connectorConf("");
        savedLevel_ = TalvoroLogger::instance()->threshold(LogChannel::GENERIC);
        TalvoroLogger::instance()->setLevel(LogChannel::GENERIC, LogLevel::DEBUG, true);
        setBackupVolumeSetMaker([] { return std::make_shared<BackupVolumeSetImpl>(); });
        setFileChangeTracker(std::make_unique<FakeTracker>(tracking_));
        hyperv_.addMachine(kVm, kVmId);
        for (const char* volume : {"C:\\", "E:\\", "F:\\"})
            addVolume(volume);
        // Every test names a job of its own: the change-tracking decision is cached per job for half an hour.
        static int jobs = 0;
        session_.setJobName("RctJob" + std::to_string(++jobs));
    }
    void TearDown() override
    {
        setFileChangeTracker(nullptr);
        setBackupVolumeSetMaker(nullptr);
        TalvoroLogger::instance()->setLevel(LogChannel::GENERIC, savedLevel_, true);
        ConnectorConfig::instance()->setConfigDirectory("");
    }

    void connectorConf(const std::string& text)
    {
        std::ofstream(root_.path() / "drives" / "C" / "Agent" / "config" / "connector.conf") << text;
    }
    // A volume the disk manager knows by one mount point of the same name.
    void addVolume(const std::string& name)
    {
        disks_.volumeMountPoints[name] = {name};
        disks_.volumeUuids[name] = "\\\\?\\Volume{" + name.substr(0, 1) + "}\\";
        disks_.sizes[name] = {100 * kGiB, kGiB};
        disks_.lunExtents[name] = {};
        FsProp prop;
        prop.fsType = "NTFS";
        prop.blockSize = 4096;
        disks_.fsProps[name] = {prop, name};
    }

    static VmBackupFile file(VmBackupFileKind kind, const std::string& path, const std::string& volume,
                             std::shared_ptr<VirtualDisk> disk = nullptr)
    {
        VmBackupFile entry;
        entry.kind = kind;
        entry.path = platform::fromUtf8(path);
        entry.volume = volume;
        entry.disk = std::move(disk);
        return entry;
    }
    static std::shared_ptr<VirtualDisk> disk(const std::string& path, uint64_t capacity, bool boot = false,
                                             uint64_t fileSize = 0)
    {
        auto value = std::make_shared<VirtualDisk>();
        value->fileName = path;
        value->maximumCapacity = capacity;
        value->fileSize = fileSize;
        value->boot = boot;
        return value;
    }
    // The machine's files as both modes list them.
    void machineFiles(const std::vector<VmBackupFile>& files)
    {
        hyperv_.backupFiles[kVmId][kVmBackupWithoutCheckpoint] = files;
        hyperv_.backupFiles[kVmId][kVmBackupFromCheckpoint] = files;
    }
    // A machine with its configuration and a boot disk of 40 GiB on C:, and a data disk of 40 GiB on E:.
    void twoVolumeMachine()
    {
        auto boot = hyperv_.addDisk(kVmId, "C:\\VMs\\vm1\\boot.vhdx", true, 40 * kGiB, kGiB);
        auto data = hyperv_.addDisk(kVmId, "E:\\VMs\\vm1\\data.vhdx", false, 40 * kGiB, kGiB);
        machineFiles({file(VmBackupFileKind::configuration, "C:\\VMs\\vm1\\vm1.vmcx", "C:\\"),
                      file(VmBackupFileKind::currentDisk, "C:\\VMs\\vm1\\boot.vhdx", "C:\\", boot),
                      file(VmBackupFileKind::currentDisk, "E:\\VMs\\vm1\\data.vhdx", "E:\\", data)});
    }

    static BackupItem item(const std::string& options = "", const std::string& type = kWriter,
                           const std::string& name = kVm)
    {
        BackupItem value;
        value.setName(name);
        value.setType(type);
        value.setPath(kVmId);
        value.setOptions(options);
        return value;
    }
    int add(RctBackupService& service, BackupItem value)
    {
        BackupService::VirtualDisks disks;
        return service.addAppForSnapshot_Impl(value, disks);
    }
    int identify(RctBackupService& service)
    {
        ConfigFileTable targets;
        return service.identifyBackupTargets_Impl(result_, targets);
    }
    // The staging volumes of the service's one set: "<source volume> <staging size>".
    std::vector<std::string> stagingVolumes(RctBackupService& service)
    {
        std::vector<std::string> out;
        for (const std::shared_ptr<BackupVolumeSet>& set : service.getVolumeSets())
            for (const std::shared_ptr<StagingVolume>& volume : set->getStagingVolumes()) {
                auto staging = std::dynamic_pointer_cast<BackupStagingVolume>(volume);
                out.push_back(volume->getProtectableEntities().front()->getName() + " " +
                              std::to_string(staging ? staging->getStagingSize() : 0));
            }
        return out;
    }
    // The change identifiers of every staging volume, in order.
    std::vector<std::string> changeIds(RctBackupService& service)
    {
        std::vector<std::string> out;
        for (const std::shared_ptr<BackupVolumeSet>& set : service.getVolumeSets()) {
            std::vector<StagingVolumeDetails> details;
            set->getStagingVolumeDetails(details);
            for (const StagingVolumeDetails& volume : details)
                out.push_back(volume.getChangeId());
        }
        return out;
    }
    // Gives every staging volume the change identifier the appliance sends with its staging disk.
    void applianceChangeId(RctBackupService& service, const std::string& changeId)
    {
        for (const std::shared_ptr<BackupVolumeSet>& set : service.getVolumeSets()) {
            std::vector<StagingVolumeDetails> details;
            set->getStagingVolumeDetails(details);
            for (StagingVolumeDetails& volume : details)
                volume.setChangeId(changeId);
            set->setStagingVolumeDetails(details);
        }
    }
    bool logged(const std::string& text) { return log_.text().find(text) != std::string::npos; }

    core_testing::TempPlatformRoot root_{"rct-backup"};
    core_testing::LogCapture log_;
    core_testing::CallJournal journal_;
    hyperv_testing::HypervFixture hyperv_{journal_};
    disk_testing::RecordingVdsManager disks_{journal_};
    cluster_testing::ScriptedClusterComm cluster_;
    FakeTracker::State tracking_;
    common_testing::GatedClock clock_;
    EngineSession session_;
    ExecutionResult result_;
    int savedLevel_ = LogLevel::INFO;
};

} // namespace rct_testing
