/*
 * Runs archive-log backups against a staged Oracle host and checks what each run leaves behind:
 * backup pieces, RMAN command files, log markers, job metadata and error codes. SetUp() stores a
 * database with one old and two new logs, and freshJob() builds the instance, options, metadata
 * and processor records that makeSyncer() hands to the syncer. A test changes these shared records
 * first and runs the syncer afterwards, because the results are read back from the same objects.
 * Tests that loop over a table of cases call freshHost() in each round, so that files, settings
 * and results of one round don't reach the next.
 */
#include "hostagents/zurozira/oracle/oracle_log_volume_syncer.h"

#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/common/number_to_string.h"
#include "hostagents/zurozira/model/staging_volume.h"
#include "hostagents/zurozira/model/testing/fake_backup_volume_set.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/oracle/tests/rman_stage.h"
#include "hostagents/zurozira/session/session_context.h"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using oracle_testing::fileText;

constexpr uint64_t kNow = 1767268800;            // 2026-01-01 12:00:00 UTC: the test clock's time
constexpr uint64_t kNewLogsFrom = 1767225600;    // 2026-01-01 00:00:00 UTC: before the two new logs only
// Lies 225600 seconds before kNewLogsFrom, so an end point moved back to it can't be mistaken for
// the backup's start time.
constexpr uint64_t kPreviousLogEnd = 1767000000; // the previous log image's end point

// The wall clock stands still at a time the test sets; waits and sleeps are the real clock's, as the runs of the
// tools need them.
class StoppedWallClock final : public platform::Clock {
public:
    // The initializer list fetches the real clock before the body registers this object. Fetched
    // afterwards, real_ could refer to this very object, and the forwarding calls below would
    // recurse without end.
    StoppedWallClock() : real_(platform::clock()) { platform::setClock(this); }
    ~StoppedWallClock() override { platform::setClock(nullptr); }
    // The platform holds this object's address while it lives, so a copy would be a second clock
    // that nobody registered and whose destructor would still unregister the first.
    StoppedWallClock(const StoppedWallClock&) = delete;
    StoppedWallClock& operator=(const StoppedWallClock&) = delete;
    void setNow(std::chrono::system_clock::time_point when) { now_ = when; }
    std::chrono::system_clock::time_point now() override { return now_; }
    std::chrono::steady_clock::time_point steadyNow() override { return real_.steadyNow(); }
    void sleepFor(std::chrono::milliseconds duration) override { real_.sleepFor(duration); }
    int waitReadable(const int* descriptors, int count, std::chrono::milliseconds timeout) override
    {
        return real_.waitReadable(descriptors, count, timeout);
    }

private:
    platform::Clock& real_;
    // Stays at the epoch until setNow() is called; the fixture does that in SetUp(), before any
    // job is built.
    std::chrono::system_clock::time_point now_;
};

// Holds the staged host, the stopped clock and one job's records. The records are shared pointers,
// so a test can look at what the syncer wrote after the syncer itself is gone.
class OracleLogSyncTest : public oracle_testing::RmanStageTest {
protected:
    void SetUp() override
    {
        // Goes first, since save() and drive() below work on the stage the base class sets up.
        RmanStageTest::SetUp();
        orcl_.logmode = "ARCHIVELOG";
        orcl_.archivelogs = {{"1", "40", "2020-01-01 00:00:00", "2020-01-01 01:00:00", "1024", "1"},
                             {"1", "41", "2026-03-01 10:00:00", "2026-03-01 11:00:00", "2048", "0"},
                             {"1", "42", "2026-03-01 11:00:00", "2026-03-01 12:00:00", "4096", "0"}};
        // A job the database ran after any system date this test reads: its bytes count as written since then.
        orcl_.rmanjobs = {{"DB INCR", "2099-01-01 00:00:00", "2099-01-01 01:00:00", "10", "8192", "COMPLETED", "0"}};
        // Stores a copy for the simulated tools to read. orcl_ itself remains the reference that
        // freshHost() saves again after a case has changed the stored database.
        save(orcl_);
        fs::create_directories(drive() / "tal_tmp/log");
        clock_.setNow(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));

