/*
 * Tests the operations that OracleVolumeSyncer offers to its subclasses, through a subclass whose
 * own sync does nothing. Lock and log files are given as Windows paths and checked under the
 * fixture's root. Job status is read through an RMANProxy from the staged instance, and the log
 * sequence and log window tests change shared metadata entries that are read back afterwards. Time
 * comes from a fake clock wherever the expected numbers depend on it.
 */
#include "hostagents/zurozira/oracle/oracle_volume_syncer.h"

#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/oracle/tests/oracle_host.h"
#include "hostagents/zurozira/oracle/tests/rman_stage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using oracle_testing::fileText;

// The base's own operations, with a sync that does nothing.
class BareOracleSyncer : public OracleVolumeSyncer {
public:
    using OracleVolumeSyncer::OracleVolumeSyncer;
    using OracleVolumeSyncer::applyLogSequences;
    using OracleVolumeSyncer::updateLogWindow;
    int32_t sync() override { return 0; }
};

class OracleVolumeSyncerTest : public oracle_testing::OracleHost {
protected:
    // Must stay above syncer_: members are initialised in declaration order, and the syncer takes
    // this pointer when it is built. Sharing it also lets a test change an option after
    // construction.
    std::shared_ptr<RmanBackupOptions> options_ = std::make_shared<RmanBackupOptions>(1, "E:\\stage", "T", "");
    BareOracleSyncer syncer_{nullptr, {}, "", nullptr, options_, std::make_shared<OracleBackupMetadata>(),
                             nullptr, "", ""};

    // The host-side view of the folder that InstallationPaths names in Windows form, so files made
    // by the syncer can be checked directly.
    fs::path install() const { return root_.path() / "drives/C/Program Files/Talvoro"; }
    // Replaces an existing file, but does not make a missing folder and reports no error, so the
    // parent has to be there first.
    static void writeBytes(const fs::path& path, uint64_t size, char fill)
    {
        std::ofstream(path, std::ios::binary) << std::string(size, fill);
    }
};

// The boolean results mean failure, so false is the good outcome of both creating and removing a
// lock.
TEST_F(OracleVolumeSyncerTest, TheRmanLockIsMadeAndRemovedUnderTheApplicationsTouchFolder)
{
    // Asking for the path also creates the application's folder, here touch/db1, before any lock
    // is made.
    const std::string path = syncer_.getRmanLockPath("db1", "Job_1");
    EXPECT_EQ(path, InstallationPaths::instance()->installDir + "\\touch\\db1\\Job_1_rman.lock");
    EXPECT_TRUE(fs::is_directory(install() / "touch/db1"));
    EXPECT_FALSE(syncer_.createRmanLock("db1", "Job_1"));
    EXPECT_TRUE(fs::is_regular_file(install() / "touch/db1/Job_1_rman.lock"));
    EXPECT_FALSE(syncer_.removeRmanLock("db1", "Job_1"));
    EXPECT_FALSE(fs::exists(install() / "touch/db1/Job_1_rman.lock"));
    EXPECT_FALSE(syncer_.removeRmanLock("db1", "Job_1")); // nothing there: still no failure
}

// A name that is not plain, whether it is the application's or the job's, gives an empty path and
// a warning, and neither creating nor removing touches a file.
TEST_F(OracleVolumeSyncerTest, NamesThatAreNotPlainMakeNoLockAndRemoveNothing)
{
    fs::create_directories(install() / "touch");
    // The two lock-like files lie outside the folder of any application, so losing one would show
    // that a name had led out of it.
    writeBytes(install() / "x_rman.lock", 1, 'x');
    writeBytes(install() / "touch/b_rman.lock", 1, 'x');
    const std::pair<const char*, const char*> names[] = {{"a\\..\\b", "Job_1"}, {"db1", "..\\x"}, {"", "J"},
                                                         {"db1", "C:x"}, {"db1", "a/b"}};
    for (const auto& [application, job] : names) {
        SCOPED_TRACE(std::string(application) + " " + job);
        // A capture per row makes each pair produce its own warning.
        core_testing::LogCapture log;
        EXPECT_EQ(syncer_.getRmanLockPath(application, job), "");
        syncer_.createRmanLock(application, job);
        syncer_.removeRmanLock(application, job);
        EXPECT_NE(log.text().find("WARN"), std::string::npos) << log.text();
    }
    EXPECT_TRUE(fs::exists(install() / "x_rman.lock"));
    EXPECT_TRUE(fs::exists(install() / "touch/b_rman.lock"));
    // Even where "db1" is fine and only the job name is refused, no folder appears, so both names
    // are checked before anything is created.
    EXPECT_FALSE(fs::exists(install() / "touch/db1"));
    EXPECT_FALSE(fs::exists(install() / "touch/a"));
}

