// The out-of-band handler's own steps: change tracking after a backup on another node, the Hyper-V job admission,
// the scan for files open for writing, the clean-up and the completion.
#include "hostagents/zurozira/vss/backup/vss_oob_app_backup_handler.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/jobs/aux/file_change_tracker.h"
#include "hostagents/zurozira/model/backup_staging_volume.h"
#include "hostagents/zurozira/model/backup_volume_set_impl.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/session/execution_result.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/plain_socket_stream.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/vss/applications/application_vss_requestor.h"
#include "hostagents/zurozira/vss/backup/vss_backup_service.h"
#include "hostagents/zurozira/vss/restore/app_service.h"
#include "hostagents/zurozira/vss/backup/tests/oob_test_support.h"
#include "hostagents/zurozira/vss/queued_lock.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace writers = VssWriterNames;
using oob_testing::eventually;
using oob_testing::FastClock;
using oob_testing::RecordingSession;

// The requestor's answers are the test's; the calls are recorded.
class RoadRequestor : public ApplicationVssRequestor {
public:
    int initializeComponentsForBackup(const ApplicationList&, const GUID&, bool, int) override { return 0; }
    int32_t clearVssShadowStorageSize(const std::string& volume) override
    {
        calls.push_back("clear " + volume);
        return 0;
    }
    int32_t notifyWritersOnBackupComplete(bool succeeded) override
    {
        // The flag becomes part of the recorded text, so a test can tell a failed completion
        // ("notify false") from a successful one.
        calls.push_back(std::string("notify ") + (succeeded ? "true" : "false"));
        return notifyAnswer;
    }
    void logVssDiagnostics() override {}

    std::vector<std::string> calls;
    // Tests change this between calls: a failure code makes the handler's completion fail, and 0
    // lets it succeed again.
    int32_t notifyAnswer = 0;
};

// Only the refresh of the tracked files is asked of the tracker here.
class CountingTracker : public oob_testing::StubTracker {
public:
    // The counter belongs to the job and not to the tracker, because the handler takes ownership
    // of the tracker and a test could not easily reach it there.
    explicit CountingTracker(int& queries) : queries_(queries) {}
    bool queryTrackedFiles() override
    {
        ++queries_;
        // The false answer does not fail the steps tested here: the protocol check still goes on
        // to the services, and the preparation can still end with 0.
        return false;
    }

private:
    int& queries_;
};

// An application service that records what the handler asks of its change tracking.
class TrackingService : public AppService {
public:
    // Several services in one test write to the same list, so the list shows the order of calls
    // across services as well as within one.
    TrackingService(std::vector<std::string>& calls, int protocolCode)
        : AppService(nullptr, nullptr), calls_(calls), protocolCode_(protocolCode)
    {
        // A failing protocol code comes with a message, which lets a test check that the handler
        // passes the text on together with the code.
        if (protocolCode)
            setErrorMsg("Node NODE2 runs another agent version.");
    }
    bool supportsWriter(const std::string&) override { return false; }
    void deleteTrackingBitmaps(const ApplicationList& applications, int mode) override
    {
        // The names of one call end up in one entry, so the entry shows how the applications were
        // grouped: a list holding just DB1 with mode -1 gives "delete DB1 mode=-1", while DB1 and
        // VM1 together would give "delete DB1 VM1 mode=-1".
        std::string names;
        for (const auto& application : applications)
            names += " " + application->getName();
        calls_.push_back("delete" + names + " mode=" + std::to_string(mode));
    }
    int checkClusterProtocol(const ApplicationList& applications) override
    {
        // Records the size of the list it was handed, not the names: one application gives
        // "protocol 1".
        calls_.push_back("protocol " + std::to_string(applications.size()));
        return protocolCode_;
    }

private:
    std::vector<std::string>& calls_;
    int protocolCode_;
};