        set_ = std::make_shared<FakeBackupVolumeSet>(std::make_shared<CallLog>(), "set1");
        auto staging = std::make_shared<StagingVolume>();
        staging->setUuid("stage-1");
        staging->setMountPoint("E:\\stage");
        set_->addStagingVolume(staging);
        VolumeDetails details;
        // The same uuid as the staging volume's, which links this entry to the mount point
        // E:\stage. On the test host that folder is drive("E") / "stage".
        details.setVolUuid("stage-1");
        entry_.setVolumeDetails(details);
        // Filled in only after the details are set, because the list takes a copy of entry_.
        set_->syncerMaps = {entry_};
        freshJob();
    }
    // A job as the manager hands it over: the shared records made anew.
    void freshJob()
    {
        instance_ = backupAccount();
        // This field is in milliseconds while the processor's points in time below are in seconds:
        // 1767225600000 here against 1767225600 there.
        instance_->lastArchiveCompletionTime = kNewLogsFrom * 1000;
        options_ = stageOptions();
        // Emptied so that a test can see the run fill in its own tag.
        options_->tag = "";
        options_->quorlinLogBackup = true; // as the manager sets it for a log backup
        metadata_ = std::make_shared<OracleBackupMetadata>();
        auto sequence = std::make_shared<LogSeq>();
        sequence->thread = "1";
        // The first of the two new logs. With 42 backed up as well, the run is expected to close
        // the range at 42.
        sequence->beginLSN = "41";
        metadata_->addLogSequence(sequence);
        // An arbitrary value that the run should hand back unchanged as its reserved size.
        metadata_->stagingDiskSize = 777;
        processor_ = std::make_shared<OracleQuorlinProcessor>("");
        processor_->setPrevDbBeginPit(kNewLogsFrom);
        processor_->setPrevLogEndPit(kPreviousLogEnd);
    }
    // The database and the staging folder as SetUp left them, and a fresh job.
    void freshHost()
    {
        // Undoes whatever a case stored through repository() and save(), since those changes never
        // touch orcl_.
        save(orcl_);
        setConfig("");
        fs::remove_all(drive("E") / "stage/archivelog");
        fs::remove_all(drive("E") / "stage/parameterfiles");
        // Drops a session that an earlier case may have made current, such as the cancelled one,
        // which would stop the next run too.
        SessionContext::setCurrent(nullptr);
        freshJob();
    }
    void TearDown() override
    {
        // The session pointer must not outlive the fixture, because it can point at the member
        // cancelled_.
        SessionContext::setCurrent(nullptr);
        RmanStageTest::TearDown();
    }

    // Passes the records as they are at the time of the call. A case that replaces or changes them
    // has to do so before this, and freshHost() has to come earlier still, as it makes new ones.
    std::unique_ptr<OracleLogVolumeSyncer> makeSyncer(const std::string& optionsText)
    {
        auto syncer = std::make_unique<OracleLogVolumeSyncer>(set_, entry_, optionsText, instance_, options_, metadata_,
                                                              nullptr, "", "");
        syncer->setQuorlinProcessor(processor_);
        return syncer;
    }
    // The whole task: the five steps and their result.
    ExecutionResult run(const std::string& optionsText = "")
    {
        auto syncer = makeSyncer(optionsText);
        // Called directly rather than on a thread of its own, so the results are complete when it
        // returns.
        syncer->svc();
        // Copied into the fixture because the syncer is destroyed at the end of this method.
        bytesCopied_ = syncer->getBytesCopied();
        reservedSize_ = syncer->getApplicationReservedSize();
        return syncer->getExecutionResult();
    }
    void setAutobackup(const std::string& value)
    {
        // Starts from the stored database, not from orcl_, so other changes a case has already
        // saved are kept.
        platform::OracleDatabase database = repository();
        database.cfautobackup = value;
        save(database);
    }
    // The from time of an archive-log backup command file, as RMAN was told.
    std::string fromTimeOf(const std::string& file) const
    {
        std::smatch match;
        // Kept in a named string because the match holds iterators into it, and they are read
        // after the search.
        const std::string text = commandFile(file);
        // Takes exactly 19 characters, the length of a time such as 2026-01-01 00:00:00. The first
        // such time in the file is the answer, and an empty string means there is none.
        static const std::regex from("to_date\\('([0-9: -]{19})'");
        return std::regex_search(text, match, from) ? match[1].str() : "";
    }
    // formatTime() takes milliseconds as text, hence the factor. The expected value goes through
    // the same conversion as the product's, so the tests don't depend on the host's time zone.
    static std::string localTime(uint64_t seconds) { return OracleUtil::formatTime(uint64ToString(seconds * 1000)); }
    // The pieces of the archivelog folder holding each sequence, by the tag they carry.
    std::vector<std::string> piecesOf(const std::string& sequence) const
    {
        std::vector<std::string> tags;
        // Looks at the folder's own files and not into subfolders. The folder must exist, or the
        // iterator throws.
        for (const auto& file : fs::directory_iterator(drive("E") / "stage/archivelog")) {
            if (!file.is_regular_file())
                continue;
            const std::string text = fileText(file.path());
            // The leading space and the line end make the number match as a whole: asking for 4
            // doesn't find sequence=42.
            if (text.find(" sequence=" + sequence + "\n") != std::string::npos)
                tags.push_back(text.substr(text.find("tag="), text.find(" thread=") - text.find("tag=")));
        }
        return tags;
    }

    StoppedWallClock clock_;
    std::shared_ptr<FakeBackupVolumeSet> set_;
    SyncerVolumeMetadataMap entry_;
    std::shared_ptr<OracleInstance> instance_;
    std::shared_ptr<RmanBackupOptions> options_;
    std::shared_ptr<OracleBackupMetadata> metadata_;
    std::shared_ptr<OracleQuorlinProcessor> processor_;
    // A member and not a local of the lambda that uses it, because the current session is set by
    // address and must still exist when run() starts.
    SessionContext cancelled_;
    // Starts at -1, which a run that copied nothing would not report, so a value that was never
    // fetched stands out.
    int64_t bytesCopied_ = -1;
    int64_t reservedSize_ = -1;
};

