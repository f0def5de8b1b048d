// The out-of-band snapshot step: one job of the agent at a time, the cluster-shared-volume slot and lock of a
// clustered virtual machine, the release of its snapshot under the lock, and the root-volume disks of a failed
// snapshot.
#include "hostagents/zurozira/vss/backup/vss_oob_app_backup_handler.h"

#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/platform/vss_service.h"
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/jobs/aux/file_change_tracker.h"
#include "hostagents/zurozira/jobs/backup/records/staging_disk_details.h"
#include "hostagents/zurozira/model/records/staging_volume_details.h"
#include "hostagents/zurozira/model/records/virtual_disk.h"
#include "hostagents/zurozira/model/testing/fake_backup_volume_set.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/session/execution_result.h"
#include "hostagents/zurozira/vss/backup/tests/oob_test_support.h"
#include "hostagents/zurozira/vss/backup/vss_backup_service.h"
#include "hostagents/zurozira/vss/queued_lock.h"
#include "hostagents/zurozira/vss/testing/fake_vss_requestor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace writers = VssWriterNames;
using oob_testing::eventually;
using oob_testing::FastClock;

const std::string kVolumeE = "\\\\?\\Volume{0e0e0e0e-0000-0000-0000-00000000000e}\\";

// The snapshot road as the step drives it; the snapshot itself is the test's.
class SnapshotRequestor : public vss_testing::FakeVssRequestor {
public:
    explicit SnapshotRequestor(Record& record) : FakeVssRequestor(record) {}

    // The hook runs before the answer goes back, so what it reads of the queue, the lock files and
    // the markers is their state while the snapshot is under way. The call is not passed on to the
    // base class, which is why it is missing from the recorded calls the tests compare.
    int activateSnapshotSet() override
    {
        if (duringSnapshot)
            duringSnapshot();
        return activateAnswer;
    }
    // The pointer goes out as a copy, so a caller is one more holder of the object until that copy
    // is gone. The test of the release thread counts these holders.
    std::shared_ptr<platform::VssBackupComponents> getBackupComponents() const override { return components; }
    void logVssDiagnostics() override {}
    int32_t notifyWritersOnBackupComplete(bool) override { return 0; }

    std::function<void()> duringSnapshot;
    int activateAnswer = 0;
    std::shared_ptr<platform::VssBackupComponents> components;
};


// One job with its own session, requestor, service and handler, so that two jobs can compete in
// one test. The order of the members matters: the record exists before the requestor that writes
// to it, and the handler is destroyed before the requestor and the service, to which it has plain
// pointers.
struct SnapshotJob {
    explicit SnapshotJob(const std::string& name) : requestor(record)
    {
        session.setJobName(name);
        service = std::make_unique<VssBackupService>(nullptr, &session);
        handler = std::make_unique<VssOOBAppBackupHandler>(&requestor, service.get(),
                                                           std::make_unique<oob_testing::StubTracker>());
    }
    std::shared_ptr<VssApplication> add(const std::string& name, const std::string& type)
    {
        auto application = std::make_shared<VssApplication>(name, name, type, type, name, name);
        service->getApplications().push_back(application);
        return application;
    }
    // A Hyper-V machine of the cluster, on the volumes.
    std::shared_ptr<VssApplication> addClusteredMachine(const std::string& name, const std::vector<std::string>& volumes)
    {
        std::shared_ptr<VssApplication> machine = add(name, writers::kHyperVWriter);
        auto hosted = std::make_shared<Cluster::HostedApplication>();
        hosted->type = "microsoft hyper-v vss writer"; // the cluster's spelling is not the writer's
        // The cluster pointer stays null. The hosted application with its type is enough for the
        // handler to treat the machine as clustered.
        machine->setCluster(nullptr, hosted);
        machine->setVolumes(volumes);
        return machine;
    }
    // A staging volume record whose disks have these preformatted values.
    void stagingDisks(const std::vector<uint32_t>& preformatted)
    {
        auto set = std::make_shared<FakeBackupVolumeSet>(std::make_shared<CallLog>(), "set-1");
        StagingVolumeDetails record;
        // One disk is added for each value. An empty list still gives the set a staging volume
        // record, but one without disks, which is the third case of the slot test.
        for (uint32_t value : preformatted) {
            StagingDiskDetails disk;
            disk.setPreformatted(value);
            record.getStagingDisks().push_back(disk);
        }
        // The record has to be complete here, because push_back stores a copy and later changes to
        // the local one would be lost.
        set->stagingDetails.push_back(record);
        service->getVolumeSets().push_back(set);
    }

