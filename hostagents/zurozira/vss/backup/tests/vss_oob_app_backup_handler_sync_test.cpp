// The out-of-band copy step over the syncers' stand-in copy engine: every staging volume copied at once, the
// progress of the copies, a failing copy, cancellation and the job's end, what each copy is given, the auxiliary
// system volumes copied after them, the other cluster nodes' bitmaps fetched before them, and the in-band variant
// that only measures.
#include "hostagents/zurozira/vss/backup/vss_oob_app_backup_handler.h"

#include "hostagents/platform/activity_monitor_server.h"
#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/clock.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/registry.h"
#include "hostagents/platform/system_tools.h"
#include "hostagents/platform/testing/activity_monitor_files.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/platform/vss_service.h"
#include "hostagents/platform/vss_snapshot_set.h"
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/cluster/cluster_comm.h"
#include "hostagents/zurozira/cluster/testing/scripted_cluster_comm.h"
#include "hostagents/zurozira/common/velmor_exit_codes.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/disk/records/volume_details.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/jobs/aux/change_bitmap_text.h"
#include "hostagents/zurozira/jobs/aux/file_change_tracker.h"
#include "hostagents/zurozira/jobs/aux/file_change_tracker_impl.h"
#include "hostagents/zurozira/jobs/backup/backup_statistics.h"
#include "hostagents/zurozira/model/records/aux_volume_details.h"
#include "hostagents/zurozira/model/records/syncer_volume_metadata_map.h"
#include "hostagents/zurozira/model/staging_volume.h"
#include "hostagents/zurozira/model/testing/fake_backup_volume_set.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/session/execution_result.h"
#include "hostagents/zurozira/syncers/aux_volume_syncer.h"
#include "hostagents/zurozira/syncers/system_volume_gpt_aux_volume_syncer.h"
#include "hostagents/zurozira/syncers/testing/velmor_scripts.h"
#include "hostagents/zurozira/vss/backup/tests/oob_test_support.h"
#include "hostagents/zurozira/vss/backup/vss_backup_service.h"
#include "hostagents/zurozira/vss/restore/app_service.h"
#include "hostagents/zurozira/vss/testing/fake_vss_requestor.h"
#include "rux/common/utils/guid_text.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace writers = VssWriterNames;
using Lines = std::vector<std::string>;
using oob_testing::eventually;
using syncers_testing::engineLine;
using syncers_testing::PollClock;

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
    // The handler's last word to the writers goes into the same journal as the clean-up of change
    // tracking, so the tests can check both the result and the order of the two.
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
    // These two entry points answer an error, so a step that began to use them would fail at once
    // and not go on with an empty job.
    int discoverApplications(ApplicationList&, int, bool, bool) override { return -1; }
    int initializeComponentsForBackup(const ApplicationList&, const GUID&, bool, int) override { return -1; }
    void logVssDiagnostics() override {}
};

// Starts the platform's backup road over E:\, so the handler's freeze takes a snapshot of it.
void initializeFileSystemBackup(PlatformRequestor& requestor)
{
    std::vector<BackupApplication> applications(1);
    applications[0].name = "E:\\";
    applications[0].type = "FileSystem";
    // A failed ASSERT leaves just this function, not the test that called it. The callers
    // therefore wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(requestor.initializeBackup(applications, platform::kSystemVssProviderId, false, platform::VSS_CTX_BACKUP),
              0);
}


// An application service that lists each volume's files and excludes as the test says, and journals the
// handler's clean-up of change tracking.
class ListingService : public AppService {
public:
    explicit ListingService(Lines& journal) : AppService(nullptr, nullptr), journal_(journal) {}
    bool supportsWriter(const std::string&) override { return false; }
    std::vector<std::string> getFileListForApplications(const ApplicationList&, const std::string& volume,
                                                        bool) override
    {
        // A volume the test has not named gets an empty list, since the map's index operator
        // creates the missing entry. The same holds for the excludes below.
        return files[volume];
    }
    std::vector<std::string> getExcludeFileList(const ApplicationList&, const std::string& volume) override
    {
        return excludes[volume];
    }
    // The mode tells how the staging copies ended: the tests expect 0 when they all succeeded and
    // 1 when one failed or was stopped. A failure in the auxiliary copies that follow no longer
    // changes it.
    void deleteTrackingBitmaps(const ApplicationList&, int mode) override
    {
        journal_.push_back("deleteTrackingBitmaps " + std::to_string(mode));
    }

    std::map<std::string, std::vector<std::string>> files;
    std::map<std::string, std::vector<std::string>> excludes;

private:
    Lines& journal_;
};

// An application service that lists each application's files, whatever the volume, for the other nodes' bitmaps;
// on a volume it lists nothing (a copy file by file of no files).
class ClusterListing : public AppService {
public:
    explicit ClusterListing(Lines& journal) : AppService(nullptr, nullptr), journal_(journal) {}
    // Database and virtual machine writers are both supported, so when the database's files are
    // not asked for on the other nodes, the reason is that it is not clustered and not that nobody
    // could list its files.
    bool supportsWriter(const std::string& writer) override
    {
        return writer == writers::kHyperVWriter || writer == writers::kSqlServerWriter;
    }
    std::vector<std::string> getFileListForApplications(const ApplicationList& applications,
                                                        const std::string& volume, bool) override
    {
        // Files are listed for a question about one application and no particular volume, which is
        // how the files for the other nodes' bitmaps are asked for. A question about a volume, as
        // for a staging copy, gets nothing.
        if (!volume.empty() || applications.size() != 1)
            return {};
        return files[applications[0]->getName()];
    }
    void deleteTrackingBitmaps(const ApplicationList&, int mode) override
    {
        journal_.push_back("deleteTrackingBitmaps " + std::to_string(mode));
    }

    std::map<std::string, std::vector<std::string>> files;

private:
    Lines& journal_;
};

// What one auxiliary copy does: it may not start, may wait until let go (or asked to stop), and ends with the bytes
// and the code given.
struct AuxScript {
    int openCode = 0;
    uint32_t code = 0;
    int64_t bytes = 0;
    // This flag and the three below are atomic because the copy runs on its own thread while the
    // test reads and changes them at the polls of the step. Atomics cannot be copied or moved,
    // which suits the map of scripts: it builds its entries in place and never moves them, so the
    // copies' references stay valid.
    std::atomic<bool> hold{false};
    std::atomic<bool> running{false};
    std::atomic<bool> stopSeen{false};
    std::atomic<bool> ended{false};
};
using AuxScripts = std::map<std::string, AuxScript>;

// An auxiliary copy without volumes behind it. The base class still drives the run through open,
// the prepare and release calls and syncFilesets, while the script decides how each of them turns
// out and records how far the run came.
class ScriptedAuxCopy : public AuxVolumeSyncer {
public:
    ScriptedAuxCopy(const std::string& source, AuxScript& script)
        : AuxVolumeSyncer(source, "", nullptr, nullptr, ""), script_(script)
    {}
    int open(void* unused = nullptr) override
    {
        // A code in the script keeps the copy from starting at all: the base class's open is not
        // reached, so running and ended both stay false.
        return script_.openCode != 0 ? script_.openCode : AuxVolumeSyncer::open(unused);
    }
    uint32_t prepareSourceVolume() override
    {
        script_.running = true;
        return 0;
    }
    uint32_t releaseSourceVolume() override
    {
        // Set when the source is released, the counterpart of running. A test that finds the two
        // flags equal knows that no started copy was left behind.
        script_.ended = true;
        return 0;
    }
    uint32_t prepareTargetVolume() override { return 0; }
    uint32_t releaseTargetVolume() override { return 0; }
    uint32_t syncFilesets() override
    {
        // A held copy leaves the loop when the test clears hold or when the handler asks it to
        // stop. Without the second condition a handler that stops its copies and waits for them
        // would hang here.
        while (script_.hold && !isStopRequested())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Read after the loop, so it tells a copy that was stopped from one that was let go. The
        // bytes and the code are given in both cases.
        script_.stopSeen = isStopRequested();
        setBytesCopied(script_.bytes);
        return script_.code;
    }

private:
    AuxScript& script_;
};