TEST_F(OracleLogSyncTest, TheNewArchiveLogsLandInTheArchivelogFolderWithTheControlFileAndParameterFile)
{
    // Turns on the check for sequence gaps, so error code 0 also means that both new logs were
    // found in the folder.
    setConfig("OracleArchivelogCheck=true");
    SessionContext session;
    session.setJobName("Job_7");
    SessionContext::setCurrent(&session);
    const ExecutionResult result = run();
    ASSERT_EQ(result.getErrorCode(), 0) << log_.text();

    // Each new log is expected in two pieces, one from the backup and one from the catch-up. Both
    // carry the same tag, so the order in which the folder is listed doesn't matter.
    for (const char* sequence : {"41", "42"})
        EXPECT_EQ(piecesOf(sequence), std::vector<std::string>({"tag=ORCL_ARC_LOG", "tag=ORCL_ARC_LOG"})) << sequence;
    EXPECT_TRUE(piecesOf("40").empty());
    EXPECT_EQ(fromTimeOf("r_backuparchlog.rcv"), localTime(kNewLogsFrom));
    EXPECT_EQ(fromTimeOf("r_catchuparchlog.rcv"), localTime(kNewLogsFrom)); // unshifted: the instance had a time
    const fs::path parameters = drive("E") / "stage/parameterfiles";
    std::vector<std::string> controlFiles;
    for (const auto& file : fs::directory_iterator(parameters)) {
        const std::string name = file.path().filename().string();
        // The standby control file shares the prefix and is left out, so the count below is about
        // the ordinary control file alone.
        if (name.rfind("CF-D_ORCL-ID_", 0) == 0 && name.find("_STANDBY") == std::string::npos) {
            controlFiles.push_back(name);
            EXPECT_NE(fileText(file.path()).find("tag=ORCL_CTL"), std::string::npos) << name;
        }
    }
    EXPECT_EQ(controlFiles.size(), 1u);
    EXPECT_NE(fileText(parameters / "ORCL__backup.ora").find("*.db_name='ORCL'"), std::string::npos);
    EXPECT_EQ(options_->destination, "E:\\stage");
    EXPECT_EQ(options_->archiveLogDestination, "E:\\stage\\archivelog");
    EXPECT_EQ(options_->parameterFileFolder, "E:\\stage\\parameterfiles");
    // The run filled the empty tag from the database name; the piece tags ORCL_ARC_LOG and
    // ORCL_CTL start with it.
    EXPECT_EQ(options_->tag, "ORCL_");
    // No retention was set on the processor, and zero days counts as a week.
    EXPECT_EQ(options_->logBackupRetentionDays, 7u);
    // SetUp() left no archivelog folder, so there was nothing to find before the run.
    EXPECT_FALSE(options_->archiveLogBackupsPresent);

    // The markers in order, the run's first line framed by 42 asterisks.
    const std::string stars(42, '*');
    const std::string rmanLog = fileText(drive() / "tal_tmp/log/ORCL_rman.log");
    size_t at = 0;
    for (const std::string& marker :
         {stars + "Job_7" + stars + "\r\n", std::string("Job_7_Quorlin_Archivelog_Backup_Start\r\n"),
          std::string("Job_7_Quorlin_Archivelog_Backup_Complete\r\n"),
          std::string("Job_7_Quorlin_Controlfile_Backup_Start\r\n"),
          std::string("Job_7_Quorlin_Controlfile_Backup_Complete\r\n")}) {
        // Each search starts where the last marker ended. A marker that is present but too early
        // is therefore not found, which is how the order is proved.
        const size_t found = rmanLog.find(marker, at);
        ASSERT_NE(found, std::string::npos) << marker << " after " << at << " in\n" << rmanLog;
        at = found + marker.size();
    }

    // One minute before the clock's time, in milliseconds: 1767268740000. The end point further
    // down is the clock's time itself, in seconds.
    EXPECT_EQ(metadata_->archiveCompletionTime, (kNow - 60) * 1000);
    // Ends the test on a wrong count, because the next lines index the first element.
    ASSERT_EQ(metadata_->logSequences.size(), 1u);
    EXPECT_EQ(metadata_->logSequences[0]->endLSN, "42");
    EXPECT_EQ(metadata_->logSequences[0]->endPIT, kNow);
    EXPECT_EQ(instance_->logSequences, metadata_->logSequences);

    struct statvfs space {};
    ASSERT_EQ(::statvfs((drive("E") / "stage").c_str(), &space), 0);
    // statvfs counts blocks in units of f_frsize, so the byte sizes are products with it and not
    // with f_bsize.
    const uint64_t unit = space.f_frsize;
    EXPECT_EQ(metadata_->existingLogStagingSize, space.f_blocks * unit);
    // The disk is shared with other work: its free space moves a little between the two readings.
    const auto near = [](uint64_t a, uint64_t b) { return (a > b ? a - b : b - a) < (uint64_t{1} << 30); };
    EXPECT_TRUE(near(metadata_->freeLogStagingSize, space.f_bfree * unit)) << metadata_->freeLogStagingSize;
    EXPECT_TRUE(near(metadata_->availableLogStagingSize, space.f_bavail * unit));
    EXPECT_LE(metadata_->availableLogStagingSize, metadata_->freeLogStagingSize);

    // The bytes are what the database answers for its jobs since the system date the sync read.
    std::smatch match;
    // Has to be a named string: match[1] is read further down and points into it.
    const std::string record = this->record();
    ASSERT_TRUE(std::regex_search(record, match, std::regex("start_time > to_date\\(trunc\\(([0-9]+)/86400\\)")))
        << record;
    // Asks again with the date the run itself used, since the database's system date doesn't
    // follow the stopped clock and can't be written down here as a constant.
    RMANProxy proxy(instance_, options_);
    EXPECT_EQ(static_cast<uint64_t>(bytesCopied_), proxy.getOutputBytes(match[1].str()));
    // The job dated 2099 wrote 8192 bytes and starts after any system date, so the sum can't be
    // lower.
    EXPECT_GE(bytesCopied_, 8192);
    EXPECT_EQ(reservedSize_, 777);
    EXPECT_EQ(repository().cfautobackup, "OFF");
}