    oob_testing::RecordingSession session;
    vss_testing::FakeVssRequestor::Record record;
    SnapshotRequestor requestor;
    std::unique_ptr<VssBackupService> service;
    std::unique_ptr<VssOOBAppBackupHandler> handler;
    ExecutionResult result;
};

class OobSnapshotTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_.path()));
        fs::create_directories(root_.path() / "drives/C/Agent/config");
        ConnectorConfig::instance()->setConfigDirectory("C:\\Agent\\config");
        logger_ = TalvoroLogger::instance();
        for (auto channel : {LogChannel::GENERIC, LogChannel::CSV}) {
            // The old thresholds are stored in the order of the loop, GENERIC at 0 and CSV at 1,
            // and TearDown relies on these positions. Both channels are opened down to TRACE
            // because the tests search the captured log for lines of the step.
            thresholds_.push_back(logger_->threshold(channel));
            logger_->setLevel(channel, LogLevel::TRACE, true);
        }
    }
    void TearDown() override
    {
        // A release thread must not outlive the test's clock and platform root.
        EXPECT_TRUE(eventually([] { return VssOOBAppBackupHandler::csvReleaseThreads() == 0; }));
        logger_->setLevel(LogChannel::GENERIC, thresholds_[0], true);
        logger_->setLevel(LogChannel::CSV, thresholds_[1], true);
        ConnectorConfig::instance()->setConfigDirectory("");
        // The cancellation test makes its own job's session the current one. That session dies
        // with the test's body, so the pointer must not be left for the next test.
        SessionContext::setCurrent(nullptr);
    }
    // E: a cluster-shared volume, or not.
    void sharedE(bool shared)
    {
        // The fixture is written anew before anything else, so a call with false also takes back
        // the csv attribute that an earlier case put in.
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_.path()));
        if (!shared)
            return;
        std::string text;
        {
            std::ifstream in(root_.path() / "volumes.xml");
            text.assign(std::istreambuf_iterator<char>(in), {});
        }
        const std::string plain = "letter=\"E\" device=\"10\"";
        // The text searched for has to stand in the fixture exactly like this. If it did not, find
        // would answer npos and replace would throw std::out_of_range, so a changed fixture fails
        // here and does not pass as an unshared volume.
        text.replace(text.find(plain), plain.size(), plain + " csv=\"true\"");
        std::ofstream(root_.path() / "volumes.xml") << text;
    }
    // The CSV marker files in E:'s folder.
    std::vector<std::string> markersOnE() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root_.path() / "drives/E"))
            if (entry.path().filename().string().rfind(".Talvoro", 0) == 0)
                names.push_back(entry.path().filename().string());
        return names;
    }
    bool exclusiveLockOnE() const
    {
        // The prefix is longer than the one markersOnE looks for. A job that has its slot but not
        // the lock therefore has markers on E: while this answers false.
        for (const std::string& name : markersOnE())
            if (name.rfind(".TalvoroCsvLock", 0) == 0)
                return true;
        return false;
    }

    core_testing::TempPlatformRoot root_{"vss-oob-snapshot"};
    core_testing::LogCapture log_;
    TalvoroLogger* logger_ = nullptr;
    std::vector<int> thresholds_;
};

