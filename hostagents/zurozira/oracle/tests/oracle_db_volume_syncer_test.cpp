// The datafile sync as a job runs it: the whole syncFilesets over the SQL*Plus and RMAN stand-in, with ORCL's three
// datafiles as real files and the staging folder E:\stage of a staging volume that is mounted already.
#include "hostagents/zurozira/oracle/oracle_db_volume_syncer.h"

#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/zurozira/model/testing/fake_backup_volume_set.h"
#include "hostagents/zurozira/oracle/oracle_date_marker.h"
#include "hostagents/zurozira/oracle/oracle_quorlin_processor.h"
#include "hostagents/zurozira/oracle/tests/oracle_host.h"
#include "hostagents/zurozira/session/session_context.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using oracle_testing::fileText;

// The session's job name. It also marks the job in the RMAN log: a run begins with this name
// between two rows of stars, and each step's marker line begins with it and an underscore.
constexpr const char* kJob = "Job_7";
// The test clock moves on with every poll of a running tool (a few milliseconds a poll, at once): a SQL*Plus limit
// of a week keeps a slow run on a loaded machine from timing out.
constexpr const char* kSlowSqlConfig = "OracleSqlTimeout=604800";

// Cancels its session at the nth check of the named point (or does what the test asks there), then answers as the
// syncer does.
class CancellingDbSyncer : public OracleDbVolumeSyncer {
public:
    using OracleDbVolumeSyncer::OracleDbVolumeSyncer;
    // The check's name exactly as the syncer passes it, for example "pre sync"; compared as text.
    std::string cancelAt;
    int cancelNth = 1;
    // Null, the default, means that nothing is cancelled, whatever cancelAt says.
    SessionContext* cancelSession = nullptr;
    // Called at every check, whatever its name, before any cancelling; the test's function picks
    // its point itself.
    std::function<void(const std::string&)> atCheck;

protected:
    bool cancelled(const Run& run, const char* where) override
    {
        if (atCheck)
            atCheck(where);
        // The count goes down only when the name matches, since && stops before it otherwise. With
        // cancelNth 2 the first match leaves 1 and the second reaches 0 and cancels; later matches
        // go below 0 and do nothing.
        if (cancelSession != nullptr && cancelAt == where && --cancelNth == 0)
            cancelSession->setCancelled();
        return OracleDbVolumeSyncer::cancelled(run, where);
    }
};

// Holds the database twice: orcl_ is the test's own description, which the tools see only once
// save has written it, and repository() reads back what the tools have made of it since. A test
// sets up orcl_, builds a Sync with makeSync, changes its parts if need be, runs it, and then
// looks at the staging folder, the RMAN log and the record of the tools' input.
class DbVolumeSyncerTest : public oracle_testing::OracleHost {
protected:
    void SetUp() override
    {
        OracleHost::SetUp();
        // The stand-in database's date is the real one: the sync's waits for it to move must let real time pass.
        clock_.alsoSleepInRealTime(kOracleDatePollInterval);
        session_.setJobName(kJob);
        SessionContext::setCurrent(&session_);
        orcl_.sid = "ORCL";
        orcl_.services = "orcl.example.com";
        orcl_.dbid = "AB12";
        orcl_.version = "19.3.0.0.0";
        orcl_.logmode = "ARCHIVELOG";
        orcl_.cfautobackup = "ON";
        orcl_.users.push_back({"BACKUP", "b4ckup", "sysdba sysbackup"});
        // An archived log of long ago: never part of a run.
        orcl_.archivelogs.push_back({"1", "1", "2000-01-01 00:00:00", "2000-01-01 01:00:00", "4096", "0"});
        // RMAN jobs before and after the run: only the later one's output counts.
        orcl_.rmanjobs.push_back({"DB INCR", "2000-01-01 00:00:00", "2000-01-01 00:10:00", "1", "1000000"});
        orcl_.rmanjobs.push_back({"CONTROLFILE", "2999-01-01 00:00:00", "2999-01-01 00:10:00", "1", "7000"});
        // Also saves orcl_, so every field set above has to be set before this call.
        addDatafiles({"system01", "sysaux01", "users01"});
        fs::create_directories(drive("E") / "stage");
        fs::create_directories(drive("C") / "tal_tmp/log");
        setConfig(kSlowSqlConfig);
    }
    void TearDown() override
    {
        // The current session points at a member of this fixture, so it is cleared before that
        // member is destroyed.
        SessionContext::setCurrent(nullptr);
        OracleHost::TearDown();
    }

    fs::path drive(const std::string& letter) const { return root_.path() / "drives" / letter; }
    fs::path stage() const { return drive("E") / "stage"; }
    // Datafiles of 3 blocks of 8 KiB each, every block filled with its own byte.
    void addDatafiles(const std::vector<std::string>& names)
    {
        fs::create_directories(drive("C") / "oradata");
        for (const std::string& name : names) {
            // Numbers follow on from the datafiles already there, so a second call adds to the
            // first: seven more names after the fixture's three become files 4 to 10.
            const std::string number = std::to_string(orcl_.datafiles.size() + 1);
            std::ofstream out(drive("C") / "oradata" / (name + ".dbf"), std::ios::binary);
            // The letters run on from file to file: the first file is blocks of a, b, c, the
            // second d, e, f, and the tenth, starting at 27 % 26 = 1, is b, c, d. No two of the
            // files are alike, which expectCopiesEqualDatafiles needs to tell the copies apart.
            for (int b = 0; b < 3; ++b)
                out << std::string(8192, static_cast<char>('a' + (orcl_.datafiles.size() * 3 + b) % 26));
            orcl_.datafiles.push_back({number, "USERS", "C:\\oradata\\" + name + ".dbf", "ONLINE", false});
        }
        save(orcl_);
    }
    platform::OracleDatabase repository() const
    {
        platform::OracleDatabase database;
        std::string error;
        EXPECT_TRUE(platform::readOracleDatabase("ORCL", database, error)) << error;
        return database;
    }
    // The database as the backup manager has learned it before the sync.
    std::shared_ptr<OracleInstance> learnedInstance()
    {
        auto instance = std::make_shared<OracleInstance>("ORCL", "backup", "b4ckup", "sysbackup", "");
        instance->serviceName = "orcl.example.com";
        EXPECT_EQ(instance->processBasics(), 0);
        EXPECT_EQ(instance->processDatabaseSize(), 0);
        // 0 stands for no known earlier incarnation and so does not force a new level 0 copy;
        // WhatForcesANewLevel0Copy sets other values.
        instance->lastBackupIncarnation = 0;
        return instance;
    }

