// The out-of-band copy step over the syncers' stand-in copy engine: every staging volume copied at once, the
// progress of the copies, a failing copy, cancellation and the job's end, what each copy is given, and the in-band
// variant that only measures.
#include "hostagents/zurozira/vss/backup/vss_oob_app_backup_handler.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/registry.h"
#include "hostagents/platform/system_tools.h"
#include "hostagents/platform/vss_service.h"
#include "hostagents/platform/vss_snapshot_set.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/zurozira/common/velmor_exit_codes.h"
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/model/records/aux_volume_details.h"
#include "hostagents/zurozira/disk/records/volume_details.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/jobs/aux/file_change_tracker.h"
#include "hostagents/zurozira/jobs/backup/backup_statistics.h"
#include "hostagents/zurozira/model/records/syncer_volume_metadata_map.h"
#include "hostagents/zurozira/model/staging_volume.h"
#include "hostagents/zurozira/model/testing/fake_backup_volume_set.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/session/execution_result.h"
#include "hostagents/zurozira/vss/backup/tests/oob_test_support.h"
#include "hostagents/zurozira/vss/backup/vss_backup_service.h"
#include "hostagents/zurozira/vss/restore/app_service.h"
#include "hostagents/zurozira/vss/testing/fake_vss_requestor.h"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace writers = VssWriterNames;
using Lines = std::vector<std::string>;
using oob_testing::eventually;

// Real time passes a thousandth of what is slept; the copy step's own sleeps (its polls) first run the test's hook
// on the step's thread.
class PollClock final : public platform::Clock {
public:
    PollClock() { platform::setClock(this); }
    ~PollClock() override { platform::setClock(nullptr); }
    std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steadyNow() override { return std::chrono::steady_clock::now(); }
    void sleepFor(std::chrono::milliseconds duration) override
    {
        if (std::this_thread::get_id() == stepThread && onPoll) {
            ++polls;
            onPoll(polls);
        }
        std::this_thread::sleep_for(std::max(duration / 1000, std::chrono::milliseconds(1)));
    }

    std::thread::id stepThread = std::this_thread::get_id();
    std::function<void(int)> onPoll;
    int polls = 0;
};

// Whatever the requestor is asked on the way is journalled; each volume's snapshot is found.
class CopyRequestor : public vss_testing::FakeVssRequestor {
public:
    CopyRequestor(Record& record, Lines& journal) : FakeVssRequestor(record), journal_(journal)
    {
        for (const char* volume : {"E:\\", "F:\\", "G:\\", "H:\\"})
            snapshotDevices[volume] = std::string("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy") + volume[0];
    }
    int mountSnapDeviceForPrimaryVol(const std::string& volume, std::string& snapshotDevice) override
    {
        // Every copy asks at once, each on its own thread.
        std::lock_guard<std::mutex> hold(mutex_);
        return FakeVssRequestor::mountSnapDeviceForPrimaryVol(volume, snapshotDevice);
    }
    int32_t notifyWritersOnBackupComplete(bool succeeded) override
    {
        journal_.push_back(std::string("backupComplete ") + (succeeded ? "true" : "false"));
        return 0;
    }
    void logVssDiagnostics() override {}

private:
    std::mutex mutex_;
    Lines& journal_;
};

// The requestor of a job over the platform's VSS service; the job model's entry points are not used here.
class PlatformRequestor : public VssRequestor {
public:
    int discoverApplications(ApplicationList&, int, bool, bool) override { return -1; }
    int initializeComponentsForBackup(const ApplicationList&, const GUID&, bool, int) override { return -1; }
    void logVssDiagnostics() override {}
};