class Handler : public VssOOBAppBackupHandler {
public:
    using VssOOBAppBackupHandler::VssOOBAppBackupHandler;
    using VssBackupHandler::appServices;

    // The value is in seconds since 1970. The cluster tests compare it with the file times sent to
    // the nodes, which count steps of 100 nanoseconds since 1601.
    void setLastConsistencyPoint(uint64_t seconds) { lastConsistencyPoint = seconds; }
    // Notes which syncer the handler made for each auxiliary record ("MBR <source> -> <target>"), then runs the
    // scripted copy of the record's source in its place.
    std::unique_ptr<AuxVolumeSyncer> makeAuxSyncer(const AuxVolumeDetails& record) override
    {
        // The handler's own choice is made first and noted, so the tests check the real mapping
        // from a record's kind to its syncer although the copy that runs may be a scripted one.
        // Null, the answer for an unknown kind, is passed on unchanged.
        std::unique_ptr<AuxVolumeSyncer> syncer = VssOOBAppBackupHandler::makeAuxSyncer(record);
        if (!syncer)
            return nullptr;
        const char* kind = dynamic_cast<SystemVolumeGPTAuxVolumeSyncer*>(syncer.get())   ? "GPT "
                           : dynamic_cast<SystemVolumeMBRAuxVolumeSyncer*>(syncer.get()) ? "MBR "
                                                                                          : "other ";
        made.push_back(kind + syncer->getSourceVolume() + " -> " + syncer->getTargetVolume());
        if (!auxScripts)
            return syncer;
        // The real syncer is dropped here and was asked for nothing but its source and target. The
        // script is found by the record's source, and a source without an entry gets a default
        // script: it ends at once, with 0 bytes and code 0.
        return std::make_unique<ScriptedAuxCopy>(record.getDisk(), (*auxScripts)[record.getDisk()]);
    }

    Lines made;
    // Not owned. The scripts have to outlive the copy step, because the copies keep references
    // into the map.
    AuxScripts* auxScripts = nullptr;
};

// A volume set whose staging volumes are mounted already, each with the syncer's metadata the test gives.
class MountedStagingSet : public FakeBackupVolumeSet {
public:
    explicit MountedStagingSet(const std::string& uuid) : FakeBackupVolumeSet(std::make_shared<CallLog>(), uuid) {}
    // Adds a staging volume and the syncer's metadata for it under one uuid, which is what ties
    // the mount point to the entities that are to be copied there. The two lists have to grow
    // together.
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
        syncerMaps.push_back(map);
    }
    std::vector<std::shared_ptr<AuxVolumeDetails>> getAdditionalEntities() override { return additional; }

    std::vector<std::shared_ptr<AuxVolumeDetails>> additional;
};

std::string entity(const std::string& name, const std::string& type)
{
    return "<entity entityName=\"" + name + "\" entityType=\"" + type + "\"/>";
}