TEST_F(OobSnapshotTest, TwoJobsTakeTheirSnapshotSetsOneAfterTheOther)
{
    // Sleeps and waits in the step run on this clock, so the three seconds of the first snapshot
    // do not take three real seconds.
    FastClock clock;
    std::mutex mutex;
    std::vector<std::string> journal;
    // Both job threads write to the journal, hence the mutex. The order of the entries is what
    // proves that the snapshots did not overlap.
    auto note = [&](const std::string& text) {
        std::lock_guard<std::mutex> hold(mutex);
        journal.push_back(text);
    };
    SnapshotJob first("Job_A");
    SnapshotJob second("Job_B");
    std::atomic<bool> firstInSnapshot{false};
    first.requestor.duringSnapshot = [&] {
        note("A snapshot begins");
        firstInSnapshot = true;
        // The second job queues while the first one's snapshot runs; the snapshot then takes 3 seconds.
        EXPECT_TRUE(eventually([] { return outOfBandSnapshotLock().queueLength() == 2; }));
        platform::clock().sleepFor(std::chrono::seconds(3));
        note("A snapshot ends");
    };
    second.requestor.duringSnapshot = [&] { note("B snapshot"); };

    int firstCode = -1;
    int secondCode = -1;
    std::thread a([&] { firstCode = first.handler->freezeApplications(first.result); });
    // The second job starts when the first is known to be inside its snapshot. This fixes who has
    // the turn and who waits; without it either job could be first.
    ASSERT_TRUE(eventually([&] { return firstInSnapshot.load(); }));
    std::thread b([&] { secondCode = second.handler->freezeApplications(second.result); });
    a.join();
    b.join();

    EXPECT_EQ(firstCode, 0);
    EXPECT_EQ(secondCode, 0);
    EXPECT_EQ(journal, (std::vector<std::string>{"A snapshot begins", "A snapshot ends", "B snapshot"}));
    EXPECT_EQ(outOfBandSnapshotLock().queueLength(), 0u);
    // Each job started its own set once, after its turn came.
    EXPECT_EQ(first.record.calls, (std::vector<std::string>{"CreateVssSnapshotSet", "prepareSnapshotSet"}));
    // The two jobs made the same calls, so waiting for the turn neither skips a step nor repeats
    // one.
    EXPECT_EQ(second.record.calls, first.record.calls);
    std::vector<long> waited;
    const std::string log = log_.text();
    const std::regex line("Create VSS SnapshotSet after waiting for ([0-9]+) seconds");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        waited.push_back(std::stol((*it)[1]));
    ASSERT_EQ(waited.size(), 2u) << log;
    // Job_A found the queue empty and waited 0 seconds. Job_B was in the queue before A's sleep of
    // 3 seconds began, so its wait is at least 3; it may be longer, as the clock goes on while the
    // threads change over.
    EXPECT_EQ(waited[0], 0);
    EXPECT_GE(waited[1], 3);
}

TEST_F(OobSnapshotTest, AClusteredMachineOnSharedVolumesTakesTheSlotOfItsKindAndTheLockAroundTheSnapshot)
{
    sharedE(true);
    FastClock clock;
    const struct {
        const char* name;
        std::vector<uint32_t> disks;
        // The slot expected for the disks: a single disk with the value 0 makes it the full backup
        // slot. Without disks there is none with 0, so the slot is the incremental one.
        int32_t kind;
    } cases[] = {
        {"all preformatted", {1, 1}, CsvLock::kIncrementalSlot},
        {"one unformatted", {1, 0}, CsvLock::kFullBackupSlot},
        {"no staging disk", {}, CsvLock::kIncrementalSlot},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SnapshotJob job("Job_C");
        job.addClusteredMachine("vm1", {kVolumeE});
        job.stagingDisks(c.disks);
        EXPECT_EQ(job.handler->getCsvVolumes(), std::vector<std::string>{"E:\\"});
        bool lockedDuringSnapshot = false;
        job.requestor.duringSnapshot = [&] { lockedDuringSnapshot = exclusiveLockOnE(); };
        // No snapshot object to release: the job ends with nothing left to wait for.
        job.requestor.components = nullptr;

        EXPECT_EQ(job.handler->freezeApplications(job.result), 0);
        EXPECT_TRUE(lockedDuringSnapshot);
        // The kind is still held after the freeze has returned, although the lock around the
        // snapshot is given back separately by the release thread.
        EXPECT_EQ(job.handler->getCsvLock().heldKind(), c.kind);
        ASSERT_TRUE(eventually([] { return VssOOBAppBackupHandler::csvReleaseThreads() == 0; }));
        EXPECT_FALSE(exclusiveLockOnE());
        // The slot stays with the job until it completes.
        EXPECT_FALSE(markersOnE().empty());
        // Completing the job gives the slot back, and with it the last marker disappears from E:.
        // The next case depends on this, since it takes a slot on the same volume.
        EXPECT_EQ(job.handler->backupComplete(true), 0);
        EXPECT_TRUE(markersOnE().empty());
    }
}