// Makes the list of application services reachable from the tests, which swap in recording
// services, empty the list, or inspect the services the handler set up itself.
class Handler : public VssOOBAppBackupHandler {
public:
    using VssOOBAppBackupHandler::VssOOBAppBackupHandler;
    using VssBackupHandler::appServices;
};

// One job: its session, service and handler.
struct Job {
    explicit Job(const std::string& name)
    {
        session.setJobName(name);
        // The service gets a requestor of its own. The calls the tests check are those of the
        // member requestor, which is handed to the handler on the next line.
        service = std::make_unique<VssBackupService>(nullptr, &session, std::make_unique<RoadRequestor>());
        handler = std::make_unique<Handler>(&requestor, service.get(), std::make_unique<CountingTracker>(queries));
    }
    void add(const std::string& name, const std::string& type)
    {
        // The name and the type fill several constructor arguments each, so a test application has
        // the same text wherever the handler looks up its name or its writer.
        service->getApplications().push_back(std::make_shared<VssApplication>(name, name, type, type, name, name));
    }

    // The order of these members matters. They are destroyed from the last to the first, so the
    // handler goes before the service, the counter, the requestor and the session that it or its
    // parts point to.
    RecordingSession session;
    RoadRequestor requestor;
    int queries = 0;
    std::unique_ptr<VssBackupService> service;
    std::unique_ptr<Handler> handler;
};

// Gives each test a temporary platform root with its own drives and configuration file, captures
// the log, and checks at the end that no Hyper-V slot or waiter is left over.
class OobHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_.path()));
        fs::create_directories(root_.path() / "drives/C/Agent/config");
        // The Windows path and the directory created above are the same place: drive C: lives
        // under drives/C of the temporary root, and configure() writes the file there.
        ConnectorConfig::instance()->setConfigDirectory("C:\\Agent\\config");
        configure("");
        logger_ = TalvoroLogger::instance();
        // The logger is shared by the whole process, so the old threshold is kept for TearDown.
        // The tests need the low level because they search the captured log for lines of the
        // handler.
        threshold_ = logger_->threshold(LogChannel::GENERIC);
        logger_->setLevel(LogChannel::GENERIC, LogLevel::TRACE, true);
    }
    void TearDown() override
    {
        // The child sleeps for 1000 seconds and would outlive the test. Waiting for it after the
        // kill keeps it from staying behind as a zombie.
        for (pid_t child : children_) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        // The jobs are local to the test body and are already destroyed here, so a session left as
        // current would be a dangling pointer.
        SessionContext::setCurrent(nullptr);
        logger_->setLevel(LogChannel::GENERIC, threshold_, true);
        ConnectorConfig::instance()->setConfigDirectory("");
        // The two counts are static and carry over from test to test. A slot not given back would
        // make later tests see wrong numbers, so the test that leaks it fails here.
        EXPECT_EQ(VssOOBAppBackupHandler::hyperVJobsRunning(), 0);
        EXPECT_EQ(VssOOBAppBackupHandler::hyperVJobsWaiting(), 0);
    }
    void configure(const std::string& lines)
    {
        // Opening the stream truncates the file, so each call replaces the whole configuration.
        // The temporary stream is closed at the end of the statement, so the text is in the file
        // before the caller goes on, even if other jobs are polling at that moment.
        std::ofstream(root_.path() / "drives/C/Agent/config/connector.conf") << lines;
    }
    // A staging volume set of one staging volume for each source volume.
    static void stagingFor(Job& job, const std::vector<std::string>& volumes)
    {
        auto set = std::make_shared<BackupVolumeSetImpl>();
        for (const std::string& volume : volumes) {
            auto staging = std::make_shared<BackupStagingVolume>();
            // The source volume is represented by a file system application that carries the
            // volume path, such as E:\, as its name.
            staging->addProtectableEntity(std::make_shared<VssApplication>(volume, volume, "FileSystem",
                                                                           "FileSystem", volume, volume));
            set->addStagingVolume(staging);
        }
        job.service->getVolumeSets().push_back(set);
    }

    // A job holding the only Hyper-V slot.
    std::unique_ptr<Job> holdTheOnlySlot()
    {
        // The limit has to be in place before the job asks, since without one the job would go
        // ahead without taking a slot.
        configure("ConcurrentHyperVJobs=1\n");
        auto job = std::make_unique<Job>("Job_A");
        job->add("VM1", writers::kHyperVWriter);
        // A fatal assertion cannot be used in a function that returns a value. The caller must
        // keep the returned job alive, because destroying its handler gives the slot back.
        EXPECT_EQ(job->handler->acquireHyperVJobSlot(), 0);
        return job;
    }

    core_testing::TempPlatformRoot root_{"vss-oob-handler"};
    std::vector<std::string> order_; // the waiting jobs as they were admitted
    std::mutex orderMutex_;
    core_testing::LogCapture log_;
    core_testing::CallJournal journal_;
    // Built from the journal, so it has to stay declared after it.
    disk_testing::RecordingVdsManager disks_{journal_};
    TalvoroLogger* logger_ = nullptr;
    int threshold_ = 0;
    std::vector<pid_t> children_;
    ExecutionResult result_;
};