// Reads the start times out of the two command files for each source of the time. With a time in
// the instance, the backup starts there and the catch-up at the previous database image. Without
// one, both start 900 seconds before that image: 1767100000 gives 1767099100. With neither, both
// start a day before the clock's time, at 1767182400.
TEST_F(OracleLogSyncTest, TheStartTimesFollowTheInstancesTimeThePreviousDatabaseImageOrTheLastDay)
{
    constexpr uint64_t kPrevDbBegin = 1767100000;
    struct Case {
        uint64_t archiveCompletionMs;
        uint64_t prevDbBegin;
        uint64_t backupFrom;
        uint64_t catchUpFrom;
    };
    const Case cases[] = {
        {kNewLogsFrom * 1000, kPrevDbBegin, kNewLogsFrom, kPrevDbBegin},
        {0, kPrevDbBegin, kPrevDbBegin - 900, kPrevDbBegin - 900},
        {0, 0, kNow - 86400, kNow - 86400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prevDbBegin);
        freshHost();
        // Zero stands for an instance that has no completion time yet.
        instance_->lastArchiveCompletionTime = c.archiveCompletionMs;
        processor_->setPrevDbBeginPit(c.prevDbBegin);
        ASSERT_EQ(run().getErrorCode(), 0) << log_.text();
        EXPECT_EQ(fromTimeOf("r_backuparchlog.rcv"), localTime(c.backupFrom));
        EXPECT_EQ(fromTimeOf("r_catchuparchlog.rcv"), localTime(c.catchUpFrom));
    }
}