TEST_F(OobSnapshotTest, TheReleaseThreadTakesTheLockOnlyAfterTheJobLetGoOfTheSnapshot)
{
    sharedE(true);
    FastClock clock;
    SnapshotJob job("Job_D");
    job.addClusteredMachine("vm1", {kVolumeE});
    std::shared_ptr<platform::VssBackupComponents> object;
    ASSERT_EQ(platform::createVssBackupComponents(object), 0);
    // The object goes when its last holder lets go; whether the lock was held at that moment is noted.
    std::atomic<int> releasedUnderLock{-1};
    platform::VssBackupComponents* raw = object.get();
    // A second shared pointer is built around the same object, with a deleter that owns the first
    // one. Its count starts at 1 and is the one the release thread sees. When it falls to 0 the
    // deleter notes whether the lock file exists, and then lets the real object go.
    job.requestor.components = std::shared_ptr<platform::VssBackupComponents>(
        raw, [this, object, &releasedUnderLock](platform::VssBackupComponents*) mutable {
            releasedUnderLock = exclusiveLockOnE() ? 1 : 0;
            object.reset();
        });
    object.reset();
    // The second holder. With the requestor's pointer and the copy taken for the release thread
    // this makes 3, and the thread waits until its own copy is the last one, the 1 in the log line
    // below.
    std::shared_ptr<platform::VssBackupComponents> jobsOther = job.requestor.components;

    ASSERT_EQ(job.handler->freezeApplications(job.result), 0);
    EXPECT_EQ(VssOOBAppBackupHandler::csvReleaseThreads(), 1);
    ASSERT_TRUE(eventually([&] { return log_.text().find("ref count to drop from 3 to 1") != std::string::npos; }))
        << log_.text();
    // While the job holds it, the thread polls (many test seconds pass) and takes nothing.
    const auto polled = clock.passed();
    ASSERT_TRUE(eventually([&] { return clock.passed() - polled > std::chrono::seconds(20); }));
    EXPECT_FALSE(exclusiveLockOnE());
    EXPECT_EQ(releasedUnderLock.load(), -1);

    // This leaves two holders, jobsOther and the thread. The object must stay alive and the lock
    // untaken, so the pause of 50 real milliseconds gives the thread many polls in which it could
    // go wrong.
    job.requestor.components.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(releasedUnderLock.load(), -1);
    EXPECT_EQ(VssOOBAppBackupHandler::csvReleaseThreads(), 1);
    jobsOther.reset();
    // Once the thread has ended the deleter has run, so the result can be read. The wait is needed
    // as well because the deleter writes to a local variable of this test.
    ASSERT_TRUE(eventually([] { return VssOOBAppBackupHandler::csvReleaseThreads() == 0; }));
    EXPECT_EQ(releasedUnderLock.load(), 1);
    EXPECT_FALSE(exclusiveLockOnE());
    EXPECT_NE(log_.text().find("CsvLock: Released the final reference to the CSV VSS snapshot"), std::string::npos);
    EXPECT_EQ(job.handler->backupComplete(true), 0);
    EXPECT_TRUE(markersOnE().empty());
}