TEST_F(OobHandlerTest, WithoutAPreviousCatalogTheTrackingOfEveryApplicationButTheClusteredOnesIsDiscarded)
{
    Job job("Job_1");
    std::vector<std::string> calls;
    job.handler->appServices = {std::make_shared<TrackingService>(calls, 0),
                                std::make_shared<TrackingService>(calls, 0)};
    job.add("DB1", writers::kSqlServerWriter);
    job.add("VM1", writers::kHyperVWriter);
    job.add("INST1", writers::kSqlServerWriter);
    job.add("VM2", writers::kHyperVWriter);
    // Only the applications at index 2 and 3, INST1 and VM2, get a cluster entry. DB1 and VM1 have
    // the same two writer types but none, so the writer type alone cannot explain the outcome.
    auto clusteredSql = std::make_shared<Cluster::HostedApplication>();
    clusteredSql->type = "SQLServer";
    job.service->getApplications()[2]->setCluster(nullptr, clusteredSql);
    auto clusteredVm = std::make_shared<Cluster::HostedApplication>();
    clusteredVm->type = writers::kHyperVWriter;
    job.service->getApplications()[3]->setCluster(nullptr, clusteredVm);

    // The empty second argument stands for the missing previous catalog.
    ASSERT_EQ(job.handler->identifyBackupTargets(result_, {}), 0);
    EXPECT_FALSE(job.handler->isLastBackupOnThisNode());
    // Two services and two unclustered applications make four calls. Each application is passed in
    // a list of its own, and both services are asked about DB1 before either is asked about VM1.
    // The log, by contrast, names both applications in one line.
    EXPECT_EQ(calls, (std::vector<std::string>{"delete DB1 mode=-1", "delete DB1 mode=-1", "delete VM1 mode=-1",
                                               "delete VM1 mode=-1"}));
    EXPECT_NE(log_.text().find("Last backup was performed on a different node. Discarding change tracking on current "
                               "node for applications: DB1, VM1"),
              std::string::npos)
        << log_.text();

    // Nothing but clustered applications: nothing discarded, no line.
    Job clustered("Job_2");
    clustered.handler->appServices = {std::make_shared<TrackingService>(calls, 0)};
    clustered.add("INST1", writers::kSqlServerWriter);
    clustered.service->getApplications()[0]->setCluster(nullptr, clusteredSql);
    // Both records still hold the first job's entries, which would make the two checks for absence
    // below fail.
    calls.clear();
    log_.clear();
    ASSERT_EQ(clustered.handler->identifyBackupTargets(result_, {}), 0);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(log_.text().find("Discarding change tracking"), std::string::npos);
}

