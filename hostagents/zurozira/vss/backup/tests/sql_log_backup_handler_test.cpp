/*
 * Runs the handler that backs up one database's log to the staging disk and checks the files, the
 * log range, the service calls and the result it leaves. A test sets the log model and the
 * previous window on service_, may create older backups, and then calls run(), which opens the
 * handler and waits for its end. The handler puts the new window into database_ and the fake
 * service notes its calls in record_, so both are read after run(). The clock stands still unless
 * a test moves it, which makes file names and cut-off dates exact.
 */
#include "hostagents/zurozira/vss/backup/sql_log_backup_handler.h"

#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/services/testing/recording_backup_service.h"
#include "hostagents/zurozira/sqlserver/testing/fake_sql_app_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using sqlserver_testing::FakeSqlAppService;
namespace fs = std::filesystem;

constexpr int64_t kNow = 1700000000; // seconds since 1970
constexpr int64_t kDay = 86400;
const std::string kLogRoot = "C:\\LogStage";

class SqlLogBackupHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(logFolder());
        clock_.setNow(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
        platform::setClock(&clock_);
        sql_ = std::make_shared<FakeSqlAppService>(record_);
        database_ = std::make_shared<VssApplication>("sales", "sales", VssWriterNames::kSqlServerWriter,
                                                     VssWriterNames::kSqlServerWriter, "SRV\\SQL", "SRV\\SQL");
        // Marker values: a successful backup replaces them, and a run that backs nothing up has to
        // leave 7 and 8 in place.
        database_->setLogRange(7, 8);
    }
    void TearDown() override { platform::setClock(nullptr); }

    fs::path logFolder() const { return root_.path() / "drives/C/LogStage"; }

    // A log backup of the database made as the service makes them, at the given age.
    std::string earlierBackup(const std::string& database, int64_t ageSeconds)
    {
        clock_.setNow(std::chrono::system_clock::time_point(std::chrono::seconds(kNow - ageSeconds)));
        uint64_t bytes = 0;
        auto application = std::make_shared<VssApplication>(database, database, VssWriterNames::kSqlServerWriter,
                                                            VssWriterNames::kSqlServerWriter, "", "");
        EXPECT_EQ(SQLAppService::kLogBackedUp,
                  sql_->backupLogToLogVolume(application, "", "", false, "", kLogRoot, false, bytes, 0, 0));
        clock_.setNow(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
        // Forgets this preparatory call, so that the tests count only the backups the handler asks
        // for.
        record_.volumeLogBackups.clear();
        // Rebuilds the name the service gave the file: for sales at one day, (1700000000 - 86400)
        // * 1000 makes it sales_1699913600000.trn.
        return database + "_" + std::to_string((kNow - ageSeconds) * 1000) + ".trn";
    }

    std::set<std::string> logFiles() const
    {
        std::set<std::string> names;
        // The walk also visits folders, so a subfolder is listed as an entry of its own beside its
        // files.
        for (const auto& entry : fs::recursive_directory_iterator(logFolder()))
            names.insert(fs::relative(entry.path(), logFolder()).string());
        return names;
    }

    std::unique_ptr<SQLLogBackupHandler> run(const std::string& policyOptions, const std::string& appOptions = "",
                                             bool newStagingDisk = false)
    {
        service_.setPolicyOptions(policyOptions);
        auto task = std::make_unique<SQLLogBackupHandler>(&service_, sql_, database_, kLogRoot, appOptions,
                                                          policyOptions, nullptr, newStagingDisk);
        // Must be set before open(), because the clean-up hook may call requestStop() through it
        // while the handler is at work. It points to the returned object and is valid only as long
        // as that lives.
        current_ = task.get();
        EXPECT_EQ(0, task->open());
        task->wait();
        return task;
    }

    uint64_t logBegin() const
    {
        uint64_t begin = 0, end = 0;
        database_->getLogRange(begin, end);
        return begin;
    }
    uint64_t logEnd() const
    {
        uint64_t begin = 0, end = 0;
        database_->getLogRange(begin, end);
        return end;
    }

    core_testing::TempPlatformRoot root_{"sql-log-backup-task"};
    core_testing::LogCapture log_;
    platform::testing::FakeClock clock_;
    // Declared before sql_, which is built on it and writes its calls into it, so that it is
    // destroyed after the fixture's hold on the service.
    FakeSqlAppService::Record record_;
    std::shared_ptr<FakeSqlAppService> sql_;
    std::shared_ptr<VssApplication> database_;
    services_testing::RecordingBackupService service_;
    SQLLogBackupHandler* current_ = nullptr;
};

