// The backup managers' main steps on the SQL*Plus and RMAN stand-in: support checks, hot-backup freeze, the wait
// for a running RMAN job, the configuration file, the log manager's staging volume and log sequences, and the log
// staging sizes.
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/model/backup_staging_volume.h"
#include "hostagents/zurozira/model/backup_volume_set_factory.h"
#include "hostagents/zurozira/model/backup_volume_set_impl.h"
#include "hostagents/zurozira/oracle/oracle_backup_service.h"
#include "hostagents/zurozira/oracle/oracle_log_backup_mgr.h"
#include "hostagents/zurozira/oracle/oracle_quorlin_processor.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/oracle/oracle_volume_syncer.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/session/execution_result.h"
#include "hostagents/zurozira/syncers/volume_syncer.h"
#include "oracle_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>

namespace {

using oracle_testing::fileText;
using oracle_testing::OracleHost;
namespace fs = std::filesystem;

// 64 bits wide from the start, so that products such as 100 * kGiB do not overflow an int.
constexpr uint64_t kGiB = 1ull << 30;
// ORCL's backup account in the list form, its password protected as the appliance sends it.
std::string backupAccountOptions(const std::string& password = "b4ckup")
{
    // Options are name#value pairs joined by "|", so a test adds one by appending, for example,
    // "|logstagingdisksize#5". The password goes in encrypted, which is why the log tests look for
    // both its clear and its protected form.
    return "username#BACKUP|password#" + encryptString(password) + "|userrole#sysdba";
}

// ---- log staging sizes --------------------------------------------------------------------------------------------

TEST(LogStagingSize, FollowsRetentionBufferHistoryAndChangeRate)
{
    struct Case {
        LogStagingFigures figures;
        uint64_t size;
        const char* line; // a line the computation logs, or ""
    };
    // The figures stand in the order retention, buffer, history (all in days), daily average,
    // change rate in percent, database size. A retention of 0 counts as 7 days; a given one counts
    // one day more, so 7 gives 8. The first row is 7 + 2 days of 1 GiB, 9 GiB, rounded up to 10.
    // In the third, 8 + 2 days of 2 GiB make 20 GiB, and a quarter of the average for each of the
    // 5 days without history adds 2.5, which rounds up to 30.
    const Case cases[] = {
        {{0, 2, 0, 1 * kGiB, 0, 0}, 10 * kGiB, ""},
        // Exactly 10 GiB still gains a unit.
        {{0, 3, 0, 1 * kGiB, 0, 0}, 20 * kGiB, ""},
        {{7, 2, 3, 2 * kGiB, 0, 0},
         30 * kGiB,
         "OracleLogBackupMgr::calculateStagingSize: Adding 25 percent buffer over dailyAvg while extrapolating daily "
         "average for 5 days with unavailable history"},
        // Buffer 0 is logged as 0 and computed as 2: 7 + 2 days of 1 GiB.
        {{0, 0, 0, 1 * kGiB, 0, 0}, 10 * kGiB, "retention = 7, buffer = 0, history = 0, dailyAvg = 1073741824"},
        // 10 percent of 100 GiB lifts 5 GiB a day to 10: 9 days make 90 GiB.
        {{0, 2, 0, 5 * kGiB, 10, 100 * kGiB}, 100 * kGiB, "changeRate = 10"},
        // A change rate below the daily average keeps the average.
        {{0, 2, 0, 5 * kGiB, 1, 100 * kGiB}, 50 * kGiB, ""},
        // History as long as the retention adds nothing: 8 + 1 days of 1 GiB.
        {{7, 1, 8, 1 * kGiB, 0, 0}, 10 * kGiB, ""},
        {{0, 2, 0, 0, 0, 0}, 10 * kGiB, "[roundup] logStagingSize = 10737418240"},
    };
    for (const Case& c : cases) {
        core_testing::LogCapture log;
        uint64_t size = 0;
        ASSERT_TRUE(computeLogStagingSize(c.figures, size));
        EXPECT_EQ(size, c.size) << c.figures.dailyAverage;
        // An empty line is found at position 0 of whatever was logged, so rows without a line
        // check the size alone.
        EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
        // The extrapolation is logged exactly when there is some history but less than retention +
        // 1 days of it. 3 days against 8 log it; 8 against 8 and no history at all do not.
        EXPECT_EQ(log.text().find("25 percent") != std::string::npos,
                  c.figures.historyDays != 0 && c.figures.historyDays < c.figures.logBackupRetention + 1)
            << log.text();
    }
}

TEST(LogStagingSize, OverflowFailsInsteadOfWrapping)
{
    constexpr uint64_t kMax = UINT64_MAX;
    // Each row is meant to fail at the step its comment names. With kMax / 4 the 9 days (7 + 2)
    // overflow the product. With kMax / 9 the same product still fits, 6 below the maximum, and
    // the round-up to the next multiple of 10 GiB overflows instead.
    const LogStagingFigures cases[] = {
        {kMax, 2, 0, 1, 0, 0},        // retention + 1
        {0, kMax, 0, 1, 0, 0},        // retention + buffer
        {0, 2, 0, kMax / 4, 0, 0},    // the average times the days
        {0, 2, 0, 1, 3, kMax / 2},    // the change rate's share
        {0, 2, 0, kMax / 9, 0, 0},    // the round-up past the last multiple of 10 GiB
        {100, 2, 1, kMax / 102, 0, 0} // the history buffer
    };
    for (const LogStagingFigures& figures : cases) {
        core_testing::LogCapture log;
        // An arbitrary start value, to show that a failed computation leaves the caller's variable
        // as it was.
        uint64_t size = 77;
        EXPECT_FALSE(computeLogStagingSize(figures, size)) << figures.logBackupRetention << " " << figures.dailyAverage;
        EXPECT_EQ(size, 77u);
        EXPECT_NE(log.text().find("WARN"), std::string::npos) << log.text();
    }
}

// ---- the managers on the stand-in -------------------------------------------------------------------------------

class OracleManagerTest : public OracleHost {
protected:
    // The base fixture comes first, since saving the database and registering its service build on
    // the host it sets up. The volume set maker and the service control manager are process-wide
    // settings, so TearDown has to take both back.
    void SetUp() override
    {
        OracleHost::SetUp();
        orcl_ = oracle_testing::archivingOrcl();
        save(orcl_);
        setBackupVolumeSetMaker([] { return std::make_shared<BackupVolumeSetImpl>(); });
        // The managers start only against a running database service.
        oracle_testing::registerDatabaseService("ORCL");
        platform::setServiceControlManager(&running_);
    }
    void TearDown() override
    {
        // The setting points at running_, a member of this fixture. It must be cleared before the
        // fixture is destroyed, or the next user of the service control manager would follow a
        // dangling pointer.
        platform::setServiceControlManager(nullptr);
        setBackupVolumeSetMaker({});
        OracleHost::TearDown();
    }