TEST_F(OobHandlerTest, TheApplicationServicesWorkOnTheHandlersTrackerAndTheProtocolCheckStopsAtAFailure)
{
    Job job("Job_1");
    std::vector<std::string> calls;
    job.handler->appServices = {std::make_shared<TrackingService>(calls, 0),
                                std::make_shared<TrackingService>(calls, 5664),
                                std::make_shared<TrackingService>(calls, 0)};
    job.add("DB1", writers::kSqlServerWriter);
    // The code of the failing service comes back unchanged. The two recorded calls are those of
    // the first and second service; the third is not asked. The tracked files are refreshed once
    // for the whole check, not once per service.
    EXPECT_EQ(job.handler->checkClusterProtocols(), 5664);
    EXPECT_EQ(job.queries, 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"protocol 1", "protocol 1"}));
    EXPECT_NE(job.service->getErrorMsg().find("Node NODE2 runs another agent version."), std::string::npos);

    // The handler's own services were given its tracker, and lose it with the handler.
    Job plain("Job_2");
    // The copied shared pointers keep the services alive after the handler is gone, so their
    // tracker pointer can still be read.
    std::vector<std::shared_ptr<AppService>> services = plain.handler->appServices;
    // With an empty list the loops below would check nothing and the test would pass without
    // meaning.
    ASSERT_FALSE(services.empty());
    for (const auto& service : services)
        EXPECT_EQ(service->getChangeTracker(), &plain.handler->getChangeTracker());
    plain.handler.reset();
    for (const auto& service : services)
        EXPECT_EQ(service->getChangeTracker(), nullptr);
}