// The option's value is compared with case, so True deletes nothing, and log model 2 keeps the
// files even with the exact value.
TEST_F(OracleLogSyncTest, CleanLogStagingEmptiesTheArchivelogFolderOnlyWhenExactlyTrueInTheFirstModels)
{
    struct Case {
        const char* options;
        int32_t logModel;
        bool emptied;
    };
    const Case cases[] = {
        {"cleanlogstaging#True", 0, false},
        {"cleanlogstaging#true", 0, true},
        {"cleanlogstaging#true", 1, true},
        {"cleanlogstaging#true", 2, false},
        {"", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.options) + " " + std::to_string(c.logModel));
        freshHost();
        // Put in a subfolder to show that emptying reaches below the top level. It is written
        // after freshHost(), which would have removed it.
        const fs::path old = drive("E") / "stage/archivelog/sub/OLD_PIECE";
        fs::create_directories(old.parent_path());
        std::ofstream(old) << "old";
        // Set on the processor that freshHost() has just made; set earlier, it would be lost with
        // the old one.
        processor_->setLogModel(c.logModel);
        ASSERT_EQ(run(c.options).getErrorCode(), 0) << log_.text();
        EXPECT_EQ(fs::exists(old), !c.emptied);
        // The folders stay, and what the run backed up is there.
        EXPECT_TRUE(fs::is_directory(old.parent_path()));
        EXPECT_FALSE(piecesOf("42").empty());
        // With files there before the run, the options say so (unless they were deleted).
        EXPECT_TRUE(options_->archiveLogBackupsPresent);
    }
}