// The codes are split at ';' and looked up as case-sensitive text, so "ora-27037" does not match
// and an entry may contain spaces. Empty pieces, as in ";;", have to be skipped, because an empty
// text would be found in any output.
TEST_F(OracleVolumeSyncerTest, ErrorCodesAreFoundInTheOutput)
{
    const char* connection = "ORA-12162;ORA-12528;ORA-12520;ORA-12154;RMAN-00558;ORA-19566;ORA-27037;ORA-01565;"
                             "ORA-09210;ORA-27040";
    struct Case {
        const char* codes;
        const char* output;
        bool found;
    };
    const Case cases[] = {
        {"", "ORA-27037: unable to obtain file status", false},
        {";;", "ORA-27037", false},
        {connection, "RMAN> ORA-27037: unable to obtain file status", true},
        {connection, "ora-27037 in lower case", false},
        {connection, "finished backup", false},
        {"No space left on device", "write failed: No space left on device", true},
    };
    for (const Case& c : cases) {
        core_testing::LogCapture log;
        EXPECT_EQ(syncer_.checkResultForError(c.codes, c.output), c.found) << c.codes << " / " << c.output;
        // The log line must appear exactly when a code was found, so a false hit and a missing
        // message both fail.
        EXPECT_EQ(log.text().find("OracleVolumeSyncer: Check Result for Error found") != std::string::npos, c.found)
            << log.text();
    }
}

// Rotation moves the log to ".1" and shifts older generations up, dropping those beyond the count.
TEST_F(OracleVolumeSyncerTest, RotateLogKeepsCountGenerationsWithTheNewestFirst)
{
    const fs::path log = install() / "rman.log";
    const std::string windows = InstallationPaths::instance()->installDir + "\\rman.log";
    constexpr uint64_t kMiB = 1048576;
    writeBytes(log, 4 * kMiB, 'a');
    syncer_.rotateLog(windows, 5, 5 * kMiB); // under the limit
    EXPECT_TRUE(fs::exists(log));
    EXPECT_FALSE(fs::exists(log.string() + ".1"));

    // Count 1: only ".1" is ever kept.
    writeBytes(log, 6, 'a');
    // Six bytes against a limit of six: reaching the limit is enough to rotate. On the second call
    // the 'b' log replaces the 'a' log in ".1".
    syncer_.rotateLog(windows, 1, 6);
    writeBytes(log, 6, 'b');
    syncer_.rotateLog(windows, 1, 6);
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(fileText(log.string() + ".1"), "bbbbbb");
    EXPECT_FALSE(fs::exists(log.string() + ".2"));

    // Count 5: seven rotations leave five generations, the newest as ".1".
    const std::string fills = "cdefghi";
    for (char fill : fills) {
        // The log has to be written anew on each pass, since the rotation before it moved the file
        // away.
        writeBytes(log, 6, fill);
        syncer_.rotateLog(windows, 5, 6);
    }
    // With seven fills, ".1" is fills[6], the 'i' log, and ".5" is fills[2], the 'e' log. The 'c'
    // and 'd' logs and the 'b' log from the count of 1 have dropped out.
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(fileText(log.string() + "." + std::to_string(i)), std::string(6, fills[fills.size() - i])) << i;
    EXPECT_FALSE(fs::exists(log.string() + ".6"));
}

TEST_F(OracleVolumeSyncerTest, WithAnAsmDestinationNothingIsMounted)
{
    // Takes effect although syncer_ already exists, because both hold the same options object.
    options_->asmDestination = true;
    EXPECT_EQ(syncer_.mountStagingVolume(), 0);
    EXPECT_EQ(syncer_.unmountStagingVolume(), 0);
    EXPECT_EQ(syncer_.getStagingMountPoint(), "");
}