TEST_F(OobHandlerTest, AJobWithoutHyperVOrWithoutALimitTakesNoSlotAndSaysNothing)
{
    // The first case has a limit of 1 but no Hyper-V machine. In the others the machine is there
    // and the setting amounts to no limit: 0, a negative number, a missing key or text that is not
    // a number.
    const struct {
        const char* name;
        const char* writer;
        const char* config;
    } cases[] = {
        {"no Hyper-V machine", writers::kSqlServerWriter, "ConcurrentHyperVJobs=1\n"},
        {"limit 0", writers::kHyperVWriter, "ConcurrentHyperVJobs=0\n"},
        {"negative limit", writers::kHyperVWriter, "ConcurrentHyperVJobs=-3\n"},
        {"no key", writers::kHyperVWriter, ""},
        {"not a number", writers::kHyperVWriter, "ConcurrentHyperVJobs=two\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.config);
        Job job("Job_1");
        SessionContext::setCurrent(&job.session);
        job.add("APP", c.writer);
        EXPECT_EQ(job.handler->acquireHyperVJobSlot(), 0);
        EXPECT_FALSE(job.handler->holdsHyperVJobSlot());
        EXPECT_TRUE(job.session.texts().empty());
        // Completing a job that holds no slot must leave the running count alone. If it were
        // lowered anyway, the check for 0 in TearDown would fail.
        EXPECT_EQ(job.handler->backupComplete(true), 0);
        EXPECT_TRUE(job.session.texts().empty());
    }
}

// A job that waits for its slot, on a thread of its own as a job's service thread.
struct WaitingJob {
    // The order list and its mutex are used by the thread through references, so they must outlive
    // this object. The name is copied into the thread because the constructor's argument may be
    // gone by the time it is used.
    WaitingJob(const std::string& name, std::vector<std::string>& order, std::mutex& orderMutex) : job(name)
    {
        // Added before the thread starts, so the thread finds the application list complete and
        // the two threads do not touch it at once.
        job.add("VM_" + name, writers::kHyperVWriter);
        thread = std::thread([this, name, &order, &orderMutex] {
            SessionContext::setCurrent(&job.session);
            // The code is stored before the name is added to the list, so a name in the list means
            // the call has returned, whether with a slot, without one or cancelled.
            code = job.handler->acquireHyperVJobSlot();
            std::lock_guard<std::mutex> hold(orderMutex);
            order.push_back(name);
        });
    }
    ~WaitingJob()
    {
        // A test that stopped early may leave this job waiting for a slot nobody frees: it gives up instead.
        if (thread.joinable()) {
            // Destroying a thread that is still joinable ends the process, so it has to be joined.
            // Cancelling comes first, as the join could otherwise block forever.
            job.session.setCancelled();
            thread.join();
        }
    }
    bool said(const std::string& text)
    {
        // Compares whole messages, so the counts inside the text have to match as well.
        for (const std::string& sent : job.session.texts())
            if (sent == text)
                return true;
        return false;
    }

    Job job;
    // Stays -1 until the call returns, which no expected result here equals. Read it after joining
    // the thread.
    int code = -1;
    std::thread thread;
};

TEST_F(OobHandlerTest, WaitingHyperVJobsAreAdmittedInArrivalOrderAsSlotsFree)
{
    // Has to exist before the jobs start waiting, so that their polls run on the test clock and
    // not in real time.
    FastClock clock;
    configure("ConcurrentHyperVJobs=1\n");
    Job first("Job_A");
    SessionContext::setCurrent(&first.session);
    first.add("VM1", writers::kHyperVWriter);
    ASSERT_EQ(first.handler->acquireHyperVJobSlot(), 0);
    EXPECT_TRUE(first.handler->holdsHyperVJobSlot());
    // A job counts itself as waiting even when a slot is free, hence "0 running, 1 waiting" first.
    // Once admitted it moves from one count to the other: "1 running, 0 waiting".
    EXPECT_EQ(first.session.texts(),
              (std::vector<std::string>{"Hyper-V jobs are limited to 1 on this host; 0 running, 1 waiting",
                                        "Acquired a Hyper-V slot after 0 seconds; 1 total slots, 1 running, 0 waiting"}));
    const RecordingSession::Sent sent = first.session.sent().front();
    EXPECT_EQ(sent.type, 1u);
    EXPECT_TRUE(sent.flag);

    std::vector<std::string> order;
    std::mutex orderMutex;
    // Returns a copy taken under the lock, because the waiting threads append to the list while
    // the test looks at it.
    auto admitted = [&] {
        std::lock_guard<std::mutex> hold(orderMutex);
        return order;
    };
    // Declared after the list and the mutex, so the waiting jobs are joined and destroyed first,
    // also when an assertion ends the test early.
    std::vector<std::unique_ptr<WaitingJob>> waiting;
    const char* names[] = {"B", "C", "D"};
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(std::make_unique<WaitingJob>(names[i], order, orderMutex));
        // Job_A stays the one running job while the waiters add up: B reports 1 waiting, C reports
        // 2 and D reports 3.
        const std::string expected = "Hyper-V jobs are limited to 1 on this host; 1 running, " + std::to_string(i + 1) +
                                     " waiting";
        ASSERT_TRUE(eventually([&] { return waiting.back()->said(expected); })) << expected;
        // A job counts itself as waiting before it joins the queue: the next one arrives once it is in.
        ASSERT_TRUE(eventually([&] { return hyperVJobLock().queueLength() == static_cast<size_t>(i + 1); }));
    }
    EXPECT_EQ(VssOOBAppBackupHandler::hyperVJobsWaiting(), 3);

    // Each completion lets the next in at its next poll. How much of the shared test clock that takes depends on
    // how the threads are scheduled, so it is not measured here.
    std::vector<VssOOBAppBackupHandler*> holders{first.handler.get()};
    for (int i = 0; i < 3; ++i) {
        // From the second round on, the slot was taken on the waiter's thread and is given back on
        // this one, so it belongs to the handler and not to a thread.
        EXPECT_EQ(holders.back()->backupComplete(true), 0);
        ASSERT_TRUE(eventually([&] { return admitted().size() == static_cast<size_t>(i + 1); }));
        ASSERT_EQ(admitted().back(), names[i]);
        WaitingJob& next = *waiting[i];
        next.thread.join();
        EXPECT_EQ(next.code, 0);
        EXPECT_TRUE(next.job.handler->holdsHyperVJobSlot());
        holders.push_back(next.job.handler.get());
    }
    EXPECT_EQ(admitted(), (std::vector<std::string>{"B", "C", "D"}));
    // This line comes from B's completion, when C and D were still waiting; at Job_A's completion
    // there were three waiters.
    EXPECT_NE(log_.text().find("Finished using a Hyper-V slot; 0 running, 2 waiting"), std::string::npos);
    // An unsuccessful backup frees its slot just as a successful one does.
    EXPECT_EQ(holders.back()->backupComplete(false), 0);
    EXPECT_EQ(VssOOBAppBackupHandler::hyperVJobsRunning(), 0);
}