    // Builds a manager of ORCL from an options string: the account, the instance's Oracle options
    // and the quorlin processor all come from the same text. Pass initialised = false to call
    // init() yourself, which is needed where it is expected to fail.
    template <class Manager>
    std::shared_ptr<Manager> manager(const std::string& options, bool initialised = true)
    {
        std::string user;
        std::string password;
        OracleUtil::getCredentials(options, user, password);
        auto instance = std::make_shared<OracleInstance>("ORCL", user, password, OracleUtil::getUserRole(options), "");
        applyOracleOptions(*instance, options);
        instance->serviceName = "orcl.example.com";
        auto quorlin = std::make_shared<OracleQuorlinProcessor>(options);
        quorlin->init();
        auto made = std::make_shared<Manager>(instance, quorlin);
        if (initialised) {
            // EXPECT and not ASSERT: a function that returns a value cannot use ASSERT, whose
            // failure is a plain return. After a failed init the test therefore goes on with the
            // manager as it is.
            EXPECT_EQ(made->init("ORCL", options), 0) << made->getErrorText();
        }
        return made;
    }
    static std::vector<std::string> backupStates() { return oracle_testing::datafileBackupStates(); }
    // Holds wait_timeout, in seconds. Tests that depend on the default remove the file first.
    fs::path oracleConf() const { return root_.path() / "drives/C/Program Files/Talvoro/config/oracle.conf"; }