class OracleSyncerJobStatusTest : public oracle_testing::RmanStageTest {};

// checkRmanJobStatus returns true for a failed step. "COMPLETED WITH WARNINGS" depends on the
// critical error count: "0" passes and "2" fails, with a message of its own.
TEST_F(OracleSyncerJobStatusTest, OnlyFailuresAndWarningsWithCriticalErrorsFailTheStep)
{
    struct Case {
        const char* status; // of the last RMAN job; empty for none
        const char* errors; // critical output errors of that job
        bool failed;
        const char* message;
    };
    const Case cases[] = {
        {"COMPLETED", "0", false, ""},
        {"FAILED", "0", true, "archivelog backup FAILED."},
        {"COMPLETED WITH ERRORS", "0", true, "archivelog backup FAILED."},
        {"COMPLETED WITH WARNINGS", "0", false, ""},
        {"COMPLETED WITH WARNINGS", "2", true, "archivelog backup Completed with critical errors "},
    };
    BareOracleSyncer syncer(nullptr, {}, "", backupAccount(), stageOptions(), std::make_shared<OracleBackupMetadata>(),
                            nullptr, "", "");
    RMANProxy proxy(backupAccount(), stageOptions());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // Replaces the whole job list, so the row's job is also the last one when the proxy asks.
        orcl_.rmanjobs = {{"ARCHIVELOG", "2026-01-03 10:00:00", "2026-01-03 10:05:00", "1", "1", c.status, c.errors}};
        save(orcl_);
        // The old text shows that a good status clears the message instead of leaving it.
        std::string message = "stale";
        EXPECT_EQ(syncer.checkRmanJobStatus(proxy, "archivelog backup", message), c.failed);
        EXPECT_EQ(message, c.message);
    }
    // A status query that fails is no failure, and says so.
    auto wrong = std::make_shared<OracleInstance>("ORCL", "backup", "wrong", "sysdba", "");
    // The wrong password makes the status query fail. The result is then false, as for a good job,
    // so only the message tells a caller that the status is unknown.
    RMANProxy refused(wrong, stageOptions());
    std::string message;
    EXPECT_FALSE(syncer.checkRmanJobStatus(refused, "archivelog backup", message));
    EXPECT_EQ(message, "Failed to get RMAN job status from database. ");
}

// The "keep" value marks an entry that was not updated, which sets it apart from one that was
// given "0".
std::shared_ptr<LogSeq> threadEntry(const std::string& thread)
{
    auto entry = std::make_shared<LogSeq>();
    entry->thread = thread;
    entry->endLSN = "keep";
    return entry;
}

// The output is read as pairs of thread and sequence: "1 120 2 98" gives thread 1 the value 120
// and thread 2 the value 98. In "3 7 2 5 1" thread 3 has no entry and the last 1 has no partner,
// so only thread 2 changes. With no query or no output, the entry of thread 0 gets "0".
TEST(OracleVolumeSyncer, LogSequencesGoToTheirThreadsInPairs)
{
    struct Case {
        bool queried;
        const char* output;
        std::vector<std::string> lastSequences; // of the entries of threads 1, 2, 0
    };
    const Case cases[] = {
        {true, "1 120 2 98\n", {"120", "98", "keep"}},
        {true, "1", {"keep", "keep", "keep"}},
        {true, "3 7 2 5 1", {"keep", "5", "keep"}},
        {true, "", {"keep", "keep", "0"}},
        {false, "1 120", {"keep", "keep", "0"}},
    };
    for (const Case& c : cases) {
        auto metadata = std::make_shared<OracleBackupMetadata>();
        for (const char* thread : {"1", "2", "0"})
            metadata->addLogSequence(threadEntry(thread));
        BareOracleSyncer syncer(nullptr, {}, "", nullptr, std::make_shared<RmanBackupOptions>(1, "E:\\s", "T", ""),
                                metadata, nullptr, "", "");
        syncer.applyLogSequences(c.queried, c.output);
        std::vector<std::string> got;
        for (const auto& entry : metadata->logSequences)
            got.push_back(entry->endLSN);
        EXPECT_EQ(got, c.lastSequences) << c.output;
    }
}