TEST_F(OobHandlerTest, ASingleWaiterIsAdmittedWithinOnePollOfTheCompletion)
{
    FastClock clock;
    configure("ConcurrentHyperVJobs=1\n");
    Job first("Job_A");
    SessionContext::setCurrent(&first.session);
    first.add("VM1", writers::kHyperVWriter);
    ASSERT_EQ(first.handler->acquireHyperVJobSlot(), 0);

    std::vector<std::string> order;
    std::mutex orderMutex;
    WaitingJob second("B", order, orderMutex);
    ASSERT_TRUE(eventually(
        [&] { return second.said("Hyper-V jobs are limited to 1 on this host; 1 running, 1 waiting"); }));
    // The waiter is the only thread sleeping on the test clock, so the clock moves only with its polls.
    const auto freed = clock.passed();
    EXPECT_EQ(first.handler->backupComplete(true), 0);
    second.thread.join();
    EXPECT_EQ(second.code, 0);
    EXPECT_LE(clock.passed() - freed, std::chrono::seconds(5));
    EXPECT_TRUE(second.job.handler->holdsHyperVJobSlot());
    EXPECT_EQ(second.job.handler->backupComplete(true), 0);
}

TEST_F(OobHandlerTest, RemovingTheLimitReleasesTheWaitersWithoutASlot)
{
    FastClock clock;
    std::unique_ptr<Job> first = holdTheOnlySlot();
    WaitingJob second("B", order_, orderMutex_);
    WaitingJob third("C", order_, orderMutex_);
    // Both must be counted as waiting before the limit goes. A job that asked only afterwards
    // would find no limit, say nothing and miss the message checked below.
    ASSERT_TRUE(eventually([&] { return VssOOBAppBackupHandler::hyperVJobsWaiting() == 2; }));

    configure("ConcurrentHyperVJobs=0\n");
    second.thread.join();
    third.thread.join();
    for (WaitingJob* job : {&second, &third}) {
        // The waiters succeed but hold no slot, so the running count checked after the loop is
        // still 1, for the first job alone.
        EXPECT_EQ(job->code, 0);
        EXPECT_FALSE(job->job.handler->holdsHyperVJobSlot());
        EXPECT_TRUE(job->said("Hyper-V job limits have been removed, continuing with backup"));
        EXPECT_EQ(job->job.handler->backupComplete(true), 0);
        // The two messages are the one about the limit on arrival and the one about its removal.
        EXPECT_EQ(job->job.session.texts().size(), 2u); // nothing at completion
    }
    EXPECT_EQ(VssOOBAppBackupHandler::hyperVJobsRunning(), 1);
    // The first job took its slot under the old limit and must still give it back now that the
    // limit is 0; TearDown checks the count.
    EXPECT_EQ(first->handler->backupComplete(true), 0);
}