TEST_F(OracleLogSyncTest, NoInputBytesMovesTheEndPointsBackToThePreviousLogEnd)
{
    // Logs of no bytes: the archive-log backup job read nothing.
    orcl_.archivelogs[1].bytes = "0";
    orcl_.archivelogs[2].bytes = "0";
    save(orcl_);
    ASSERT_EQ(run().getErrorCode(), 0) << log_.text();
    // Only the times go back, to 1767000000 seconds and the same in milliseconds. The end sequence
    // still moves on to 42.
    EXPECT_EQ(metadata_->logSequences[0]->endPIT, kPreviousLogEnd);
    EXPECT_EQ(metadata_->archiveCompletionTime, kPreviousLogEnd * 1000);
    EXPECT_EQ(metadata_->logSequences[0]->endLSN, "42");
}

// Counts log switches by what they leave in the tools' record, for each mix of database role and
// option. The option has to be exactly true; TRUE on a primary switches nothing.
TEST_F(OracleLogSyncTest, AStandbyOrAChildBackupSwitchesTheLogTwice)
{
    struct Case {
        const char* role;
        const char* options;
        size_t switches;
    };
    const Case cases[] = {
        {"PRIMARY", "", 0},
        {"PRIMARY", "oraclechildbackup#true", 2},
        {"PRIMARY", "oraclechildbackup#TRUE", 0},
        {"PHYSICAL STANDBY", "", 2},
    };
    // What the record holds of one switch.
    std::string output;
    const size_t unrecorded = recorded("alter system archive log current");
    ASSERT_EQ(RMANProxy(instance_, options_).archiveLogCurrent(output), 0) << output;
    // One switch may leave the text more than once. If it left two matches, a run with two
    // switches would have to add four.
    const size_t perSwitch = recorded("alter system archive log current") - unrecorded;
    ASSERT_GT(perSwitch, 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.role) + " " + c.options);
        freshHost();
        platform::OracleDatabase database = repository();
        database.role = c.role;
        save(database);
        // The instance was made by freshHost() before the role was saved, so it is brought up to
        // date here.
        instance_->processOpenMode();
        const size_t before = recorded("alter system archive log current");
        // The result is left unchecked, as this test is about the number of switches alone.
        run(c.options);
        EXPECT_EQ(recorded("alter system archive log current") - before, c.switches * perSwitch);
    }
}