// For log backups the window begins at the previous log point, else the previous database point,
// else the sync start; other types begin at the current time. The end is the current time in each
// row.
TEST(OracleVolumeSyncer, TheLogWindowFollowsTypeModelRetentionAndPreviousPoints)
{
    constexpr uint64_t kNow = 1700000000;
    constexpr uint64_t kWeek = 7 * 86400;
    // A retention or compressdblog limits how far back the window goes. With two days, a point
    // exactly 172800 seconds old is kept, while 500 is too old and gives 1700000000 - 172800 - 840
    // = 1699826360. Retentions of -1, 40000 and "xy" fall back to a week with a warning.
    struct Case {
        const char* options;
        uint64_t prevLogBegin;
        uint64_t prevDbBegin;
        uint64_t begin;
        bool warns;
    };
    const Case cases[] = {
        {"", 0, 0, kNow, false},
        {"quorlintype#db|compressdblog#yes", 500, 0, kNow, false},
        {"quorlintype#log", 500, 900, 500, false},
        {"quorlintype#LOG", 0, 900, 900, false},
        {"quorlintype#log", 0, 0, 42, false}, // the sync start time
        {"quorlintype#log|compressdblog#yes", 0, 900, kNow - kWeek - 840, false},
        {"quorlintype#log|logbackupretention#2", kNow - 2 * 86400, 0, kNow - 2 * 86400, false},
        {"quorlintype#log|logbackupretention#2", 500, 0, kNow - 2 * 86400 - 840, false},
        {"quorlintype#log|logbackupretention#-1", 500, 0, kNow - kWeek - 840, true},
        {"quorlintype#log|logbackupretention#40000", 500, 0, kNow - kWeek - 840, true},
        {"quorlintype#log|logbackupretention#xy", kNow - kWeek, 0, kNow - kWeek, true},
    };
    platform::testing::FakeClock fakeClock;
    fakeClock.setNow(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        core_testing::LogCapture log;
        auto metadata = std::make_shared<OracleBackupMetadata>();
        // Two entries show that the same window is given to more than the first thread.
        metadata->addLogSequence(threadEntry("1"));
        metadata->addLogSequence(threadEntry("2"));
        BareOracleSyncer syncer(nullptr, {}, c.options, nullptr,
                                std::make_shared<RmanBackupOptions>(1, "E:\\s", "T", ""), metadata, nullptr, "", "");
        auto processor = std::make_shared<OracleQuorlinProcessor>("");
        processor->setPrevLogBeginPit(c.prevLogBegin);
        processor->setPrevDbBeginPit(c.prevDbBegin);
        syncer.setQuorlinProcessor(processor);
        syncer.setSyncStartTime(42);
        syncer.updateLogWindow();
        for (const auto& entry : metadata->logSequences) {
            EXPECT_EQ(entry->beginPIT, c.begin);
            EXPECT_EQ(entry->endPIT, kNow);
        }
        EXPECT_EQ(log.text().find("WARN") != std::string::npos, c.warns) << log.text();
    }
}

// The metadata has no log entries here, yet updateLogWindow still throws, so the time is read
// whether or not there is an entry to fill. Callers have to expect the exception from both
// methods.
TEST(OracleVolumeSyncer, ATimeWithoutAUtcFormThrows)
{
    platform::testing::FakeClock fakeClock;
    // Before 1970: no count of seconds since then.
    fakeClock.setNow(std::chrono::system_clock::time_point::min());
    BareOracleSyncer syncer(nullptr, {}, "quorlintype#log", nullptr,
                            std::make_shared<RmanBackupOptions>(1, "E:\\s", "T", ""),
                            std::make_shared<OracleBackupMetadata>(), nullptr, "", "");
    syncer.setQuorlinProcessor(std::make_shared<OracleQuorlinProcessor>(""));
    EXPECT_THROW(syncer.currentUtcSeconds(), std::runtime_error);
    EXPECT_THROW(syncer.updateLogWindow(), std::runtime_error);
}

} // namespace