TEST_F(OobHandlerTest, ACancelledWaiterGets5140AndLeavesTheCountAsItWas)
{
    FastClock clock;
    std::unique_ptr<Job> first = holdTheOnlySlot();
    WaitingJob polling("B", order_, orderMutex_); // holds the turn and polls for a slot
    ASSERT_TRUE(eventually([&] { return VssOOBAppBackupHandler::hyperVJobsWaiting() == 1; }));
    WaitingJob queued("C", order_, orderMutex_); // waits in the queue behind it
    ASSERT_TRUE(eventually([&] { return VssOOBAppBackupHandler::hyperVJobsWaiting() == 2; }));

    // The queued job is cancelled while the one ahead of it is still waiting, so it has to give up
    // without its turn ever coming. The waiting count goes from 2 to 1, and then to 0 with the
    // polling job.
    for (WaitingJob* job : {&queued, &polling}) {
        const int32_t before = VssOOBAppBackupHandler::hyperVJobsWaiting();
        job->job.session.setCancelled();
        job->thread.join();
        EXPECT_EQ(job->code, VssOOBAppBackupHandler::kJobCancelled);
        EXPECT_FALSE(job->job.handler->holdsHyperVJobSlot());
        EXPECT_TRUE(job->said("Hyper-V job has been cancelled while waiting for a slot"));
        EXPECT_EQ(VssOOBAppBackupHandler::hyperVJobsWaiting(), before - 1);
    }
    // Neither cancelled waiter had a slot, so the first job's slot must still be counted.
    EXPECT_EQ(VssOOBAppBackupHandler::hyperVJobsRunning(), 1);
    EXPECT_EQ(first->handler->backupComplete(true), 0);
}

TEST_F(OobHandlerTest, AJobThatEndsWithoutCompletingGivesItsSlotBack)
{
    configure("ConcurrentHyperVJobs=2\n");
    {
        // The inner scope destroys the job without a call to backupComplete, so it is the
        // destruction of the handler that must give the slot back.
        Job job("Job_A");
        job.add("VM1", writers::kHyperVWriter);
        ASSERT_EQ(job.handler->acquireHyperVJobSlot(), 0);
        EXPECT_EQ(VssOOBAppBackupHandler::hyperVJobsRunning(), 1);
    }
    EXPECT_EQ(VssOOBAppBackupHandler::hyperVJobsRunning(), 0);
}