// Goes through each failure with control-file autobackup on and off. Whatever step fails, the
// stored setting must read the same afterwards as before.
TEST_F(OracleLogSyncTest, FailuresEndWithTheirCodesAndControlFileAutobackupAsItWas)
{
    struct Case {
        const char* name;
        int32_t code;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"no new archive log", 5547, [this] { instance_->lastArchiveCompletionTime = 4102444800000; }}, // 2100
        {"last RMAN job failed", 5547,
         [this] {
             platform::OracleDatabase database = repository();
             // Starts a month after the completed job dated 2099-01-01, which makes it the latest
             // job the database knows.
             database.rmanjobs.push_back(
                 {"ARCHIVELOG", "2099-02-01 00:00:00", "2099-02-01 00:01:00", "1", "1", "FAILED", "0"});
             save(database);
         }},
        {"gap", 5548,
         [this] {
             setConfig("OracleArchivelogCheck=true");
             // Thread 2's only log is older than the backup's start: no piece of this folder holds it.
             platform::OracleDatabase database = repository();
             database.archivelogs.push_back({"2", "5", "2020-01-01 00:00:00", "2020-01-01 01:00:00", "1024", "1"});
             save(database);
             auto second = std::make_shared<LogSeq>();
             second->thread = "2";
             second->beginLSN = "5";
             metadata_->addLogSequence(second);
         }},
        {"gap behind a log backed up twice", 5548,
         [this] {
             setConfig("OracleArchivelogCheck=true");
             // 40 was backed up elsewhere; 42 gets two pieces here (backup and catch-up), which hold one sequence.
             metadata_->logSequences[0]->beginLSN = "40";
         }},
        {"control file", 5550,
         [this] {
             // A folder where the copy goes, under the name the database gives it.
             fs::create_directories(drive() / "probe");
             auto probe = stageOptions();
             probe->parameterFileFolder = "C:\\probe";
             RMANProxy proxy(instance_, probe);
             std::string output;
             // A trial backup into another folder, done just to learn the database id from its
             // output.
             ASSERT_EQ(proxy.backupControlfile(output), 0) << output;
             // Steps over the five characters of DBID= and takes the text up to the closing
             // bracket.
             const size_t at = output.find("DBID=") + 5;
             const std::string dbid = output.substr(at, output.find(')', at) - at);
             // A folder can't be overwritten by a file, so the copy under this name fails.
             // freshHost() removes it again together with parameterfiles.
             fs::create_directories(drive("E") / "stage/parameterfiles" / ("CF-D_ORCL-ID_" + dbid + ".CTL"));
         }},
        {"cancelled", 5140,
         [this] {
             cancelled_.setCancelled();
             SessionContext::setCurrent(&cancelled_);
         }},
    };
    for (const char* autobackup : {"ON", "OFF"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + autobackup);
            freshHost();
            setAutobackup(autobackup);
            // Comes after freshHost() and setAutobackup(), which would otherwise undo or miss what
            // the case prepares.
            c.arrange();
            // Counted after arrange(), because the control-file case runs tools of its own that
            // must not be taken for the run's.
            const size_t switchedOff = recorded("autobackup off");
            const size_t runs = recorded("run sqlplus") + recorded("run rman");
            EXPECT_EQ(run().getErrorCode(), c.code) << log_.text();
            EXPECT_EQ(repository().cfautobackup, autobackup);
            // Switched off for the run only when it was on; a cancelled job runs nothing at all.
            const bool cancelled = c.code == 5140;
            EXPECT_EQ(recorded("autobackup off") > switchedOff, std::string(autobackup) == "ON" && !cancelled);
            if (cancelled)
                EXPECT_EQ(recorded("run sqlplus") + recorded("run rman"), runs) << record();
        }
    }
}

TEST_F(OracleLogSyncTest, WithoutAMountedStagingVolumeNothingIsMadeOrDeleted)
{
    // As with ASM staging: nothing is mounted, so there is no folder to back up into.
    options_->asmDestination = true;
    fs::create_directories(drive("E") / "archivelog");
    std::ofstream(drive("E") / "archivelog/keep") << "keep";
    std::ofstream(drive() / "keep") << "keep";
    const std::string before = record();
    // Asks for a clean-up as well, so a path built from an empty mount point would show as a
    // deleted keep file on one of the drives.
    EXPECT_EQ(run("cleanlogstaging#true").getErrorCode(), 5994);
    EXPECT_TRUE(fs::exists(drive("E") / "archivelog/keep"));
    EXPECT_TRUE(fs::exists(drive() / "keep"));
    EXPECT_FALSE(fs::exists(drive() / "archivelog"));
    EXPECT_FALSE(fs::exists(drive() / "parameterfiles"));
    EXPECT_FALSE(fs::exists(drive("E") / "parameterfiles"));
    EXPECT_FALSE(fs::exists(drive("E") / "stage/archivelog"));
    // An unchanged record means that no tool was started before the run gave up.
    EXPECT_EQ(record(), before);
    EXPECT_EQ(options_->destination, "E:\\stage");
}