    // The database as the test describes it. A change to it counts only after save(), so edit and
    // save belong together.
    platform::OracleDatabase orcl_;
    ExecutionResult result_;
    oracle_testing::RunningServices running_{{"oracleserviceorcl"}};
};

// The managers' tests run as three suites so that each stays well inside the test runner's time limit.
class OracleLogManagerTest : public OracleManagerTest {};
class OraclePrepareStepTest : public OracleManagerTest {};

struct SupportCase {
    const char* name;
    std::function<void(platform::OracleDatabase&)> change;
    const char* password; // "" for the right one
    int32_t answer;
    const char* errorText;
};
// The answer is 1 for a supported database, otherwise an error code. The codes are those of the
// log manager; the test maps the one that differs for the database manager.
const SupportCase kSupportCases[] = {
    {"Supported", [](platform::OracleDatabase&) {}, "", 1, ""},
    {"NoArchiveLogs", [](platform::OracleDatabase& d) { d.logmode = "NOARCHIVELOG"; }, "", 5557,
     "Oracle is running in nonarchivelog mode"},
    {"OldVersion", [](platform::OracleDatabase& d) { d.version = "9.2.0.1.0"; }, "", 5558,
     "Oracle is running with an unsupported version "},
    {"MountedPrimary", [](platform::OracleDatabase& d) { d.openmode = "MOUNTED"; }, "", 5586,
     "Oracle is running in MOUNTED state and is not standby"},
    {"MountedStandby",
     [](platform::OracleDatabase& d) {
         // The same open mode that gives 5586 on a primary is accepted here because of the standby
         // role.
         d.openmode = "MOUNTED";
         d.role = "PHYSICAL STANDBY";
     },
     "", 1, ""},
    {"WrongPassword", [](platform::OracleDatabase&) {}, "wrong", 5559, ""},
};

// One test per case: each starts both managers on the stand-in, which takes long on a small machine.
class LogManagerSupportTest : public OracleManagerTest, public ::testing::WithParamInterface<SupportCase> {};

TEST_P(LogManagerSupportTest, FollowsTheDatabase)
{
    const SupportCase& c = GetParam();
    platform::OracleDatabase database = orcl_;
    c.change(database);
    // Saved before the managers are made, so their init runs against the changed database too, and
    // manager() expects it to succeed. An unsupported database is thus refused by isAppSupported
    // and not by init.
    save(database);
    // The staging size is given so that the log manager's own need for a staging disk does not
    // decide the answer.
    const std::string options = backupAccountOptions(*c.password ? c.password : "b4ckup") + "|logstagingdisksize#5";
    // A manager does not start with a wrong password: the password changes after the start.
    const std::string started = backupAccountOptions() + "|logstagingdisksize#5";
    auto log = manager<OracleLogBackupMgr>(started);
    if (*c.password)
        log->getInstance()->setCredentials("BACKUP", c.password);
    EXPECT_EQ(log->isAppSupported("ORCL", "Oracle", options), c.answer);
    // rfind from position 0 can match only at the start, so this is a starts-with test. A row may
    // stop short of the text that follows, and an empty one passes whatever the manager says.
    EXPECT_EQ(log->getErrorText().rfind(c.errorText, 0), 0u) << log->getErrorText();

    // The database manager answers 5556 where the log manager answers 5557.
    auto db = manager<OracleDbBackupMgr>(started);
    if (*c.password)
        db->getInstance()->setCredentials("BACKUP", c.password);
    EXPECT_EQ(db->isAppSupported("ORCL", "Oracle", options), c.answer == 5557 ? 5556 : c.answer);
}

// The row names become part of the test names, where googletest accepts only letters, digits and
// underscores, and no duplicates.
INSTANTIATE_TEST_SUITE_P(Databases, LogManagerSupportTest, ::testing::ValuesIn(kSupportCases),
                         [](const ::testing::TestParamInfo<SupportCase>& info) { return info.param.name; });

TEST_F(OracleLogManagerTest, OnlyTheTypeOracleAsWrittenIsSupported)
{
    // init has already computed a staging size for these options, so the 0 comes from the spelling
    // of the type and not from a missing staging disk.
    EXPECT_EQ(
        manager<OracleLogBackupMgr>(backupAccountOptions())->isAppSupported("ORCL", "oracle", backupAccountOptions()),
        0);
}

TEST_F(OracleLogManagerTest, LogManagerNeedsAStagingSizeOrAnAlternateLocation)
{
    struct Case {
        const char* options;
        uint64_t size;
        int32_t answer;
    };
    // With neither a size nor another location the answer is 0; either of the two is enough for a
    // 1.
    for (const Case& c : {Case{"", 0, 0}, Case{"|logalterloc#C:\\arch", 0, 1}, Case{"", 5 * kGiB, 1}}) {
        const std::string options = backupAccountOptions() + c.options;
        auto log = manager<OracleLogBackupMgr>(options);
        // Overrides what init found. Without this line the first row would still hold the 10 GiB
        // that init computes when the options name no size, and would be supported.
        log->setStagingSize(c.size);
        core_testing::LogCapture lines;
        EXPECT_EQ(log->isAppSupported("ORCL", "Oracle", options), c.answer) << c.options;
        // The refusal leaves no error text; the log line below is what tells the reason.
        EXPECT_EQ(log->getErrorText(), "");
        EXPECT_EQ(lines.text().find("quorlin can not proceed without log staging disk for ORCL.") != std::string::npos,
                  c.answer == 0)
            << lines.text();
    }
}

TEST_F(OracleLogManagerTest, LogManagerTakesTheUsersSizeElseComputesOne)
{
    struct Case {
        const char* options;
        int32_t code;
        uint64_t size;
        const char* line;
    };
    // The option counts in GiB: 25 * 1073741824 = 26843545600 bytes. A size of 0 is treated like
    // no size at all and computed. In the last row the buffer is the largest 64-bit number, so
    // adding the 7 days of retention overflows; init then fails and the size stays 0.
    const Case cases[] = {
        {"|logstagingdisksize#25", 0, 25 * kGiB, "using user defined size 26843545600"},
        // No archive-log history on the stand-in: a week and two days of nothing still gets 10 GiB.
        {"|logstagingdisksize#0", 0, 10 * kGiB, "using calculated size 10737418240"},
        {"", 0, 10 * kGiB, "using calculated size 10737418240"},
        {"|logsizebuffer#18446744073709551615", 5564, 0, "the log staging size overflows"},
    };
    for (const Case& c : cases) {
        core_testing::LogCapture lines;
        const std::string options = backupAccountOptions() + c.options;
        // Not initialised by the helper, because one row expects init to fail and the helper would
        // report that as an error.
        auto log = manager<OracleLogBackupMgr>(options, false);
        EXPECT_EQ(log->init("ORCL", options), c.code) << c.options;
        EXPECT_EQ(log->getStagingSize(), c.size) << c.options;
        EXPECT_NE(lines.text().find(c.line), std::string::npos) << lines.text();
    }
}

TEST_F(OracleLogManagerTest, NeedResizeWhenTheExpectedArchiveExceedsTheAvailableSpace)
{
    auto log = manager<OracleLogBackupMgr>(backupAccountOptions());
    EXPECT_FALSE(log->needResize());
    // An end point of the previous database backup is not enough by itself: there must also be a
    // staging disk that could be resized.
    log->getQuorlinProcessor()->setPrevDbEndPit(1767225600000ull);
    EXPECT_FALSE(log->needResize()) << "no existing log staging disk";
    log->getMetadata()->existingLogStagingSize = 20 * kGiB;
    log->getMetadata()->availableLogStagingSize = 4096;
    // The script is replaced by one that prints a fixed number, so the test decides how much
    // archive is expected. 4096 against 4096 available still fits; 4097 is the first value that
    // asks for a resize.
    writeScript("archiveSizeFromTime.sql", "select '4096' from dual;\n");
    EXPECT_FALSE(log->needResize());
    writeScript("archiveSizeFromTime.sql", "select '4097' from dual;\n");
    EXPECT_TRUE(log->needResize());
    uint64_t resized = 0;
    ASSERT_TRUE(log->getResizedStagingSize(backupAccountOptions(), resized));
    EXPECT_EQ(resized, 30 * kGiB);
}

TEST_F(OracleLogManagerTest, LogManagerAsksForOneArchiveLogStagingVolume)
{
    auto log = manager<OracleLogBackupMgr>(backupAccountOptions() + "|logstagingdisksize#7");
    EXPECT_EQ(log->identifyBackupTargets(result_, {}), 0);
    // ASSERT, since front() on an empty list in the next line would be undefined behaviour.
    ASSERT_EQ(log->getVolumeSets().size(), 1u);
    const std::shared_ptr<BackupVolumeSet> set = log->getVolumeSets().front();
    EXPECT_EQ(set->getUuid(), "ORCL_archivelog");
    const auto volumes = set->getStagingVolumes();
    ASSERT_EQ(volumes.size(), 1u);
    auto volume = std::dynamic_pointer_cast<BackupStagingVolume>(volumes.front());
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->getDetailsUuid(), "ORCL_archivelog");
    // The 7 of the options, taken as GiB, has to arrive both in the volume asked for and in the
    // metadata.
    EXPECT_EQ(volume->getStagingSize(), 7 * kGiB);
    EXPECT_EQ(log->getMetadata()->stagingDiskSize, 7 * kGiB);
    EXPECT_NE(log_.text().find("OracleLogBackupMgr.identifyBackupTargets: adding staging volume"), std::string::npos);
}

TEST_F(OracleLogManagerTest, LogManagerRecordsTheCurrentLogSequences)
{
    auto log = manager<OracleLogBackupMgr>(backupAccountOptions());
    // The output is read as pairs of thread and sequence: "1 52 2 40" is thread 1 at 52 and thread
    // 2 at 40.
    writeScript("getLogSequences.sql",
                "SET HEADING OFF\nSET FEEDBACK OFF\nSET PAGESIZE 0\nselect '1 52 2 40' from dual;\n");
    EXPECT_EQ(log->prepareApplications(result_), 0);
    // Collects thread and first sequence and, on the way, checks that the end of each entry is
    // still "0": preparing knows only where the backup begins.
    const auto sequences = [&] {
        std::vector<std::pair<std::string, std::string>> found;
        for (const auto& sequence : log->getMetadata()->logSequences) {
            EXPECT_EQ(sequence->endLSN, "0");
            found.emplace_back(sequence->thread, sequence->beginLSN);
        }
        return found;
    };
    using Sequences = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(sequences(), (Sequences{{"1", "52"}, {"2", "40"}}));

    // A failing query records the all-"0" placeholder beside what was there.
    auto failing = manager<OracleLogBackupMgr>(backupAccountOptions() + "|logstagingdisksize#1");
    // The script still prints valid pairs; it is the login that fails. A new manager is used, so
    // its metadata holds nothing but the placeholder.
    failing->getInstance()->setCredentials("BACKUP", "wrong");
    EXPECT_NE(failing->prepareApplications(result_), 0);
    ASSERT_EQ(failing->getMetadata()->logSequences.size(), 1u);
    const LogSeq& placeholder = *failing->getMetadata()->logSequences.front();
    EXPECT_EQ(std::tie(placeholder.thread, placeholder.beginLSN, placeholder.endLSN, placeholder.beginPIT,
                       placeholder.endPIT),
              std::make_tuple(std::string("0"), std::string("0"), std::string("0"), uint64_t{0}, uint64_t{0}));
}