TEST_F(OobHandlerTest, FilesOpenForWritingOnTheSourceVolumesAndAFailingScan)
{
    // A process holding files of E: open, one for writing and one for reading, and one of C: for writing.
    for (const char* file : {"drives/E/data/db.mdf", "drives/E/data/read.txt", "drives/C/other.log"}) {
        fs::create_directories((root_.path() / file).parent_path());
        std::ofstream(root_.path() / file) << "x";
    }
    const std::string e = (root_.path() / "drives/E/data").string();
    const std::string c = (root_.path() / "drives/C").string();
    pid_t child = ::fork();
    if (child == 0) {
        // The shell opens descriptors 3 and 5 for appending and 4 for reading, then replaces
        // itself with sleep. The open files thus stay with the process id that fork returned.
        const std::string script = "exec 3>>'" + e + "/db.mdf' 4<'" + e + "/read.txt' 5>>'" + c +
                                   "/other.log'; exec sleep 1000";
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Registered before the first assertion that can end the test, so that TearDown stops the
    // child in that case too.
    children_.push_back(child);
    // Descriptor 5 is opened last, so once it exists 3 and 4 are open as well. The check for sleep
    // waits until the shell has been replaced.
    ASSERT_TRUE(eventually([&] {
        std::error_code ignored;
        return fs::exists("/proc/" + std::to_string(child) + "/fd/5", ignored) &&
               fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ignored).filename() == "sleep";
    }));

    Job job("Job_1");
    // Only E: is a source volume. The file on C: is open for writing too, but must not turn up in
    // the result.
    stagingFor(job, {"E:\\"});
    ASSERT_TRUE(job.handler->findFilesOpenForWrite());
    // The volume is asked for in lower case and still found. The file comes back under its Windows
    // path, and read.txt is missing because it is open only for reading.
    EXPECT_EQ(job.handler->getFilesOpenForWriteOnVolume("e:\\"), std::vector<std::string>{"E:\\data\\db.mdf"});
    EXPECT_TRUE(job.handler->getFilesOpenForWriteOnVolume("C:\\").empty());

    // A volume the scan cannot resolve fails the step, unless the key says to go on without the list.
    const struct {
        const char* config;
        bool found;
        const char* line;
    } cases[] = {
        {"", false, "Failed to scan for files open for write on E:\\, Q:\\"},
        {"IgnoreOpenFilesFail=true\n", true, "Failed to scan for files open for write on E:\\, Q:\\, ignoring"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        configure(c.config);
        Job failing("Job_2");
        stagingFor(failing, {"E:\\", "Q:\\"});
        EXPECT_EQ(failing.handler->findFilesOpenForWrite(), c.found);
        // A failure on Q: also leaves E: without a list, although db.mdf is still open for writing
        // there. This holds even when the step is allowed to go on.
        EXPECT_TRUE(failing.handler->getFilesOpenForWriteOnVolume("E:\\").empty());
        // The log is not cleared between the cases. The second text ends in ", ignoring", so the
        // line left by the first case cannot satisfy it.
        EXPECT_NE(log_.text().find(c.line), std::string::npos) << log_.text();
    }
}

TEST_F(OobHandlerTest, PreparationClearsShadowStorageOfEachSourceVolumeAndFailsWith5583OnAFailedScan)
{
    Job job("Job_1");
    // Without application services, the preparation's result depends on the shadow storage and the
    // scan alone.
    job.handler->appServices.clear();
    stagingFor(job, {"E:\\", "Q:\\"});
    EXPECT_EQ(job.handler->prepareApplications(result_), VssOOBAppBackupHandler::kOpenFilesScanFailed);
    // The storage of both volumes was cleared although the step failed, including that of Q:,
    // which the scan cannot resolve.
    EXPECT_EQ(job.requestor.calls, (std::vector<std::string>{"clear E:\\", "clear Q:\\"}));
    EXPECT_EQ(job.queries, 1);
    configure("IgnoreOpenFilesFail=true\n");
    EXPECT_EQ(job.handler->prepareApplications(result_), 0);
}

TEST_F(OobHandlerTest, CleanUpNeverFailsAndCompletionGivesTheSlotsBackEvenWhenTheWritersCannotBeTold)
{
    Job job("Job_1");
    // The snapshot thawed the writers itself: the job's thaw step has nothing to do and must not fail the job.
    EXPECT_EQ(job.handler->unfreezeApplications(result_), 0);
    EXPECT_EQ(job.handler->cleanupPostSnapshot(result_), 0);

    configure("ConcurrentHyperVJobs=1\n");
    job.add("VM1", writers::kHyperVWriter);
    ASSERT_EQ(job.handler->acquireHyperVJobSlot(), 0);
    job.requestor.notifyAnswer = static_cast<int32_t>(0x80042301u);
    // The writers' failure code is not passed on: the caller gets -1 and the code appears in the
    // log as plain hexadecimal digits. The slot must be free and the CSV lock not held in spite of
    // the failure.
    EXPECT_EQ(job.handler->backupComplete(false), -1);
    EXPECT_FALSE(job.handler->holdsHyperVJobSlot());
    EXPECT_EQ(VssOOBAppBackupHandler::hyperVJobsRunning(), 0);
    EXPECT_EQ(job.handler->getCsvLock().heldKind(), CsvLock::kNothing);
    EXPECT_EQ(job.requestor.calls, std::vector<std::string>{"notify false"});
    EXPECT_NE(log_.text().find("Backup complete call failed 80042301"), std::string::npos) << log_.text();
    job.requestor.notifyAnswer = 0;
    // The slot already went back with the failed call, so this second completion must not lower
    // the count again; TearDown expects exactly 0.
    EXPECT_EQ(job.handler->backupComplete(true), 0);
}

} // namespace
