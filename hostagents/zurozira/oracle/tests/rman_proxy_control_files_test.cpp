/*
 * Checks the RMANProxy methods that copy the control and parameter files, switch hot backup mode
 * and back up and truncate archive logs. The text tests use a subclass that stores each command
 * file and reports the write as failed, so a method stops with -1 and its text can be compared.
 * The run tests use the OracleHost fixture, whose database state is saved before the proxy acts
 * and read back afterwards. Options and instance are shared pointers prepared by small helpers; a
 * test changes them before it builds the proxy.
 */
#include "hostagents/zurozira/oracle/rman_proxy.h"

#include "hostagents/platform/oracle_databases.h"
#include "oracle_host.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using oracle_testing::OracleHost;

// Keeps every command file the proxy composes and writes none, so nothing runs: the texts are what is checked.
class ComposingProxy : public RMANProxy {
public:
    using RMANProxy::RMANProxy;
    // The false stops the proxy before it runs RMAN, which is why composed backups in these tests
    // return -1.
    bool writeCommandFile(const std::string& path, const std::string& text) override
    {
        files.emplace_back(path, text);
        return false;
    }
    // Returns the text of the one file composed and also checks its path, the instance's name
    // directly followed by the file name. With nothing composed it records the failure and returns
    // an empty text, since back() on an empty vector is undefined.
    std::string only(const char* fileName) const
    {
        EXPECT_EQ(files.size(), 1u);
        if (files.empty())
            return "";
        EXPECT_EQ(files.back().first, std::string("C:\\tal_tmp\\rcmd\\ORCL") + fileName);
        return files.back().second;
    }
    std::vector<std::pair<std::string, std::string>> files;
};

std::shared_ptr<OracleInstance> orclInstance(const std::string& options = "")
{
    auto instance = std::make_shared<OracleInstance>("ORCL", "backup", "b4ckup", "sysbackup", "");
    instance->serviceName = "orcl.example.com";
    // The instance options, such as "truncatelog#YES|quorlin#true", decide whether archive logs
    // are deleted after a backup.
    instance->storeOptions(options);
    return instance;
}

std::shared_ptr<RmanBackupOptions> orclOptions()
{
    auto options =
        std::make_shared<RmanBackupOptions>(2, "E:\\stage", "ORCL_", "C:\\tal_tmp\\log\\ORCL_rman.log", nullptr);
    // Ends in a backslash, and the expected paths have just one; a folder without it, as in the
    // next test, gets one added.
    options->parameterFileFolder = "E:\\stage\\params\\";
    return options;
}

TEST(RmanProxyControlFileTexts, CommandFilesReadAsRmanIsToldThem)
{
    struct Case {
        const char* fileName;
        std::function<void(RMANProxy&)> run;
        std::string expected;
    };
    std::string out;
    // Inside RMAN's sql "..." a quote of the SQL statement is written twice, so the trace path
    // stands between doubled quotes, while the format of a plain backup command has single ones.
    // Switching autobackup on and off shares one command file name, whatever that name says. A
    // status query that could not be written reads as off.
    const Case cases[] = {
        {"r_ctr2trace.rcv", [&](RMANProxy& p) { p.backupControlfileToTrace(out); },
         "run {\nallocate channel d1 device type disk;\n"
         "sql \"alter database backup controlfile to trace as ''E:\\stage\\params\\ORCL_controlfile.trace'' reuse\";\n"
         "release channel d1;\n}"},
        {"r_backupctrl.rcv", [&](RMANProxy& p) { p.backupControlfile(out); },
         "run {\nallocate channel d1 device type disk;\n"
         "backup current controlfile format 'E:\\stage\\params\\cf-D_%d-id_%I.ctl' tag 'ORCL_ctl' reuse;\n"
         "release channel d1;\n}"},
        {"r_backupctrl.rcv", [&](RMANProxy& p) { p.backupStandbyControlfile(out); },
         "run {\nallocate channel d1 device type disk;\n"
         "backup current controlfile for standby format 'E:\\stage\\params\\cf-D_%d-id_%I_standby.ctl' tag "
         "'ORCL_standby_ctl' reuse;\nrelease channel d1;\n}"},
        {"r_ctrlautostat.rcv", [&](RMANProxy& p) { EXPECT_FALSE(p.isControlfileAutobackupOn()); },
         "show controlfile autobackup;"},
        {"r_ctrlautobackupoff.rcv", [&](RMANProxy& p) { p.setControlfileAutobackup(true); },
         "configure controlfile autobackup on;"},
        {"r_ctrlautobackupoff.rcv", [&](RMANProxy& p) { p.setControlfileAutobackup(false); },
         "configure controlfile autobackup off;"},
        {"r_archlogcur.rcv", [&](RMANProxy& p) { p.archiveLogCurrent(out); },
         "run {\nsql \"alter system archive log current\";\n}"},
        {"r_hotbackup.rcv", [&](RMANProxy& p) { p.beginHotBackup(out); }, "run {sql \"alter database begin backup\";}"},
        {"r_outhotbackup.rcv", [&](RMANProxy& p) { p.endHotBackup(out); }, "run {sql \"alter database end backup\";}"},
    };
    for (const Case& c : cases) {
        // A new proxy per case, because only() expects exactly one file.
        ComposingProxy proxy(orclInstance(), orclOptions());
        c.run(proxy);
        EXPECT_EQ(proxy.only(c.fileName), c.expected) << c.fileName;
    }
}