TEST_F(OobSnapshotTest, AJobWithoutAClusteredMachineOnSharedVolumesTakesNoSlotNoLockAndStartsNoThread)
{
    const struct {
        const char* name;
        bool shared;
        bool clustered;
    } cases[] = {
        {"clustered machine on a volume that is not shared", false, true},
        {"machine that is not clustered on a shared volume", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sharedE(c.shared);
        SnapshotJob job("Job_E");
        if (c.clustered) {
            job.addClusteredMachine("vm1", {kVolumeE});
        } else {
            job.add("vm1", writers::kHyperVWriter)->setVolumes({kVolumeE});
        }
        // Starts as true, so that the check below fails if the hook was never run and not just if
        // a lock was held.
        bool lockedDuringSnapshot = true;
        job.requestor.duringSnapshot = [&] { lockedDuringSnapshot = exclusiveLockOnE(); };
        log_.clear();
        EXPECT_EQ(job.handler->freezeApplications(job.result), 0);
        EXPECT_FALSE(lockedDuringSnapshot);
        EXPECT_EQ(job.handler->getCsvLock().heldKind(), CsvLock::kNothing);
        EXPECT_EQ(VssOOBAppBackupHandler::csvReleaseThreads(), 0);
        EXPECT_TRUE(markersOnE().empty());
        EXPECT_EQ(log_.text().find("CsvLock"), std::string::npos) << log_.text();
    }
}

TEST_F(OobSnapshotTest, AFailedSnapshotIs5024WithTheVssTextAndTheDisksInAVolumesRoot)
{
    const int32_t nonRetryable = VssOOBAppBackupHandler::kWriterErrorNonRetryable;
    // A code with the top bit set is negative as a signed 32-bit number, so it is cast to match
    // the type in which the statuses are compared.
    const int32_t timeout = static_cast<int32_t>(0x800423F2u);
    const struct {
        const char* name;
        int32_t status;
        std::vector<std::string> disks;
        // Empty when the message is to be the VSS text alone. E:\vm1.vhdx lies directly in a root,
        // E:\vms\vm1-data.vhdx does not. C:\mnt\vol1 counts as a root because a volume is mounted
        // there, while C:\mnt is a plain folder.
        std::string disksText;
    } cases[] = {
        {"one disk in the root", nonRetryable, {"E:\\vm1.vhdx", "E:\\vms\\vm1-data.vhdx"},
         "Disks E:\\vm1.vhdx of VM vm1 lies on the root volume."},
        {"two disks in the root", nonRetryable, {"E:\\vm1.vhdx", "C:\\vm1-data.vhdx"},
         "Disks E:\\vm1.vhdx, C:\\vm1-data.vhdx of VM vm1 lie on the root volume."},
        {"a disk in the root of a folder mount point", nonRetryable, {"C:\\mnt\\vol1\\vm1.vhdx"},
         "Disks C:\\mnt\\vol1\\vm1.vhdx of VM vm1 lies on the root volume."},
        {"no disk in a root", nonRetryable, {"E:\\vms\\vm1.vhdx", "C:\\mnt\\vm1.vhdx"}, ""},
        {"another failure", timeout, {"E:\\vm1.vhdx"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SnapshotJob job("Job_F");
        std::shared_ptr<VssApplication> machine = job.add("vm1", writers::kHyperVWriter);
        Application::VirtualDiskList disks;
        for (const std::string& path : c.disks) {
            auto disk = std::make_shared<VirtualDisk>();
            disk->fileName = path;
            disks.push_back(disk);
        }
        machine->setVirtualDisks(disks);
        // A database beside the machine, without virtual disks. It must add nothing to the text
        // about the disks.
        job.add("DB1", writers::kSqlServerWriter);
        job.requestor.activateAnswer = c.status;

        EXPECT_EQ(job.handler->freezeApplications(job.result), VssOOBAppBackupHandler::kSnapshotFailed);
        const std::string vssText = job.requestor.getVssErrorMessage(c.status);
        ASSERT_FALSE(vssText.empty());
        EXPECT_EQ(job.service->getErrorMsg(), c.disksText.empty() ? vssText : vssText + " " + c.disksText);
        // A failed snapshot has to give its turn back too, or the next job of the agent would wait
        // in the queue for good.
        EXPECT_EQ(outOfBandSnapshotLock().queueLength(), 0u);
    }
}

TEST_F(OobSnapshotTest, ASetThatCannotBeStartedOrPreparedKeepsItsCodeAndGivesTheTurnBack)
{
    const struct {
        const char* call;
        int code;
    } cases[] = {
        {"CreateVssSnapshotSet", VssBackupHandler::kCreateSnapshotSetFailed},
        {"prepareSnapshotSet", VssBackupHandler::kPrepareSnapshotSetFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        SnapshotJob job("Job_G");
        // The name of the call is the key under which the fake finds its answer, so one of the two
        // calls fails in each case and the handler's code tells which one it was.
        job.requestor.answers[c.call] = static_cast<int>(0x80042301u);
        bool snapshot = false;
        job.requestor.duringSnapshot = [&] { snapshot = true; };
        EXPECT_EQ(job.handler->freezeApplications(job.result), c.code);
        EXPECT_FALSE(snapshot);
        EXPECT_EQ(outOfBandSnapshotLock().queueLength(), 0u);
    }
}

TEST_F(OobSnapshotTest, AJobCancelledWhileAnotherHoldsTheCsvLockTakesNoSnapshot)
{
    sharedE(true);
    FastClock clock;
    CsvLock other("Job_X");
    ASSERT_TRUE(other.acquireLock({"E:\\"}));
    SnapshotJob job("Job_H");
    job.addClusteredMachine("vm1", {kVolumeE});
    bool snapshot = false;
    job.requestor.duringSnapshot = [&] { snapshot = true; };
    SessionContext::setCurrent(&job.session);
    // The job is cancelled before the freeze begins and Job_X does not let go, so the freeze can
    // return only by giving up the wait for the lock.
    job.session.setCancelled();

    EXPECT_EQ(job.handler->freezeApplications(job.result), VssOOBAppBackupHandler::kJobCancelled);
    EXPECT_FALSE(snapshot);
    // Not even CreateVssSnapshotSet was called, which shows that the lock of the shared volume
    // comes before the start of the snapshot set.
    EXPECT_TRUE(job.record.calls.empty());
    EXPECT_EQ(VssOOBAppBackupHandler::csvReleaseThreads(), 0);
    EXPECT_EQ(outOfBandSnapshotLock().queueLength(), 0u);
    // Job_X's own lock file lies on E: as well. It has to go before the last check, which expects
    // no marker of either job.
    other.release();
    EXPECT_EQ(job.handler->backupComplete(false), 0);
    EXPECT_TRUE(markersOnE().empty());
}

} // namespace