// An application service that lists each volume's files and excludes as the test says, and journals the
// handler's clean-up of change tracking.
class ListingService : public AppService {
public:
    explicit ListingService(Lines& journal) : AppService(nullptr, nullptr), journal_(journal) {}
    bool supportsWriter(const std::string&) override { return false; }
    std::vector<std::string> getFileListForApplications(const ApplicationList&, const std::string& volume,
                                                        bool) override
    {
        return files[volume];
    }
    std::vector<std::string> getExcludeFileList(const ApplicationList&, const std::string& volume) override
    {
        return excludes[volume];
    }
    void deleteTrackingBitmaps(const ApplicationList&, int mode) override
    {
        journal_.push_back("deleteTrackingBitmaps " + std::to_string(mode));
    }

    std::map<std::string, std::vector<std::string>> files;
    std::map<std::string, std::vector<std::string>> excludes;

private:
    Lines& journal_;
};

class Handler : public VssOOBAppBackupHandler {
public:
    using VssOOBAppBackupHandler::VssOOBAppBackupHandler;
    using VssBackupHandler::appServices;
};

// A volume set whose staging volumes are mounted already, each with the syncer's metadata the test gives.
class MountedStagingSet : public FakeBackupVolumeSet {
public:
    explicit MountedStagingSet(const std::string& uuid) : FakeBackupVolumeSet(std::make_shared<CallLog>(), uuid) {}
    void add(const std::string& stagingUuid, const std::string& mountPoint, const Lines& entityXmls)
    {
        auto staging = std::make_shared<StagingVolume>();
        staging->setUuid(stagingUuid);
        staging->setMountPoint(mountPoint);
        addStagingVolume(staging);
        SyncerVolumeMetadataMap map;
        VolumeDetails details;
        details.setVolUuid(stagingUuid);
        map.setVolumeDetails(details);
        map.setEntityXmls(entityXmls);
        maps.push_back(map);
    }
    void getSyncerVolumeMetadataMaps(std::vector<SyncerVolumeMetadataMap>& out) override
    {
        out.insert(out.end(), maps.begin(), maps.end());
    }
    std::vector<std::shared_ptr<AuxVolumeDetails>> getAdditionalEntities() override { return additional; }

    std::vector<SyncerVolumeMetadataMap> maps;
    std::vector<std::shared_ptr<AuxVolumeDetails>> additional;
};

// A line as the engine prints it, behind its logger's prefix.
std::string engineLine(const std::string& text) { return "2026-12-14 07:00:01.000 GEN-INFO  [18] " + text + "\n"; }

std::string entity(const std::string& name, const std::string& type)
{
    return "<entity entityName=\"" + name + "\" entityType=\"" + type + "\"/>";
}

class OobCopyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_.path()));
        for (const char* folder : {"drives/C/Agent/config", "drives/C/Agent/tmpdata", "scripts"})
            fs::create_directories(root_.path() / folder);
        ConnectorConfig::instance()->setConfigDirectory("C:\\Agent\\config");
        configure("");
        savedPaths_ = *InstallationPaths::instance();
        InstallationPaths::instance()->tmpDataDir = "C:\\Agent\\tmpdata";
        InstallationPaths::instance()->executablePath =
            (fs::read_symlink("/proc/self/exe").parent_path() / "zur-fake-velmor").string();
        ::setenv("FAKE_VELMOR_SCRIPTS", scripts().c_str(), 1);

        session_.setJobName("Job_7");
        service_ = std::make_unique<VssBackupService>(nullptr, &session_);
        auto tracker = std::make_unique<oob_testing::StubTracker>();
        tracker_ = tracker.get();
        handler_ = std::make_unique<Handler>(&requestor_, service_.get(), std::move(tracker));
        listing_ = std::make_shared<ListingService>(journal_);
        handler_->appServices = {listing_};
    }
    void TearDown() override
    {
        // No copy left running: the holds go, so a run the step did not stop still ends.
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(scripts(), ignored))
            if (entry.path().extension() == ".hold")
                fs::remove(entry.path(), ignored);
        ::unsetenv("FAKE_VELMOR_SCRIPTS");
        *InstallationPaths::instance() = savedPaths_;
        ConnectorConfig::instance()->setConfigDirectory("");
        SessionContext::setCurrent(nullptr);
    }
    void configure(const std::string& lines)
    {
        std::ofstream(root_.path() / "drives/C/Agent/config/connector.conf") << lines;
    }
    std::string scripts() const { return (root_.path() / "scripts").string(); }
    // The stand-in engine's file of the run that writes to the staging mount point.
    fs::path script(const std::string& mountPoint, const std::string& extension) const
    {
        std::string key = mountPoint;
        for (char& c : key)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return root_.path() / "scripts" / (key + extension);
    }
    // The run prints the progress line and waits until it is let go.
    void holdAt(const std::string& mountPoint, int percent)
    {
        const std::string bytes = std::to_string(percent * 1000);
        std::ofstream(script(mountPoint, ".out"))
            << engineLine("[1] " + std::to_string(percent) + ".00% (files: 1; stats: " + bytes +
                          " bytes; duration: 1 secs)")
            << engineLine("Bytes Copied: " + bytes + " bytes");
        std::ofstream(script(mountPoint, ".hold")) << "hold\n";
    }
    void letGo(const std::string& mountPoint) { fs::remove(script(mountPoint, ".hold")); }
    bool started(const std::string& mountPoint) const { return fs::exists(script(mountPoint, ".started")); }
    bool allStarted() const
    {
        return std::all_of(kMountPoints.begin(), kMountPoints.end(), [&](const std::string& m) { return started(m); });
    }
    Lines record(const std::string& mountPoint) const
    {
        Lines lines;
        std::ifstream in(script(mountPoint, ".record"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    static bool has(const Lines& lines, const Lines& run)
    {
        return std::search(lines.begin(), lines.end(), run.begin(), run.end()) != lines.end();
    }
    // Two volume sets of two staging volumes each, over the sources E: F: and G: H:.
    void twoSetsOfTwo()
    {
        for (int set = 0; set < 2; ++set) {
            auto volumeSet = std::make_shared<MountedStagingSet>("set-" + std::to_string(set + 1));
            for (int volume = 0; volume < 2; ++volume) {
                const int n = set * 2 + volume;
                const std::string source = std::string(1, static_cast<char>('E' + n)) + ":\\";
                volumeSet->add("staging-" + std::to_string(n + 1), kMountPoints[n], {entity(source, "vssvolume")});
            }
            service_->getVolumeSets().push_back(volumeSet);
        }
    }
    // The copies wait; at the third poll the job is ended as the test says, and the step stops at that poll.
    void stopDuringCopy(const std::function<void()>& end, int code)
    {
        twoSetsOfTwo();
        for (const std::string& m : kMountPoints)
            holdAt(m, 10);
        PollClock clock;
        clock.onPoll = [&](int poll) {
            if (poll == 1) {
                EXPECT_TRUE(eventually([&] { return allStarted(); }));
            }
            if (poll == 3)
                end();
        };
        EXPECT_EQ(handler_->syncStagingVolumes(result_), code);
        EXPECT_EQ(clock.polls, 3);
        EXPECT_EQ(journal_, (Lines{"deleteTrackingBitmaps 1", "backupComplete false"}));
        for (const std::string& m : kMountPoints)
            EXPECT_TRUE(started(m));
    }
    uint64_t statistic(int32_t identifier) const { return service_->getStatistics()[identifier]; }

    const std::vector<std::string> kMountPoints{"C:\\staging\\one", "C:\\staging\\two", "C:\\staging\\three",
                                                "C:\\staging\\four"};
    core_testing::TempPlatformRoot root_{"vss-oob-copy"};
    core_testing::LogCapture log_;
    core_testing::CallJournal calls_;
    disk_testing::RecordingVdsManager disks_{calls_};
    InstallationPaths savedPaths_;
    oob_testing::RecordingSession session_;
    vss_testing::FakeVssRequestor::Record record_;
    Lines journal_;
    CopyRequestor requestor_{record_, journal_};
    std::unique_ptr<VssBackupService> service_;
    oob_testing::StubTracker* tracker_ = nullptr;
    std::shared_ptr<ListingService> listing_;
    std::unique_ptr<Handler> handler_;
    ExecutionResult result_;
};

TEST_F(OobCopyTest, EveryStagingVolumeIsCopiedAtOnceAndTheProgressIsTheMeanOfTheCopies)
{
    twoSetsOfTwo();
    // The first copy ends at once; the others wait at 20, 30 and 40 percent.
    std::ofstream(script(kMountPoints[0], ".out")) << engineLine("Bytes Copied: 5000 bytes");
    holdAt(kMountPoints[1], 20);
    holdAt(kMountPoints[2], 30);
    holdAt(kMountPoints[3], 40);

    PollClock clock;
    bool allStartedBeforeThePoll = false;
    bool meanSeen = false;
    clock.onPoll = [&](int poll) {
        if (poll == 1) {
            allStartedBeforeThePoll = eventually([&] { return allStarted(); });
            return;
        }
        // The previous poll's figure: the first copy counts 100, the others what they printed.
        if (result_.getProgress() == (100 + 20 + 30 + 40) / 4)
            meanSeen = true;
        if (meanSeen || poll > 2000)
            for (int i = 1; i < 4; ++i)
                letGo(kMountPoints[i]);
    };

    EXPECT_EQ(handler_->syncStagingVolumes(result_), 0);
    EXPECT_TRUE(allStartedBeforeThePoll);
    EXPECT_TRUE(meanSeen);
    EXPECT_EQ(result_.getProgress(), 100);
    EXPECT_EQ(journal_, (Lines{"deleteTrackingBitmaps 0", "backupComplete true"}));
    EXPECT_EQ(statistic(kStatBytesCopied), 5000u + 20000u + 30000u + 40000u);
    // Each copy read its own volume's snapshot into its own staging volume.
    for (int n = 0; n < 4; ++n) {
        const std::string source = std::string(1, static_cast<char>('E' + n)) + ":\\";
        EXPECT_TRUE(has(record(kMountPoints[n]), {"arg:--source", "arg:" + source, "arg:--target",
                                                  "arg:" + kMountPoints[n]}))
            << n;
    }
}

TEST_F(OobCopyTest, AFailingCopyGivesTheJobItsCodeAndTextsAndStopsTheOthers)
{
    twoSetsOfTwo();
    holdAt(kMountPoints[0], 10);
    holdAt(kMountPoints[2], 10);
    holdAt(kMountPoints[3], 10);
    std::ofstream(script(kMountPoints[1], ".out")) << engineLine("ErrorInfo: the staging volume is full");
    std::ofstream(script(kMountPoints[1], ".exit")) << 3;

    PollClock clock;
    clock.onPoll = [&](int poll) {
        if (poll > 5000) // the others are never let go by the step: a bound for a step that does not stop them
            for (const std::string& m : kMountPoints)
                letGo(m);
    };
    EXPECT_EQ(handler_->syncStagingVolumes(result_), velmorExitCodeToErrorCode(3));
    EXPECT_LT(clock.polls, 5000);
    EXPECT_NE(service_->getErrorMsg().find("the staging volume is full"), std::string::npos) << service_->getErrorMsg();
    EXPECT_EQ(journal_, (Lines{"deleteTrackingBitmaps 1", "backupComplete false"}));
    // The held copies were stopped (started or not yet): none was let go.
    for (int n : {0, 2, 3})
        EXPECT_TRUE(fs::exists(script(kMountPoints[n], ".hold")));
}

TEST_F(OobCopyTest, CancellationStopsTheCopyWithinAPoll)
{
    stopDuringCopy([this] { session_.setCancelled(); }, VssOOBAppBackupHandler::kJobCancelled);
}

TEST_F(OobCopyTest, TheJobsEndStopsTheCopyWithinAPoll)
{
    stopDuringCopy([this] { session_.messenger.setJobEnd(true); }, VssOOBAppBackupHandler::kJobTerminated);
}

TEST_F(OobCopyTest, WhatEachCopyIsGiven)
{
    // E: a file system of the job, copied whole without the excluded files; F: only databases, copied file by
    // file; G: databases of a job whose policy turns the low splash off.
    auto fileSystem = std::make_shared<VssApplication>("E:\\", "E:\\", "FileSystem", "FileSystem", "E:\\", "E:\\");
    fileSystem->getBackupItem().setOptions("stagingdiskmountpoint#C:\\ignored");
    auto database = std::make_shared<VssApplication>("DB1", "DB1", writers::kSqlServerWriter,
                                                     writers::kSqlServerWriter, "DB1", "DB1");
    database->getBackupItem().setOptions("sqlbuffercount#4");
    service_->getApplications() = {fileSystem, database};
    listing_->excludes["E:\\"] = {"E:\\pagefile.sys", "E:\\temp\\*.tmp", "E:\\hiberfil.sys", "*.bak"};
    listing_->files["F:\\"] = {"F:\\data\\db1.mdf", "F:\\data\\db1_log.ldf"};
    auto volumeSet = std::make_shared<MountedStagingSet>("set-1");
    volumeSet->add("staging-1", kMountPoints[0], {entity("E:\\", "vssvolume"), entity("E:\\", "FileSystem")});
    volumeSet->add("staging-2", kMountPoints[1], {entity("F:\\", "vssvolume"), entity("DB1", "SqlServerWriter")});
    service_->getVolumeSets().push_back(volumeSet);

    struct Case {
        const char* name;
        std::string policy;
        bool lowSplash;
    };
    for (const Case& c : {Case{"low splash", "", true},
                          Case{"low splash turned off", "connectoroptions#--chkdsk=off disable-low-splash", false}}) {
        SCOPED_TRACE(c.name);
        service_->setPolicyOptions(c.policy);
        PollClock clock;
        EXPECT_EQ(handler_->syncStagingVolumes(result_), 0);

        const Lines whole = record(kMountPoints[0]);
        EXPECT_TRUE(has(whole, {"stdin:--exclude", "stdin:E:\\temp\\*.tmp", "stdin:--exclude", "stdin:*.bak"}));
        EXPECT_TRUE(has(whole, {"stdin:--prune", "stdin:E:\\pagefile.sys", "stdin:--prune", "stdin:E:\\hiberfil.sys"}));
        EXPECT_FALSE(has(whole, {"stdin:--file"}));
        EXPECT_FALSE(has(whole, {"arg:--low-splash"}));
        EXPECT_FALSE(has(whole, {"arg:--skip-ntfs-dedup"}));

        const Lines listed = record(kMountPoints[1]);
        EXPECT_TRUE(has(listed, {"stdin:--file", "stdin:F:\\data\\db1.mdf", "stdin:--file",
                                 "stdin:F:\\data\\db1_log.ldf"}));
        EXPECT_FALSE(has(listed, {"stdin:--prune"}));
        EXPECT_FALSE(has(listed, {"stdin:--exclude"}));
        EXPECT_EQ(has(listed, {"arg:--low-splash"}), c.lowSplash);
        EXPECT_FALSE(has(listed, {"arg:--ignore-cbt"}));
        EXPECT_NE(log_.text().find("Exclude File E:\\pagefile.sys for volume set-1"), std::string::npos);
    }
    // Change tracking that cannot be brought up to date makes the copies read every block.
    tracker_->synchronizes = false;
    PollClock clock;
    EXPECT_EQ(handler_->syncStagingVolumes(result_), 0);
    EXPECT_TRUE(has(record(kMountPoints[0]), {"arg:--ignore-cbt"}));
    EXPECT_TRUE(has(record(kMountPoints[1]), {"arg:--ignore-cbt"}));
}

TEST_F(OobCopyTest, AuxiliaryVolumesAndClusteredApplicationsFailTheStepUntilTheirCopyExists)
{
    const struct {
        const char* name;
        bool additional;
        bool clustered;
        const char* step;
    } cases[] = {
        {"auxiliary volume record", true, false, "syncAuxVolume"},
        {"clustered virtual machine", false, true, "fetchRemoteBitmaps"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal_.clear();
        log_.clear();
        service_->getVolumeSets().clear();
        service_->getApplications().clear();
        twoSetsOfTwo();
        if (c.additional) {
            std::static_pointer_cast<MountedStagingSet>(service_->getVolumeSets()[0])
                ->additional.push_back(std::make_shared<AuxVolumeDetails>("\\\\.\\PhysicalDrive0", "1", 1));
        }
        auto machine = std::make_shared<VssApplication>("vm1", "vm1", writers::kHyperVWriter, writers::kHyperVWriter,
                                                        "vm1", "vm1");
        if (c.clustered) {
            auto hosted = std::make_shared<Cluster::HostedApplication>();
            hosted->resourceType = writers::kHyperVWriter;
            machine->setCluster(nullptr, hosted);
        }
        service_->getApplications().push_back(machine);

        EXPECT_EQ(handler_->syncStagingVolumes(result_), VssBackupHandler::kStepNotAvailable);
        EXPECT_NE(log_.text().find(std::string("VssBackupHandler::") + c.step), std::string::npos);
        EXPECT_NE(service_->getErrorMsg().find(c.step), std::string::npos);
        EXPECT_EQ(journal_, (Lines{"deleteTrackingBitmaps 1", "backupComplete false"}));
        for (const std::string& m : kMountPoints)
            EXPECT_FALSE(started(m));
    }
}

TEST_F(OobCopyTest, InBandWithTheAgentsProviderOffOnlyMeasuresTheLiveVolumes)
{
    configure("DisableTalVssProv=true\n");
    service_->setMode(2);
    struct statvfs e {};
    ASSERT_EQ(::statvfs((root_.path() / "drives/E").c_str(), &e), 0);
    const uint64_t total = static_cast<uint64_t>(e.f_blocks) * e.f_frsize;

    auto volumeSet = std::make_shared<MountedStagingSet>("set-1");
    volumeSet->add("staging-1", kMountPoints[0], {entity("E:\\", "vssvolume")});
    volumeSet->addLiveVolume("live-1", "E:\\");
    service_->getVolumeSets().push_back(volumeSet);
    EXPECT_EQ(handler_->syncStagingVolumes(result_), 0);
    EXPECT_EQ(journal_, Lines{"backupComplete true"});
    EXPECT_EQ(statistic(BackupService::kStatApplicationReservedSize), total);
    EXPECT_GT(statistic(BackupService::kStatApplicationSize), 0u);
    EXPECT_FALSE(started(kMountPoints[0]));

    journal_.clear();
    volumeSet->extraLiveMountPoints.push_back("");
    EXPECT_EQ(handler_->syncStagingVolumes(result_), 1);
    EXPECT_EQ(journal_, Lines{"backupComplete true"});
    EXPECT_NE(log_.text().find("VssOOBAppBackupHandler::syncStagingVolumes: Empty mountpoint at 1"),
              std::string::npos);
    EXPECT_FALSE(started(kMountPoints[0]));
}

TEST_F(OobCopyTest, TheRealEngineCopiesTheSnapshotAndNotWhatChangedAfterIt)
{
    // The agent program is the engine; it reads these keys when it starts.
    InstallationPaths::instance()->executablePath =
        (fs::read_symlink("/proc/self/exe").parent_path() / "ZurOzira").string();
    ::unsetenv("FAKE_VELMOR_SCRIPTS");
    platform::Registry& registry = platform::registry();
    const std::wstring control = L"SYSTEM\\CurrentControlSet\\Control";
    ASSERT_EQ(registry.createKey(platform::RegistryRoot::LocalMachine, control + L"\\FileSystem"), 0u);
    ASSERT_EQ(registry.createKey(platform::RegistryRoot::LocalMachine, control + L"\\Session Manager\\kernel"), 0u);
    ASSERT_EQ(registry.setValue(platform::RegistryRoot::LocalMachine, control + L"\\Session Manager\\kernel",
                                L"obcaseinsensitive", platform::REG_DWORD, platform::registryDword(1)),
              0u);

    const fs::path live = root_.path() / "drives/E";
    fs::create_directories(live / "data/deep/deeper");
    fs::create_directories(live / "empty folder");
    std::ofstream(live / "data/one.txt") << "one";
    std::ofstream(live / "data/deep/deeper/big.bin") << std::string(700000, 'x');
    std::ofstream(live / "data/empty.txt");
    std::ofstream(live / "two.txt") << "two";
    fs::create_hard_link(live / "two.txt", live / "data/two again.txt");
    ASSERT_TRUE(platform::runSystemTool({"mkfifo", (live / "data/pipe").string()}));
    ASSERT_TRUE(platform::runSystemTool({"truncate", "-s", "5M", (live / "data/sparse.img").string()}));
    fs::path deep = live / "data";
    for (int i = 0; i < 12; ++i)
        deep /= std::string(60, static_cast<char>('a' + i));
    fs::create_directories(deep);
    std::ofstream(deep / "far.txt") << "far below";
    ASSERT_TRUE(platform::runSystemTool({"setfattr", "-n", "user.note", "-v", "kept", (live / "data/one.txt").string()}));
    const fs::path before = root_.path() / "before";
    ASSERT_TRUE(platform::runSystemTool({"cp", "-a", live.string(), before.string()}));

    PlatformRequestor requestor;
    std::vector<BackupApplication> snapshotApplications(1);
    snapshotApplications[0].name = "E:\\";
    snapshotApplications[0].type = "FileSystem";
    ASSERT_EQ(requestor.initializeBackup(snapshotApplications, platform::kSystemVssProviderId, false,
                                         platform::VSS_CTX_BACKUP),
              0);
    service_->getApplications() = {
        std::make_shared<VssApplication>("E:\\", "E:\\", "FileSystem", "FileSystem", "E:\\", "E:\\")};
    Handler handler(&requestor, service_.get(), std::make_unique<oob_testing::StubTracker>());
    ASSERT_EQ(handler.freezeApplications(result_), 0);
    std::ofstream(live / "data/one.txt") << "changed after the snapshot";
    std::ofstream(live / "new after the snapshot.txt") << "new";

    fs::create_directories(root_.path() / "drives/C/staging/e");
    auto volumeSet = std::make_shared<MountedStagingSet>("set-1");
    volumeSet->add("staging-1", "C:\\staging\\e", {entity("E:\\", "vssvolume"), entity("E:\\", "FileSystem")});
    service_->getVolumeSets().push_back(volumeSet);
    ASSERT_EQ(handler.syncStagingVolumes(result_), 0) << service_->getErrorMsg() << log_.text();

    const fs::path staging = root_.path() / "drives/C/staging/e";
    std::string differences;
    ASSERT_TRUE(platform::runSystemTool({"rsync", "-naHAXci", "--filter=-x user.zurozira.*", "--exclude=/.talvoro",
                                         before.string() + "/", staging.string() + "/"},
                                        &differences));
    // The staging root is the staging volume's own folder: the engine gives it no time of the source's.
    EXPECT_EQ(differences, ".d..t...... ./\n");
    EXPECT_TRUE(platform::runSystemTool(
        {"cmp", (before / "data/one.txt").string(), (staging / "data/one.txt").string()}));
    EXPECT_GT(statistic(kStatBytesCopied), 700000u);
}

} // namespace