TEST(RmanProxyControlFileTexts, FoldersAreLiteralsAndTagsMustReadAsTags)
{
    auto options = orclOptions();
    // The folder has one quote. In the backup command it becomes two. In the trace command it
    // becomes two for the SQL literal and four for the sql text around it, which is what the
    // longer expected string shows.
    options->parameterFileFolder = "E:\\it's";
    ComposingProxy proxy(orclInstance(), options);
    std::string out;
    proxy.backupControlfileToTrace(out);
    proxy.backupControlfile(out);
    ASSERT_EQ(proxy.files.size(), 2u);
    // A quote of the SQL literal is doubled, and doubled again inside RMAN's sql text.
    EXPECT_NE(proxy.files[0].second.find("as ''E:\\it''''s\\ORCL_controlfile.trace'' reuse\""), std::string::npos)
        << proxy.files[0].second;
    EXPECT_NE(proxy.files[1].second.find("format 'E:\\it''s\\cf-D_%d-id_%I.ctl'"), std::string::npos)
        << proxy.files[1].second;

    // What cannot be told safely is refused before anything is written.
    struct Refused {
        const char* name;
        std::string folder;
        std::string tag;
    };
    // A tag must consist of tag characters, so a quote or a blank is refused, not doubled. In a
    // folder a single quote can be doubled, but a double quote would end RMAN's sql text and a
    // line break would split the command.
    for (const Refused& r :
         {Refused{"quote in the tag", "E:\\p", "ORCL' reuse; delete"}, Refused{"blank in the tag", "E:\\p", "OR CL_"},
          Refused{"double quote in the folder", "E:\\a\" b", "ORCL_"},
          Refused{"line break in the folder", "E:\\a\nsql 'x'", "ORCL_"}}) {
        options->parameterFileFolder = r.folder;
        options->tag = r.tag;
        ComposingProxy refusing(orclInstance(), options);
        // A failed write also gives -1, so the check for an empty file list below is what shows
        // the refusal.
        EXPECT_EQ(refusing.backupControlfile(out), -1) << r.name;
        EXPECT_EQ(refusing.backupStandbyControlfile(out), -1) << r.name;
        EXPECT_EQ(refusing.createPfileBackup(out), -1) << r.name;
        EXPECT_TRUE(refusing.files.empty()) << r.name;
    }
}

TEST(RmanProxyControlFileTexts, HotBackupCommandIsOneLine)
{
    // The word is put into the statement as given; beginHotBackup and endHotBackup wrap the result
    // in a run block.
    EXPECT_EQ(RMANProxy::hotBackupCommands("begin"), "sql \"alter database begin backup\";");
    EXPECT_EQ(RMANProxy::hotBackupCommands("end"), "sql \"alter database end backup\";");
}