    // The syncer together with the objects it shares with the test: changing one between makeSync
    // and run changes what the syncer sees, and after the run they hold what it has learned.
    struct Sync {
        std::shared_ptr<OracleInstance> instance;
        std::shared_ptr<RmanBackupOptions> options;
        std::shared_ptr<OracleBackupMetadata> metadata;
        std::unique_ptr<CancellingDbSyncer> syncer;
        int32_t run()
        {
            // A staging volume that cannot be mounted ends the run with the mount's code, before
            // any fileset is touched.
            const int32_t mounted = syncer->mountStagingVolume();
            return mounted != 0 ? mounted : syncer->syncFilesets();
        }
    };
    // A syncer of ORCL over the staging volume mounted at `mountPoint`.
    Sync makeSync(const std::string& optionsText = "", const std::string& mountPoint = "E:\\stage")
    {
        // The agent's clock a day behind the stand-in's (its waits for the tools move it on): the run's archived
        // logs, switched now, lie after its time marker whatever second the run takes.
        clock_.setNow(std::chrono::system_clock::now() - std::chrono::hours(24));
        Sync sync;
        sync.instance = learnedInstance();
        sync.options = std::make_shared<RmanBackupOptions>(2, "", "", "C:\\tal_tmp\\log\\ORCL_rman.log");
        sync.metadata = std::make_shared<OracleBackupMetadata>();
        // The run's logs begin at sequence 2 of thread 1 and have no end yet. The run fills the
        // end in after its log switch, and the gap case moves the beginning back to 1.
        sync.metadata->addLogSequence(std::make_shared<LogSeq>(LogSeq{"1", "2", "", 0, 0}));
        auto set = std::make_shared<FakeBackupVolumeSet>(std::make_shared<CallLog>(), "vs-1");
        auto volume = std::make_shared<StagingVolume>();
        volume->setUuid("stage-1");
        volume->setMountPoint(mountPoint);
        set->addStagingVolume(volume);
        // The metadata entry describes the same staging volume as the set does, with the same uuid
        // and mount point.
        SyncerVolumeMetadataMap entry;
        VolumeDetails details;
        details.setVolUuid("stage-1");
        details.setMountPoint(mountPoint);
        entry.setVolumeDetails(details);
        sync.syncer = std::make_unique<CancellingDbSyncer>(set, entry, optionsText, sync.instance, sync.options,
                                                           sync.metadata, &session_, "", "");
        sync.syncer->setQuorlinProcessor(std::make_shared<OracleQuorlinProcessor>(""));
        return sync;
    }

    // Seconds of the agent's clock, which is the fake one here and starts a day behind the
    // machine's. Times that the syncer takes from its own clock have to be compared with this and
    // not with the system time.
    static uint64_t agentSeconds()
    {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(platform::clock().now().time_since_epoch()).count());
    }
    std::string rmanLog() const { return fileText(drive("C") / "tal_tmp/log/ORCL_rman.log"); }
    // The marker lines of the RMAN log from the nth run on (counted from 1), in order, without the job name.
    std::vector<std::string> markers(int run = 1) const
    {
        const std::string stars(42, '*');
        std::vector<std::string> found;
        std::istringstream lines(rmanLog());
        int runs = 0;
        for (std::string line; std::getline(lines, line);) {
            // A line of the log may end in CR LF, and getline takes off only the LF; a CR left on
            // would make the comparisons below fail.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // Counts the runs by their opening lines. Nothing stops at the next run, so markers(1)
            // gives the lines of every run in the log and markers(2) leaves out only the first
            // run's.
            if (line == stars + kJob + stars)
                ++runs;
            else if (runs >= run && line.rfind(std::string(kJob) + "_", 0) == 0)
                found.push_back(line.substr(std::string(kJob).size()));
        }
        return found;
    }
    static bool has(const std::vector<std::string>& lines, const std::string& line)
    {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Every datafile has exactly one file in E:\stage\datafile with its bytes, and the folder holds nothing else.
    void expectCopiesEqualDatafiles() const
    {
        // The copies bear names other than their datafiles', so they are matched by content. With
        // as many copies as datafiles, and no two datafiles alike, one match for each means a
        // one-to-one pairing.
        std::vector<std::string> copies;
        for (const auto& entry : fs::directory_iterator(stage() / "datafile"))
            copies.push_back(fileText(entry.path()));
        ASSERT_EQ(copies.size(), orcl_.datafiles.size());
        for (const platform::OracleDatafile& datafile : orcl_.datafiles) {
            const std::string name = datafile.path.substr(datafile.path.rfind('\\') + 1);
            // Reads the datafile as it is now, not as it was first written: after a test has
            // changed blocks, only copies with those changes pass.
            const std::string bytes = fileText(drive("C") / "oradata" / name);
            EXPECT_EQ(std::count(copies.begin(), copies.end(), bytes), 1) << name;
        }
    }
    static std::vector<std::string> namesIn(const fs::path& folder)
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        // A directory is listed in no set order; sorting lets the tests compare whole lists.
        std::sort(names.begin(), names.end());
        return names;
    }
    // rman (or sqlplus) answers a run whose input holds `match` (the nth such run only, 0 every one) with `text`
    // and exit `code`; any other run goes to the stand-in.
    void fakeTool(const std::string& tool, const std::string& match, const std::string& text, int code, int nth = 0)
    {
        const fs::path real = root_.path() / "real";
        fs::create_directories(real);
        // The stand-in under the tool's name: it acts by the name it runs as.
        if (!fs::exists(real / tool))
            fs::create_symlink(fs::path(platform::moduleFileName()).parent_path() / "zur-oracle", real / tool);
        // The count lives in a file because every run of the tool is a new process. There is one
        // file for each tool and it is never set back, so a second fakeTool for the same tool
        // counts on from the first.
        const std::string counter = (root_.path() / ("count_" + tool)).string();
        writeTool(tool, "input=$(cat)\n"
                        "case \"$input\" in *'" + match + "'*)\n"
                        "  n=$(( $(cat '" + counter + "' 2>/dev/null || echo 0) + 1 )); echo $n > '" + counter + "'\n"
                        "  if [ " + std::to_string(nth) + " = 0 ] || [ $n = " + std::to_string(nth) + " ]; then\n"
                        "    printf '%s\\n' '" + text + "'; exit " + std::to_string(code) + "\n"
                        "  fi;;\n"
                        "esac\n"
                        "printf '%s\\n' \"$input\" | '" + (real / tool).string() + "' \"$@\"");
    }

    platform::testing::FakeClock clock_;
    SessionContext session_;
    platform::OracleDatabase orcl_;
};