TEST_F(OracleManagerTest, InBandFreezeEndsAnOpenHotBackupFirstAndUnfreezeEndsIt)
{
    // Puts ORCL into hot-backup mode before the job starts, as if an earlier backup had not ended
    // it.
    for (platform::OracleDatafile& file : orcl_.datafiles)
        file.backup = "ACTIVE";
    save(orcl_);
    auto db = manager<OracleDbBackupMgr>(backupAccountOptions());
    db->setDataMovementMode(OracleBackupMgr::kModeInBand);
    EXPECT_EQ(db->freezeApplications(result_), 0) << db->getErrorText();
    EXPECT_EQ(backupStates(), (std::vector<std::string>{"ACTIVE", "ACTIVE"}));
    // The files are ACTIVE before and after the freeze, so the states alone cannot show that the
    // mode was ended and begun anew. The recorded statements can: a begin must come after the end,
    // hence the search for it from that position on.
    const std::string runs = record();
    const size_t ended = runs.find("alter database end backup");
    ASSERT_NE(ended, std::string::npos) << runs;
    EXPECT_NE(runs.find("alter database begin backup", ended), std::string::npos) << runs;
    EXPECT_NE(log_.text().find("Instance ORCL is already in hot backup mode while freezing applications"),
              std::string::npos);

    // The first unfreeze ends the mode normally. The second then finds no file in backup, which
    // serves as the database that left the mode early.
    EXPECT_EQ(db->unfreezeApplications(result_), 0) << db->getErrorText();
    EXPECT_EQ(backupStates(), (std::vector<std::string>{"NOT ACTIVE", "NOT ACTIVE"}));
    // A database that left hot-backup mode behind the job's back fails the unfreeze with the end's own result.
    EXPECT_NE(db->unfreezeApplications(result_), 0);
    EXPECT_NE(db->getErrorText().find("ORA-01142"), std::string::npos) << db->getErrorText();

    // Out of band the database is not touched.
    db->setDataMovementMode(OracleBackupMgr::kModeOutOfBand);
    EXPECT_EQ(db->freezeApplications(result_), 0);
    EXPECT_EQ(backupStates(), (std::vector<std::string>{"NOT ACTIVE", "NOT ACTIVE"}));
    // Nothing was identified: no volume set, no syncer.
    EXPECT_EQ(db->syncStagingVolumes(result_), 1);
    EXPECT_EQ(db->getVolumeSyncer(), nullptr);
}

TEST_F(OracleManagerTest, AFailedBeginIsReportedAsHotBackupFailure)
{
    auto wrong = manager<OracleDbBackupMgr>(backupAccountOptions());
    // Changed after init, which would not succeed with this password. The login then fails at the
    // begin itself, and the caller gets the hot-backup code while the files stay as they were.
    wrong->getInstance()->setCredentials("BACKUP", "wrong");
    wrong->setDataMovementMode(OracleBackupMgr::kModeInBand);
    EXPECT_EQ(wrong->freezeApplications(result_), OracleBackupMgr::kErrorHotBackup);
    EXPECT_EQ(backupStates(), (std::vector<std::string>{"NOT ACTIVE", "NOT ACTIVE"}));
}

TEST_F(OraclePrepareStepTest, PrepareWaitsForARunningRmanJobUpToTheTimeout)
{
    // Lets minutes of waiting pass on a test clock and keeps a list of the sleeps, from which the
    // test reads how the wait was divided.
    platform::testing::FakeClock clock;
    orcl_.sessions = {{"56,78", "rman@host (TNS V1-V3)"}};
    save(orcl_);
    // The unnamed stream is closed at the end of the statement, so the file is complete before the
    // manager reads it.
    std::ofstream(oracleConf(), std::ios::binary) << "wait_timeout = 120\n";
    auto db = manager<OracleDbBackupMgr>(backupAccountOptions());
    // Only an out-of-band job waits.
    db->setDataMovementMode(OracleBackupMgr::kModeOutOfBand);
    EXPECT_EQ(db->prepareApplications(result_), OracleBackupMgr::kErrorRmanWaitTimeout);
    // The tool runs poll the clock too; the wait's own sleeps are the long ones.
    const auto longSleeps = [&] {
        std::vector<std::chrono::milliseconds> found;
        for (const std::chrono::milliseconds sleep : clock.sleeps())
            if (sleep >= std::chrono::seconds(1))
                found.push_back(sleep);
        return found;
    };
    // The wait goes in steps of a minute: 120 seconds are two sleeps of 60.
    EXPECT_EQ(longSleeps(),
              (std::vector<std::chrono::milliseconds>{std::chrono::seconds(60), std::chrono::seconds(60)}));
    EXPECT_NE(log_.text().find("Wait for running Rman job to complete exceeded wait timeout value 120, abort backup."),
              std::string::npos);

    // Without oracle.conf the wait is an hour; a job that ends lets the step go on.
    fs::remove(oracleConf());
    orcl_.sessions.clear();
    save(orcl_);
    EXPECT_EQ(db->prepareApplications(result_), 0);
    // The clock's list covers the whole test, so an unchanged 2 means that the second call did not
    // sleep at all.
    EXPECT_EQ(longSleeps().size(), 2u);

    // A limit that is not a whole number of minutes is waited out to the next whole minute.
    std::ofstream(oracleConf(), std::ios::binary) << "wait_timeout = 90\n";
    orcl_.sessions = {{"56,78", "rman@host (TNS V1-V3)"}};
    save(orcl_);
    EXPECT_EQ(db->prepareApplications(result_), OracleBackupMgr::kErrorRmanWaitTimeout);
    // Two sleeps from the first call, none from the second and two from this one: 90 seconds are
    // waited out as 60 + 60.
    EXPECT_EQ(longSleeps(), std::vector<std::chrono::milliseconds>(4, std::chrono::seconds(60)));
}