// Zero days becomes 7 without a warning, and 36500 days, a hundred years of 365, is the largest
// number kept. Anything above becomes 7 with a warning.
TEST_F(OracleLogSyncTest, ARetentionPastACenturyCountsAsAWeek)
{
    struct Case {
        uint64_t days;
        uint64_t optionDays;
        const char* trimmed; // the days RMAN is told to keep
        bool warns;
    };
    const Case cases[] = {
        {0, 7, "SYSDATE - 7'", false},
        {3, 3, "SYSDATE - 3'", false},
        {36500, 36500, "SYSDATE - 36500'", false},
        {40000, 7, "SYSDATE - 7'", true},
        {std::numeric_limits<uint64_t>::max(), 7, "SYSDATE - 7'", true}, // the stored "-1"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.days);
        freshHost();
        // A capture for each case, so that a warning from an earlier one isn't counted here.
        core_testing::LogCapture log;
        processor_->setLogModel(2);
        processor_->setLogBackupRetention(c.days);
        ASSERT_EQ(run().getErrorCode(), 0) << log.text();
        EXPECT_EQ(options_->logBackupRetentionDays, c.optionDays);
        EXPECT_NE(commandFile("r_deletelog.rcv").find(c.trimmed), std::string::npos) << commandFile("r_deletelog.rcv");
        EXPECT_EQ(log.text().find("past 36500 days") != std::string::npos, c.warns) << log.text();
    }
}

TEST_F(OracleLogSyncTest, AClockWithoutAUtcFormFailsTheRunWith5000)
{
    // Starts from ON, so a run that failed between switching it off and restoring it would be
    // noticed.
    setAutobackup("ON");
    clock_.setNow(std::chrono::system_clock::time_point::min());
    EXPECT_EQ(run().getErrorCode(), 5000);
    EXPECT_EQ(repository().cfautobackup, "ON");
}

TEST_F(OracleLogSyncTest, AFailedStagingListingEndsTheRunWithItsCode)
{
    // A code that the syncer doesn't use elsewhere in these tests, which shows that it is passed
    // on unchanged.
    set_->syncerMapsResult = 4321;
    EXPECT_EQ(run().getErrorCode(), 4321);
    EXPECT_FALSE(fs::exists(drive("E") / "stage/archivelog"));
}

TEST_F(OracleLogSyncTest, TheArchiveLogCheckRunsOnlyWhenConfiguredAndFindsAGap)
{
    auto syncer = makeSyncer("");
    RMANProxy proxy(instance_, options_);
    // Set by hand because the check is called on its own here, without the run that would choose
    // the folder.
    syncer->setArchiveLogFolder("E:\\stage\\archivelog");
    // Nothing is backed up there yet: only a check that is off passes.
    EXPECT_TRUE(syncer->checkArchivelogBackup(proxy));
    // The same syncer now gives another answer, so the setting is read at each check and not when
    // the syncer is made.
    setConfig("OracleArchivelogCheck=true");
    EXPECT_FALSE(syncer->checkArchivelogBackup(proxy));
    // The metadata is shared with the syncer, so it sees the empty list at once. With no sequences
    // to look for there can be no gap.
    metadata_->logSequences.clear();
    EXPECT_TRUE(syncer->checkArchivelogBackup(proxy));
}

TEST_F(OracleLogSyncTest, TheManagersOwnLogSequenceUpdateFailsWith5000WhenTheClockHasNoUtcForm)
{
    auto syncer = makeSyncer("quorlintype#log");
    RMANProxy proxy(instance_, options_);
    // Called without svc(), on a syncer that has backed up nothing. The end sequence 42 therefore
    // comes from the database and not from the pieces in the folder.
    EXPECT_EQ(syncer->updateLogSequenceGuarded(proxy), 0);
    EXPECT_EQ(metadata_->logSequences[0]->endLSN, "42");
    EXPECT_EQ(metadata_->logSequences[0]->endPIT, kNow);

    // Moved only after the successful call, so the failure below is down to the clock alone.
    clock_.setNow(std::chrono::system_clock::time_point::min());
    core_testing::LogCapture log;
    EXPECT_EQ(syncer->updateLogSequenceGuarded(proxy), 5000);
    EXPECT_NE(log.text().find("could not convert calendar time to UTC time"), std::string::npos) << log.text();
}

} // namespace