// Each case is a first run from an empty staging folder. The old version with a recovery window
// must look up the tags of the backup files and delete the foreign set. The newer one with plain
// redundancy must do neither and leave the retention policy alone.
TEST_F(DbVolumeSyncerTest, OldVersionsLookTheirTagsUpAndARetentionWindowIsPutBack)
{
    struct Case {
        const char* version;
        const char* retention;
        bool tagsByQuery;
        bool retentionChanged;
    };
    const Case cases[] = {
        {"11.1.0.7.0", "RECOVERY WINDOW OF 7 DAYS", true, true},
        {"19.3.0.0.0", "REDUNDANCY 1", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        fs::remove_all(stage());
        fs::create_directories(stage());
        // The checks below search the record for text, so what an earlier case sent to the tools
        // must not be in it.
        fs::remove(root_.path() / "oracle/record.txt");
        orcl_.version = c.version;
        orcl_.retention = c.retention;
        save(orcl_);
        Sync sync = makeSync();
        // A backup set of another tag among the copies, made while the run goes on.
        sync.syncer->atCheck = [this](const std::string& where) {
            if (where != "pre level1 backup&merge")
                return;
            std::ofstream(stage() / "datafile/other_set") << "set";
            // Read back in the middle of the run and extended. Saving orcl_ here instead would
            // lack whatever the run has already entered in the database file.
            platform::OracleDatabase database = repository();
            database.backupsets.push_back({"900", "1", "OTHER_TAG", "E:\\stage\\datafile\\other_set", false});
            save(database);
        };
        ASSERT_EQ(sync.run(), 0) << log_.text();
        const std::string record = this->record();
        EXPECT_EQ(record.find("select distinct tag from v$backup_files") != std::string::npos, c.tagsByQuery);
        EXPECT_EQ(record.find("backupset tag='OTHER_TAG'") != std::string::npos, c.tagsByQuery);
        // The deletion takes the file with it: other_set is gone when its tag was looked up, and
        // still there when it was not.
        EXPECT_EQ(fs::exists(stage() / "datafile/other_set"), !c.tagsByQuery);
        EXPECT_NE(record.find("change backuppiece tag 'ORCL_arc_db' uncatalog"), std::string::npos);
        EXPECT_EQ(record.find("configure retention policy to redundancy 1") != std::string::npos,
                  c.retentionChanged);
        // Without the rest of the command this finds any change of the policy, so the second case
        // proves that none was sent at all.
        EXPECT_EQ(record.find("configure retention policy") != std::string::npos, c.retentionChanged);
        // Whatever the run configured in between, the policy at the end is the one from before.
        EXPECT_EQ(repository().retention, c.retention);
    }
}

// A time as RMAN's from-time text takes it, in UTC.
std::string utc(std::time_t time)
{
    std::tm parts{};
    gmtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return std::string(text);
}

TEST_F(DbVolumeSyncerTest, TheLogBackupStartsASecondBeforeTheSecondOfItsMarker)
{
    // RMAN takes the logs whose NEXT_TIME (whole seconds) is after the from-time: a log switched in the marker's own
    // second ends in that second, and only a from-time before it takes that log in.
    Sync sync = makeSync();
    ASSERT_EQ(sync.run(), 0) << log_.text();
    const std::string logged = log_.text();
    const std::string tag = "synchronizing staging volume: tmarker ";
    const size_t at = logged.find(tag);
    ASSERT_NE(at, std::string::npos) << logged;
    // The log gives the marker in milliseconds, and stoll stops at the first character that is no
    // digit. A marker of 1700000000123 is second 1700000000, 22:13:20 UTC, so the backup has to
    // start from 22:13:19.
    const std::time_t marker = static_cast<std::time_t>(std::stoll(logged.substr(at + tag.size())) / 1000);
    const std::string record = this->record();
    EXPECT_NE(record.find("archivelog from time \"to_date('" + utc(marker - 1) + "'"), std::string::npos) << record;
    EXPECT_EQ(record.find("archivelog from time \"to_date('" + utc(marker) + "'"), std::string::npos) << record;
}

// On a standby a failing log switch does not end the run, unlike LogSwitchFailsOnAPrimary with its
// 5546. The run pauses for two minutes and backs up logs from the time up to which they have been
// applied.
TEST_F(DbVolumeSyncerTest, AStandbyIgnoresAFailedSwitchAndWaitsForItsLogs)
{
    orcl_.role = "PHYSICAL STANDBY";
    // A log the standby received an hour ago; it has applied logs up to two hours ago.
    const std::time_t now = std::time(nullptr);
    orcl_.archivelogs.push_back({"1", "5", utc(now - 7200), utc(now - 3600), "8192", "0"});
    save(orcl_);
    // Gives the applied time a fixed answer, two hours ago, which must then turn up as the
    // from-time of the log backup.
    writeScript("getDGDBLogAppliedMaxTime.sql", "select '" + utc(now - 7200) + "' from dual;\n");
    fakeTool("rman", "r_archlogcur.rcv", "ORA-01153: an incompatible media recovery is active", 1);
    Sync sync = makeSync();
    ASSERT_EQ(sync.run(), 0) << log_.text();
    const std::vector<std::chrono::milliseconds> sleeps = clock_.sleeps();
    // The two-minute pause passes on the fake clock, which notes every sleep.
    EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), std::chrono::milliseconds(120000)), sleeps.end());
    EXPECT_NE(record().find("archivelog from time \"to_date('" + utc(now - 7200)), std::string::npos);
    std::string pieces;
    for (const auto& entry : fs::directory_iterator(stage() / "archivelog"))
        pieces += fileText(entry.path());
    // The line break keeps sequence=1 from matching a longer number such as sequence=10. Log 1
    // ended in the year 2000, before the from-time; log 5 ended an hour ago, after it.
    EXPECT_EQ(pieces.find("sequence=1\n"), std::string::npos);
    EXPECT_NE(pieces.find("sequence=5\n"), std::string::npos);
    // A standby makes no standby control file.
    for (const auto& entry : fs::directory_iterator(stage() / "parameterfiles"))
        EXPECT_EQ(entry.path().filename().string().find("_STANDBY"), std::string::npos) << entry.path();
    expectCopiesEqualDatafiles();
}