// The fake clock, with a call at the end of each of the wait's own sleeps (a second or more: tool runs poll briefly).
class TickingClock final : public platform::Clock {
public:
    explicit TickingClock(std::function<void(size_t)> onTick) : onTick_(std::move(onTick)) { platform::setClock(this); }
    // The destructor's body runs before the members are destroyed. fake_ is therefore the clock
    // again by the time it goes, and the global setting does not keep pointing at this object.
    ~TickingClock() override { platform::setClock(&fake_); }
    std::chrono::system_clock::time_point now() override { return fake_.now(); }
    std::chrono::steady_clock::time_point steadyNow() override { return fake_.steadyNow(); }
    int waitReadable(const int* descriptors, int count, std::chrono::milliseconds timeout) override
    {
        return fake_.waitReadable(descriptors, count, timeout);
    }
    // Time moves on first and the callback runs after that, still inside the sleep. What the
    // callback changes is therefore in place when the wait wakes and looks again. Ticks count from
    // 1, which is why 0 can mean "never" in the table below.
    void sleepFor(std::chrono::milliseconds duration) override
    {
        fake_.sleepFor(duration);
        if (duration < std::chrono::seconds(1))
            return;
        EXPECT_EQ(duration, std::chrono::seconds(60));
        onTick_(++ticks_);
    }
    size_t ticks() const { return ticks_; }

private:
    platform::testing::FakeClock fake_;
    std::function<void(size_t)> onTick_;
    std::atomic<size_t> ticks_{0};
};

TEST_F(OraclePrepareStepTest, TheRmanWaitEndsOnItsLimitOnAJobThatEndedOrOnACancel)
{
    struct Case {
        const char* name;
        const char* conf;   // oracle.conf's text, nullptr for none
        size_t endsAfter;   // the tick after which the RMAN session is gone (0: never)
        size_t cancelAfter; // the tick after which the job is cancelled (0: never)
        int32_t code;
        size_t ticks;
    };
    // The default hour is 60 sleeps of a minute, and a limit of 0 fails without any sleep. The
    // third row ends the job in the 60th sleep and still succeeds, so after the last sleep the
    // sessions are looked at once more before the limit counts. The last row has a limit of 1440
    // minutes, yet returns after the 2 sleeps: a cancel is noticed at the next wake-up.
    const Case cases[] = {
        {"no oracle.conf: an hour", nullptr, 0, 0, OracleBackupMgr::kErrorRmanWaitTimeout, 60},
        {"wait_timeout = 0", "wait_timeout = 0\n", 0, 0, OracleBackupMgr::kErrorRmanWaitTimeout, 0},
        {"a job that ends during the last sleep", nullptr, 60, 0, 0, 60},
        {"a cancel during the second sleep", "wait_timeout = 86400\n", 0, 2, 5140, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orcl_.sessions = {{"56,78", "rman@host (TNS V1-V3)"}};
        save(orcl_);
        // Removes the previous row's limit, so that a row without text really runs on the default.
        fs::remove(oracleConf());
        if (c.conf != nullptr)
            std::ofstream(oracleConf(), std::ios::binary) << c.conf;
        SessionContext session;
        // Made before the session and the ticking clock are in place, so nothing of its init
        // counts as a tick or sees the session.
        auto db = manager<OracleDbBackupMgr>(backupAccountOptions());
        db->setDataMovementMode(OracleBackupMgr::kModeOutOfBand);
        SessionContext::setCurrent(&session);
        TickingClock clock([&](size_t tick) {
            if (tick == c.endsAfter) {
                orcl_.sessions.clear();
                save(orcl_);
            }
            if (tick == c.cancelAfter)
                session.setCancelled();
        });
        core_testing::LogCapture lines;
        EXPECT_EQ(db->prepareApplications(result_), c.code) << db->getErrorText();
        EXPECT_EQ(clock.ticks(), c.ticks);
        // The message names the limit in seconds, which in the rows that time out equals the ticks
        // times 60: 3600 for the default hour, 0 for the limit of 0.
        EXPECT_EQ(lines.text().find("Wait for running Rman job to complete exceeded wait timeout value " +
                                    std::to_string(c.ticks * 60) + ", abort backup.") != std::string::npos,
                  c.code == OracleBackupMgr::kErrorRmanWaitTimeout)
            << lines.text();
        // Only a job that goes on records the log sequences.
        EXPECT_EQ(db->getMetadata()->logSequences.empty(), c.code != 0);
        // The session lives only for this pass of the loop; the current-session pointer must not
        // outlive it.
        SessionContext::setCurrent(nullptr);
    }
}

TEST_F(OraclePrepareStepTest, PrepareRecordsTheLogSequencesAsTheModeAsks)
{
    using Sequences = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        int32_t mode;
        const char* output; // what the query prints; nullptr: the query fails
        Sequences sequences;
        bool completionTime;
    };
    const int32_t oob = OracleBackupMgr::kModeOutOfBand;
    const int32_t inBand = OracleBackupMgr::kModeInBand;
    // Out of band, a query without a result leaves the placeholder pair "0", "0"; in band it
    // leaves the list empty. The completion time is set in band alone, and there even if the query
    // fails. Without a mode neither is recorded, although the query would print two threads.
    const Case cases[] = {
        {"out of band, two threads", oob, "1 120 2 98", {{"1", "120"}, {"2", "98"}}, false},
        {"out of band, nothing printed", oob, "", {{"0", "0"}}, false},
        {"out of band, a failed query", oob, nullptr, {{"0", "0"}}, false},
        {"in band, two threads", inBand, "1 120 2 98", {{"1", "120"}, {"2", "98"}}, true},
        {"in band, nothing printed", inBand, "", {}, true},
        {"in band, a failed query", inBand, nullptr, {}, true},
        {"no mode", 0, "1 120 2 98", {}, false},
    };
    constexpr uint64_t kNow = 1767225600;
    platform::testing::FakeClock clock;
    clock.setNow(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeScript("getLogSequences.sql", std::string("SET HEADING OFF\nSET FEEDBACK OFF\nSET PAGESIZE 0\nselect '") +
                                               (c.output != nullptr ? c.output : "") + "' from dual;\n");
        auto db = manager<OracleDbBackupMgr>(backupAccountOptions());
        db->setDataMovementMode(c.mode);
        // The script cannot express a failure, so the row with nullptr makes the login fail
        // instead.
        if (c.output == nullptr)
            db->getInstance()->setCredentials("BACKUP", "wrong");
        // The completion time is taken before the query (whose run moves the test clock).
        const auto started = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch());
        // A failed query's result is the step's.
        EXPECT_EQ(db->prepareApplications(result_) == 0, c.output != nullptr) << db->getErrorText();
        Sequences found;
        for (const auto& entry : db->getMetadata()->logSequences) {
            // At this point only the beginnings are known; the end sequence and both points in
            // time keep their zero values.
            EXPECT_EQ(std::tie(entry->endLSN, entry->beginPIT, entry->endPIT),
                      std::make_tuple(std::string("0"), uint64_t{0}, uint64_t{0}));
            found.emplace_back(entry->thread, entry->beginLSN);
        }
        EXPECT_EQ(found, c.sequences);
        // Kept in milliseconds but taken from whole seconds: 1767225600 seconds would be stored as
        // 1767225600000.
        EXPECT_EQ(db->getMetadata()->archiveCompletionTime,
                  c.completionTime ? static_cast<uint64_t>(started.count()) * 1000 : 0);
    }
}