// ---- archive-log backups ---------------------------------------------------------------------------------------

const std::string kFrom = "2026-03-01 10:00:00";

std::string archiveLogText(const std::shared_ptr<OracleInstance>& instance,
                           const std::shared_ptr<RmanBackupOptions>& options, const std::string& folder = "F:\\arch")
{
    // Composes a backup from the fixed time and returns its text. The -1 is the composer's failed
    // write, not a refusal, which only() confirms by finding the file.
    ComposingProxy proxy(instance, options);
    std::string out;
    EXPECT_EQ(proxy.backupArchiveLogs(kFrom, folder, out), -1);
    return proxy.only("r_backuparchlog.rcv");
}

TEST(RmanProxyArchiveLogTexts, TheWorkedExampleByteForByte)
{
    // The order inside the block matters: channels first, then the crosscheck, the backup, the
    // deletion and last the release, so that logs are deleted after they were backed up. The
    // retention is in hours and divided by 24, because Oracle counts dates in days: "24" becomes
    // 24/24, one day. The count of 1 becomes "backed up 1 times".
    auto options = orclOptions();
    options->quorlinLogBackup = true;
    options->compressedBackupset = true;
    options->crosscheckArchivelog = true;
    options->logPurgeRetention = "24";
    options->logPurgeRetentionNum = "1";
    // The database's time cannot be read here: the retention counts back from the from-time.
    EXPECT_EQ(archiveLogText(orclInstance("truncatelog#YES"), options),
              "run {allocate channel d0 device type disk format 'F:\\arch\\%U' ;\n"
              "allocate channel d1 device type disk format 'F:\\arch\\%U' ;\n"
              "crosscheck archivelog all;backup as compressed backupset archivelog from time "
              "\"to_date('2026-03-01 10:00:00', 'yyyy-mm-dd hh24:mi:ss')\" tag ORCL_arc_log FILESPERSET 1 force;"
              "delete noprompt archivelog until time \"to_date('2026-03-01 10:00:00', 'yyyy-mm-dd hh24:mi:ss') - "
              "24/24\" backed up 1 times to device type disk;release channel d0;\n"
              "release channel d1;\n"
              "}");
}

