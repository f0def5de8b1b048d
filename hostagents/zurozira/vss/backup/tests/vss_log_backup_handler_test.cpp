/*
 * Tests SQL Server transaction log backup through the VSS log handler: laying out the staging
 * volume, running one task per database on a bounded number of threads, turning failures into job
 * codes, and the log options of a regular job. A real service and handler work against a fake SQL
 * service, a recording disk manager and a temporary platform root. The fake notes its calls in
 * record_, which the tests read back. Staging tests keep the job's order: add databases, identify
 * and mount, then back up. freshJob() replaces the service, so it has to come before databases and
 * options are set.
 */
#include "hostagents/zurozira/vss/backup/vss_log_backup_handler.h"

#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/jobs/backup/backup_statistics.h"
#include "hostagents/zurozira/model/backup_staging_volume.h"
#include "hostagents/zurozira/model/backup_volume_set_factory.h"
#include "hostagents/zurozira/model/backup_volume_set_impl.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/session/execution_result.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/sqlserver/testing/fake_sql_app_service.h"
#include "hostagents/zurozira/vss/applications/application_vss_requestor.h"
#include "hostagents/zurozira/vss/backup/vss_backup_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace writers = VssWriterNames;
namespace fs = std::filesystem;
using sqlserver_testing::FakeSqlAppService;

constexpr uint64_t kVssLogBackupHandlerGiB = 1024ull * 1024 * 1024;
// The platform path of drives/C/LogStage under the temporary root, where the fixture creates the
// folder and logFiles() looks.
const std::string kVssLogBackupHandlerLogRoot = "C:\\LogStage";

// The real wall clock, with the handler's one-second polls shortened so a test of several passes stays quick.
class QuickClock : public platform::Clock {
public:
    // Installs itself as the process-wide clock for as long as it lives; the destructor takes it
    // out again so that no later test is left with a dangling pointer.
    QuickClock() { platform::setClock(this); }
    ~QuickClock() override { platform::setClock(nullptr); }
    std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steadyNow() override { return std::chrono::steady_clock::now(); }
    // The requested length is ignored, so the handler's polling passes come about every 2 ms while
    // now() and steadyNow() still tell real time.
    void sleepFor(std::chrono::milliseconds) override { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }
};

// The requestor is never asked: a log-backup job takes no snapshot.
class IdleRequestor : public ApplicationVssRequestor {
public:
    void logVssDiagnostics() override {}
};

// Takes over the base constructors and makes appServices public, so the fixture can put the fake
// SQL service in and a test can take it out.
class Handler : public VssLogBackupHandler {
public:
    using VssLogBackupHandler::VssLogBackupHandler;
    using VssBackupHandler::appServices;
};

class VssLogBackupHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folders come first: std::ofstream does not create them, and threads() would write
        // nothing without reporting it.
        fs::create_directories(root_.path() / "drives/C/Agent/config");
        fs::create_directories(root_.path() / "drives/C/LogStage");
        ConnectorConfig::instance()->setConfigDirectory("C:\\Agent\\config");
        threads("4");
        setBackupVolumeSetMaker([] { return std::make_shared<BackupVolumeSetImpl>(); });
        // installDir lives in a process-wide singleton, so the old value is kept and put back in
        // TearDown.
        savedInstallDir_ = InstallationPaths::instance()->installDir;
        InstallationPaths::instance()->installDir = "C:\\Agent";
        // The log set is laid over the installation folder, so the disk manager needs its mount
        // point, volume, sizes and file system under exactly this path.
        disks_.volumeMountPoints["C:\\Agent"] = {"C:\\"};
        disks_.volumeUuids["C:\\Agent"] = "\\\\?\\Volume{agent}\\";
        disks_.sizes["C:\\Agent"] = {100 * kVssLogBackupHandlerGiB, 40 * kVssLogBackupHandlerGiB};
        disks_.lunExtents["C:\\Agent"] = {};
        FsProp prop;
        prop.fsType = "NTFS";
        prop.blockSize = 4096;
        disks_.fsProps["C:\\Agent"] = {prop, "C:\\"};
        // The application id becomes the front part of the log set's name, 4711_TransactionLog.
        session_.setApplicationId("4711");
        freshJob();
    }
    // A new job: service, handler and SQL service, and nothing recorded.
    void freshJob()
    {
        // The handler holds a raw pointer to the service, so it has to go before the service is
        // replaced.
        handler_.reset();
        service_ = std::make_unique<VssBackupService>(nullptr, &session_, std::make_unique<IdleRequestor>());
        record_ = FakeSqlAppService::Record();
        // A new fake also drops the answers, failure text, duration and hooks that an earlier
        // table row set on the old one.
        sql_ = std::make_shared<FakeSqlAppService>(record_);
        handler_ = std::make_unique<Handler>(nullptr, service_.get());
        handler_->appServices = {sql_};
        // Emptied so that logFiles() counts the files of this job alone.
        fs::remove_all(root_.path() / "drives/C/LogStage");
        fs::create_directories(root_.path() / "drives/C/LogStage");
    }
    void TearDown() override
    {
        // Handler before service, for the raw pointer between them; the process-wide settings are
        // undone after both are gone.
        handler_.reset();
        service_.reset();
        InstallationPaths::instance()->installDir = savedInstallDir_;
        setBackupVolumeSetMaker(nullptr);
        ConnectorConfig::instance()->setConfigDirectory("");
    }
    // Opening the stream truncates the file, so the last count written is the one that holds. It
    // has to be written before the backup starts.
    void threads(const std::string& count)
    {
        std::ofstream(root_.path() / "drives/C/Agent/config/connector.conf")
            << "SqlLogBackupThreadCount=" << count << "\n";
    }
    // Adds an application to the current service; the order of the calls is the order in which a
    // single thread backs them up. Another writer type gives an application that the SQL Server
    // log backup has to pass over.
    std::shared_ptr<Application> database(const std::string& name, const std::string& options = "",
                                          const std::string& type = writers::kSqlServerWriter)
    {
        auto application = std::make_shared<VssApplication>(name, name, type, type, "SRV\\SQL", "SRV\\SQL");
        BackupItem item;
        item.setName(name);
        item.setOptions(options);
        application->setBackupItem(item);
        service_->getApplications().push_back(application);
        return application;
    }
    // The log set as identify makes it, its volume mounted where the disk manager would put it.
    void identifyAndMount()
    {
        // ASSERT needs a function returning void, and on failure it leaves just this helper; the
        // calling test goes on.
        ASSERT_EQ(0, handler_->identifyBackupTargets(result_, {}));
        // Identifying alone leaves the volume without a mount point. The tasks receive this path
        // as their log root.
        stagingVolume()->setMountPoint(kVssLogBackupHandlerLogRoot);
    }
    std::shared_ptr<BackupStagingVolume> stagingVolume()
    {
        // at(0) throws when identify made no set or no volume; the cast gives null for another
        // kind of staging volume.
        return std::dynamic_pointer_cast<BackupStagingVolume>(
            service_->getVolumeSets().at(0)->getStagingVolumes().at(0));
    }
    std::vector<std::string> logFiles() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root_.path() / "drives/C/LogStage"))
            names.push_back(entry.path().filename().string());
        // A directory iterator promises no order, so the names are sorted to be comparable.
        std::sort(names.begin(), names.end());
        return names;
    }
    // The most backups that were running at one instant.
    size_t mostAtOnce() const
    {
        // The number running can rise only when a backup starts, so it is enough to count at each
        // start. An end does not overlap a start at the same instant. For 0-40, 10-50 and 40-80
        // the counts are 1, 2 and 2: at 40 the first has ended while the second still runs, so the
        // answer is 2.
        size_t most = 0;
        for (const auto& one : record_.volumeLogBackups) {
            size_t overlapping = 0;
            for (const auto& other : record_.volumeLogBackups)
                if (other.started <= one.started && one.started < other.ended)
                    ++overlapping;
            most = std::max(most, overlapping);
        }
        return most;
    }
    bool logged(const std::string& text) { return log_.text().find(text) != std::string::npos; }

    core_testing::TempPlatformRoot root_{"vss-log-backup-handler"};
    core_testing::LogCapture log_;
    core_testing::CallJournal journal_;
    disk_testing::RecordingVdsManager disks_{journal_};
    QuickClock clock_;
    SessionContext session_;
    std::unique_ptr<VssBackupService> service_;
    FakeSqlAppService::Record record_;
    std::shared_ptr<FakeSqlAppService> sql_;
    std::unique_ptr<Handler> handler_;
    std::string savedInstallDir_;
    ExecutionResult result_;
};