// The manager's RMAN options, as the steps leave them.
class OpenDbBackupMgr : public OracleDbBackupMgr {
public:
    using OracleDbBackupMgr::OracleDbBackupMgr;
    // Hands out the manager's own object and not a copy, so a test sees what later steps write
    // into it.
    std::shared_ptr<RmanBackupOptions> rmanOptions() const { return rmanOptions_; }
};

// The in-band syncer as the sync leaves it: made, never run.
class IdleOracleSyncer : public OracleVolumeSyncer {
public:
    using OracleVolumeSyncer::OracleVolumeSyncer;
    int32_t sync() override { return 0; }
};

class InBandUnfreezeTest : public OracleManagerTest {
protected:
    // A frozen in-band manager of ORCL with its syncer and both credential files.
    std::shared_ptr<OpenDbBackupMgr> frozen()
    {
        auto db = manager<OpenDbBackupMgr>(backupAccountOptions());
        db->setDataMovementMode(OracleBackupMgr::kModeInBand);
        // Prepare records the first sequences and freeze begins hot backup; the unfreeze under
        // test builds on both. The real sync is left out, so the syncer and the credential files
        // it would leave are put in place by hand.
        EXPECT_EQ(db->prepareApplications(result_), 0) << db->getErrorText();
        EXPECT_EQ(db->freezeApplications(result_), 0) << db->getErrorText();
        // The syncer shares the manager's instance, RMAN options and metadata, so what it updates
        // during the unfreeze can be read back through the manager.
        db->setVolumeSyncer(std::make_shared<IdleOracleSyncer>(nullptr, SyncerVolumeMetadataMap{}, "",
                                                               db->getInstance(), db->rmanOptions(), db->getMetadata(),
                                                               nullptr, "", ""));
        for (const char* kind : {"dp", "cp"})
            EXPECT_TRUE(OracleUtil::storeCredentialFile("b4ckup", "ORCL", kind));
        return db;
    }
    // True as soon as one of the two files is there. A false result thus proves that both are
    // gone, a true one only that at least one was kept.
    static bool credentialsLeft()
    {
        return OracleUtil::fileExists(OracleUtil::credentialFilePath("ORCL", "dp")) ||
               OracleUtil::fileExists(OracleUtil::credentialFilePath("ORCL", "cp"));
    }
    fs::path touchFolder() const { return root_.path() / "drives/C/Program Files/Talvoro/touch/ORCL"; }
    // Sets what the next query of the log sequences prints. Calling it again between two steps
    // makes the database appear to have moved on.
    void sequencesPrinted(const std::string& words)
    {
        writeScript("getLogSequences.sql",
                    "SET HEADING OFF\nSET FEEDBACK OFF\nSET PAGESIZE 0\nselect '" + words + "' from dual;\n");
    }
};

TEST_F(InBandUnfreezeTest, EndsHotBackupLeavesItsCopiesInTheTouchFolderAndUpdatesTheSequences)
{
    constexpr uint64_t kNow = 1767225600;
    platform::testing::FakeClock clock;
    clock.setNow(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
    for (const bool asm_ : {false, true}) {
        SCOPED_TRACE(asm_ ? "ASM" : "files");
        // Clears the copies of the previous pass; otherwise they could satisfy the checks on the
        // files below.
        fs::remove_all(touchFolder());
        sequencesPrinted("1 120 2 98");
        auto db = frozen();
        if (asm_) {
            db->getInstance()->isAsmInstance = true;
            db->getInstance()->diskgroupNames = {"FRA", "DATA"};
        }
        // The freeze ran while the script printed 120 and 98; from here on it prints 125 and 99.
        // The entries must therefore run from 120 to 125 for thread 1 and from 98 to 99 for thread
        // 2.
        sequencesPrinted("1 125 2 99");
        core_testing::LogCapture lines;
        // Tool runs move the test clock: the points in time lie within the unfreeze.
        const auto seconds = [&] {
            return static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());
        };
        const uint64_t before = seconds();
        EXPECT_EQ(db->unfreezeApplications(result_), 0) << db->getErrorText();
        const uint64_t after = seconds();
        EXPECT_EQ(backupStates(), (std::vector<std::string>{"NOT ACTIVE", "NOT ACTIVE"}));
        // The unfreeze directs its copies to the touch folder; touchFolder() is the same place
        // seen through the test's root.
        EXPECT_EQ(db->rmanOptions()->destination, InstallationPaths::instance()->installDir + "\\touch\\ORCL");
        EXPECT_TRUE(db->rmanOptions()->inbandUnfreeze);
        EXPECT_NE(fileText(touchFolder() / "ORCL__backup.ora").find("db_name"), std::string::npos);
        EXPECT_NE(fileText(touchFolder() / "ORCL_controlfile.trace").find("CREATE CONTROLFILE"), std::string::npos);
        // The syncer's update: each thread's last sequence and points in time, then taken by the instance.
        const uint64_t start = std::dynamic_pointer_cast<OracleVolumeSyncer>(db->getVolumeSyncer())->getSyncStartTime();
        // The exact second is not known, since tool runs move the clock, so the start is only
        // required to lie between the two readings.
        EXPECT_TRUE(before <= start && start <= after) << before << " " << start << " " << after;
        std::vector<std::tuple<std::string, std::string, std::string>> sequences;
        for (const auto& entry : db->getInstance()->logSequences) {
            sequences.emplace_back(entry->thread, entry->beginLSN, entry->endLSN);
            EXPECT_TRUE(start <= entry->endPIT && entry->endPIT <= after) << entry->endPIT;
        }
        EXPECT_EQ(sequences, (std::vector<std::tuple<std::string, std::string, std::string>>{{"1", "120", "125"},
                                                                                             {"2", "98", "99"}}));
        EXPECT_FALSE(credentialsLeft());
        // These marks must follow the pass: set for the ASM instance, and not set for the one on
        // plain files.
        EXPECT_EQ(db->rmanOptions()->asmDestination, asm_);
        EXPECT_EQ(db->isAsmInbandUnfrozen(), asm_);
        EXPECT_EQ(db->getMetadata()->childBackup, asm_);
        // The groups were given as FRA, DATA but are expected in the log as DATA, FRA. Without ASM
        // the whole condition has to be false.
        const size_t data = lines.text().find("instance ORCL is using DATA ");
        const size_t fra = lines.text().find("instance ORCL is using FRA ");
        EXPECT_EQ(data != std::string::npos && fra != std::string::npos && data < fra, asm_) << lines.text();
    }
}