// Every copy keeps the owner and group of its source and gets no permission that the source lacks.
// Of the wallet folder only the regular files at its top are copied, no subfolders and no links.
TEST_F(DbVolumeSyncerTest, WalletAndParameterFileCopiesGrantNoMoreThanTheirSources)
{
    constexpr uid_t kOwner = 65534;
    constexpr gid_t kGroup = 65533;
    const auto make = [&](const fs::path& file, const std::string& text, mode_t mode) {
        std::ofstream(file) << text;
        // Giving a file to another account takes root's rights, so the test needs to run with
        // them. The ids differ from those of the files the test makes otherwise, so a copy that
        // merely belongs to the running account is noticed.
        ASSERT_EQ(::chown(file.c_str(), kOwner, kGroup), 0);
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    };
    fs::create_directories(drive("C") / "wallet/inner");
    make(drive("C") / "wallet/cwallet.sso", "sso credentials", 0600);
    make(drive("C") / "wallet/ewallet.p12", "p12 credentials", 0644);
    std::ofstream(drive("C") / "wallet/inner/deep.txt") << "not copied";
    fs::create_symlink(drive("C") / "wallet/ewallet.p12", drive("C") / "wallet/link.p12");
    // A database on a plain parameter file in its default place.
    fs::create_directories(drive("C") / "oracle/home/database");
    make(drive("C") / "oracle/home/database/initORCL.ora", "*.db_name='ORCL'\n", 0640);
    // Names the Oracle home, from which the default place of the parameter file follows:
    // database\initORCL.ora below it.
    writeScript("ORCL_oraclehome.ora", "C:\\oracle\\home\r\n");

    Sync sync = makeSync();
    sync.options->wallet = "C:\\wallet";
    sync.instance->usesSpfile = false;
    ASSERT_EQ(sync.run(), 0) << log_.text();
    struct Expected {
        const char* copy;
        const char* source;
        mode_t mode;
    };
    // Access for others is taken away and nothing is added: 0644 becomes 0640, while 0600 and 0640
    // stay as they are.
    const Expected expected[] = {
        {"cwallet.sso", "wallet/cwallet.sso", 0600},
        {"ewallet.p12", "wallet/ewallet.p12", 0640},
        {"ORCL__backup.ora", "oracle/home/database/initORCL.ora", 0640},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.copy);
        struct stat status {};
        // lstat does not follow a link, so a link left in place of a copy fails the check for a
        // regular file.
        ASSERT_EQ(::lstat((stage() / e.copy).c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, e.mode);
        EXPECT_EQ(status.st_uid, kOwner);
        EXPECT_EQ(status.st_gid, kGroup);
        EXPECT_EQ(fileText(stage() / e.copy), fileText(drive("C") / e.source));
    }
    EXPECT_FALSE(fs::exists(stage() / "inner"));
    EXPECT_FALSE(fs::exists(stage() / "deep.txt"));
    EXPECT_FALSE(fs::exists(stage() / "link.p12"));
    // A plain parameter file is copied to the top of the staging folder; the one made from an
    // spfile goes into parameterfiles, as the first-run test shows.
    EXPECT_FALSE(fs::exists(stage() / "parameterfiles/ORCL__backup.ora"));

    // A wallet that is not there is only a warning.
    Sync again = makeSync();
    again.options->wallet = "C:\\nowhere";
    // Both runs write to the same log, so only the text after this point belongs to the second.
    const size_t seen = log_.text().size();
    ASSERT_EQ(again.run(), 0) << log_.text();
    const std::string said = log_.text().substr(seen);
    const size_t line = said.find("wallet is not found at location C:\\nowhere");
    ASSERT_NE(line, std::string::npos) << said;
    // Goes back to the start of the line and looks for the level in its first 40 characters. If
    // the message is on the first line, rfind gives npos, and npos + 1 is 0, the start of the
    // text.
    EXPECT_NE(said.substr(said.rfind('\n', line) + 1, 40).find("WARN"), std::string::npos) << said;
}

// Declared ahead because EndCase takes functions on the fixture, while the fixture in turn is a
// parameterised test over EndCase.
class DbVolumeSyncerEndTest;

// One way a run ends: what the test changes before it, and the code it ends with.
struct EndCase {
    // Also becomes part of the gtest test name, so it has to be unique and made of letters and
    // digits.
    const char* name;
    // Runs before the instance is learned, so a change to the database, such as more datafiles,
    // shows in what the syncer knows of it.
    std::function<void(DbVolumeSyncerEndTest&)> host;
    // Runs after the instance is learned and before the run, so it can make the syncer's knowledge
    // differ from the database.
    std::function<void(CancellingDbSyncer&, OracleInstance&, RmanBackupOptions&, OracleBackupMetadata&)> sync;
    int32_t code;
    std::string mountPoint = "E:\\stage";
};

// The functions of an EndCase are no members of the fixture; the using declarations make public
// the protected members they need.
class DbVolumeSyncerEndTest : public DbVolumeSyncerTest, public ::testing::WithParamInterface<EndCase> {
public:
    using DbVolumeSyncerTest::addDatafiles;
    using DbVolumeSyncerTest::drive;
    using DbVolumeSyncerTest::fakeTool;
    using DbVolumeSyncerTest::orcl_;
    using DbVolumeSyncerTest::session_;
    using OracleHost::save;
    using OracleHost::setConfig;
    using OracleHost::writeScript;
};