TEST(RmanProxyArchiveLogTexts, ClausesFollowTheOptions)
{
    // The fragments in present must occur in the text and those in absent must not. They reach
    // over the neighbouring clauses where the order or the blanks matter, as in "force;delete".
    struct Case {
        const char* name;
        std::string instanceOptions;
        std::function<void(RmanBackupOptions&)> set;
        bool childBackup;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // Deletion needs truncatelog set to yes, in either case of letters tried here. If the instance
    // is managed by quorlin, it also needs the quorlin log backup, so that a plain backup leaves
    // those logs to it. Without a retention the limit is 'sysdate-1'. A count of 0 is raised to 1,
    // because otherwise logs without a backup could be deleted, and files per set of 0 or -3
    // become 1.
    const Case cases[] = {
        {"quorlin-managed without quorlin log backup writes no delete",
         "truncatelog#YES|quorlin#true",
         [](RmanBackupOptions&) {},
         false,
         {"tag ORCL_arc_db"},
         {"delete"}},
        {"quorlin log backup truncates a quorlin-managed database",
         "truncatelog#yes|quorlin#TRUE",
         [](RmanBackupOptions& o) { o.quorlinLogBackup = true; },
         false,
         {"tag ORCL_arc_log", "force;delete noprompt archivelog until time 'sysdate-1' backed up 1 times"},
         {}},
        {"no retention and no count: sysdate-1, once backed up",
         "truncatelog#YES",
         [](RmanBackupOptions&) {},
         false,
         {"delete noprompt archivelog until time 'sysdate-1' backed up 1 times to device type disk;release"},
         {}},
        {"a count of 0 still needs one backup",
         "truncatelog#YES",
         [](RmanBackupOptions& o) { o.logPurgeRetentionNum = "0"; },
         false,
         {"'sysdate-1' backed up 1 times"},
         {}},
        {"a count of 3",
         "truncatelog#YES",
         [](RmanBackupOptions& o) { o.logPurgeRetentionNum = "3"; },
         false,
         {"'sysdate-1' backed up 3 times to device type disk;"},
         {}},
        {"no truncation asked", "truncatelog#no", [](RmanBackupOptions&) {}, false, {}, {"delete"}},
        {"files per set 0", "", [](RmanBackupOptions& o) { o.filesPerSet = 0; }, false, {" FILESPERSET 1 force;"}, {}},
        {"files per set -3",
         "",
         [](RmanBackupOptions& o) { o.filesPerSet = -3; },
         false,
         {" FILESPERSET 1 force;"},
         {}},
        {"files per set 8", "", [](RmanBackupOptions& o) { o.filesPerSet = 8; }, false, {" FILESPERSET 8 force;"}, {}},
        {"uncompressed leaves two blanks",
         "",
         [](RmanBackupOptions&) {},
         false,
         {"backup  archivelog from time"},
         {"crosscheck"}},
        {"skip inaccessible",
         "",
         [](RmanBackupOptions& o) { o.skipInaccessibleLogs = "TRUE"; },
         false,
         {" force skip inaccessible;"},
         {}},
        {"asm destination",
         "",
         [](RmanBackupOptions& o) { o.asmDestination = true; },
         false,
         {"format 'F:\\arch\\%u' ;"},
         {}},
        {"child backup",
         "",
         [](RmanBackupOptions&) {},
         true,
         {"crosscheck archivelog all;delete noprompt expired archivelog all;backup"},
         {}},
        {"child backup with cross-check asked",
         "",
         [](RmanBackupOptions& o) {
             o.quorlinLogBackup = true;
             // The child backup already brings its own crosscheck, so asking for one as well must
             // not write the command twice.
             o.crosscheckArchivelog = true;
         },
         true,
         {"' ;\ncrosscheck archivelog all;delete noprompt expired archivelog all;backup"},
         {}},
    };
    for (const Case& c : cases) {
        auto options = orclOptions();
        c.set(*options);
        auto instance = orclInstance(c.instanceOptions);
        instance->childBackup = c.childBackup;
        const std::string text = archiveLogText(instance, options);
        for (const std::string& part : c.present)
            EXPECT_NE(text.find(part), std::string::npos) << c.name << "\n" << text;
        for (const std::string& part : c.absent)
            EXPECT_EQ(text.find(part), std::string::npos) << c.name << "\n" << text;
        // Holds for every case above: the second search starts one character past the first hit,
        // so a hit there is a repeated command.
        const size_t first = text.find("crosscheck archivelog all;");
        if (first != std::string::npos) {
            EXPECT_EQ(text.find("crosscheck archivelog all;", first + 1), std::string::npos) << c.name;
        }
    }
}

TEST(RmanProxyArchiveLogTexts, WhatCannotBeToldSafelyIsRefused)
{
    struct Case {
        const char* name;
        std::string from;
        std::string folder;
        std::function<void(RmanBackupOptions&)> set;
    };
    // The from-time must read as a date and time, so even the SQL word sysdate is refused. The
    // retention must be plain hours and the count a plain number, as both are written into the
    // delete clause without quotes.
    const Case cases[] = {
        {"from time not a time", "sysdate", "F:\\arch", [](RmanBackupOptions&) {}},
        {"from time with a quote", "2026-03-01 10:00:0'", "F:\\arch", [](RmanBackupOptions&) {}},
        {"retention not hours", kFrom, "F:\\arch", [](RmanBackupOptions& o) { o.logPurgeRetention = "1/24\";x"; }},
        {"count not a number", kFrom, "F:\\arch", [](RmanBackupOptions& o) { o.logPurgeRetentionNum = "1 times;"; }},
        {"folder with a line break", kFrom, "F:\\a\nx", [](RmanBackupOptions&) {}},
    };
    for (const Case& c : cases) {
        auto options = orclOptions();
        c.set(*options);
        // Truncation is asked here so that the retention and the count have a place in the text.
        ComposingProxy proxy(orclInstance("truncatelog#YES"), options);
        // Shows that a refusal also clears the caller's output, so an old message is not taken for
        // this call's.
        std::string out = "stale";
        EXPECT_EQ(proxy.backupArchiveLogs(c.from, c.folder, out), -1) << c.name;
        EXPECT_TRUE(proxy.files.empty()) << c.name;
        EXPECT_EQ(out, "") << c.name;
    }
    // A quote in the folder is doubled inside the channels' format.
    EXPECT_NE(archiveLogText(orclInstance(), orclOptions(), "F:\\o'brien").find("format 'F:\\o''brien\\%U' ;"),
              std::string::npos);
}

// ---- runs over the stand-in ----------------------------------------------------------------------------------

namespace fs = std::filesystem;
using oracle_testing::fileText;

class RmanProxyBackupRuns : public OracleHost {
protected:
    void SetUp() override
    {
        // The base prepares the host that save() and drive() rely on, so it comes first. The two
        // folders are the targets for control files and for archive logs; the tests name them
        // C:\stage and C:\arch.
        OracleHost::SetUp();
        orcl_ = oracle_testing::archivingOrcl();
        save(orcl_);
        fs::create_directories(drive() / "stage");
        fs::create_directories(drive() / "arch");
    }
    // Where the host keeps what the proxy calls C:\.
    fs::path drive() const { return root_.path() / "drives/C"; }
    std::shared_ptr<RmanBackupOptions> stageOptions() const
    {
        auto options =
            std::make_shared<RmanBackupOptions>(2, "C:\\stage", "ORCL_", "C:\\tal_tmp\\log\\ORCL_rman.log", nullptr);
        options->parameterFileFolder = "C:\\stage";
        return options;
    }
    static platform::OracleDatabase current() { return oracle_testing::currentOrcl(); }
    static std::vector<std::string> backupStates() { return oracle_testing::datafileBackupStates(); }

    // The test's own copy of the database. A change takes effect when it is saved, and current()
    // reads back what a run has made of it.
    platform::OracleDatabase orcl_;
};

TEST_F(RmanProxyBackupRuns, HotBackupModeBeginsAndEndsForEveryDatafile)
{
    RMANProxy proxy(orclInstance(), stageOptions());
    std::string output;
    EXPECT_FALSE(proxy.isInHotBackupMode());
    EXPECT_EQ(proxy.beginHotBackup(output), 0) << output;
    EXPECT_EQ(backupStates(), (std::vector<std::string>{"ACTIVE", "ACTIVE"}));
    EXPECT_TRUE(proxy.isInHotBackupMode());
    // A second begin fails with Oracle's own error, because the files are already in backup mode,
    // and the error text reaches the caller through the output. The second end below fails
    // likewise.
    EXPECT_EQ(proxy.beginHotBackup(output), -1);
    EXPECT_NE(output.find("ORA-01146"), std::string::npos) << output;

    EXPECT_EQ(proxy.endHotBackup(output), 0) << output;
    EXPECT_EQ(backupStates(), (std::vector<std::string>{"NOT ACTIVE", "NOT ACTIVE"}));
    EXPECT_FALSE(proxy.isInHotBackupMode());
    EXPECT_EQ(proxy.endHotBackup(output), -1);
    EXPECT_NE(output.find("ORA-01142"), std::string::npos) << output;
    EXPECT_NE(record().find("command file text run {sql \"alter database end backup\";}\n"), std::string::npos)
        << record();
}

TEST_F(RmanProxyBackupRuns, HotBackupModeIsYesOnlyForAPlainCountAboveZero)
{
    RMANProxy proxy(orclInstance(), stageOptions());
    // The answer has to be a number from end to end: "1 file" is refused although it starts with a
    // digit, and a negative count does not mean yes.
    for (const auto& [answer, yes] : {std::pair<std::string, bool>{"2", true},
                                      {"0", false},
                                      {"-1", false},
                                      {"1 file", false},
                                      {"one", false}}) {
        // Replaces the script the proxy runs. Heading and feedback are off, so the answer is the
        // only thing printed.
        writeScript("checkHotBackupMode.sql",
                    "SET HEADING OFF\nSET FEEDBACK OFF\nSET PAGESIZE 0\nselect '" + answer + "' from dual;\n");
        EXPECT_EQ(proxy.isInHotBackupMode(), yes) << answer;
    }
}

TEST_F(RmanProxyBackupRuns, ControlFileAndParameterFileCopiesLandInTheFolder)
{
    orcl_.dbid = "1593416541";
    save(orcl_);
    RMANProxy proxy(orclInstance(), stageOptions());
    std::string output;
    ASSERT_EQ(proxy.backupControlfile(output), 0) << output;
    // The copy is named after the database's own DBID, as v$database answers it.
    const std::string dbid = orcl_.dbid;
    EXPECT_NE(output.find("(DBID=" + dbid + ")"), std::string::npos) << output;
    // The name the restore side looks for, in upper case as Oracle on Windows writes it.
    const fs::path copy = drive() / "stage" / ("CF-D_ORCL-ID_" + dbid + ".CTL");
    EXPECT_NE(fileText(copy).find("tag=ORCL_CTL"), std::string::npos) << copy;

    ASSERT_EQ(proxy.backupStandbyControlfile(output), 0) << output;
    EXPECT_TRUE(fs::exists(drive() / "stage" / ("CF-D_ORCL-ID_" + dbid + "_STANDBY.CTL")));

    ASSERT_EQ(proxy.backupControlfileToTrace(output), 0) << output;
    EXPECT_NE(fileText(drive() / "stage/ORCL_controlfile.trace").find("CREATE CONTROLFILE"), std::string::npos);

    ASSERT_EQ(proxy.createPfileBackup(output), 0) << output;
    EXPECT_NE(fileText(drive() / "stage/ORCL__backup.ora").find("*.db_name='ORCL'"), std::string::npos);

    EXPECT_FALSE(proxy.isControlfileAutobackupOn());
    // Each change is read back through a separate query, so the setting is shown to have reached
    // the database and not just the proxy.
    EXPECT_EQ(proxy.setControlfileAutobackup(true), 0);
    EXPECT_TRUE(proxy.isControlfileAutobackupOn());
    EXPECT_EQ(proxy.setControlfileAutobackup(false), 0);
    EXPECT_FALSE(proxy.isControlfileAutobackupOn());
}

TEST_F(RmanProxyBackupRuns, AQuoteInTheFolderNamesThatFolderAndNoOther)
{
    fs::create_directories(drive() / "it's");
    auto options = stageOptions();
    options->parameterFileFolder = "C:\\it's";
    RMANProxy proxy(orclInstance(), options);
    std::string output;
    ASSERT_EQ(proxy.backupControlfileToTrace(output), 0) << output;
    ASSERT_EQ(proxy.backupControlfile(output), 0) << output;
    ASSERT_EQ(proxy.createPfileBackup(output), 0) << output;
    std::set<std::string> names;
    // Eight characters are enough to tell the three copies apart and leave out the DBID.
    for (const auto& entry : fs::directory_iterator(drive() / "it's"))
        names.insert(entry.path().filename().string().substr(0, 8));
    EXPECT_EQ(names, (std::set<std::string>{"ORCL_con", "CF-D_ORC", "ORCL__ba"}));
    // This is the folder a literal cut off at its quote would have named.
    EXPECT_FALSE(fs::exists(drive() / "it"));
}

TEST_F(RmanProxyBackupRuns, StandbyControlFileIsNotCopiedOnAStandby)
{
    orcl_.role = "PHYSICAL STANDBY";
    orcl_.archivelogs = {{"1", "41", "2026-03-01 08:30:00", "2026-03-01 09:30:00", "1024", "0"},
                         {"2", "7", "2026-03-01 08:30:00", "2026-03-01 09:30:00", "1024", "0"},
                         {"1", "42", "2026-03-01 09:30:00", "2026-03-01 10:30:00", "1024", "0"}};
    save(orcl_);
    auto instance = orclInstance();
    // The role is not known to a new instance; isStandby() answers from what this call reads.
    instance->processOpenMode();
    ASSERT_TRUE(instance->isStandby());
    RMANProxy proxy(instance, stageOptions());
    std::string output = "stale";
    // Skipping is a success, not an error: no command file, no copy, and the old output cleared.
    EXPECT_EQ(proxy.backupStandbyControlfile(output), 0);
    EXPECT_EQ(output, "");
    EXPECT_FALSE(fs::exists(drive() / "tal_tmp/rcmd/ORCLr_backupctrl.rcv"));
    EXPECT_TRUE(fs::is_empty(drive() / "stage"));

    // A standby answers what it received.
    ASSERT_EQ(proxy.queryLogSequences(output), 0) << output;
    // One line per thread with its highest sequence: thread 1 has 41 and 42 and answers 42.
    EXPECT_EQ(output, "1 42\n2 7");
    EXPECT_NE(record().find("getDGLogReceived.sql"), std::string::npos) << record();
}

TEST_F(RmanProxyBackupRuns, ArchiveLogBackupMakesAPiecePerLogAndTruncatesOnlyBackedUpLogs)
{
    // 8 is older than the retention only counted from the database's time (the stand-in's clock), not from the
    // from-time; 11 and 12 are newer than both.
    orcl_.archivelogs = {{"1", "8", "2026-03-01 08:30:00", "2026-03-01 09:30:00", "1024", "2"},
                         {"1", "9", "2019-05-01 00:00:00", "2019-05-01 01:00:00", "1024", "1"},
                         {"1", "10", "2019-05-01 01:00:00", "2019-05-01 02:00:00", "1024", "0"},
                         {"1", "11", "2099-03-01 10:30:00", "2099-03-01 11:00:00", "1024", "0"},
                         {"1", "12", "2099-03-01 11:00:00", "2099-03-01 12:00:00", "1024", "0"}};
    save(orcl_);
    auto options = stageOptions();
    options->quorlinLogBackup = true;
    // One hour. Counted from the from-time the limit would be 09:00, before log 8 ended at 09:30,
    // so log 8 disappears only if the proxy asked the database for its time.
    options->logPurgeRetention = "1";
    RMANProxy proxy(orclInstance("truncatelog#YES"), options);
    std::string output;
    ASSERT_EQ(proxy.backupArchiveLogs(kFrom, "C:\\arch", output), 0) << output;
    // As RMAN reads it: CR LF after the channel lines only.
    const std::string file = fileText(drive() / "tal_tmp/rcmd/ORCLr_backuparchlog.rcv");
    // A find from the back limited to position 0 is a test for a prefix.
    EXPECT_EQ(file.rfind("run {allocate channel d0 device type disk format 'C:\\arch\\%U' ;\r\n"
                         "allocate channel d1 device type disk format 'C:\\arch\\%U' ;\r\nbackup  archivelog",
                         0),
              0u)
        << file;
    EXPECT_NE(file.find(" backed up 1 times to device type disk;release channel d0;\r\nrelease channel d1;\r\n}"),
              std::string::npos)
        << file;

    std::vector<std::string> pieces;
    for (const auto& entry : fs::directory_iterator(drive() / "arch")) {
        EXPECT_NE(fileText(entry.path()).find("tag=ORCL_ARC_LOG"), std::string::npos) << entry.path();
        pieces.push_back(entry.path().filename().string());
    }
    // Logs 11 and 12 lie after the from-time, and with one file per set each gets its own piece.
    EXPECT_EQ(pieces.size(), 2u);
    // The log before the retention that was never backed up stays; the one backed up goes.
    std::vector<std::string> left;
    for (const platform::OracleArchivelog& log : current().archivelogs)
        left.push_back(log.sequence + ":" + log.backups);
    // The last figure is the number of backups. Logs 8 and 9 were old and backed up, so they are
    // gone; 11 and 12 rose from 0 to 1 through this run.
    EXPECT_EQ(left, (std::vector<std::string>{"10:0", "11:1", "12:1"}));

    // The sequences as the script reads them, after one more log switch.
    ASSERT_EQ(proxy.archiveLogCurrent(output), 0) << output;
    ASSERT_EQ(proxy.queryLogSequences(output), 0) << output;
    // The switch archived sequence 13, now the highest of the only thread.
    EXPECT_EQ(output, "1 13");
}

} // namespace