TEST_F(InBandUnfreezeTest, AFailingStepFailsTheUnfreezeAndKeepsTheCredentials)
{
    struct Case {
        const char* name;
        const char* blocked; // a folder where this copy would go, or ""
        bool before1970;     // a clock whose time has no UTC form
        int32_t code;
    };
    // Each step reports its own code, so the caller can tell which one failed.
    const Case cases[] = {
        {"parameter file", "ORCL__backup.ora", false, 5551},
        {"control file to trace", "ORCL_controlfile.trace", false, 5633},
        {"log sequences", "", true, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Also removes the folder with which the previous row blocked its copy; left there, it
        // would make this row fail at the wrong step.
        fs::remove_all(touchFolder());
        auto db = frozen();
        if (*c.blocked)
            fs::create_directories(touchFolder() / c.blocked);
        // Optional, so that the clock is replaced in one row only and not before frozen() is done:
        // prepare and freeze must still run at an ordinary time.
        std::optional<platform::testing::FakeClock> clock;
        if (c.before1970) {
            clock.emplace();
            clock->setNow(std::chrono::system_clock::time_point::min());
        }
        EXPECT_EQ(db->unfreezeApplications(result_), c.code) << db->getErrorText();
        // Hot-backup mode ended before the failing step.
        EXPECT_EQ(backupStates(), (std::vector<std::string>{"NOT ACTIVE", "NOT ACTIVE"}));
        EXPECT_TRUE(credentialsLeft());
    }
}

TEST_F(OracleManagerTest, OutOfBandFreezeAndUnfreezeOnlyLogAndUnfreezeRemovesTheCredentials)
{
    auto db = manager<OracleDbBackupMgr>(backupAccountOptions());
    db->setDataMovementMode(OracleBackupMgr::kModeOutOfBand);
    for (const char* kind : {"dp", "cp"})
        ASSERT_TRUE(OracleUtil::storeCredentialFile("b4ckup", "ORCL", kind));
    // Taken after the manager is made, because its init runs tools as well. An equal record
    // afterwards shows that neither step ran one.
    const std::string runs = record();
    core_testing::LogCapture lines;
    EXPECT_EQ(db->freezeApplications(result_), 0);
    EXPECT_EQ(db->unfreezeApplications(result_), 0);
    EXPECT_EQ(record(), runs);
    EXPECT_EQ(backupStates(), (std::vector<std::string>{"NOT ACTIVE", "NOT ACTIVE"}));
    // Out of band the unfreeze leaves the database alone but still has to remove both secrets.
    for (const char* kind : {"dp", "cp"})
        EXPECT_FALSE(OracleUtil::fileExists(OracleUtil::credentialFilePath("ORCL", kind))) << kind;
    for (const char* line : {"OracleBackupMgr.freezeApplications: NOOP for OOB protected database ORCL",
                             "OracleBackupMgr.unfreezeApplications: NOOP for OOB protected database ORCL"})
        EXPECT_NE(lines.text().find(line), std::string::npos) << lines.text();
}

TEST_F(OracleManagerTest, ConfigurationFilesHoldTheRmanConfAsXml)
{
    auto db = manager<OracleDbBackupMgr>(backupAccountOptions());
    ConfigFileTable files;
    EXPECT_EQ(db->getBackupConfigFiles_Impl(result_, files), 0);
    ASSERT_EQ(files.size(), 1u);
    ASSERT_EQ(files.begin()->first, "ORCL__rman.conf");
    // The stream passes to the caller, who has to close it.
    FILE* stream = files.begin()->second;
    // One read into a fixed buffer, then cut to the bytes actually read. A configuration longer
    // than 4096 bytes would be truncated and fail the comparison below.
    std::string text(4096, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), stream));
    std::fclose(stream);
    std::string expected;
    db->getMetadata()->toXml(expected);
    EXPECT_EQ(text, expected);
    const fs::path copy = root_.path() / "rman.conf.xml";
    std::ofstream(copy, std::ios::binary) << text;
    // Needs xmllint on the machine: its exit status is 0 only for well-formed XML, and a missing
    // tool fails the test too.
    EXPECT_EQ(std::system(("xmllint --noout '" + copy.string() + "'").c_str()), 0) << text;
    EXPECT_EQ(text.find("b4ckup"), std::string::npos) << text;
}

TEST_F(OracleManagerTest, PasswordsNeverReachTheLog)
{
    // The same account in both accepted forms, the list with a protected password and the XML
    // element with a clear one.
    const std::string forms[] = {
        backupAccountOptions() + "|logstagingdisksize#3",
        "<application username=\"BACKUP\" password=\"b4ckup\" userrole=\"sysdba\" logstagingdisksize=\"3\"/>",
    };
    for (const std::string& options : forms) {
        core_testing::LogCapture lines;
        OracleBackupService service(nullptr, nullptr);
        BackupItem item;
        item.setName("ORCL");
        item.setType("Oracle");
        item.setOptions(options);
        EXPECT_EQ(service.checkApplication(item), 1) << service.getErrorMsg();
        EXPECT_EQ(manager<OracleLogBackupMgr>(options)->isAppSupported("ORCL", "Oracle", options), 1);
        // The expected lines must be there, or the searches for the password would also pass on a
        // log that captured nothing.
        for (const char* line : {"BackupService.Oracle: check application supportability of ORCL",
                                 "OracleBackupMgr: check application supportability of ORCL",
                                 "OracleLogBackupMgr: check application supportability of ORCL"})
            EXPECT_NE(lines.text().find(line), std::string::npos) << line;
        EXPECT_EQ(lines.text().find("b4ckup"), std::string::npos) << lines.text();
        std::string protectedPassword;
        // The password as it stands in the options must stay out of the log as well, not just its
        // clear text.
        if (getOptionValue(options, "password", protectedPassword)) {
            EXPECT_EQ(lines.text().find(protectedPassword), std::string::npos) << lines.text();
        }
    }
}