// Seconds since 1970 of the Julian seconds the stand-in's "systemDate" answers, as "YYYY-MM-DD HH24:MI:SS".
std::string timeOfJulianSeconds(long long julianSeconds)
{
    // 2440588 is the Julian day number of 1 January 1970, so taking off that many days leaves
    // seconds since 1970: 210866803260 gives 60. The text is in local time, unlike that of utc(),
    // because it is compared with the start times of the database's RMAN jobs.
    const std::time_t time = static_cast<std::time_t>(julianSeconds - 2440588LL * 86400);
    std::tm parts{};
    localtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

TEST_F(DbVolumeSyncerTest, AFirstRunMakesTheLevel0CopyAndEverythingBesideIt)
{
    Sync sync = makeSync();
    // Taken after makeSync, which sets the agent's clock back a day. With the reading after the
    // run it encloses the archive completion time checked at the end.
    const uint64_t before = agentSeconds();
    ASSERT_EQ(sync.run(), 0) << log_.text();
    const uint64_t after = agentSeconds();

    expectCopiesEqualDatafiles();
    // The run's archived logs (the switch's among them), none of long ago.
    const std::vector<std::string> pieces = namesIn(stage() / "archivelog");
    ASSERT_FALSE(pieces.empty());
    std::string piecesText;
    for (const std::string& piece : pieces)
        piecesText += fileText(stage() / "archivelog" / piece);
    EXPECT_NE(piecesText.find("backup piece tag=ORCL_ARC_DB thread=1 sequence=2\n"), std::string::npos);
    EXPECT_EQ(piecesText.find("sequence=1\n"), std::string::npos);
    // The control-file copies carry the DBID that RMAN reports.
    const std::string dbid = "DBID=";
    const std::string rman = rmanLog();
    // The number is what stands between "DBID=" and the closing bracket in RMAN's own output. It
    // is not the AB12 that the fixture gives the database.
    const size_t at = rman.find(dbid) + dbid.size();
    const std::string number = rman.substr(at, rman.find(')', at) - at);
    EXPECT_EQ(namesIn(stage() / "parameterfiles"),
              (std::vector<std::string>{"CF-D_ORCL-ID_" + number + ".CTL", "CF-D_ORCL-ID_" + number + "_STANDBY.CTL",
                                        "ORCL__backup.ora", "ORCL_controlfile.trace"}));
    EXPECT_NE(fileText(stage() / "parameterfiles/ORCL__backup.ora").find("*.db_name='ORCL'"), std::string::npos);

    // Compared as a whole, so the order counts and no other step may appear. A first run makes the
    // level 0 copy and still goes through the level 1 merge, but has no image copies to catalog as
    // level 0.
    EXPECT_EQ(markers(), (std::vector<std::string>{
                             "_Crosscheck_Backup_Before_Cataloging_Start",
                             "_Crosscheck_Backup_Before_Cataloging_Complete",
                             "_Catalog_Backup_Images_On_Stagingdisk_Start",
                             "_Catalog_Backup_Images_On_Stagingdisk_Complete",
                             "_Level_0_Backup_Start",
                             "_Level_0_Backup_Complete",
                             "_Level_1_Backup_Merge_Start",
                             "_Level_1_Backup_Merge_Complete",
                             "_Archivelog_Backup_Start",
                             "_Archivelog_Backup_Complete",
                             "_Controlfile_Backup_Start",
                             "_Controlfile_Backup_Complete",
                             "_Delete_Level_1_Backupsets_Start",
                             "_Delete_Level_1_Backupsets_Complete",
                             "_Crosscheck_Delete_Obsolete_Start",
                             "_Crosscheck_Delete_Obsolete_Complete",
                             "_Uncatalog_Backup_Image_Start",
                             "_Uncatalog_Backup_Image_Complete",
                         }));

    // Bytes copied: the output of the database's RMAN jobs that began after the date the run took, its own jobs
    // among them (the later job of the fixture wrote 7000). The run waited past that date before its first job:
    // none began in its very second.
    const std::string record = this->record();
    const size_t query = record.find("sum(output_bytes)");
    ASSERT_NE(query, std::string::npos) << record;
    // 14 is the length of "to_date(trunc(", so `from` is at the first digit; the number ends at
    // the slash that divides it.
    const size_t from = record.find("to_date(trunc(", query) + 14;
    const std::string since = timeOfJulianSeconds(std::stoll(record.substr(from, record.find('/', from) - from)));
    int64_t expected = 0;
    for (const platform::OracleRmanJob& job : repository().rmanjobs) {
        EXPECT_NE(job.start, since) << job.type;
        // The texts have a fixed width with the year first, so comparing them as strings compares
        // the times.
        if (job.start > since)
            expected += std::stoll(job.output);
    }
    // Above 7000 means that the run's own jobs count besides the one dated 2999; below 1000000
    // means that the job of the year 2000 does not.
    EXPECT_GT(expected, 7000);
    EXPECT_LT(expected, 1000000);
    EXPECT_EQ(sync.syncer->getBytesCopied(), expected);
    ASSERT_GT(sync.instance->allocatedSize, 0u);
    EXPECT_EQ(sync.syncer->getApplicationSize(),
              static_cast<int64_t>(sync.instance->allocatedSize - sync.instance->freeSize));
    EXPECT_EQ(sync.syncer->getApplicationReservedSize(), static_cast<int64_t>(sync.instance->reservedSize));

    // Autobackup was off while the copies were made, and is on again.
    EXPECT_NE(record.find("configure controlfile autobackup off"), std::string::npos);
    EXPECT_EQ(repository().cfautobackup, "ON");
    // The log switch's sequence reached the metadata, and the archive completion time is a minute before now.
    EXPECT_EQ(sync.metadata->logSequences[0]->endLSN, "2");
    EXPECT_EQ(sync.instance->logSequences, sync.metadata->logSequences);
    EXPECT_GE(sync.metadata->archiveCompletionTime, before * 1000 - 60000);
    EXPECT_LE(sync.metadata->archiveCompletionTime, after * 1000 - 60000);
    EXPECT_EQ(sync.metadata->archiveCompletionTime % 1000, 0u);
}

// With the whole tal_tmp folder gone, the log must still hold the very first marker and the last:
// the folder has to be made before the first step writes, not along the way.
TEST_F(DbVolumeSyncerTest, AFirstRunOnAHostWithoutTheLogFolderLogsFromItsStart)
{
    fs::remove_all(drive("C") / "tal_tmp");
    ASSERT_EQ(makeSync().run(), 0) << log_.text();
    const std::vector<std::string> found = markers();
    ASSERT_FALSE(found.empty()) << rmanLog();
    EXPECT_EQ(found.front(), "_Crosscheck_Backup_Before_Cataloging_Start") << rmanLog();
    EXPECT_EQ(found.back(), "_Uncatalog_Backup_Image_Complete") << rmanLog();
}

TEST_F(DbVolumeSyncerTest, ASecondRunMergesLevel1IntoTheCopies)
{
    ASSERT_EQ(makeSync().run(), 0) << log_.text();
    {
        // Opened for reading and writing so that the file is not cut to nothing. The first block
        // stays, the second changes from its byte 17 on and the third entirely. The braces close
        // the file, which puts the changes on disk before the second run reads them.
        std::fstream data(drive("C") / "oradata/users01.dbf", std::ios::in | std::ios::out | std::ios::binary);
        data.seekp(8192 + 17);
        data << "rewritten block";
        data.seekp(2 * 8192);
        data << std::string(8192, 'Q');
    }
    ASSERT_EQ(makeSync().run(), 0) << log_.text();
    const std::vector<std::string> second = markers(2);
    EXPECT_FALSE(has(second, "_Level_0_Backup_Start"));
    EXPECT_TRUE(has(second, "_Catalog_ImageCopy_As_Level_0_Start"));
    EXPECT_TRUE(has(second, "_Level_1_Backup_Merge_Complete"));
    expectCopiesEqualDatafiles();
}

// One run makes the copies, then each case runs again over them with a single thing changed, all
// in one staging folder and one RMAN log.
TEST_F(DbVolumeSyncerTest, WhatForcesANewLevel0Copy)
{
    struct Case {
        const char* name;
        const char* options;
        int32_t previousIncarnation;
        const char* recordedDbid;
        bool level0;
    };
    // An incarnation of 0 or an empty DBID counts as not known and forces nothing. A known one
    // forces the copy only if it differs, and DBIDs are compared without regard to letter case:
    // ab12 is the database's AB12, AB13 is not.
    const Case cases[] = {
        {"forcelevel0 in upper case", "forcelevel0#TRUE", 0, "", true},
        {"previous incarnation 0", "", 0, "", false},
        {"same incarnation", "", 1, "", false},
        {"other incarnation", "", 2, "", true},
        {"DBID in other letter case", "", 0, "ab12", false},
        {"other DBID", "", 0, "AB13", true},
    };
    ASSERT_EQ(makeSync().run(), 0) << log_.text();
    int runs = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A file at the top of the staging folder and one in a folder of its own.
        std::ofstream(stage() / "stray.txt") << "x";
        fs::create_directories(stage() / "kept");
        std::ofstream(stage() / "kept/inner.txt") << "y";

        Sync sync = makeSync(c.options);
        sync.instance->lastBackupIncarnation = c.previousIncarnation;
        sync.metadata->dbid = c.recordedDbid;
        ASSERT_EQ(sync.run(), 0) << log_.text();
        // The log keeps all the runs, so the count goes up with each case and markers sees only
        // the run just made.
        EXPECT_EQ(has(markers(++runs), "_Level_0_Backup_Start"), c.level0);
        // A new level 0 copy clears the files at the top of the staging folder but leaves a folder
        // it does not know, so kept/inner.txt outlives every case.
        EXPECT_EQ(fs::exists(stage() / "stray.txt"), !c.level0);
        EXPECT_TRUE(fs::exists(stage() / "kept/inner.txt"));
        expectCopiesEqualDatafiles();
    }
}