// The copy step on a platform root of its own, with four mounted staging volumes and a fake engine
// program whose behaviour the test scripts by mount point. The requestor and the listing write to
// one journal, so a test can compare the engine's arguments, the journal and the step's code.
class OobCopyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_.path()));
        for (const char* folder : {"drives/C/Agent/config", "drives/C/Agent/tmpdata", "scripts"})
            fs::create_directories(root_.path() / folder);
        // Each staging volume is mounted where its copy goes, as the preparation step leaves it.
        for (size_t n = 0; n < kMountPoints.size(); ++n)
            ASSERT_TRUE(platform::testing::mountVolumeOfItsOwn(root_.path(), "staging-" + std::to_string(n + 1),
                                                               "00000000010" + std::to_string(n + 1), kMountPoints[n]));
        // One more volume, for the tests that run the real engine. The loop above hands out the
        // numbers 101 to 104, so 109 does not clash with them.
        ASSERT_TRUE(
            platform::testing::mountVolumeOfItsOwn(root_.path(), "staging-e", "000000000109", "C:\\staging\\e"));
        ConnectorConfig::instance()->setConfigDirectory("C:\\Agent\\config");
        configure("");
        // The installation paths are one object for the whole process. They are copied before the
        // first change, so that TearDown can put them back for the tests that follow.
        savedPaths_ = *InstallationPaths::instance();
        InstallationPaths::instance()->tmpDataDir = "C:\\Agent\\tmpdata";
        InstallationPaths::instance()->executablePath =
            (fs::read_symlink("/proc/self/exe").parent_path() / "zur-fake-velmor").string();

        session_.setJobName("Job_7");
        service_ = std::make_unique<VssBackupService>(nullptr, &session_);
        auto tracker = std::make_unique<oob_testing::StubTracker>();
        // The plain pointer is taken before the tracker moves into the handler. It stays valid as
        // long as that handler lives, and lets a test change the tracker's answers afterwards.
        tracker_ = tracker.get();
        handler_ = std::make_unique<Handler>(&requestor_, service_.get(), std::move(tracker));
        listing_ = std::make_shared<ListingService>(journal_);
        // The listing replaces whatever services the handler had, so file lists and excludes come
        // from the test alone.
        handler_->appServices = {listing_};
    }
    void TearDown() override
    {
        *InstallationPaths::instance() = savedPaths_;
        ConnectorConfig::instance()->setConfigDirectory("");
        SessionContext::setCurrent(nullptr);
    }
    void configure(const std::string& lines)
    {
        // Opening the stream empties the file, so the text given is the whole configuration and an
        // empty text clears it.
        std::ofstream(root_.path() / "drives/C/Agent/config/connector.conf") << lines;
    }
    bool allStarted() const
    {
        return std::all_of(kMountPoints.begin(), kMountPoints.end(),
                           [&](const std::string& m) { return velmor_.started(m); });
    }
    static bool has(const Lines& lines, const Lines& run)
    {
        // The run has to appear without gaps and in order. A switch and its value can thus be
        // checked as a pair: the value of another switch does not count, nor does the right value
        // at another place.
        return std::search(lines.begin(), lines.end(), run.begin(), run.end()) != lines.end();
    }
    // Two volume sets of two staging volumes each, over the sources E: F: and G: H:.
    void twoSetsOfTwo()
    {
        for (int set = 0; set < 2; ++set) {
            auto volumeSet = std::make_shared<MountedStagingSet>("set-" + std::to_string(set + 1));
            for (int volume = 0; volume < 2; ++volume) {
                // Numbers the volumes across both sets. The first volume of the second set is 1 *
                // 2 + 0 = 2, which gives the source G:\, the uuid staging-3 and the third mount
                // point.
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
            velmor_.holdAt(m, 10);
        PollClock clock;
        clock.onPoll = [&](int poll) {
            if (poll == 1) {
                // The first poll waits until the four copies have started, which makes sure that
                // the end at the third poll meets running copies.
                EXPECT_TRUE(eventually([&] { return allStarted(); }));
            }
            if (poll == 3)
                end();
        };
        EXPECT_EQ(handler_->syncStagingVolumes(result_), code);
        // No fourth poll took place: the step saw the end in the same round in which it came.
        EXPECT_EQ(clock.polls, 3);
        // A stopped copy counts as a failure. Change tracking is cleaned up in mode 1, and after
        // that the writers hear that the backup did not succeed.
        EXPECT_EQ(journal_, (Lines{"deleteTrackingBitmaps 1", "backupComplete false"}));
        for (const std::string& m : kMountPoints)
            EXPECT_TRUE(velmor_.started(m));
    }
    uint64_t statistic(int32_t identifier) const { return service_->getStatistics()[identifier]; }
    // The agent program is the engine; it reads these keys when it starts.
    void useTheRealEngine()
    {
        InstallationPaths::instance()->executablePath =
            (fs::read_symlink("/proc/self/exe").parent_path() / "ZurOzira").string();
        ::unsetenv("FAKE_VELMOR_SCRIPTS");
        platform::Registry& registry = platform::registry();
        const std::wstring control = L"SYSTEM\\CurrentControlSet\\Control";
        ASSERT_EQ(registry.createKey(platform::RegistryRoot::LocalMachine, control + L"\\FileSystem"), 0u);
        ASSERT_EQ(registry.createKey(platform::RegistryRoot::LocalMachine, control + L"\\Session Manager\\kernel"),
                  0u);
        ASSERT_EQ(registry.setValue(platform::RegistryRoot::LocalMachine, control + L"\\Session Manager\\kernel",
                                    L"obcaseinsensitive", platform::REG_DWORD, platform::registryDword(1)),
                  0u);
    }
    MountedStagingSet& set(size_t index)
    {
        // The cast relies on the tests putting nothing but MountedStagingSet objects into the
        // service's list. An index without a set throws, because at checks the range.
        return *std::static_pointer_cast<MountedStagingSet>(service_->getVolumeSets().at(index));
    }
    void scriptAuxiliaryCopies(AuxScripts& scripts) { handler_->auxScripts = &scripts; }

    static constexpr const char* kMbrSource = "\\\\?\\Volume{5e5e5e5e-0000-0000-0000-000000000001}\\";
    static constexpr const char* kEfiSource = "\\\\?\\Volume{5e5e5e5e-0000-0000-0000-000000000002}\\";

    // The order matters: position n belongs to the source volume 'E' + n and to the uuid
    // staging-(n + 1), as twoSetsOfTwo pairs them.
    const std::vector<std::string> kMountPoints{"C:\\staging\\one", "C:\\staging\\two", "C:\\staging\\three",
                                                "C:\\staging\\four"};
    core_testing::TempPlatformRoot root_{"vss-oob-copy"};
    core_testing::LogCapture log_;
    core_testing::CallJournal calls_;
    disk_testing::RecordingVdsManager disks_{calls_};
    InstallationPaths savedPaths_;
    oob_testing::RecordingSession session_;
    vss_testing::FakeVssRequestor::Record record_;
    // Declared before the requestor, which keeps a reference to it. The listing services write to
    // it as well.
    Lines journal_;
    CopyRequestor requestor_{record_, journal_};
    std::unique_ptr<VssBackupService> service_;
    oob_testing::StubTracker* tracker_ = nullptr;
    std::shared_ptr<ListingService> listing_;
    std::unique_ptr<Handler> handler_;
    ExecutionResult result_;
    // Last, so that it goes first: no copy is left held once the test ends.
    syncers_testing::VelmorScripts velmor_{root_.path() / "scripts"};
};

TEST_F(OobCopyTest, EveryStagingVolumeIsCopiedAtOnceAndTheProgressIsTheMeanOfTheCopies)
{
    twoSetsOfTwo();
    // The first copy ends at once; the others wait at 20, 30 and 40 percent.
    std::ofstream(velmor_.file(kMountPoints[0], ".out")) << engineLine("Bytes Copied: 5000 bytes");
    // The held copies print their percentage and then wait, so the mean has time to settle at a
    // value the test knows. The three values differ, so a mean that left one of them out would
    // show.
    velmor_.holdAt(kMountPoints[1], 20);
    velmor_.holdAt(kMountPoints[2], 30);
    velmor_.holdAt(kMountPoints[3], 40);

    PollClock clock;
    bool allStartedBeforeThePoll = false;
    bool meanSeen = false;
    clock.onPoll = [&](int poll) {
        if (poll == 1) {
            // Waiting for the four of them inside the first poll proves that the copies run side
            // by side. A step that copied one volume after another would still be stuck with the
            // second one, which is held.
            allStartedBeforeThePoll = eventually([&] { return allStarted(); });
            return;
        }
        // The previous poll's figure: the first copy counts 100, the others what they printed.
        if (result_.getProgress() == (100 + 20 + 30 + 40) / 4)
            meanSeen = true;
        // The copies are let go once the mean has been seen. The bound of 2000 polls ends a run in
        // which it never shows, so the test fails by its check and does not hang.
        if (meanSeen || poll > 2000)
            for (int i = 1; i < 4; ++i)
                velmor_.letGo(kMountPoints[i]);
    };

    EXPECT_EQ(handler_->syncStagingVolumes(result_), 0);
    EXPECT_TRUE(allStartedBeforeThePoll);
    EXPECT_TRUE(meanSeen);
    EXPECT_EQ(result_.getProgress(), 100);
    EXPECT_EQ(journal_, (Lines{"deleteTrackingBitmaps 0", "backupComplete true"}));
    // The sum over the four copies, 95000 bytes in all. The first reports its 5000 by its own
    // line, and each held copy counts 1000 bytes for a percent, so 20 percent are 20000.
    EXPECT_EQ(statistic(kStatBytesCopied), 5000u + 20000u + 30000u + 40000u);
    // Each copy read its own volume's snapshot into its own staging volume.
    for (int n = 0; n < 4; ++n) {
        // Copy n has to name its own source and its own mount point side by side, which would show
        // two copies that had swapped their volumes.
        const std::string source = std::string(1, static_cast<char>('E' + n)) + ":\\";
        EXPECT_TRUE(has(velmor_.record(kMountPoints[n]),
                        {"arg:--source", "arg:" + source, "arg:--target", "arg:" + kMountPoints[n]}))
            << n;
    }
}

TEST_F(OobCopyTest, AFailingCopyGivesTheJobItsCodeAndTextsAndStopsTheOthers)
{
    twoSetsOfTwo();
    velmor_.holdAt(kMountPoints[0], 10);
    velmor_.holdAt(kMountPoints[2], 10);
    velmor_.holdAt(kMountPoints[3], 10);
    std::ofstream(velmor_.file(kMountPoints[1], ".out")) << engineLine("ErrorInfo: the staging volume is full");
    // The second copy ends with code 3 after printing its error line. The job must get both: the
    // code translated by velmorExitCodeToErrorCode, and the text in the service's message.
    std::ofstream(velmor_.file(kMountPoints[1], ".exit")) << 3;

    PollClock clock;
    clock.onPoll = [&](int poll) {
        if (poll > 5000) // the others are never let go by the step: a bound for a step that does not stop them
            for (const std::string& m : kMountPoints)
                velmor_.letGo(m);
    };
    EXPECT_EQ(handler_->syncStagingVolumes(result_), velmorExitCodeToErrorCode(3));
    // Fewer polls than the bound mean that the hook never let the copies go, so it was the step
    // that ended them.
    EXPECT_LT(clock.polls, 5000);
    EXPECT_NE(service_->getErrorMsg().find("the staging volume is full"), std::string::npos) << service_->getErrorMsg();
    EXPECT_EQ(journal_, (Lines{"deleteTrackingBitmaps 1", "backupComplete false"}));
    // The held copies were stopped (started or not yet): none was let go.
    for (int n : {0, 2, 3})
        EXPECT_TRUE(fs::exists(velmor_.file(kMountPoints[n], ".hold")));
}

// The second set's staging volumes cannot be listed while the first set's copies run: those are stopped and
// waited for before the step answers the set's code, and no copy of the second set starts.
TEST_F(OobCopyTest, ASetWhoseStagingVolumesCannotBeListedStopsTheCopiesStartedBefore)
{
    twoSetsOfTwo();
    set(1).syncerMapsResult = 5061;
    // The first set's copies wait, so they are still there when the list of the second set fails.
    // Nothing but a stop can end them.
    velmor_.holdAt(kMountPoints[0], 10);
    velmor_.holdAt(kMountPoints[1], 10);

    PollClock clock;
    EXPECT_EQ(handler_->syncStagingVolumes(result_), 5061);
    // The failure comes while copies are still being started, before the loop that watches them.
    // The step stops the first two there and does not poll once.
    EXPECT_EQ(clock.polls, 0);
    EXPECT_EQ(journal_, (Lines{"deleteTrackingBitmaps 1", "backupComplete false"}));
    EXPECT_NE(log_.text().find("Failed fetching syncer volume metadata maps, err 5061"), std::string::npos);
    for (int n : {0, 1})
        EXPECT_TRUE(velmor_.held(kMountPoints[n])) << n; // stopped, never let go
    for (int n : {2, 3})
        EXPECT_FALSE(velmor_.started(kMountPoints[n])) << n;
}

TEST_F(OobCopyTest, CancellationStopsTheCopyWithinAPoll)
{
    // The session's own cancellation is answered with a code of its own, different from the one
    // for a job that the appliance has ended.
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
    // The list is split by the step. Paths naming the page file and the hibernation file go to the
    // engine as --prune, the two patterns as --exclude, and each group keeps the order it has
    // here.
    listing_->excludes["E:\\"] = {"E:\\pagefile.sys", "E:\\temp\\*.tmp", "E:\\hiberfil.sys", "*.bak"};
    listing_->files["F:\\"] = {"F:\\data\\db1.mdf", "F:\\data\\db1_log.ldf"};
    auto volumeSet = std::make_shared<MountedStagingSet>("set-1");
    volumeSet->add("staging-1", kMountPoints[0], {entity("E:\\", "vssvolume"), entity("E:\\", "FileSystem")});
    // A database entity on the volume leads to a copy file by file from the listing, while the
    // FileSystem entity above leads to a copy of the whole volume without a list.
    volumeSet->add("staging-2", kMountPoints[1], {entity("F:\\", "vssvolume"), entity("DB1", "SqlServerWriter")});
    service_->getVolumeSets().push_back(volumeSet);

    struct Case {
        const char* name;
        std::string policy;
        // Says whether the copy of the database files gets --low-splash. The copy of the whole
        // volume goes without it in both cases.
        bool lowSplash;
    };
    for (const Case& c : {Case{"low splash", "", true},
                          Case{"low splash turned off", "connectoroptions#--chkdsk=off disable-low-splash", false}}) {
        SCOPED_TRACE(c.name);
        service_->setPolicyOptions(c.policy);
        PollClock clock;
        EXPECT_EQ(handler_->syncStagingVolumes(result_), 0);

        // The second case expects no --low-splash although the first run had passed it, so the
        // record has to be that of the latest run and not a sum of both.
        const Lines whole = velmor_.record(kMountPoints[0]);
        EXPECT_TRUE(has(whole, {"stdin:--exclude", "stdin:E:\\temp\\*.tmp", "stdin:--exclude", "stdin:*.bak"}));
        EXPECT_TRUE(has(whole, {"stdin:--prune", "stdin:E:\\pagefile.sys", "stdin:--prune", "stdin:E:\\hiberfil.sys"}));
        EXPECT_FALSE(has(whole, {"stdin:--file"}));
        EXPECT_FALSE(has(whole, {"arg:--low-splash"}));
        EXPECT_FALSE(has(whole, {"arg:--skip-ntfs-dedup"}));

        const Lines listed = velmor_.record(kMountPoints[1]);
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
    // The switch has to reach both kinds of copy, the whole volume and the single files, since
    // neither can rely on tracked changes any more.
    EXPECT_TRUE(has(velmor_.record(kMountPoints[0]), {"arg:--ignore-cbt"}));
    EXPECT_TRUE(has(velmor_.record(kMountPoints[1]), {"arg:--ignore-cbt"}));
}

TEST_F(OobCopyTest, EachAuxiliaryVolumeIsCopiedByTheSyncerOfItsKindAfterTheStagingVolumes)
{
    twoSetsOfTwo();
    std::ofstream(velmor_.file(kMountPoints[0], ".out")) << engineLine("Bytes Copied: 5000 bytes");
    set(0).additional = {std::make_shared<AuxVolumeDetails>(kMbrSource, "staging-sys-1", 1)};
    set(1).additional = {std::make_shared<AuxVolumeDetails>(kEfiSource, "3", 2)};
    AuxScripts scripts;
    scripts[kMbrSource].bytes = 700;
    scripts[kEfiSource].bytes = 300;
    scripts[kEfiSource].hold = true;
    scriptAuxiliaryCopies(scripts);

    PollClock clock;
    bool bothRanAtOnce = false;
    bool meanSeen = false;
    clock.onPoll = [&](int) {
        // The staging copies are polled through the same hook. Until the EFI copy runs there is
        // nothing to judge, and the progress still belongs to the staging volumes.
        if (!scripts[kEfiSource].running)
            return;
        bothRanAtOnce = bothRanAtOnce || scripts[kMbrSource].running;
        // The finished copy counts 100, the running one 0.
        if (result_.getProgress() == 50 || clock.polls > 2000) {
            // The auxiliary copies have a progress of their own: one finished and one at 0 give
            // (100 + 0) / 2 = 50. The EFI copy is let go after that, or after 2000 polls so that a
            // failing run ends.
            meanSeen = meanSeen || result_.getProgress() == 50;
            scripts[kEfiSource].hold = false;
        }
    };
    EXPECT_EQ(handler_->syncStagingVolumes(result_), 0);
    // Kind 1 gets the MBR syncer and kind 2 the GPT one, made in the order of the sets. The target
    // is passed on as the record has it, be it a uuid or a number.
    EXPECT_EQ(handler_->made, (Lines{std::string("MBR ") + kMbrSource + " -> staging-sys-1",
                                     std::string("GPT ") + kEfiSource + " -> 3"}));
    EXPECT_TRUE(bothRanAtOnce);
    EXPECT_TRUE(meanSeen);
    EXPECT_EQ(result_.getProgress(), 100);
    EXPECT_EQ(journal_, (Lines{"deleteTrackingBitmaps 0", "backupComplete true"}));
    // The auxiliary bytes are added to those of the staging copies: 5000 + 700 + 300 = 6000. The
    // other three staging copies report no bytes.
    EXPECT_EQ(statistic(kStatBytesCopied), 5000u + 700u + 300u);
}

TEST_F(OobCopyTest, AFailingAuxiliaryCopyFailsTheStepAndTheWritersHearOfIt)
{
    struct Case {
        const char* name;
        // Changes the scripts or the records of a case before the step runs. One case reaches into
        // the first volume set, so the sets and their auxiliary records have to exist by then.
        std::function<void(AuxScripts&)> arrange;
        // Run at each poll of the auxiliary copies.
        std::function<void()> atPoll;
        int code;
        const char* logLine;
        bool efiStopped; // the EFI copy, started and held, was asked to stop
    };
    const Case cases[] = {
        {"a copy that does not start after another started",
         [](AuxScripts& s) {
             // The MBR copy is held and nobody lets it go. When the EFI copy then fails to open,
             // the step must stop the MBR copy itself before it can answer 77.
             s[kMbrSource].hold = true;
             s[kEfiSource].openCode = 77;
         },
         nullptr, 77, "Failed syncing volumes, err 77", false},
        {"a copy that fails while another runs",
         [](AuxScripts& s) {
             s[kMbrSource].code = 5078;
             s[kEfiSource].hold = true;
         },
         nullptr, 5078, "VssOOBAppBackupHandler::syncAuxVolume: syncer of auxiliary volume", true},
        {"a record of a kind no syncer copies",
         [this](AuxScripts&) { set(0).additional[0]->setKind(3); },
         nullptr, VssBackupHandler::kStepNotAvailable, "is an auxiliary volume of unknown type 3", false},
        {"the appliance ends the job",
         [](AuxScripts& s) { s[kEfiSource].hold = true; },
         [this] { session_.messenger.setJobEnd(true); }, VssOOBAppBackupHandler::kJobTerminated,
         "VssBackupService::syncAuxVolume - Inside while loop, job has terminated", true},
        // Last: nothing takes the cancellation back.
        {"the job is cancelled",
         [](AuxScripts& s) { s[kEfiSource].hold = true; },
         [this] { session_.setCancelled(); }, VssOOBAppBackupHandler::kJobCancelled,
         "VssOOBAppBackupHandler:VssOOBAppBackupHandler::syncAuxVolume cancel requested", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        journal_.clear();
        log_.clear();
        // Takes back the end that the appliance's case has set, which the next case would
        // otherwise run into first.
        session_.messenger.setJobEnd(false);
        // twoSetsOfTwo appends to the list, so without this the sets of the previous case would be
        // copied again.
        service_->getVolumeSets().clear();
        handler_->made.clear();
        twoSetsOfTwo();
        set(0).additional = {std::make_shared<AuxVolumeDetails>(kMbrSource, "staging-sys-1", 1)};
        set(1).additional = {std::make_shared<AuxVolumeDetails>(kEfiSource, "3", 2)};
        AuxScripts scripts;
        c.arrange(scripts);
        scriptAuxiliaryCopies(scripts);

        PollClock clock;
        clock.onPoll = [&](int) {
            // The hook also runs at the polls of the staging copies. Waiting for the EFI copy
            // makes sure that the end or the cancellation meets the auxiliary step and not the one
            // before it.
            if (c.atPoll && scripts[kEfiSource].running)
                c.atPoll();
        };
        EXPECT_EQ(handler_->syncStagingVolumes(result_), c.code);
        EXPECT_NE(log_.text().find(c.logLine), std::string::npos) << log_.text();
        // The staging copies were complete, so change tracking is cleaned up as after a success,
        // mode 0. The writers are still told that the backup failed, because the step as a whole
        // did.
        EXPECT_EQ(journal_, (Lines{"deleteTrackingBitmaps 0", "backupComplete false"}));
        // Whatever was started was stopped and has ended.
        EXPECT_EQ(scripts[kEfiSource].stopSeen.load(), c.efiStopped);
        // The flags are both false for a copy that never started and both true for one that ran to
        // its end. A difference would mean a copy still running when the step returned.
        for (auto& [source, script] : scripts)
            EXPECT_EQ(script.running.load(), script.ended.load()) << source;
    }
    EXPECT_TRUE(velmor_.started(kMountPoints[0]));
}

// The clustered applications' change tracking: the tracked files of a job, in the activity monitor served here,
// and the other nodes scripted.
class OobClusterTest : public OobCopyTest {
protected:
    void SetUp() override
    {
        OobCopyTest::SetUp();
        for (const char* folder : {"vm1", "vm2"})
            fs::create_directories(root_.path() / "drives/E" / folder);
        // The three ids differ so that the bitmaps and the marks of the files can be told apart by
        // name.
        trackLocally({{kVm1Disk, 0x11}, {kVm2Disk, 0x12}, {kDatabase, 0x13}});
        ASSERT_EQ(server_.start(), 0u);
        auto tracker = std::make_unique<FileChangeTrackerImpl>();
        // The real change tracker takes the place of the stub, which is destroyed with the old
        // handler. Tests of this class must therefore not use tracker_.
        handler_ = std::make_unique<Handler>(&requestor_, service_.get(), std::move(tracker));
        clusterListing_ = std::make_shared<ClusterListing>(journal_);
        handler_->appServices = {clusterListing_};
        // The machine has a second file that nobody tracks. It must not turn up in the request to
        // the other nodes.
        clusterListing_->files["vm1"] = {kVm1Disk, "E:\\vm1\\notes.txt"};
        clusterListing_->files["vm2"] = {kVm2Disk};
        clusterListing_->files["db1"] = {kDatabase};
        cluster_.otherNodes = {"node2", "node3"};
    }
    void TearDown() override
    {
        // The server goes first, while the configuration it was started under is still in place.
        server_.stop();
        OobCopyTest::TearDown();
    }

    // Each file tracked here with one bitmap of its own file id.
    void trackLocally(const std::vector<std::pair<std::string, uint64_t>>& files)
    {
        std::vector<std::pair<std::string, std::vector<std::string>>> tracked;
        for (const auto& [file, id] : files) {
            // The name uses the decimal id, so 0x11 becomes bitmap-17. These files have no .bitmap
            // ending, and the test of the node names relies on that when it looks for stray
            // .bitmap files.
            const std::string name = "bitmap-" + std::to_string(id);
            platform::testing::writeActivityMonitorFile(name, bitmapBytes(id, {1}));
            tracked.push_back({file, {name}});
        }
        platform::testing::writeTrackedFiles(tracked);
    }
    // A bitmap of the file id on this node's volume, with the blocks set.
    static std::string bitmapBytes(uint64_t fileId, const std::vector<uint64_t>& blocks)
    {
        platform::testing::BitmapFileHeader header;
        header.fileId = fileId;
        header.creationTime = 133400000000000000ull;
        // The bitmap has 16 bytes, which is room for 16 * 8 = 128 blocks, far more than the
        // highest block the tests set.
        std::string bytes = platform::testing::bitmapFileBytes(header, 16, blocks);
        const GUID volume = stringToGuid(kVolumeGuid);
        // The volume's GUID is written over bytes 8 to 23 of the header in the layout a GUID has
        // in memory: the first three fields in little-endian order with 4, 2 and 2 bytes, then the
        // last 8 bytes as they stand.
        auto* at = reinterpret_cast<uint8_t*>(bytes.data()) + 8;
        platform::storeLe(at, volume.Data1, 4);
        platform::storeLe(at + 4, volume.Data2, 2);
        platform::storeLe(at + 6, volume.Data3, 2);
        std::copy(volume.Data4, volume.Data4 + 8, at + 8);
        return bytes;
    }
    // The bitmap as a node sends it.
    static std::string sent(const std::string& bytes)
    {
        return compressToBase64(ChangeBitmap(std::vector<uint8_t>(bytes.begin(), bytes.end())));
    }
    static std::string markName(const std::string& node, uint64_t fileId)
    {
        // The id is written in hexadecimal without leading zeros, so node2 and 0x11 give
        // node2.5d5d5d5d-1111-2222-3333-444455556666.11.bitmap. A 64-bit id needs at most 16
        // digits and the end mark, which fits the buffer.
        char id[24];
        std::snprintf(id, sizeof id, "%llx", static_cast<unsigned long long>(fileId));
        return node + "." + kVolumeGuid + "." + id + ".bitmap";
    }
    // Each file of the job's bitmap folder with its bytes; none when there is no folder.
    std::map<std::string, std::string> bitmapFolder() const
    {
        std::map<std::string, std::string> files;
        // With an error code the iterator does not throw for a missing folder but starts at its
        // end, so the map stays empty.
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(root_.path() / "drives/C/Agent/tmpdata/Job_7", ignored)) {
            std::ifstream in(entry.path(), std::ios::binary);
            files[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
        }
        return files;
    }
    static std::shared_ptr<VssApplication> machine(const std::string& name, bool clustered)
    {
        // The id given to the machine, its name with -id added, is the resource name under which
        // the nodes are asked where it ran.
        auto application = std::make_shared<VssApplication>(name, name, writers::kHyperVWriter,
                                                            writers::kHyperVWriter, name + "-id", name + "-id");
        // A machine without the hosted application is an ordinary one, and its files are not asked
        // for on other nodes.
        if (clustered) {
            auto hosted = std::make_shared<Cluster::HostedApplication>();
            hosted->type = writers::kHyperVWriter;
            application->setCluster(nullptr, hosted);
        }
        return application;
    }
    static std::vector<std::string> names(const std::vector<cluster_testing::ScriptedClusterComm::Call>& calls)
    {
        std::vector<std::string> all;
        for (const auto& call : calls)
            all.push_back(call.name);
        return all;
    }

    static constexpr const char* kVolumeGuid = "5d5d5d5d-1111-2222-3333-444455556666";
    static constexpr const char* kVm1Disk = "E:\\vm1\\disk.vhdx";
    static constexpr const char* kVm2Disk = "E:\\vm2\\disk.vhdx";
    static constexpr const char* kDatabase = "E:\\db1.mdf";
    // The file time of the start of 1970: 11644473600 seconds after 1601, times 10000000. It is
    // what a last backup of 0 seconds turns into, so the question then covers the machine's whole
    // history.
    static constexpr uint64_t kNoCatalog = 116444736000000000ull;

    platform::ActivityMonitorServer server_;
    cluster_testing::ScriptedClusterComm cluster_;
    std::shared_ptr<ClusterListing> clusterListing_;
};

TEST_F(OobClusterTest, TheClusteredMachinesTrackedFilesAreFetchedFromTheNodesWhereTheyRan)
{
    // Two clustered machines that ran on node2 and node3, and a database that is not clustered.
    auto database = std::make_shared<VssApplication>("db1", "db1", writers::kSqlServerWriter,
                                                     writers::kSqlServerWriter, "db1", "db1");
    service_->getApplications() = {machine("vm1", true), database, machine("vm2", true)};
    for (const char* resource : {"vm1-id", "vm2-id"})
        cluster_.ranOn[resource] = {{"node2", {"node2"}}, {"node3", {"node3", "node2"}}};
    const std::string vm1Changes = bitmapBytes(0x11, {3, 9});
    const std::string vm2Changes = bitmapBytes(0x12, {4});
    cluster_.bitmaps["node2"] = {sent(vm1Changes), sent(vm2Changes)};
    // node3 answers one bitmap for two files.
    cluster_.bitmaps["node3"] = {sent(vm1Changes)};
    twoSetsOfTwo();

    PollClock clock;
    EXPECT_EQ(handler_->syncStagingVolumes(result_), 0);
    const std::set<std::string> ran{"node2", "node3"};
    const auto finds = cluster_.callsNamed("findWhereResourceRan");
    // One question for each clustered machine and none for the database, in the order in which the
    // applications stand in the job.
    ASSERT_EQ(finds.size(), 2u);
    for (size_t i = 0; i < finds.size(); ++i) {
        EXPECT_EQ(finds[i].resource, i == 0 ? "vm1-id" : "vm2-id");
        EXPECT_EQ(finds[i].type, ClusterComm::kVirtualMachineResource);
        EXPECT_EQ(finds[i].time, kNoCatalog);
        EXPECT_TRUE(finds[i].hosts.empty());
    }
    EXPECT_NE(log_.text().find("Hyper-V VM vm1 [vm1-id] ran on node2, node3"), std::string::npos) << log_.text();
    // One request for both machines' tracked files, none for the database's.
    EXPECT_EQ(names(cluster_.calls),
              (Lines{"findWhereResourceRan", "findWhereResourceRan", "syncBitmaps", "getOldestBitmap"}));
    EXPECT_EQ(cluster_.calls[2].hosts, ran);
    EXPECT_EQ(cluster_.calls[3].hosts, ran);
    // notes.txt belongs to vm1 but is not tracked, and db1.mdf is tracked but its database is not
    // clustered. Neither is in the request, which leaves the two disks.
    EXPECT_EQ(cluster_.calls[3].files, (Lines{kVm1Disk, kVm2Disk}));
    EXPECT_NE(log_.text().find("Remote call to get bitmaps succeeded, but we only received 1 bitmaps and requested 2"),
              std::string::npos);
    // The bitmaps of node2 are stored under the file's id. node3 sent one bitmap for two files, so
    // the answer cannot be matched to them and is dropped as a whole: both its marks are empty,
    // also the one for 0x11.
    EXPECT_EQ(bitmapFolder(), (std::map<std::string, std::string>{{markName("node2", 0x11), vm1Changes},
                                                                 {markName("node2", 0x12), vm2Changes},
                                                                 {markName("node3", 0x11), ""},
                                                                 {markName("node3", 0x12), ""}}));
    for (const std::string& m : kMountPoints) {
        EXPECT_TRUE(has(velmor_.record(m), {"arg:--bitmap-dir", "arg:C:\\Agent\\tmpdata\\Job_7"})) << m;
        // An incomplete answer from one node does not turn change tracking off for the job. The
        // empty marks carry that news to the engine file by file.
        EXPECT_FALSE(has(velmor_.record(m), {"arg:--ignore-cbt"})) << m;
    }
    // Without a previous backup nothing is pruned.
    EXPECT_TRUE(cluster_.callsNamed("pruneTracking").empty());

    // The job asks once per machine.
    EXPECT_EQ(handler_->getNodesWhereApplicationRan(service_->getApplications()[0]), ran);
    // The count is still 2 after the extra question above, so the handler answered it from what it
    // had kept.
    EXPECT_EQ(cluster_.callsNamed("findWhereResourceRan").size(), 2u);
}

TEST_F(OobClusterTest, AfterACopyTheNodesForgetWhereTheMachineRanBeforeThePreviousBackup)
{
    struct Case {
        const char* name;
        uint64_t lastBackup;
        bool copyFails;
        // The time the nodes are asked from. For the last backup at 1700000000 it is (1700000000 +
        // 11644473600) * 10000000 = 133444736000000000.
        uint64_t since;
        std::vector<uint64_t> pruned; // the cut-offs of the prune calls
    };
    const Case cases[] = {
        {"no previous catalog", 0, false, kNoCatalog, {}},
        {"a previous backup", 1700000000, false, 133444736000000000ull, {133444736000000000ull}},
        {"a failed copy", 1700000000, true, 133444736000000000ull, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cluster_.calls.clear();
        service_->getVolumeSets().clear();
        auto tracker = std::make_unique<FileChangeTrackerImpl>();
        // A handler remembers where a machine ran, so each case needs a new one. With the old one
        // the nodes would not be asked again and the count of questions below would be 0.
        handler_ = std::make_unique<Handler>(&requestor_, service_.get(), std::move(tracker));
        handler_->appServices = {clusterListing_};
        handler_->setLastConsistencyPoint(c.lastBackup);
        service_->getApplications() = {machine("vm1", true)};
        twoSetsOfTwo();
        // The exit code is written in every case, so that a 0 replaces whatever stood there
        // before. A 20 makes one of the four copies fail.
        std::ofstream(velmor_.file(kMountPoints[1], ".exit")) << (c.copyFails ? "20" : "0");

        PollClock clock;
        EXPECT_EQ(handler_->syncStagingVolumes(result_) == 0, !c.copyFails);
        const auto finds = cluster_.callsNamed("findWhereResourceRan");
        ASSERT_EQ(finds.size(), 1u);
        EXPECT_EQ(finds[0].time, c.since);
        std::vector<uint64_t> pruned;
        for (const auto& call : cluster_.callsNamed("pruneTracking")) {
            EXPECT_EQ(call.type, ClusterComm::kVirtualMachineResource);
            // The cut-off equals the time of the question, so what is pruned is the history before
            // the previous backup. A failed copy leads to no such call, nor does a job without a
            // previous backup.
            EXPECT_EQ(call.resource, "vm1-id");
            EXPECT_TRUE(call.hosts.empty());
            pruned.push_back(call.time);
        }
        EXPECT_EQ(pruned, c.pruned);
    }
}

TEST_F(OobClusterTest, ANodeWhoseNameIsNoPlainNameLeavesOnlyAnEmptyMarkUnderAnotherName)
{
    // Names that cannot be part of a file name as they are: with a way out of the folder, with a
    // separator, with a drive letter, empty, with a control character, and a single dot.
    for (const std::string& hostile :
         {std::string("..\\..\\escape"), std::string("a/b"), std::string("C:evil"), std::string(""),
          std::string("node\x01two"), std::string(".")}) {
        SCOPED_TRACE(hostile);
        cluster_.calls.clear();
        log_.clear();
        // The job's folder is the same in each round, so the marks of the previous name have to go
        // before the folder is compared.
        fs::remove_all(root_.path() / "drives/C/Agent/tmpdata/Job_7");
        service_->getVolumeSets().clear();
        handler_ = std::make_unique<Handler>(&requestor_, service_.get(), std::make_unique<FileChangeTrackerImpl>());
        handler_->appServices = {clusterListing_};
        service_->getApplications() = {machine("vm1", true)};
        // The machine's nodes are not known: every other node is asked, and the hostile one sends a bitmap.
        cluster_.otherNodes = {hostile, "node2"};
        // The bitmap itself is a proper one. If it is not stored, the name of the node is the
        // reason.
        cluster_.bitmaps[hostile] = {sent(bitmapBytes(0x11, {3}))};
        cluster_.bitmaps["node2"] = {sent(bitmapBytes(0x11, {4}))};
        twoSetsOfTwo();

        PollClock clock;
        EXPECT_EQ(handler_->syncStagingVolumes(result_), 0);
        // node2's bitmap is stored as usual. The refused node still leaves a mark, empty and under
        // a made-up name, so the engine learns that changes of this file are not known and the job
        // does not pass them over.
        EXPECT_EQ(bitmapFolder(), (std::map<std::string, std::string>{{markName("node2", 0x11), bitmapBytes(0x11, {4})},
                                                                     {markName("unnamed-node-1", 0x11), ""}}));
        EXPECT_NE(log_.text().find("Refusing the bitmaps of cluster node"), std::string::npos);
        // Nothing was written anywhere else under the platform root.
        for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
            // The activity monitor's files have names without this ending, so a .bitmap outside
            // the job's folder can only come from the handling of the nodes' answers.
            if (entry.path().extension() == ".bitmap") {
                EXPECT_EQ(entry.path().parent_path().filename(), "Job_7") << entry.path();
            }
        }
        EXPECT_TRUE(has(velmor_.record(kMountPoints[0]), {"arg:--bitmap-dir", "arg:C:\\Agent\\tmpdata\\Job_7"}));
    }
}

TEST_F(OobClusterTest, WithoutAPlaceForTheMarksTheCopyReadsEveryBlock)
{
    // The job's name cannot name a folder: no node's changes can be handed to the engine.
    session_.setJobName("..\\Job_7");
    service_->getApplications() = {machine("vm1", true)};
    twoSetsOfTwo();
    PollClock clock;
    EXPECT_EQ(handler_->syncStagingVolumes(result_), 0);
    EXPECT_TRUE(bitmapFolder().empty());
    // With no folder there is no --bitmap-dir. The copies must then not trust this node's tracking
    // alone, as the changes made on the other nodes would be missing without a sign, so they read
    // every block.
    for (const std::string& m : kMountPoints) {
        EXPECT_TRUE(has(velmor_.record(m), {"arg:--ignore-cbt"})) << m;
        EXPECT_FALSE(has(velmor_.record(m), {"arg:--bitmap-dir"})) << m;
    }
}

TEST_F(OobCopyTest, InBandWithTheAgentsProviderOffOnlyMeasuresTheLiveVolumes)
{
    configure("DisableTalVssProv=true\n");
    service_->setMode(2);
    struct statvfs e {};
    ASSERT_EQ(::statvfs((root_.path() / "drives/E").c_str(), &e), 0);
    // f_blocks counts in units of f_frsize, so the product is the size of the whole volume in
    // bytes. The step is expected to report the same number as the reserved size.
    const uint64_t total = static_cast<uint64_t>(e.f_blocks) * e.f_frsize;

    auto volumeSet = std::make_shared<MountedStagingSet>("set-1");
    volumeSet->add("staging-1", kMountPoints[0], {entity("E:\\", "vssvolume")});
    volumeSet->addLiveVolume("live-1", "E:\\");
    service_->getVolumeSets().push_back(volumeSet);
    EXPECT_EQ(handler_->syncStagingVolumes(result_), 0);
    // No entry for the clean-up of change tracking: nothing was copied, so there are no tracked
    // changes to settle, and the writers alone are told.
    EXPECT_EQ(journal_, Lines{"backupComplete true"});
    EXPECT_EQ(statistic(BackupService::kStatApplicationReservedSize), total);
    // The used size moves while other programs write to the same disk, so the test asks for more
    // than 0 and not for an exact number.
    EXPECT_GT(statistic(BackupService::kStatApplicationSize), 0u);
    EXPECT_FALSE(velmor_.started(kMountPoints[0]));

    journal_.clear();
    // A second live volume without a mount point cannot be measured. The step answers 1 and logs
    // it, yet the writers still hear of a success and no copy starts.
    volumeSet->extraLiveMountPoints.push_back("");
    EXPECT_EQ(handler_->syncStagingVolumes(result_), 1);
    EXPECT_EQ(journal_, Lines{"backupComplete true"});
    EXPECT_NE(log_.text().find("VssOOBAppBackupHandler::syncStagingVolumes: Empty mountpoint at 1"),
              std::string::npos);
    EXPECT_FALSE(velmor_.started(kMountPoints[0]));
}

TEST_F(OobCopyTest, TheRealEngineCopiesTheSnapshotAndNotWhatChangedAfterIt)
{
    useTheRealEngine();

    const fs::path live = root_.path() / "drives/E";
    // The tree mixes what a copy can easily lose: nested and empty folders, an empty file, a hard
    // link, a pipe, a sparse file, a very long path and an extended attribute.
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
    // Twelve nested folders with names of 60 characters make a path of more than 720 characters,
    // far beyond the 260 of the classic Windows limit.
    for (int i = 0; i < 12; ++i)
        deep /= std::string(60, static_cast<char>('a' + i));
    fs::create_directories(deep);
    std::ofstream(deep / "far.txt") << "far below";
    ASSERT_TRUE(platform::runSystemTool({"setfattr", "-n", "user.note", "-v", "kept", (live / "data/one.txt").string()}));
    const fs::path before = root_.path() / "before";
    // The reference for the comparison, made before the snapshot and with links, times and
    // attributes kept. The live folder cannot serve, because the test changes it later on.
    ASSERT_TRUE(platform::runSystemTool({"cp", "-a", live.string(), before.string()}));

    PlatformRequestor requestor;
    ASSERT_NO_FATAL_FAILURE(initializeFileSystemBackup(requestor));
    service_->getApplications() = {
        std::make_shared<VssApplication>("E:\\", "E:\\", "FileSystem", "FileSystem", "E:\\", "E:\\")};
    // This handler gets the requestor that works with the platform's snapshots. The fixture's own
    // handler has the scripted requestor and could not take one.
    Handler handler(&requestor, service_.get(), std::make_unique<oob_testing::StubTracker>());
    ASSERT_EQ(handler.freezeApplications(result_), 0);
    // Both changes come after the freeze. If the copy read the live volume and not the snapshot,
    // one.txt would have the longer text in the staging volume.
    std::ofstream(live / "data/one.txt") << "changed after the snapshot";
    std::ofstream(live / "new after the snapshot.txt") << "new";

    fs::create_directories(root_.path() / "drives/C/staging/e");
    auto volumeSet = std::make_shared<MountedStagingSet>("set-1");
    volumeSet->add("staging-1", "C:\\staging\\e", {entity("E:\\", "vssvolume"), entity("E:\\", "FileSystem")});
    service_->getVolumeSets().push_back(volumeSet);
    ASSERT_EQ(handler.syncStagingVolumes(result_), 0) << service_->getErrorMsg() << log_.text();

    const fs::path staging = root_.path() / "drives/C/staging/e";
    std::string differences;
    // A dry run that lists the differences and changes nothing. Contents are compared by checksum,
    // and hard links, access lists and extended attributes count too. The attributes and the
    // folder left out here are not part of the source tree. No output means no difference.
    ASSERT_TRUE(platform::runSystemTool({"rsync", "-naHAXci", "--filter=-x user.zurozira.*", "--exclude=/.talvoro",
                                         before.string() + "/", staging.string() + "/"},
                                        &differences));
    // The staging root included: it takes the snapshot root's times, not those the live root has since.
    EXPECT_EQ(differences, "");
    EXPECT_TRUE(platform::runSystemTool(
        {"cmp", (before / "data/one.txt").string(), (staging / "data/one.txt").string()}));
    // big.bin alone has 700000 bytes, and the other files come on top of it.
    EXPECT_GT(statistic(kStatBytesCopied), 700000u);
}

TEST_F(OobClusterTest, TheRealEngineCopiesWholeAFileWhoseNodeLeftNoBitmap)
{
    useTheRealEngine();
    constexpr int64_t kLastBackup = 1700000000;
    constexpr size_t kGrain = 65536;
    constexpr size_t kBlocks = 16;
    // Turns seconds since 1970 into a file time: the distance of 11644473600 seconds to 1601 is
    // added, and each second has 10000000 steps.
    auto fileTime = [](int64_t seconds) { return static_cast<uint64_t>(seconds + 11644473600) * 10000000ull; };
    // The machine's disk as the previous backup copied it, and as it is now: block 1 was written on this node since,
    // blocks 3 and 9 on node2.
    std::mt19937 random(108);
    std::string before(kGrain * kBlocks, '\0');
    for (char& c : before)
        c = static_cast<char>(random());
    std::string now = before;
    // Three of the 16 blocks are overwritten, each 65536 bytes long. Block 3, for example, begins
    // at byte 196608.
    for (size_t block : {1, 3, 9})
        for (size_t i = 0; i < kGrain; ++i)
            now[block * kGrain + i] = static_cast<char>(random());
    const fs::path live = root_.path() / "drives/E/vm1/disk.vhdx";
    std::ofstream(live, std::ios::binary) << now;
    struct stat status {};
    ASSERT_EQ(::stat(live.c_str(), &status), 0);
    // The bitmaps have to carry the file's own id, here the inode number, or they would not be
    // taken as belonging to this disk.
    const uint64_t fileId = status.st_ino;
    // What this node's activity monitor kept: the bitmap of the changes since before the previous backup, and the
    // newer one started then.
    auto bitmap = [&](uint64_t id, int64_t created, const std::vector<uint64_t>& blocks) {
        platform::testing::BitmapFileHeader header;
        header.fileId = fileId;
        header.bitmapId = id;
        header.creationTime = fileTime(created);
        header.trackedFileSize = now.size();
        header.blockSize = kGrain;
        // One bit for each block, rounded up to whole bytes: (16 + 7) / 8 = 2.
        std::string bytes = platform::testing::bitmapFileBytes(header, (kBlocks + 7) / 8, blocks);
        const GUID volume = stringToGuid("0e0e0e0e-0000-0000-0000-00000000000e");
        auto* at = reinterpret_cast<uint8_t*>(bytes.data()) + 8;
        platform::storeLe(at, volume.Data1, 4);
        platform::storeLe(at + 4, volume.Data2, 2);
        platform::storeLe(at + 6, volume.Data3, 2);
        std::copy(volume.Data4, volume.Data4 + 8, at + 8);
        return bytes;
    };
    // The older bitmap began 100 seconds before the last backup, so it covers the time since then
    // and has block 1. The newer one began 100 seconds after it and has no block set. Blocks 3 and
    // 9 are in neither, as this node did not see them written.
    platform::testing::writeActivityMonitorFile("old.bitmap", bitmap(7, kLastBackup - 100, {1}));
    platform::testing::writeActivityMonitorFile("new.bitmap", bitmap(8, kLastBackup + 100, {}));
    platform::testing::writeTrackedFiles({{"E:\\vm1\\disk.vhdx", {"old.bitmap", "new.bitmap"}}});
    const fs::path staging = root_.path() / "drives/C/staging/e";

    struct Case {
        const char* name;
        // The status node2 gives to the request for bitmaps. A negative value stands for a cluster
        // in which there is no other node to ask.
        int node2Status;
        std::vector<std::string> node2Bitmaps;
        bool equal;
    };
    const Case cases[] = {
        {"node2 gave no bitmap: the file is copied whole", ClusterComm::kNotAvailable, {}, true},
        {"node2 sent its bitmap: its blocks are copied too", 0, {sent(bitmap(31, kLastBackup - 50, {3, 9}))}, true},
        {"node2 sent an empty bitmap", 0, {""}, true},
        // What this node alone knows misses node2's blocks: the marks above are what keep the copy whole.
        {"no other node answered", -1, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(staging);
        fs::remove_all(root_.path() / "drives/C/Agent/tmpdata/Job_7");
        fs::create_directories(staging / "vm1");
        // The staging volume starts with the disk as it was at the previous backup. A block that
        // the copy leaves out keeps its old bytes and shows in the comparison at the end.
        std::ofstream(staging / "vm1/disk.vhdx", std::ios::binary) << before;
        cluster_.otherNodes = c.node2Status < 0 ? Lines{} : Lines{"node2"};
        // The -1 is a sign for this test and not a status of the cluster, so it is raised to 0
        // before it reaches the scripted nodes.
        cluster_.statuses["node2"] = std::max(c.node2Status, 0);
        cluster_.bitmaps["node2"] = c.node2Bitmaps;
        cluster_.ranOn["vm1-id"] = {{"node2", {"node2"}}};

        // Every case takes its own snapshot with its own requestor, so nothing that an earlier
        // case prepared can be reused.
        PlatformRequestor requestor;
        ASSERT_NO_FATAL_FAILURE(initializeFileSystemBackup(requestor));
        // The file system entry has E: copied as a whole, and the clustered machine beside it
        // makes the handler ask the nodes about the disk on that volume.
        service_->getApplications() = {
            std::make_shared<VssApplication>("E:\\", "E:\\", "FileSystem", "FileSystem", "E:\\", "E:\\"),
            machine("vm1", true)};
        Handler handler(&requestor, service_.get(), std::make_unique<FileChangeTrackerImpl>());
        handler.appServices = {clusterListing_};
        // With a previous backup set, the copy can use the tracked changes since then. This has to
        // be set before the step runs, as the nodes are asked from this time on.
        handler.setLastConsistencyPoint(kLastBackup);
        ASSERT_EQ(handler.freezeApplications(result_), 0);
        service_->getVolumeSets().clear();
        auto volumeSet = std::make_shared<MountedStagingSet>("set-1");
        volumeSet->add("staging-1", "C:\\staging\\e", {entity("E:\\", "vssvolume"), entity("E:\\", "FileSystem")});
        service_->getVolumeSets().push_back(volumeSet);
        const int32_t status = handler.syncStagingVolumes(result_);
        if (c.equal) {
            ASSERT_EQ(status, 0) << service_->getErrorMsg() << log_.text();
        } else {
            // The engine checks a few blocks of an incremental copy picked at random: when one of them is a missed
            // block the copy fails instead of passing; either way the staging copy is not the machine's disk.
            EXPECT_TRUE(status == 0 || status == velmorExitCodeToErrorCode(40))
                << status << service_->getErrorMsg() << log_.text();
        }
        // The live disk is not written to after the snapshot, so it can stand for the snapshot's
        // contents. In the last case the two must differ: blocks 3 and 9 were changed on node2 and
        // nobody told the engine.
        EXPECT_EQ(platform::runSystemTool({"cmp", live.string(), (staging / "vm1/disk.vhdx").string()}), c.equal)
            << log_.text();
    }
}

} // namespace