// ---- the service's road with its own managers ---------------------------------------------------------------------

TEST_F(OracleManagerTest, AnInBandDatabaseBackupFreezesThawsAndHandsItsRmanConf)
{
    // The volume of the database's one drive, as the disk manager knows it: the staging volume is made for it.
    std::ofstream(root_.path() / "volumes.xml")
        << "<volumes><volume guid=\"{0c0c0c0c-0000-0000-0000-00000000000c}\" letter=\"C\" device=\"1\"/></volumes>";
    // The guid of volumes.xml in the form of a Windows volume name, with its closing backslash. It
    // is the key of all the tables filled below, so it must be the same text everywhere.
    const std::string volume = "\\\\?\\Volume{0c0c0c0c-0000-0000-0000-00000000000c}\\";
    core_testing::CallJournal journal;
    disk_testing::RecordingVdsManager volumes(journal);
    volumes.volumeUuids[volume] = volume;
    volumes.sizes[volume] = {100 * kGiB, 50 * kGiB};
    volumes.lunExtents[volume] = {};
    volumes.fsProps[volume] = {FsProp(), "C:\\"};
    OracleBackupService service(nullptr, nullptr);
    // The mode is set before the application is added, and the calls below then follow the order
    // of a real job: identify, prepare, freeze, snapshot, sync, unfreeze, clean up, hand over the
    // files.
    service.setMode(OracleBackupMgr::kModeInBand);
    BackupItem item;
    item.setName("ORCL");
    item.setType("Oracle");
    item.setOptions(backupAccountOptions());
    ASSERT_EQ(service.checkApplication(item), 1) << service.getErrorMsg();
    BackupService::VirtualDisks disks;
    ASSERT_EQ(service.addAppForSnapshot_Impl(item, disks), 0);
    ConfigFileTable received;
    EXPECT_EQ(service.identifyBackupTargets_Impl(result_, received), 0) << service.getBackupMgr("ORCL")->getErrorText();
    ASSERT_EQ(service.getVolumeSets().size(), 1u);
    // What the backup-start reply tells of the component: its uuid and its sizes.
    std::vector<StagingVolumeDetails> details;
    service.getVolumeSets().front()->getStagingVolumeDetails(details);
    ASSERT_EQ(details.size(), 1u);
    EXPECT_EQ(details[0].getUuid(), "ORCL");
    EXPECT_GE(details[0].getStagingSize(), 50 * kGiB);
    EXPECT_EQ(details[0].getStagingSize() % 512, 0u);
    EXPECT_EQ(details[0].getDataSize() % 512, 0u);
    EXPECT_EQ(service.prepareApplications_Impl(result_), 0);
    EXPECT_EQ(service.freezeApplications_Impl(result_), 0) << service.getBackupMgr("ORCL")->getErrorText();
    // From here until the unfreeze the files must stay in hot-backup mode, since in band they are
    // copied in between.
    EXPECT_EQ(backupStates(), (std::vector<std::string>{"ACTIVE", "ACTIVE"}));
    EXPECT_EQ(service.doSnapshot_Impl(result_), 0);
    // In band the job unfreezes after the copy.
    EXPECT_EQ(service.syncStagingVolumes_Impl(result_), 0);
    EXPECT_EQ(service.unfreezeApplications_Impl(result_), 0) << service.getErrorMsg();
    EXPECT_EQ(backupStates(), (std::vector<std::string>{"NOT ACTIVE", "NOT ACTIVE"}));
    EXPECT_EQ(service.cleanupPostSnapshot_Impl(result_, 0), 0);

    ConfigFileTable files;
    EXPECT_EQ(service.getBackupConfigFiles_Impl(result_, files), 0);
    // Checked before the access by name: operator[] would insert a null stream for a missing file,
    // and fread would then be given it.
    ASSERT_EQ(files.count("ORCL__rman.conf"), 1u);
    FILE* stream = files["ORCL__rman.conf"];
    std::string text(4096, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), stream));
    // All streams handed over are closed, not just the one that was read.
    for (auto& [name, file] : files)
        std::fclose(file);
    const fs::path copy = root_.path() / "ORCL__rman.conf";
    std::ofstream(copy, std::ios::binary) << text;
    EXPECT_EQ(std::system(("xmllint --noout '" + copy.string() + "'").c_str()), 0) << text;
    EXPECT_NE(text.find("ORCL_"), std::string::npos) << text;
}

TEST_F(OracleLogManagerTest, ALogBackupAsksTheJobForTheArchiveLogVolumeSet)
{
    OracleBackupService service(nullptr, nullptr);
    service.setMode(OracleBackupMgr::kModeOutOfBand);
    BackupItem item;
    item.setName("ORCL");
    item.setType("Oracle");
    // quorlintype#log makes the service use the log manager, which the "ORCL_archivelog" volume
    // set below confirms; the options of the database backup have no such entry.
    item.setOptions(backupAccountOptions() + "|quorlintype#log|logstagingdisksize#4");
    ASSERT_EQ(service.checkApplication(item), 1) << service.getErrorMsg();
    BackupService::VirtualDisks disks;
    ASSERT_EQ(service.addAppForSnapshot_Impl(item, disks), 0);
    ConfigFileTable received;
    EXPECT_EQ(service.identifyBackupTargets_Impl(result_, received), 0);
    ASSERT_EQ(service.getVolumeSets().size(), 1u);
    EXPECT_EQ(service.getVolumeSets().front()->getUuid(), "ORCL_archivelog");
    EXPECT_EQ(service.prepareApplications_Impl(result_), 0);
    EXPECT_FALSE(service.getBackupMgr("ORCL")->getMetadata()->logSequences.empty());
    // The syncer runs and fails: the job never mapped the log staging volume it would mount (5056). The watch's 30 s
    // passes run on the test clock.
    platform::testing::FakeClock clock;
    EXPECT_EQ(service.syncStagingVolumes_Impl(result_), 5056);
    const auto syncer = service.getBackupMgr("ORCL")->getVolumeSyncer();
    // Checked before the next line uses it. The same 5056 in the syncer's own result shows that
    // the service passes the syncer's error on unchanged.
    ASSERT_NE(syncer, nullptr);
    EXPECT_EQ(syncer->getExecutionResult().getErrorCode(), 5056);
}

} // namespace