// The first run leaves its copies known to RMAN, so the second finds them listed and needs no
// crosscheck and no cataloging before it merges.
TEST_F(DbVolumeSyncerTest, CopiesRmanListsAreNeitherCatalogedNorUncatalogedWithDoNotUncatalog)
{
    Sync first = makeSync();
    first.options->doNotUncatalog = true;
    ASSERT_EQ(first.run(), 0) << log_.text();
    Sync second = makeSync();
    second.options->doNotUncatalog = true;
    ASSERT_EQ(second.run(), 0) << log_.text();
    const std::vector<std::string> lines = markers(2);
    EXPECT_FALSE(has(lines, "_Crosscheck_Backup_Before_Cataloging_Start"));
    EXPECT_FALSE(has(lines, "_Catalog_Backup_Images_On_Stagingdisk_Start"));
    EXPECT_FALSE(has(lines, "_Catalog_ImageCopy_As_Level_0_Start"));
    // markers(1) covers both runs, as does the record below: neither run may take the copies out
    // of the catalog.
    EXPECT_FALSE(has(markers(1), "_Uncatalog_Backup_Image_Start"));
    EXPECT_EQ(record().find("change copy tag"), std::string::npos);
    EXPECT_EQ(record().find("report obsolete"), std::string::npos);
    expectCopiesEqualDatafiles();
}

} // namespace

