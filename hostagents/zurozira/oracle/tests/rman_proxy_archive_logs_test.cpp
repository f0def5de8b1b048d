/*
 * Checks how RMANProxy backs up archive logs, crosschecks and deletes those backups, and finds
 * foreign backup sets. The first group of tests compares composed command files and queries with
 * fixed texts, using a proxy subclass that keeps the texts and reports the write as failed, so
 * that RMAN is not started. The second group runs the proxy on the RmanStageTest fixture, with its
 * drives as folders and its tools replaceable by scripts, and looks at the files, log and record
 * left behind. File ages there are measured against a standing clock that a test installs before
 * it calls the proxy.
 */
#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/oracle/rman_proxy.h"
#include "rman_stage.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <set>

namespace {

using oracle_testing::RmanStageTest;
namespace fs = std::filesystem;

// Keeps every command file the proxy composes and writes none, so nothing runs: the texts are what is checked.
class ArchiveLogComposer : public RMANProxy {
public:
    using RMANProxy::RMANProxy;
    // Returning false tells the proxy that the file could not be written, so it stops with -1
    // before it runs a tool.
    bool writeCommandFile(const std::string& path, const std::string& text) override
    {
        files.emplace_back(path, text);
        return false;
    }
    std::vector<std::pair<std::string, std::string>> files;
};

std::shared_ptr<OracleInstance> archiveLogInstance()
{
    auto instance = std::make_shared<OracleInstance>("ORCL", "backup", "b4ckup", "sysbackup", "");
    instance->serviceName = "orcl.example.com";
    return instance;
}

std::shared_ptr<RmanBackupOptions> archiveLogOptions()
{
    // The leading 2 is the channel count, which yields d0 and d1 in the archive-log texts unless a
    // case sets archiveChannelCount.
    auto options = std::make_shared<RmanBackupOptions>(2, "E:\\stage", "ORCL_", "C:\\tal_tmp\\log\\ORCL_rman.log");
    options->archiveLogDestination = "E:\\logs";
    return options;
}

const std::string kFromTime = "2026-03-01 10:00:00";

TEST(RmanProxyArchiveLogBackupTexts, CommandFilesAreTheGoldenTexts)
{
    struct Case {
        const char* name;
        std::function<void(RmanBackupOptions&)> set;
        std::function<int32_t(RMANProxy&)> run;
        std::string file;
        std::string expected;
    };
    std::string out;
    // The folder already ends in a backslash, and the expected format 'F:\arch\%U' shows that no
    // second one is added.
    const auto catchUp = [&](RMANProxy& p) { return p.backupArchivelogFromTime(kFromTime, "F:\\arch\\", out); };
    const std::string from = " archivelog from time \"to_date('2026-03-01 10:00:00', 'yyyy-mm-dd hh24:mi:ss')\"";
    // Together the cases fix how options become clauses. The tag ends in _arc_log for a quorlin
    // log backup and in _arc_db otherwise; only "TRUE" of the two values tried adds "skip
    // inaccessible"; and FILESPERSET is 1 when the options do not set it. Line breaks and blanks
    // are compared too, so a harmless change of layout in the proxy fails here.
    const Case cases[] = {
        {"two channels, FILESPERSET 4, TRUE skips",
         [](RmanBackupOptions& o) {
             o.filesPerSet = 4;
             o.skipInaccessibleLogs = "TRUE";
         },
         catchUp, "r_catchuparchlog.rcv",
         "run {allocate channel d0 device type disk format 'F:\\arch\\%U' ;\n"
         "allocate channel d1 device type disk format 'F:\\arch\\%U' ;\n"
         "backup as backupset" +
             from +
             " tag ORCL_arc_db FILESPERSET 4 force skip inaccessible;release channel d0;\nrelease channel d1;\n}"},
        {"no channels, FILESPERSET 1, 'yes' does not skip, compressed log backup",
         [](RmanBackupOptions& o) {
             // With no channels the block has neither allocate nor release lines and starts
             // directly with the backup command.
             o.archiveChannelCount = 0;
             o.skipInaccessibleLogs = "yes";
             o.compressedBackupset = true;
             o.quorlinLogBackup = true;
         },
         catchUp, "r_catchuparchlog.rcv",
         "run {backup as compressed backupset" + from + " tag ORCL_arc_log FILESPERSET 1 force;}"},
        {"ASM destination, the destination as folder, a quote doubled",
         [](RmanBackupOptions& o) {
             o.archiveChannelCount = 1;
             // An ASM destination takes the lower-case %u in place of %U. The empty folder passed
             // by this case makes the proxy fall back to options.destination.
             o.asmDestination = true;
             o.destination = "+DATA/it's";
         },
         [&](RMANProxy& p) { return p.backupArchivelogFromTime(kFromTime, "", out); }, "r_catchuparchlog.rcv",
         "run {allocate channel d0 device type disk format '+DATA/it''s\\%u' ;\nbackup as backupset" + from +
             " tag ORCL_arc_db FILESPERSET 1 force;release channel d0;\n}"},
        {"uncatalog by tag", [](RmanBackupOptions&) {}, [](RMANProxy& p) { return p.uncatalogBackupPieces("OTHER_7"); },
         "r_uncatbackup.rcv", "run {\nchange backuppiece tag 'OTHER_7' uncatalog;\n}"},
        {"crosscheck asked", [](RmanBackupOptions& o) { o.crosscheckBackupOfArchivelog = true; },
         [&](RMANProxy& p) { return p.crosscheckArchiveBackup(out); }, "r_crosscheckarchivebackup.rcv",
         "run {\nallocate channel d1 device type disk;\nallocate channel d2 device type disk;\n"
         "crosscheck backup of archivelog all;\ndelete noprompt expired backup of archivelog all;\n"
         "release channel d1;\nrelease channel d2;\n}\n"},
        {"deletion of \"0\" keeps 7 days", [](RmanBackupOptions&) {},
         [&](RMANProxy& p) { return p.deleteArchivelogBackups("0", out); }, "r_deletelog.rcv",
         "run {\nallocate channel d1 device type disk;\ncatalog start with 'E:\\logs' noprompt;\n"
         "DELETE NOPROMPT BACKUP OF ARCHIVELOG until time 'SYSDATE - 7';\nrelease channel d1;\n}"},
        {"deletion with the archive-log crosscheck and a quoted folder",
         [](RmanBackupOptions& o) {
             // The crosscheck comes before the catalog and delete commands. In the folder the
             // quote is doubled, as an RMAN literal needs, and the closing backslash stays single.
             o.crosscheckArchivelog = true;
             o.archiveLogDestination = "E:\\o'logs\\";
         },
         [&](RMANProxy& p) { return p.deleteArchivelogBackups("3", out); }, "r_deletelog.rcv",
         "run {\nallocate channel d1 device type disk;\ncrosscheck archivelog all;\n"
         "catalog start with 'E:\\o''logs\\' noprompt;\n"
         "DELETE NOPROMPT BACKUP OF ARCHIVELOG until time 'SYSDATE - 3';\nrelease channel d1;\n}"},
    };
    for (const Case& c : cases) {
        // Fresh options for each case, so that what one case sets does not reach the next.
        auto options = archiveLogOptions();
        c.set(*options);
        ArchiveLogComposer proxy(archiveLogInstance(), options);
        EXPECT_EQ(c.run(proxy), -1) << c.name; // nothing written, nothing run
        // Must stop the test when nothing was kept, because the next lines index the first entry.
        ASSERT_EQ(proxy.files.size(), 1u) << c.name;
        EXPECT_EQ(proxy.files[0].first, std::string("C:\\tal_tmp\\rcmd\\ORCL") + c.file) << c.name;
        EXPECT_EQ(proxy.files[0].second, c.expected) << c.name;
    }
}

TEST(RmanProxyArchiveLogBackupTexts, DailyCrosscheckRunsOnlyAfterANewerDatabaseBackup)
{
    // The daily crosscheck needs three things: backups present, both end times nonzero, and a
    // database backup strictly newer than the log backup. So 3000 against 2000 runs, while 2000
    // against 2000 and 3000 against 0 do not.
    struct Case {
        uint64_t db;
        uint64_t log;
        bool present;
        bool runs;
    };
    for (const Case& c : {Case{1000, 2000, true, false}, Case{3000, 2000, true, true}, Case{2000, 2000, true, false},
                          Case{0, 2000, true, false}, Case{3000, 0, true, false}, Case{3000, 2000, false, false}}) {
        auto options = archiveLogOptions();
        options->crosscheckBackupOfArchivelogDaily = true;
        options->crosscheckBackupOfArchivelog = false; // not consulted by the daily rule
        options->prevDbEndPit = c.db;
        options->prevLogEndPit = c.log;
        options->archiveLogBackupsPresent = c.present;
        ArchiveLogComposer proxy(archiveLogInstance(), options);
        // Preset to show that the output is cleared even when the crosscheck is skipped.
        std::string out = "stale";
        const int32_t status = proxy.crosscheckArchiveBackup(out);
        EXPECT_EQ(proxy.files.size(), c.runs ? 1u : 0u) << c.db << " " << c.log << " " << c.present;
        EXPECT_EQ(status, c.runs ? -1 : 0) << c.db << " " << c.log;
        EXPECT_TRUE(out.empty());
    }
    // With neither the daily nor the plain option set, doing nothing counts as success: status 0
    // and no command file.
    ArchiveLogComposer plain(archiveLogInstance(), archiveLogOptions());
    std::string out;
    EXPECT_EQ(plain.crosscheckArchiveBackup(out), 0);
    EXPECT_TRUE(plain.files.empty());
}

TEST(RmanProxyArchiveLogBackupTexts, QueriesAreTheGoldenTexts)
{
    RMANProxy proxy(archiveLogInstance(), archiveLogOptions());
    // The reference time is in seconds counted from Julian day 0. The query splits it into day and
    // rest: 212345678901 / 86400 gives day 2457704 for the 'J' format, and the remaining 53301
    // seconds, divided by 86400, are added as a fraction of a day, 14:48:21.
    EXPECT_EQ(proxy.backupSetTagsQuery("212345678901"),
              "set pages 0\nset head off\nset feed off\nset timing off\nset echo off\n"
              "select distinct tag from v$backup_files where backup_type = 'BACKUP SET' AND file_type = 'PIECE' and "
              "tag not like upper('ORCL_%') and upper(fname) like upper('%E:\\stage\\datafile%') and completion_time > "
              "to_date(trunc(212345678901/86400), 'J') + ((212345678901 - trunc(212345678901/86400)*86400)/86400);\n"
              "exit;");
    // The two NLS settings make the comparison of the handle ignore case, since Windows paths may
    // differ in it. They must precede the select in the same session. Only the two sequences given
    // are looked up, not the range between them.
    EXPECT_EQ(RMANProxy::logBackupCheckQuery("E:\\it's\\ORCL", "1", 12, 15),
              "set pages 0\nset head off\nset timing off\nset echo off\nset feed off\nset numwidth 18\n"
              "alter session set NLS_COMP=LINGUISTIC;\nalter session set NLS_SORT=BINARY_CI;\n"
              "select trim(count(distinct r.sequence#)) from v$backup_piece p, v$backup_redolog r where "
              "r.set_stamp = p.set_stamp and "
              "r.set_count = p.set_count and handle like 'E:\\it''s\\ORCL%' and thread#=1 and sequence# in (12,15) "
              "order by r.thread#, r.sequence#;\nexit;");
}

TEST(RmanProxyArchiveLogBackupTexts, WhatCannotBeToldSafelyIsRefusedBeforeAnythingIsWritten)
{
    std::string out;
    struct Case {
        const char* name;
        std::function<void(RmanBackupOptions&)> set;
        std::function<int32_t(RMANProxy&)> run;
    };
    // Each value would break out of the literal, number or line it is put into. A quote in a
    // folder can be doubled and is accepted elsewhere; a line break cannot, and in tags, times and
    // retentions a quote is refused outright.
    const Case cases[] = {
        {"from time with a quote", [](RmanBackupOptions&) {},
         [&](RMANProxy& p) { return p.backupArchivelogFromTime("2026-03-01 10:00:00'", "F:\\a", out); }},
        {"folder with a line break", [](RmanBackupOptions&) {},
         [&](RMANProxy& p) { return p.backupArchivelogFromTime(kFromTime, "F:\\a\n}delete", out); }},
        {"tag with a quote", [](RmanBackupOptions&) {},
         [&](RMANProxy& p) { return p.uncatalogBackupPieces("X' uncatalog; delete"); }},
        {"retention that is not a number", [](RmanBackupOptions&) {},
         [&](RMANProxy& p) { return p.deleteArchivelogBackups("7'; delete", out); }},
        {"negative retention", [](RmanBackupOptions&) {},
         [&](RMANProxy& p) { return p.deleteArchivelogBackups("-3", out); }},
        {"archive-log folder with a line break", [](RmanBackupOptions& o) { o.archiveLogDestination = "E:\\a\nx"; },
         [&](RMANProxy& p) { return p.deleteArchivelogBackups("3", out); }},
        {"reference time that is not a number", [](RmanBackupOptions&) {},
         [&](RMANProxy& p) { return p.getRmanBackupsetTag("1) or (1=1", out); }},
        {"options tag that is not a tag", [](RmanBackupOptions& o) { o.tag = "OR'CL"; },
         [&](RMANProxy& p) { return p.getRmanBackupsetTag("212345678901", out); }},
    };
    for (const Case& c : cases) {
        auto options = archiveLogOptions();
        c.set(*options);
        ArchiveLogComposer proxy(archiveLogInstance(), options);
        EXPECT_EQ(c.run(proxy), -1) << c.name;
        // The composer's failed write gives -1 as well, so only the empty list proves that the
        // proxy refused before composing a file.
        EXPECT_TRUE(proxy.files.empty()) << c.name;
    }
    // This function returns text rather than a status, so its refusal is an empty query.
    EXPECT_EQ(RMANProxy::logBackupCheckQuery("E:\\p", "1 or 1=1", 1, 2), "");
    EXPECT_EQ(RMANProxy::logBackupCheckQuery("E:\\p\n", "1", 1, 2), "");
}

// A clock that stands at one second.
class StandingClock : public platform::Clock {
public:
    explicit StandingClock(int64_t seconds) : at_(std::chrono::seconds(seconds)) {}
    std::chrono::system_clock::time_point now() override { return at_; }
    // Steady time runs on, so only dates and file ages are frozen.
    std::chrono::steady_clock::time_point steadyNow() override { return std::chrono::steady_clock::now(); }
    void sleepFor(std::chrono::milliseconds) override {}

private:
    std::chrono::system_clock::time_point at_;
};

class RmanProxyArchiveLogRuns : public RmanStageTest {
protected:
    void TearDown() override
    {
        // The platform holds a pointer to clock_, a member of this fixture, so it is taken back
        // before the fixture is destroyed.
        platform::setClock(nullptr);
        RmanStageTest::TearDown();
    }
    // A file last written the given seconds before the standing clock's time.
    void writeAged(const fs::path& file, int64_t secondsAgo)
    {
        // The temporary stream is closed at the end of this statement; a later flush would
        // overwrite the time set below.
        std::ofstream(file) << "piece";
        const struct timespec times[2] = {{kNow - secondsAgo, 0}, {kNow - secondsAgo, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
    }
    std::set<std::string> left(const fs::path& folder) const
    {
        // Lists the folder's own entries, subfolders and links included, without descending.
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        return names;
    }

    static constexpr int64_t kNow = 1900000000;
    static constexpr int64_t kDay = 86400;
    StandingClock clock_{kNow};
};

TEST_F(RmanProxyArchiveLogRuns, FileLevelDeletionRemovesOnlyOldPlainFilesOfTheFolder)
{
    // The folder holds one entry for each reason to stay or go: a file exactly eight days old, one
    // a second younger, an old file in a subfolder, and a link to an old file outside. Neither the
    // subfolder nor the link may be followed.
    const fs::path logs = drive("E") / "logs";
    fs::create_directories(logs / "old_folder");
    writeAged(logs / "eight_days", 8 * kDay);
    writeAged(logs / "almost_eight", 8 * kDay - 1);
    writeAged(logs / "a_year", 365 * kDay);
    writeAged(logs / "old_folder/inside", 365 * kDay);
    writeAged(drive("E") / "elsewhere", 365 * kDay);
    fs::create_symlink(drive("E") / "elsewhere", logs / "old_link");
    platform::setClock(&clock_);

    auto options = stageOptions();
    options->archiveLogDestination = "E:\\logs\\";
    // Despite its name, this option also decides whether files are deleted at file level; the next
    // test shows the run without it.
    options->crosscheckBackupOfArchivelog = true;
    RMANProxy proxy(backupAccount(), options);
    // "0" keeps seven days at RMAN and so eight at file level, once RMAN has deleted its backups.
    std::string output;
    writeTool("rman", "exit 1");
    EXPECT_NE(proxy.deleteArchivelogBackups("0", output), 0);
    // The five are eight_days, almost_eight, a_year, old_folder and old_link.
    EXPECT_EQ(left(logs).size(), 5u); // a failed RMAN run deletes nothing at file level
    writeTool("rman", "exit 0");
    EXPECT_EQ(proxy.deleteArchivelogBackups("0", output), 0) << output;
    // As RMAN read it, every line break a CR LF.
    EXPECT_EQ(commandFile("r_deletelog.rcv"),
              "run {\r\nallocate channel d1 device type disk;\r\ncatalog start with 'E:\\logs\\' noprompt;\r\n"
              "DELETE NOPROMPT BACKUP OF ARCHIVELOG until time 'SYSDATE - 7';\r\nrelease channel d1;\r\n}");
    // The age limit is inclusive: 8 * 86400 seconds is deleted, one second less is kept.
    EXPECT_EQ(left(logs), (std::set<std::string>{"almost_eight", "old_folder", "old_link"}));
    EXPECT_TRUE(fs::exists(logs / "old_folder/inside"));
    EXPECT_TRUE(fs::exists(drive("E") / "elsewhere"));
    EXPECT_NE(log_.text().find("Deleted 2 archivelog backup files at filesystem level for E:\\logs\\"),
              std::string::npos)
        << log_.text();

    // Retention "3" takes four days; anything not a number counts as none, so one day.
    writeAged(logs / "five_days", 5 * kDay);
    // At "3" the limit is four days, so five_days goes and so does almost_eight, left over from
    // the first run. With "x" the limit is one day, which two_days exceeds.
    writeAged(logs / "two_days", 2 * kDay);
    EXPECT_EQ(proxy.deleteArchivelogBackupFromFilesystem("3"), 0);
    EXPECT_EQ(left(logs), (std::set<std::string>{"old_folder", "old_link", "two_days"}));
    EXPECT_EQ(proxy.deleteArchivelogBackupFromFilesystem("x"), 0);
    EXPECT_EQ(left(logs), (std::set<std::string>{"old_folder", "old_link"}));
}

TEST_F(RmanProxyArchiveLogRuns, FileLevelDeletionLeavesUnnamedAndRootFoldersAndUnaskedRunsAlone)
{
    writeAged(drive("E") / "root_file", 365 * kDay);
    fs::create_directories(drive("E") / "logs");
    writeAged(drive("E") / "logs/old", 365 * kDay);
    platform::setClock(&clock_);
    // Different spellings of a drive's root, some through "." or "..", some with a device prefix,
    // and the empty folder. They are passed over with status 0, not reported as errors. The
    // crosscheck option is on, so the folder alone is what stops the deletion.
    for (const char* folder : {"", "E:\\", "E:", "E:\\logs\\..\\", "E:\\.\\", "E:\\.", "E:/./", "\\\\?\\E:\\",
                               "\\\\.\\E:\\.", "\\\\?\\E:\\logs\\..", "E:\\.\\.\\"}) {
        auto options = stageOptions();
        options->archiveLogDestination = folder;
        options->crosscheckBackupOfArchivelog = true;
        RMANProxy proxy(backupAccount(), options);
        EXPECT_EQ(proxy.deleteArchivelogBackupFromFilesystem("0"), 0) << folder;
        EXPECT_TRUE(fs::exists(drive("E") / "root_file")) << folder;
    }
    auto options = stageOptions();
    options->archiveLogDestination = "E:\\logs";
    // The folder is a proper one here and the file a year old, but the crosscheck option was not
    // set.
    RMANProxy unasked(backupAccount(), options);
    EXPECT_EQ(unasked.deleteArchivelogBackupFromFilesystem("0"), 0);
    EXPECT_TRUE(fs::exists(drive("E") / "logs/old"));
}

TEST_F(RmanProxyArchiveLogRuns, LogBackupIsValidOnlyWhenItsPiecesHoldBothSequences)
{
    orcl_.logmode = "ARCHIVELOG";
    // Sequence 14 is left out on purpose of the range 12 to 15 checked below: the check asks for
    // the two ends and does not notice a gap.
    orcl_.archivelogs = {{"1", "12", "2026-03-01 10:30:00", "2026-03-01 11:00:00", "1024", "0"},
                         {"1", "13", "2026-03-01 11:00:00", "2026-03-01 11:30:00", "1024", "0"},
                         {"1", "15", "2026-03-01 11:30:00", "2026-03-01 12:00:00", "1024", "0"},
                         {"1", "16", "2026-03-01 12:00:00", "2026-03-01 12:30:00", "1024", "0"}};
    save(orcl_);
    fs::create_directories(drive("E") / "stage/logs");
    auto options = stageOptions();
    // With one file per set, every log has its own piece, so removing a piece takes away exactly
    // one sequence.
    options->archiveChannelCount = 1;
    RMANProxy proxy(backupAccount(), options);
    std::string output;
    ASSERT_EQ(proxy.backupArchivelogFromTime(kFromTime, "E:\\stage\\logs", output), 0) << output;
    EXPECT_EQ(commandFile("r_catchuparchlog.rcv"),
              "run {allocate channel d0 device type disk format 'E:\\stage\\logs\\%U' ;\r\nbackup as backupset "
              "archivelog from time \"to_date('2026-03-01 10:00:00', 'yyyy-mm-dd hh24:mi:ss')\" tag ORCL_arc_db "
              "FILESPERSET 1 force;release channel d0;\r\n}");
    // The pieces name their logs; one of them is lost afterwards.
    std::string lost;
    for (const auto& entry : fs::directory_iterator(drive("E") / "stage/logs"))
        if (oracle_testing::fileText(entry.path()).find("sequence=16") != std::string::npos)
            lost = entry.path().string();
    // An empty path here would mean that no piece named sequence 16, and the cases below would
    // prove nothing.
    ASSERT_FALSE(lost.empty());
    fs::remove(lost);

    struct Case {
        const char* prefix;
        const char* thread;
        const char* lowest;
        const char* highest;
        bool valid;
    };
    // Equal ends are one sequence, so 12 to 12 needs a single match. Reversed ends, a missing end
    // and text that is not a number give false, like a prefix or thread without backups.
    for (const Case& c : {Case{"E:\\stage\\logs\\ORCL_ARC", "1", "12", "15", true},
                          Case{"E:\\stage\\logs\\orcl_Arc", "1", "12", "15", true}, // the handle without case
                          Case{"E:\\stage\\logs\\ORCL_ARC", "1", "12", "12", true},
                          Case{"E:\\stage\\logs\\ORCL_ARC", "1", "15", "16", false}, // 16's piece is gone
                          Case{"E:\\stage\\logs\\ORCL_ARC", "1", "16", "16", false},
                          Case{"E:\\stage\\logs\\ORCL_ARC", "2", "12", "15", false},
                          Case{"E:\\stage\\other\\ORCL_ARC", "1", "12", "15", false},
                          Case{"E:\\stage\\logs\\ORCL_ARC", "1", "15", "12", false},  // unordered
                          Case{"E:\\stage\\logs\\ORCL_ARC", "1", "x12", "15", false}, // not a number
                          Case{"E:\\stage\\logs\\ORCL_ARC", "1", "12", "", false},
                          Case{"E:\\stage\\logs\\ORCL_ARC", "1'", "12", "15", false}}) {
        EXPECT_EQ(proxy.hasValidLogBackup(c.prefix, c.thread, c.lowest, c.highest), c.valid)
            << c.prefix << " " << c.thread << " " << c.lowest << "-" << c.highest;
    }
    // Each check's query file was its own and is gone.
    EXPECT_TRUE(fs::is_empty(scripts() / "tmp_sql"));
}

TEST_F(RmanProxyArchiveLogRuns, ForeignBackupSetsInTheDatafileFolderAreFoundByTagAndUncataloged)
{
    addDatafiles(2);
    // Another tool's incremental sets beside the agent's in the datafile folder.
    for (const char* tag : {"OTHER_", "ORCL_"}) {
        auto options = stageOptions();
        options->tag = tag;
        RMANProxy proxy(backupAccount(), options);
        std::string output;
        ASSERT_EQ(proxy.backupLevel0(output), 0) << output;
        // Changes the datafile between the two levels, so that the level 1 run meets data level 0
        // did not have.
        std::ofstream(drive() / "oradata/data1.dbf", std::ios::app) << std::string(8192, 'n');
        ASSERT_EQ(proxy.backupLevel1(output), 0) << output;
    }
    ASSERT_FALSE(repository().backupsets.empty());
    // This proxy's own tag is excluded by the query, which leaves OTHER_ although both tools wrote
    // to the same folder.
    RMANProxy proxy(backupAccount(), stageOptions());
    std::string tags;
    // 2451545 is the Julian day of 1 January 2000, turned into the seconds the query expects. The
    // sets were completed after it and are found.
    const std::string year2000 = std::to_string(2451545LL * 86400);
    ASSERT_EQ(proxy.getRmanBackupsetTag(year2000, tags), 0) << tags;
    EXPECT_EQ(tags, "OTHER_");
    // Julian day 2524594 is 1 January 2200, later than any set made here. Finding none is a
    // success with an empty answer, and it replaces the earlier tag.
    const std::string year2200 = std::to_string(2524594LL * 86400);
    ASSERT_EQ(proxy.getRmanBackupsetTag(year2200, tags), 0) << tags;
    EXPECT_EQ(tags, "");
    EXPECT_TRUE(fs::is_empty(scripts() / "tmp_sql"));

    EXPECT_EQ(proxy.uncatalogBackupPieces("OTHER_"), 0);
    EXPECT_NE(record().find("command change backuppiece tag 'OTHER_' uncatalog"), std::string::npos);
}

TEST_F(RmanProxyArchiveLogRuns, AFailedCheckIsNotAValidBackup)
{
    // The query cannot be answered, and the result must then be false: a caller may not take an
    // unknown state for a valid backup.
    writeTool("sqlplus", "exit 3");
    RMANProxy proxy(backupAccount(), stageOptions());
    EXPECT_FALSE(proxy.hasValidLogBackup("E:\\stage\\ORCL", "1", "12", "15"));
    EXPECT_NE(log_.text().find("the check could not run"), std::string::npos) << log_.text();
}

} // namespace