// The name of the backup that run() makes while the clock stands at kNow, for example
// sales_1700000000000.trn.
std::string newBackupName(const std::string& database) { return database + "_" + std::to_string(kNow * 1000) + ".trn"; }

// Log model 2: the expired backups go except the newest, whose time begins the window; only the database's own
// backups directly in the log root are touched.
TEST_F(SqlLogBackupHandlerTest, RetentionDeletesExpiredBackupsAndKeepsTheNewestAsTheWindowBegin)
{
    service_.setLogModel(2);
    // Three days of retention put the cut-off at 1700000000 - 259200 = 1699740800. The backups of
    // five and four days ago lie before it and that of one day ago after it, so the four-day one
    // is the newest expired and stays.
    const std::string fiveDays = earlierBackup("sales", 5 * kDay);
    const std::string fourDays = earlierBackup("sales", 4 * kDay);
    const std::string oneDay = earlierBackup("sales", kDay);
    // This name also begins with "sales", so comparing the beginning alone would take it for a
    // backup of the database under test.
    const std::string otherDatabase = earlierBackup("sales2", 9 * kDay);
    fs::create_directories(logFolder() / "keep");
    // The next files probe the limits of the clean-up: nine-day-old dates in a subfolder and one
    // level above the log root, and a name whose date cannot be read.
    std::ofstream(logFolder() / "keep" / ("sales_" + std::to_string((kNow - 9 * kDay) * 1000) + ".trn")) << "x";
    std::ofstream(logFolder() / "sales_notanumber.trn") << "x";
    std::ofstream(root_.path() / "drives/C" / ("sales_" + std::to_string((kNow - 9 * kDay) * 1000) + ".trn"))
        << "outside";

    auto task = run("logbackupretention#3");

    ASSERT_EQ(1u, record_.cleanups.size());
    EXPECT_EQ(kNow - 259200, record_.cleanups[0].cutOff);
    EXPECT_EQ(kLogRoot, record_.cleanups[0].logRoot);
    EXPECT_TRUE(task->getResult().isSuccess());
    EXPECT_TRUE(task->isLogBackedUp());
    EXPECT_EQ(8192u, task->getLogBytes());
    const std::set<std::string> expected = {fourDays, oneDay, otherDatabase, newBackupName("sales"), "keep",
                                            "keep/sales_" + std::to_string((kNow - 9 * kDay) * 1000) + ".trn",
                                            "sales_notanumber.trn"};
    EXPECT_EQ(expected, logFiles());
    EXPECT_FALSE(fs::exists(logFolder() / fiveDays));
    EXPECT_TRUE(fs::exists(root_.path() / "drives/C" / ("sales_" + std::to_string((kNow - 9 * kDay) * 1000) + ".trn")));
    // The window begins at the time of the kept backup, 1699654400, and not at the cut-off.
    EXPECT_EQ(static_cast<uint64_t>(kNow - 4 * kDay), logBegin());
    EXPECT_EQ(static_cast<uint64_t>(kNow), logEnd());
}