namespace {

using Host = DbVolumeSyncerEndTest;
using Syncer = CancellingDbSyncer;

// For the cases that change nothing on that side; both functions of an EndCase are called without
// a check, so neither may be left empty.
void noHost(Host&) {}
void noSync(Syncer&, OracleInstance&, RmanBackupOptions&, OracleBackupMetadata&) {}
// rman fails the run of the command file with the text.
std::function<void(Host&)> failRman(const std::string& commandFile, const std::string& text)
{
    // Captures copies of the texts: the table is built before any test runs, when the arguments of
    // this call are long gone.
    return [=](Host& host) { host.fakeTool("rman", commandFile, text, 1); };
}
std::function<void(Syncer&, OracleInstance&, RmanBackupOptions&, OracleBackupMetadata&)> cancelAt(const char* where,
                                                                                                  int nth = 1)
{
    return [=](Syncer& syncer, OracleInstance&, RmanBackupOptions&, OracleBackupMetadata&) {
        syncer.cancelAt = where;
        // For a name that is checked more than once: "post catalog level0" comes first after the
        // catalog and then after the level 0 copy, so the two cases use 1 and 2.
        syncer.cancelNth = nth;
        // Read when the test runs, not when the table is built: only the fixture's SetUp makes its
        // session the current one.
        syncer.cancelSession = SessionContext::getCurrent();
    };
}
// The archived-log runs end well but back nothing up: no input bytes.
void emptyLogBackups(Host& host)
{
    host.fakeTool("rman", "archlog.rcv", "Recovery Manager complete.", 0);
}
void withoutSpfile(Syncer&, OracleInstance& instance, RmanBackupOptions&, OracleBackupMetadata&)
{
    instance.usesSpfile = false;
}

// A full disk ends the run with 5552 whichever step meets it, in place of that step's own code
// such as 5544 or 5545.
const char* const kNoSpace = "ORA-19502: write error on file, blockno 1 (blocksize=8192) "
                             "ORA-27072: File I/O error Linux-x86_64 Error: 28: No space left on device";

// Each row breaks one thing in a first run and gives the code it ends with; 0 marks the variations
// that must still end well. A tool's failure can show in its exit status, in an error code in its
// output despite status 0, or only in the database's list of RMAN jobs.
const EndCase kEndCases[] = {
    {"MissingMountPoint", noHost, noSync, 5994, "E:\\missing"},
    {"CatalogFails", failRman("r_catdir.rcv", "RMAN-03002: failure of catalog command"), noSync, 5543},
    {"CatalogReportsAnErrorCode",
     [](Host& host) { host.fakeTool("rman", "r_catdir.rcv", "ORA-19566: exceeded limit of 0 corrupt blocks", 0); },
     noSync, 5543},
    {"Level0OutOfSpace", failRman("r_level0.rcv", kNoSpace), noSync, 5552},
    {"Level0Fails", failRman("r_level0.rcv", "RMAN-03009: failure of backup command on d0 channel"), noSync, 5544},
    {"Level0JobFailed",
     [](Host& host) {
         // RMAN itself ends well here. Only this job, marked FAILED and dated after the run's
         // start, makes the level 0 step fail.
         host.orcl_.rmanjobs.push_back({"DB INCR", "2999-06-01 00:00:00", "2999-06-01 00:10:00", "1", "1", "FAILED"});
         host.save(host.orcl_);
     },
     noSync, 5544},
    {"MergeOutOfSpace", failRman("r_level1.rcv", kNoSpace), noSync, 5552},
    {"MergeFails", failRman("r_level1.rcv", "RMAN-03009: failure of recover command"), noSync, 5545},
    {"LogSwitchFailsOnAPrimary", failRman("r_archlogcur.rcv", "ORA-00258: manual archiving in NOARCHIVELOG mode"),
     noSync, 5546},
    {"NoArchivedLogInputBytes", emptyLogBackups, noSync, 5547},
    {"NoArchivedLogInputBytesWithSp2InADate",
     [](Host& host) {
         emptyLogBackups(host);
         // Only the first sqlplus run with this date format gets the error text, and with exit
         // status 0. The run then ends with 0 and not with 5547, although the log backups report
         // no input. The rman fake stays in force beside it, since each tool has its own script
         // and count.
         host.fakeTool("sqlplus", "HH24:MI:SS", "SP2-0642: SQL*Plus internal error state 2131", 0, 1);
     },
     noSync, 0},
    {"ArchivedLogRunOutOfSpace", failRman("r_backuparchlog.rcv", kNoSpace), noSync, 5552},
    // Sequence 2 is backed up once (the catch-up run does nothing) and sequence 1 never.
    {"ArchivedLogGap",
     [](Host& host) {
         host.setConfig(std::string(kSlowSqlConfig) + "\nOracleArchivelogCheck=true");
         // Without this the catch-up run could fill the gap that the case is about.
         host.fakeTool("rman", "r_catchuparchlog.rcv", "Recovery Manager complete.", 0);
     },
     [](Syncer&, OracleInstance&, RmanBackupOptions&, OracleBackupMetadata& metadata) {
         metadata.logSequences[0]->beginLSN = "1"; // of long ago: never backed up
     },
     5548},
    {"ArchivedLogsWithoutGap", [](Host& host) { host.setConfig(std::string(kSlowSqlConfig) + "\nOracleArchivelogCheck=true"); }, noSync, 0},
    {"SpfileBackupFails",
     [](Host& host) { host.fakeTool("sqlplus", "from spfile", "ORA-01565: error in identifying file", 1); }, noSync,
     5551},
    {"PfileMissingFromItsDefaultPlace", [](Host& host) { host.writeScript("ORCL_oraclehome.ora", "C:\\oracle\\home\r\n"); },
     withoutSpfile, 5551},
    {"PfileWithoutOracleHomeRecord", noHost, withoutSpfile, 0},
    {"ControlFileBackupFails", failRman("r_backupctrl.rcv", "ORA-00245: control file backup failed"), noSync, 5550},
    {"RestoreValidationFails", failRman("r_restorevalidate.rcv", "RMAN-06023: no backup or copy of datafile 1 found"),
     [](Syncer&, OracleInstance&, RmanBackupOptions& options, OracleBackupMetadata&) {
         options.restoreValidate = "TRUE";
     },
     5549},
    {"TenCopiesForTwelveOnlineDatafiles",
     [](Host& host) { host.addDatafiles({"d4", "d5", "d6", "d7", "d8", "d9", "d10"}); },
     [](Syncer&, OracleInstance& instance, RmanBackupOptions&, OracleBackupMetadata&) {
         // Ten is the fixture's three datafiles and the seven added before the instance was
         // learned. Raising the count to 12 afterwards leaves two datafiles without a copy.
         ASSERT_EQ(instance.datafileCount, 10);
         instance.datafileCount = 12;
     },
     5751},
    {"CancelBeforeTheSync", noHost, cancelAt("pre sync"), 5140},
    {"CancelAfterTheCatalog", noHost, cancelAt("post catalog level0", 1), 5140},
    {"CancelAfterLevel0", noHost, cancelAt("post catalog level0", 2), 5140},
    {"CancelBeforeTheMerge", noHost, cancelAt("pre level1 backup&merge"), 5140},
    {"CancelBeforeTheArchivedLogs", noHost, cancelAt("pre archivelog backup"), 5140},
    {"CancelAfterTheControlFile", noHost, cancelAt("post controlfile backup"), 5140},
};

// The order matters: the host is changed first, then makeSync learns the database from it, and
// only then are the syncer's own objects changed. However the run ends, control file autobackup
// must be on again, as the fixture set it.
TEST_P(DbVolumeSyncerEndTest, EndsWithItsCodeAndAutobackupOnAgain)
{
    const EndCase& c = GetParam();
    c.host(*this);
    Sync sync = makeSync("", c.mountPoint);
    c.sync(*sync.syncer, *sync.instance, *sync.options, *sync.metadata);
    EXPECT_EQ(sync.run(), c.code) << log_.text();
    EXPECT_EQ(repository().cfautobackup, "ON");
}

INSTANTIATE_TEST_SUITE_P(Codes, DbVolumeSyncerEndTest, ::testing::ValuesIn(kEndCases),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

} // namespace

#include "hostagents/zurozira/oracle/tests/asm_host.h"

namespace {

// The datafile sync into a staging ASM diskgroup, over the ASM stand-in reached as the grid account.
class AsmDbVolumeSyncerTest : public oracle_testing::AsmHost {
protected:
    void SetUp() override
    {
        AsmHost::SetUp();
        clock_.alsoSleepInRealTime(kOracleDatePollInterval); // the stand-in database's date is the real one
        platform::OracleDatabase orcl;
        orcl.sid = "ORCL";
        orcl.services = "orcl.example.com";
        orcl.logmode = "ARCHIVELOG";
        orcl.users.push_back({"BACKUP", "b4ckup", "sysdba sysbackup"});
        save(orcl);
        fs::create_directories(drive() / "tal_tmp/log");
        setConfig(kSlowSqlConfig);
        platform::AsmInstanceState state;
        std::string error;
        // The state is read and added to, not built anew, so what the base fixture set up stays in
        // it.
        ASSERT_TRUE(platform::readAsmInstance(state, error)) << error;
        for (const char* name : {"TALORCL", "DGSTAGE"}) {
            platform::AsmDiskgroup group;
            group.name = name;
            group.disks = {disk(std::string("/dev/talvoro_") + name, std::string(name) + "_0000")};
            state.diskgroups.push_back(group);
            // Each diskgroup gets a cluster resource of its own, running on n1, beside its entry
            // in the ASM instance.
            platform::CrsResource resource;
            resource.name = std::string("ora.") + name + ".dg";
            resource.type = "ora.diskgroup.type";
            resource.running = {"n1"};
            cluster_.resources.push_back(resource);
        }
        ASSERT_EQ(platform::writeAsmInstance(platform::AsmInstanceLock(), state), 0);
        saveCluster();
    }
    void setAsmVersion(const std::string& version)
    {
        platform::AsmInstanceState state;
        std::string error;
        ASSERT_TRUE(platform::readAsmInstance(state, error)) << error;
        state.version = version;
        ASSERT_EQ(platform::writeAsmInstance(platform::AsmInstanceLock(), state), 0);
        // Drops the versions that asm_ has already found out, so the next question is answered
        // from the state just written.
        asm_->clearVersions();
    }