TEST_F(VssLogBackupHandlerTest, TheLogSetIsOneEnforcedStagingVolumeOverTheInstallationFolder)
{
    // The asked size of 50 GiB wins over the previous disk's 7 GiB. Without a size, log model 2
    // takes the 7 GiB, while log model 1 works its size out from the source volume. Size 0 in the
    // last row means that the exact number is not checked.
    const struct {
        const char* name;
        std::string policyOptions;
        int32_t logModel;
        uint64_t previousDisk;
        uint64_t size;
    } cases[] = {
        {"size asked for", "logstagingdisksize#50", 2, 7 * kVssLogBackupHandlerGiB, 50 * kVssLogBackupHandlerGiB},
        {"log model 2 without a size: the previous disk", "", 2, 7 * kVssLogBackupHandlerGiB,
         7 * kVssLogBackupHandlerGiB},
        {"log model 1 without a size: the source volume's used space and overhead", "", 1, 7 * kVssLogBackupHandlerGiB,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshJob();
        database("sales");
        database("hr");
        service_->setPolicyOptions(c.policyOptions);
        service_->setLogModel(c.logModel);
        service_->setPrevLogDiskSize(c.previousDisk);
        ASSERT_EQ(0, handler_->identifyBackupTargets(result_, {}));
        ASSERT_EQ(1u, service_->getVolumeSets().size());
        EXPECT_EQ("4711_TransactionLog", service_->getVolumeSets()[0]->getUuid());
        std::shared_ptr<BackupStagingVolume> staging = stagingVolume();
        EXPECT_TRUE(staging->getEnforceDiskSize());
        EXPECT_EQ("4711_TransactionLog", staging->getDetailsUuid());
        const auto entities = staging->getProtectableEntities();
        // One entity for the log set itself, followed by the databases in the order they were
        // added.
        ASSERT_EQ(3u, entities.size());
        EXPECT_EQ("4711_TransactionLog", entities[0]->getName());
        EXPECT_EQ("sales", entities[1]->getName());
        EXPECT_EQ("hr", entities[2]->getName());
        // A computed size depends on the disk figures and the overhead, so here it only has to be
        // more than nothing.
        if (c.size != 0)
            EXPECT_EQ(c.size, staging->getStagingSize());
        else
            EXPECT_NE(0u, staging->getStagingSize());
    }
}

TEST_F(VssLogBackupHandlerTest, OneThreadBacksTheDatabasesUpOneAfterAnother)
{
    threads("1");
    // Long enough for two backups to overlap visibly if more than one thread ran.
    sql_->backupDuration = std::chrono::milliseconds(30);
    database("sales");
    database("hr");
    database("stock");
    identifyAndMount();
    EXPECT_EQ(0, handler_->backupTransactionLog());
    ASSERT_EQ(3u, record_.volumeLogBackups.size());
    EXPECT_EQ(1u, mostAtOnce());
    EXPECT_EQ("sales", record_.volumeLogBackups[0].database);
    EXPECT_EQ("hr", record_.volumeLogBackups[1].database);
    EXPECT_EQ("stock", record_.volumeLogBackups[2].database);
    for (const auto& backup : record_.volumeLogBackups)
        EXPECT_EQ(kVssLogBackupHandlerLogRoot, backup.logRoot);
    EXPECT_EQ(3u, logFiles().size());
    // The fake counts 8192 bytes for each database, so three make 24576.
    EXPECT_EQ(3 * 8192u, service_->getStatistics()[kStatBytesCopied]);
}

// At most SqlLogBackupThreadCount at a time; one below 1 counts as 1 and every database is still backed up.
TEST_F(VssLogBackupHandlerTest, TheThreadCountBoundsTheTasksRunningAtOnce)
{
    // The counts 0 and -3 must behave as 1 and leave a warning; 2 is taken as it stands.
    const struct {
        const char* count;
        size_t most;
        bool warned;
    } cases[] = {{"2", 2, false}, {"0", 1, true}, {"-3", 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        threads(c.count);
        freshJob();
        sql_->backupDuration = std::chrono::milliseconds(40);
        for (const char* name : {"a", "b", "c", "d", "e"})
            database(name);
        identifyAndMount();
        EXPECT_EQ(0, handler_->backupTransactionLog());
        EXPECT_EQ(5u, record_.volumeLogBackups.size());
        EXPECT_EQ(5u, logFiles().size());
        // An upper bound and not an equality: slow scheduling may keep two tasks from ever
        // overlapping, although two are allowed.
        EXPECT_LE(mostAtOnce(), c.most);
        // The count is part of the text, so a warning that an earlier row left in the log cannot
        // satisfy a later row.
        EXPECT_EQ(c.warned, logged(std::string("SqlLogBackupThreadCount ") + c.count + " is below 1, using 1"));
    }
}

TEST_F(VssLogBackupHandlerTest, WithoutADatabaseLogNothingRunsAndTheFlagForUnsupportedDatabasesFails)
{
    // Not backing up any log is a success by itself; the flag alone turns it into
    // kLogBackupFailed, whether there was no SQL Server database or one with nothing to back up.
    const struct {
        const char* name;
        bool simpleDatabase;
        bool failUnsupported;
        int code;
    } cases[] = {
        {"no database", false, false, 0},
        {"no database, flag set", false, true, VssBackupHandler::kLogBackupFailed},
        {"simple recovery", true, false, 0},
        {"simple recovery, flag set", true, true, VssBackupHandler::kLogBackupFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshJob();
        // An Exchange application is in every row, so the list of applications is never empty and
        // the handler has to choose by writer type.
        database("mailbox", "", writers::kExchangeWriter);
        if (c.simpleDatabase) {
            database("scratch");
            sql_->answers["scratch"] = SQLAppService::kNothingToBackUp;
        }
        service_->setFailLogBackupForUnsupportedDb(c.failUnsupported);
        identifyAndMount();
        EXPECT_EQ(c.code, handler_->backupTransactionLog());
        // The database in simple recovery is still handed to the SQL service, which answers that
        // there is nothing to back up; the Exchange application never gets there.
        EXPECT_EQ(c.simpleDatabase ? 1u : 0u, record_.volumeLogBackups.size());
        EXPECT_EQ(c.failUnsupported,
                  service_->getErrorMsg().find("All SQL database(s) are in Simple recovery model") != std::string::npos);
        EXPECT_TRUE(logFiles().empty());
    }
}

// A full log disk is 5519 and, under log model 2, a restart hint with the next size; any other failure is 5131
// with SQL Server's text.
TEST_F(VssLogBackupHandlerTest, AFailedTaskEndsTheBackupWithItsCode)
{
    // Either wording of a full disk gives the same code, and SQL Server's text then stays out of
    // the job's error. Log model 1 gets the code but no restart hint.
    const struct {
        const char* text;
        int32_t logModel;
        int code;
        bool hint;
        bool textInError;
    } cases[] = {
        {"BACKUP LOG FAILED: 112(disk)", 2, VssLogBackupHandler::kLogStagingDiskFull, true, false},
        {"there is not enough space on the disk.", 2, VssLogBackupHandler::kLogStagingDiskFull, true, false},
        {"BACKUP LOG FAILED: 112(disk)", 1, VssLogBackupHandler::kLogStagingDiskFull, false, false},
        {"Login failed for user", 2, VssBackupHandler::kLogBackupFailed, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // With one thread sales has failed before hr could start, which makes the count of one
        // backup below exact.
        threads("1");
        freshJob();
        service_->setPolicyOptions("logstagingdisksize#80");
        service_->setLogModel(c.logModel);
        // No log was backed up, yet the failure keeps its own code.
        service_->setFailLogBackupForUnsupportedDb(true);
        database("sales");
        database("hr");
        sql_->answers["sales"] = SQLAppService::kLogBackupFailed;
        sql_->failureMessage = c.text;
        identifyAndMount();
        const int code = handler_->backupTransactionLog();
        EXPECT_EQ(c.code, code);
        // The next database is not started once one failed.
        EXPECT_EQ(1u, record_.volumeLogBackups.size());
        EXPECT_EQ(c.textInError, service_->getErrorMsg().find(c.text) != std::string::npos);
        EXPECT_EQ(std::string::npos, service_->getErrorMsg().find("Simple recovery model"));
        // The unmount is given the backup's code, and the hints are read after it.
        EXPECT_TRUE(handler_->unmountLogStagingVolumes(code));
        const std::map<std::string, uint64_t> hints = service_->getFreezeRestartHints();
        if (c.hint) {
            // 80 GiB comes from logstagingdisksize#80 in the policy, and the key is the name of
            // the log set.
            EXPECT_EQ((std::map<std::string, uint64_t>{{"4711_TransactionLog", 80 * kVssLogBackupHandlerGiB}}), hints);
        } else {
            EXPECT_TRUE(hints.empty());
        }
    }
}

TEST_F(VssLogBackupHandlerTest, ACancelStopsTheRunningTasksAndJoinsThem)
{
    // Two threads for three databases, so one database is still waiting when the cancel comes.
    threads("2");
    database("sales");
    database("hr");
    database("stock");
    // Cancelled while the first tasks clean up: they stop before their backups, the third never starts.
    sql_->onCleanup = [this] {
        // Runs on a task's thread, while the test thread is inside backupTransactionLog.
        session_.setCancelled();
        // Long enough for the handler's next pass to see the cancel and ask the task to stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };
    // The cancel comes from the cleanup hook, so these settings have to lead the tasks into a
    // cleanup; without one the job would run to its end.
    service_->setLogModel(2);
    service_->setPolicyOptions("logbackupretention#3");
    identifyAndMount();
    // Returns after the tasks have been joined, so record_ and the log folder can be read straight
    // away.
    EXPECT_EQ(VssLogBackupHandler::kJobCanceled, handler_->backupTransactionLog());
    EXPECT_TRUE(logged("VssLogBackupHandler::VssLogBackupHandler::backupTransactionLog cancel requested"));
    // At most one cleanup per thread. There may be just one, if the cancel arrives before the
    // second task begins.
    EXPECT_LE(record_.cleanups.size(), 2u);
    EXPECT_TRUE(record_.volumeLogBackups.empty());
    EXPECT_TRUE(logFiles().empty());
}

TEST_F(VssLogBackupHandlerTest, WithoutAMountableStagingVolumeNoTaskRuns)
{
    database("sales");
    // Identify has not run yet, so there is no volume set at all; this gives the same code as a
    // set that cannot be mounted.
    EXPECT_EQ(VssLogBackupHandler::kLogStagingNotMounted, handler_->syncStagingVolumes(result_));
    // The set exists, but its volume has no staging disk: nothing can be written where it would be mounted.
    ASSERT_EQ(0, handler_->identifyBackupTargets(result_, {}));
    // identifyAndMount() is avoided here because it would set the mount point, whose absence is
    // what this checks.
    EXPECT_EQ(VssLogBackupHandler::kLogStagingNotMounted, handler_->syncStagingVolumes(result_));
    EXPECT_TRUE(logged("DiskAccessCheckerfailed for volume with uuid")) << log_.text();
    EXPECT_TRUE(record_.cleanups.empty());
    EXPECT_TRUE(record_.volumeLogBackups.empty());
}

TEST_F(VssLogBackupHandlerTest, ARegularJobBacksUpOrTruncatesAsTheOptionsAsk)
{
    // Options are key#value pairs joined by |, and YES counts like yes. Truncating alone sends the
    // backup to NUL, the null device, while a real backup leaves the target empty. In the fourth
    // row the policy asks for truncation but the item just says backuplog#no, so nothing is
    // called: the two option strings are not merged.
    const struct {
        const char* name;
        std::string policyOptions;
        std::string appOptions;
        bool called;
        std::string target;
        bool truncate;
    } cases[] = {
        {"truncate only", "truncatelog#YES", "", true, "NUL", true},
        {"back up", "", "backuplog#yes|username#dom\\sql", true, "", false},
        {"back up and truncate", "", "backuplog#yes|truncatelog#yes", true, "", true},
        {"the item's options replace the policy's", "truncatelog#yes", "backuplog#no", false, "", false},
        {"neither", "truncatelog#no", "", false, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshJob();
        service_->setPolicyOptions(c.policyOptions);
        auto sales = database("sales");
        // An item without options lets the policy's options apply; otherwise the item's own string
        // is set.
        if (c.appOptions.empty())
            sales->setBackupItem(BackupItem());
        else
            sales->getBackupItem().setOptions(c.appOptions);
        // Asks for truncation too, but belongs to Exchange, so it must not add a call to
        // logBackups.
        database("mailbox", "truncatelog#yes", writers::kExchangeWriter);
        EXPECT_TRUE(handler_->backupApplicationLogs());
        // ASSERT, because the checks below index the first entry.
        ASSERT_EQ(c.called ? 1u : 0u, record_.logBackups.size());
        if (c.called) {
            EXPECT_EQ("sales", record_.logBackups[0].database);
            EXPECT_EQ(c.target, record_.logBackups[0].target);
            EXPECT_EQ(c.truncate, record_.logBackups[0].truncate);
            EXPECT_EQ(c.appOptions.find("dom\\sql") != std::string::npos ? "dom\\sql" : "",
                      record_.logBackups[0].userName);
        }
    }
}

// The regular handler runs the log backup through a temporary log handler over its own application services.
TEST_F(VssLogBackupHandlerTest, ARegularJobsFailedLogBackupFailsThePreparationWithSqlServersText)
{
    database("sales", "truncatelog#yes");
    service_->setPolicyOptions("truncatelog#yes");
    sql_->truncatesLog = true;
    EXPECT_TRUE(handler_->runLogBackupIfRequested());
    // The truncation is done by the temporary handler, yet the flag is asked of this one, so the
    // result has to be carried back.
    EXPECT_TRUE(handler_->isLogTruncated());

    // The second run uses the same job and options; just the SQL service's answer changes, so the
    // failure comes from that alone.
    sql_->answers["sales"] = SQLAppService::kLogBackupFailed;
    sql_->failureMessage = "BACKUP LOG is terminating abnormally.";
    EXPECT_FALSE(handler_->runLogBackupIfRequested());
    EXPECT_NE(std::string::npos, service_->getErrorMsg().find("BACKUP LOG is terminating abnormally."));
}

TEST_F(VssLogBackupHandlerTest, WithoutTheSqlServerServiceNothingRuns)
{
    // freshJob() put the fake in, so it is taken out again. The database and the mounted volume
    // stay in order, which leaves the absent service as the one reason to stop.
    handler_->appServices.clear();
    database("sales");
    identifyAndMount();
    // The staging backup reports the absent service as -1, the regular log backup below as false.
    EXPECT_EQ(-1, handler_->backupTransactionLog());
    EXPECT_FALSE(handler_->backupApplicationLogs());
    EXPECT_TRUE(logged("Application service for SQL Server not found. Aborting log backup"));
}

} // namespace