// With nothing expired the window begins where the previous jobs said.
TEST_F(SqlLogBackupHandlerTest, WithoutExpiredBackupsTheWindowBeginsAtThePreviousWindow)
{
    // On a disk that is kept, the window goes on from the previous begin, 100; on a new one it
    // starts at the previous end, 200. Where the value so chosen is 0, the previous database
    // point, 300, takes its place.
    struct Case {
        bool newStagingDisk;
        uint64_t prevLogBegin;
        uint64_t prevLogEnd;
        uint64_t prevDbBegin;
        uint64_t expected;
    } cases[] = {
        {true, 100, 200, 300, 200},
        {false, 100, 200, 300, 100},
        {false, 0, 200, 300, 300},
        {true, 100, 0, 300, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        service_.setLogModel(2);
        service_.setPrevLogBeginPit(c.prevLogBegin);
        service_.setPrevLogEndPit(c.prevLogEnd);
        service_.setPrevDbBeginPit(c.prevDbBegin);
        earlierBackup("sales", kDay);
        auto task = run("logbackupretention#3", "", c.newStagingDisk);
        EXPECT_TRUE(task->getResult().isSuccess());
        EXPECT_EQ(c.expected, logBegin());
        EXPECT_EQ(static_cast<uint64_t>(kNow), logEnd());
        // The clock does not move, so the next row writes files of the same names and needs an
        // empty folder.
        fs::remove_all(logFolder());
        fs::create_directories(logFolder());
    }
}

// Log model 1 cleans up to the appliance's date; the window always begins at 0.
TEST_F(SqlLogBackupHandlerTest, LogModelOneReadsTheConsistencyDate)
{
    // The date may be decimal or hexadecimal: 0x5F5E1000 is 1600000000. A leading zero does not
    // make it octal, which would give 234881024. If the date is missing, the clean-up is skipped
    // but the log is still backed up.
    struct Case {
        std::string options;
        bool cleaned;
        int64_t cutOff;
    } cases[] = {
        {"cleanlogstaging#TRUE|cleanlogdbconsistencydate#0x5F5E1000", true, 1600000000},
        {"cleanlogstaging#true|cleanlogdbconsistencydate#1600000000", true, 1600000000},
        {"cleanlogstaging#True|cleanlogdbconsistencydate#01600000000", true, 1600000000},
        {"cleanlogstaging#false|cleanlogdbconsistencydate#1600000000", false, 0},
        {"cleanlogstaging#true", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        // Emptied in place, since the fake keeps writing to this same object and the counts below
        // are per row.
        record_ = FakeSqlAppService::Record();
        database_->setLogRange(7, 8);
        service_.setLogModel(1);
        auto task = run(c.options);
        EXPECT_TRUE(task->getResult().isSuccess());
        ASSERT_EQ(c.cleaned ? 1u : 0u, record_.cleanups.size());
        if (c.cleaned) {
            EXPECT_EQ(c.cutOff, record_.cleanups[0].cutOff);
        }
        EXPECT_EQ(1u, record_.volumeLogBackups.size());
        EXPECT_EQ(0u, logBegin());
        EXPECT_EQ(static_cast<uint64_t>(kNow), logEnd());
        fs::remove_all(logFolder());
        fs::create_directories(logFolder());
    }
    EXPECT_NE(std::string::npos, log_.text().find("DB Consistency passed in empty\n"));
}

// The options reach SQL Server as they were given, the password decrypted.
TEST_F(SqlLogBackupHandlerTest, PassesTheApplicationOptions)
{
    service_.setLogModel(2);
    // The empty policy names no retention, and the backup runs all the same. The two adjacent
    // literals are joined by the language, so the last option reads sqlmaxtransfersize#4194304.
    auto task = run("", "username#dom\\sql|truncatelog#YES|compressdblog#True|sqlbuffercount#8|sqlmaxtransfersize#"
                        "4194304");
    ASSERT_EQ(1u, record_.volumeLogBackups.size());
    const auto& backup = record_.volumeLogBackups[0];
    EXPECT_EQ("dom\\sql", backup.userName);
    EXPECT_TRUE(backup.truncate);
    EXPECT_TRUE(backup.compress);
    EXPECT_EQ(8, backup.bufferCount);
    EXPECT_EQ(4194304, backup.maxTransferSize);
    EXPECT_EQ(kLogRoot, backup.logRoot);
    EXPECT_TRUE(fs::exists(logFolder() / newBackupName("sales")));
}

// How a task ends when it does not back a log up.
TEST_F(SqlLogBackupHandlerTest, OutcomesWithoutABackup)
{
    // The rows fall into three groups. Nothing to back up and a requested stop both count as
    // success with code 0. A failed backup or clean-up gives -1 and the service's message. An
    // option that is not a valid number gives 5131 and the option's name, before a backup is asked
    // for.
    struct Case {
        const char* name;
        std::string policyOptions;
        std::string appOptions;
        int answer;
        std::string cleanupFailure;
        bool stopDuringCleanup;
        bool failed;
        int32_t code;
        std::string message;
        // True where the handler got as far as the service's backup call: simple recovery and a
        // full disk show only in its answer.
        bool backupCalled;
    } cases[] = {
        {"simple recovery", "logbackupretention#3", "", SQLAppService::kNothingToBackUp, "", false, false, 0, "", true},
        {"stop during clean-up", "logbackupretention#3", "", 0, "", true, false, 0, "", false},
        {"full disk", "logbackupretention#3", "", SQLAppService::kLogBackupFailed, "", false, true, -1,
         "There is not enough space on the disk", true},
        {"clean-up fails", "logbackupretention#3", "", 0, "Cannot delete it", false, true, -1, "Cannot delete it",
         false},
        {"retention not a number", "logbackupretention#3days", "", 0, "", false, true, 5131, "logbackupretention",
         false},
        {"retention negative", "logbackupretention#-3", "", 0, "", false, true, 5131, "logbackupretention", false},
        {"date not a number", "cleanlogstaging#true|cleanlogdbconsistencydate#0x12G", "", 0, "", false, true, 5131,
         "cleanlogdbconsistencydate", false},
        {"buffer count not a number", "", "sqlbuffercount#8k", 0, "", false, true, 5131, "sqlbuffercount", false},
        {"transfer size not a number", "", "sqlmaxtransfersize#1.5", 0, "", false, true, 5131, "sqlmaxtransfersize",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        record_ = FakeSqlAppService::Record();
        database_->setLogRange(7, 8);
        // The retention is read under log model 2 and the consistency date under model 1, so the
        // row's options decide the model.
        service_.setLogModel(c.policyOptions.find("cleanlogstaging") == std::string::npos ? 2 : 1);
        sql_->answers["sales"] = c.answer;
        sql_->failureMessage = c.message;
        sql_->cleanupFailure = c.cleanupFailure;
        // The handler does not exist yet when the hook is set, so the lambda captures the fixture
        // and looks up current_ when the clean-up runs. Other rows install an empty function,
        // which removes the hook of the row before.
        sql_->onCleanup = c.stopDuringCleanup ? std::function<void()>([this] { current_->requestStop(); })
                                              : std::function<void()>();
        auto task = run(c.policyOptions, c.appOptions);
        const ExecutionResult result = task->getResult();
        EXPECT_EQ(c.failed, result.isFailed());
        EXPECT_EQ(!c.failed, result.isSuccess());
        EXPECT_EQ(c.code, result.getErrorCode());
        EXPECT_NE(std::string::npos, task->getErrorMessage().find(c.message));
        EXPECT_EQ(c.backupCalled, !record_.volumeLogBackups.empty());
        EXPECT_FALSE(task->isLogBackedUp());
        EXPECT_EQ(7u, logBegin());
        EXPECT_EQ(8u, logEnd());
        // The folder starts out empty and has to stay so, even after a backup that failed.
        EXPECT_EQ(std::set<std::string>(), logFiles());
    }
}

// A retention longer than the time since 1970 keeps everything; in 32 bits it wrapped to a cut-off in the future.
TEST_F(SqlLogBackupHandlerTest, ALongRetentionDeletesNothing)
{
    service_.setLogModel(2);
    const std::string old = earlierBackup("sales", 5 * kDay);
    // 24856 days are 2147558400 seconds, just above the signed 32-bit limit of 2147483647; 24855
    // days would still fit. Subtracted from kNow this gives a negative time, so the arithmetic
    // needs a signed 64-bit type.
    for (const char* days : {"24856", "99999999"}) {
        SCOPED_TRACE(days);
        record_ = FakeSqlAppService::Record();
        auto task = run(std::string("logbackupretention#") + days);
        ASSERT_EQ(1u, record_.cleanups.size());
        EXPECT_LE(record_.cleanups[0].cutOff, kNow - 5 * kDay);
        EXPECT_TRUE(fs::exists(logFolder() / old));
        fs::remove(logFolder() / newBackupName("sales"));
    }
}

TEST_F(SqlLogBackupHandlerTest, OtherWritersAreNotBackedUp)
{
    // Replaced before run(), which hands database_ to the handler. For this writer open() still
    // returns 0, but the result stays unset and the service is called neither for a clean-up nor
    // for a backup.
    database_ = std::make_shared<VssApplication>("mail", "mail", VssWriterNames::kExchangeWriter,
                                                 VssWriterNames::kExchangeWriter, "", "");
    auto task = run("logbackupretention#3");
    EXPECT_TRUE(task->getResult().isUnset());
    EXPECT_TRUE(record_.cleanups.empty());
    EXPECT_TRUE(record_.volumeLogBackups.empty());
}

// Every task of a job shares the service's truncation flag.
TEST_F(SqlLogBackupHandlerTest, ReportsATruncatedLog)
{
    sql_->truncatesLog = true;
    auto first = run("", "truncatelog#yes");
    EXPECT_TRUE(first->isLogTruncated());
    // File names carry the time, so one second later the second backup gets a file of its own.
    clock_.advance(std::chrono::seconds(1));
    // This run does not ask for truncation and yet reports it, because the flag from the first run
    // is still set on service_.
    auto second = run("", "truncatelog#no");
    EXPECT_TRUE(second->isLogTruncated());
}

} // namespace