    oracle_testing::AsmMonitorLock monitorLock_;
    oracle_testing::AsmMonitorProcess monitor_;
    platform::testing::FakeClock clock_;
};

// Without a staging entry the group is named after the SID, with one it is the group that the
// entry names. Either way the run makes its folders in the group and leaves the volume set's
// mounting alone.
TEST_F(AsmDbVolumeSyncerTest, StagingIntoADiskgroupMakesItsFoldersAndMountsNothing)
{
    struct Case {
        const char* asmVersion;
        const char* metadataGroup; // a staging entry of file system "asm" names it
        const char* group;
        bool restarted;
    };
    // The first case expects talORCL though the fixture's group is TALORCL: the letter case of a
    // group's name makes no difference to finding it.
    const Case cases[] = {
        {"19.0.0.0.0", "", "talORCL", true},
        {"12.2.0.1.0", "DGSTAGE", "DGSTAGE", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asmVersion);
        setAsmVersion(c.asmVersion);
        fs::remove(root_.path() / "oracle/record.txt");
        // The clock keeps the sleeps of all the cases; those of this one start here.
        const size_t sleepsBefore = clock_.sleeps().size();
        auto instance = std::make_shared<OracleInstance>("ORCL", "backup", "b4ckup", "sysbackup", "");
        instance->serviceName = "orcl.example.com";
        auto options = std::make_shared<RmanBackupOptions>(2, "", "", "C:\\tal_tmp\\log\\ORCL_rman.log");
        options->asmDestination = true;
        auto calls = std::make_shared<CallLog>();
        auto set = std::make_shared<FakeBackupVolumeSet>(calls, "vs-1");
        SyncerVolumeMetadataMap entry;
        VolumeDetails details;
        details.setVolUuid("stage-1");
        // In an entry of this kind the mount point holds the name of the diskgroup, not a folder.
        // In the other case the entry stays empty and the set has none.
        if (*c.metadataGroup != '\0') {
            details.setMountPoint(c.metadataGroup);
            FsProp asmFs;
            asmFs.fsType = "ASM";
            details.setFsProp(asmFs);
            entry.setVolumeDetails(details);
            set->syncerMaps.push_back(entry);
        }
        OracleDbVolumeSyncer syncer(set, entry, "", instance, options, std::make_shared<OracleBackupMetadata>(),
                                    nullptr, "", "");
        syncer.setQuorlinProcessor(std::make_shared<OracleQuorlinProcessor>(""));
        EXPECT_EQ(syncer.mountStagingVolume(), 0);
        syncer.syncFilesets(); // the RMAN stand-in writes into no diskgroup: the run's code is not this test's
        EXPECT_EQ(syncer.unmountStagingVolume(), 0);
        // The volume set notes its calls here: neither the mount, the sync nor the unmount may
        // have asked it for anything.
        EXPECT_TRUE(calls->calls.empty());

        const std::string group = c.group;
        EXPECT_EQ(options->diskgroup, group);
        EXPECT_EQ(options->destination, group + "\\ORCL");
        const std::string record = this->record();
        for (const char* folder : {"datafile", "archivelog", "controlfile"})
            EXPECT_NE(record.find("[mkdir] [+" + group + "\\ORCL\\" + folder + "]"), std::string::npos)
                << folder << "\n" << record;
        EXPECT_NE(record.find("[ls] [+" + group + "\\ORCL\\datafile]"), std::string::npos) << record;
        EXPECT_EQ(record.find("[stop] [diskgroup] [-g] [" + group + "]") != std::string::npos, c.restarted) << record;
        EXPECT_EQ(record.find("[start] [diskgroup] [-g] [" + group + "]") != std::string::npos, c.restarted);
        const std::vector<std::chrono::milliseconds> sleeps = clock_.sleeps();
        const auto pauses = std::count(sleeps.begin() + static_cast<std::ptrdiff_t>(sleepsBefore), sleeps.end(),
                                       std::chrono::milliseconds(30000));
        // A restart of the group brings two pauses of 30 seconds; without a restart there is none.
        EXPECT_EQ(pauses, c.restarted ? 2 : 0);
    }
}

} // namespace
