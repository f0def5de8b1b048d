/*
 * Checks how the proxy reads and sets RMAN's retention policy, finds and deletes obsolete copies,
 * and adds up the bytes RMAN has written. Some tests run against the simulated database, whose
 * repository changes with the commands; others put a fixed answer in place of rman or sqlplus, so
 * that odd output can be fed to the parsers. The record of started runs is compared before and
 * after calls that must start nothing. Results reported through a list are appended, so tests that
 * reuse one clear it first.
 */
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "rman_stage.h"

#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using oracle_testing::fileText;
using oracle_testing::RmanStageTest;

// Replaces the rman tool when a test needs output the simulated database would not give.
class RetentionTest : public RmanStageTest {
protected:
    // RMAN as a program that prints the text (and writes it into its log) and exits with the code.
    void fakeRman(const std::string& text, int code = 0)
    {
        // The answer is kept in a file and not in the script, so quotes, tabs and backslashes in
        // it need no shell escaping.
        const fs::path answer = root_.path() / "rman_answer.txt";
        std::ofstream(answer, std::ios::binary) << text;
        // The script first drains its input, so the proxy can finish writing to it. It then takes
        // the argument after "log" and maps the Windows path to the host: C:\tal_tmp\log\x.log
        // becomes drives/C/tal_tmp/log/x.log under the root. The answer goes to that log as well
        // as to standard output, because a reader may use either.
        writeTool("rman", "cat >/dev/null\nlog=\nwhile [ $# -gt 0 ]; do [ \"$1\" = log ] && log=$2; shift; done\n"
                          "if [ -n \"$log\" ]; then\n"
                          "  host=$(printf '%s' \"$log\" | sed -e 's|^C:|" +
                              (root_.path() / "drives/C").string() +
                              "|' -e 's|\\\\|/|g')\n"
                              "  cat '" +
                              answer.string() + "' >> \"$host\"\nfi\ncat '" + answer.string() + "'\nexit " +
                              std::to_string(code));
    }
};

TEST_F(RetentionTest, PolicyReadBackAsSet)
{
    RMANProxy proxy(backupAccount(), stageOptions());
    std::string type;
    // A new database's policy, with RMAN's "# default" comment.
    EXPECT_EQ(proxy.getRMANRetention(type), 1);
    EXPECT_EQ(type, "redundancy");
    // The second round replaces the window by a redundancy, which shows that setting one kind
    // displaces the other and that type is overwritten on reading.
    for (const auto& [setType, value] : {std::pair<std::string, int32_t>{"window", 14}, {"redundancy", 2}}) {
        ASSERT_EQ(proxy.configureRMANRetention(setType, value), 0);
        EXPECT_EQ(proxy.getRMANRetention(type), value);
        EXPECT_EQ(type, setType);
    }
    EXPECT_EQ(commandFile("r_retention.rcv"), "show retention policy;");

    // An unread policy is never written back as a default.
    const std::string before = record();
    // An empty type with the value 7 is exactly what getRMANRetention yields when it cannot read
    // the policy, as the cases of the next test show. Handing that pair straight back is refused,
    // and the unchanged record proves that RMAN was not started.
    EXPECT_EQ(proxy.configureRMANRetention("", 7), -1);
    EXPECT_EQ(record(), before);
}

TEST_F(RetentionTest, PolicyIsReadFromRmansLines)
{
    // The code is RMAN's exit code; value and type are what getRMANRetention must give for it.
    struct Case {
        const char* name;
        std::string printed;
        int code;
        int32_t value;
        std::string type;
    };
    const std::string window = "CONFIGURE RETENTION POLICY TO RECOVERY WINDOW OF ";
    const std::string redundancy = "CONFIGURE RETENTION POLICY TO REDUNDANCY ";
    // When nothing usable is found the answer is 7 with an empty type, so callers have to look at
    // the type to tell it from a real 7. White space before the number may include a line break.
    // 99999999999 does not fit a 32-bit number and counts as unreadable, and a correct line from a
    // run that failed is not believed.
    const Case cases[] = {
        {"window", window + "3 DAYS;\n", 0, 3, "window"},
        {"redundancy with comment", redundancy + "2; # default\n", 0, 2, "redundancy"},
        {"both: the window", redundancy + "2;\n" + window + "9 DAYS;\n", 0, 9, "window"},
        {"number on the next line", redundancy + "\n 4;\n", 0, 4, "redundancy"},
        {"neither", "CONFIGURE RETENTION POLICY TO NONE;\n", 0, 7, ""},
        {"no number", redundancy + "x;\n", 0, 7, ""},
        {"number too large", window + "99999999999 DAYS;\n", 0, 7, ""},
        {"failed run", window + "3 DAYS;\n", 1, 7, ""},
    };
    RMANProxy proxy(backupAccount(), stageOptions());
    for (const Case& c : cases) {
        fakeRman("RMAN configuration parameters are:\n" + c.printed, c.code);
        // The earlier content shows that type is emptied when the policy cannot be read.
        std::string type = "stale";
        EXPECT_EQ(proxy.getRMANRetention(type), c.value) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
    }
}

TEST_F(RetentionTest, ObsoleteCopiesOnTheStagingDiskAreFoundAndRemovedInRunsOfNine)
{
    // Ten more datafiles push the number of obsolete copies past nine, so deleting them needs a
    // second batch.
    addDatafiles(10);
    RMANProxy proxy(backupAccount(), stageOptions());
    std::string output;
    ASSERT_EQ(proxy.backupLevel0(output), 0) << output;
    // These paths are remembered now because the repository forgets the first set in the next
    // step.
    std::vector<std::string> older;
    for (const platform::OracleImageCopy& copy : repository().imagecopies)
        older.push_back(copy.path);
    // A second set of copies: the first set becomes obsolete once cataloged again.
    ASSERT_EQ(proxy.uncatalogImageCopies(output), 0) << output;
    // The new copies are made while the first ones are out of the repository. Cataloging
    // afterwards brings the old ones back beside newer copies of the same datafiles, and that
    // makes them obsolete.
    ASSERT_EQ(proxy.backupLevel0(output), 0) << output;
    ASSERT_EQ(proxy.catalogDatafileCopies(output), 0) << output;

    // The extra entry shows that the paths are added behind what the list already holds.
    std::vector<std::string> obsolete = {"kept"};
    ASSERT_EQ(proxy.getObsoleteBackupFiles(obsolete), 0);
    obsolete.erase(obsolete.begin());
    EXPECT_EQ(obsolete, older);
    // The report's files are this run's alone and gone afterwards.
    EXPECT_TRUE(fs::is_empty(drive() / "tal_tmp/log/obsolete"));
    for (const auto& entry : fs::directory_iterator(drive() / "tal_tmp/rcmd"))
        EXPECT_EQ(entry.path().filename().string().find("reportobsolete"), std::string::npos) << entry.path();

    // Counted as a difference, so deletions recorded earlier would not matter. With ten or more
    // paths, nine to a run, two runs are expected.
    const size_t batches = recorded("r_deleteobsoletebatch.rcv\ncommand file text");
    EXPECT_EQ(proxy.cleanupObsoleteBackpsOnStaging(obsolete), 0);
    EXPECT_EQ(recorded("r_deleteobsoletebatch.rcv\ncommand file text") - batches, 2u);
    for (const std::string& path : older)
        EXPECT_FALSE(fs::exists(hostOf(path))) << path;
    // The newer copies must survive the deletion and still match their datafiles.
    for (const platform::OracleImageCopy& copy : repository().imagecopies)
        EXPECT_EQ(fileText(hostOf(copy.path)), fileText(drive() / "oradata" / ("data" + copy.file + ".dbf")));
    obsolete.clear();
    ASSERT_EQ(proxy.getObsoleteBackupFiles(obsolete), 0);
    EXPECT_TRUE(obsolete.empty());
    // Each report run had a command file of its own: two jobs never run or read each other's report.
    std::set<std::string> names;
    // Counting runs and distinct names separately shows a reused name: two runs under one name
    // would give 2 and 1.
    size_t runs = 0;
    std::istringstream lines(record());
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("command file C:\\tal_tmp\\rcmd\\ORCLr_reportobsolete_", 0) == 0) {
            names.insert(line);
            ++runs;
        }
    EXPECT_EQ(runs, 2u);
    EXPECT_EQ(names.size(), 2u);

    // An empty list runs nothing; a copy RMAN cannot delete is the result.
    const std::string before = record();
    EXPECT_EQ(proxy.cleanupObsoleteBackpsOnStaging({}), 0);
    EXPECT_EQ(record(), before);
    // This copy was deleted above, so RMAN fails on it. The path in the next line holds a line
    // break and would spill into a second command.
    EXPECT_NE(proxy.cleanupObsoleteBackpsOnStaging({older[0]}), 0);
    EXPECT_NE(proxy.cleanupObsoleteBackpsOnStaging({"E:\\stage\\datafile\\x\nquit"}), 0);
}

TEST_F(RetentionTest, OnlyDatafileCopyLinesUnderTheStagingFolderAreObsolete)
{
    // A and B count: letter case, tabs and a carriage return do not matter, and B keeps its
    // spelling. C lies on another drive, D and E start with white space, F has no date column, and
    // G and H are not datafile copies. "E:\stagex" begins with the letters of "E:\stage" but is
    // another folder. J ends the report without a line break and still counts.
    fakeRman("Report of obsolete backups and copies\n"
             "Type                 Key    Completion Time    Filename/Handle\n"
             "-------------------- ------ ------------------ --------------------\n"
             "Datafile Copy        3      17-DEC-26          E:\\stage\\datafile\\A\n"
             "datafile COPY\t4\t17-DEC-26\te:\\STAGE\\DATAFILE\\B\r\n"
             "Datafile Copy        5      17-DEC-26          F:\\other\\C\n"
             " Datafile Copy       6      17-DEC-26          E:\\stage\\datafile\\D\n"
             "\tDatafile Copy      7      17-DEC-26          E:\\stage\\datafile\\E\n"
             "Datafile Copy        8      E:\\stage\\datafile\\F\n"
             "Backup Set           9      17-DEC-26\n"
             "  Backup Piece       9      17-DEC-26          E:\\stage\\datafile\\G\n"
             "Archive Log          10     17-DEC-26          E:\\stage\\datafile\\H\n"
             "Datafile Copy        11     17-DEC-26          E:\\stagex\\I\n"
             "Datafile Copy        12     17-DEC-26          E:\\stage\\datafile\\J");
    auto options = stageOptions();
    RMANProxy proxy(backupAccount(), options);
    std::vector<std::string> obsolete;
    ASSERT_EQ(proxy.getObsoleteBackupFiles(obsolete), 0);
    EXPECT_EQ(obsolete, (std::vector<std::string>{"E:\\stage\\datafile\\A", "e:\\STAGE\\DATAFILE\\B",
                                                  "E:\\stage\\datafile\\J"}));

    fakeRman("Datafile Copy        3      17-DEC-26          +DATA\\stage\\A\n"
             "Datafile Copy        4      17-DEC-26          E:\\stage\\B\n");
    // The proxy shares the options, so the change applies to the next report. With the ASM flag
    // the prefix becomes "+DATA\", and the copy on E: is no longer one of ours.
    options->destination = "DATA";
    options->asmDestination = true;
    obsolete.clear();
    ASSERT_EQ(proxy.getObsoleteBackupFiles(obsolete), 0);
    EXPECT_EQ(obsolete, std::vector<std::string>{"+DATA\\stage\\A"});

    // A failed report leaves the list as it was.
    fakeRman("RMAN-00569: error\n", 1);
    obsolete = {"kept"};
    EXPECT_NE(proxy.getObsoleteBackupFiles(obsolete), 0);
    EXPECT_EQ(obsolete, std::vector<std::string>{"kept"});
    EXPECT_TRUE(fs::is_empty(drive() / "tal_tmp/log/obsolete"));
}

TEST_F(RetentionTest, DatabaseTimeAndTheBytesRmanWroteSinceIt)
{
    RMANProxy proxy(backupAccount(), stageOptions());
    std::string now;
    ASSERT_EQ(proxy.getSystemDate(now), 0) << now;
    ASSERT_TRUE(OracleUtil::isNumber(now)) << now;
    // Julian day 2440588 is 1970-01-01: the answer is the day of now, within a day of the clock's (time zones).
    const int64_t days = std::stoll(now) / 86400 - 2440588;
    EXPECT_LE(std::llabs(days - static_cast<int64_t>(std::time(nullptr) / 86400)), 1) << now;

    // 2026-01-02 00:00:00 as Julian seconds; a job that began within that very second is left out (START_TIME has
    // whole seconds, and a sync waits past the date it takes before its first RMAN job: one of that second is older).
    const std::string since = std::to_string((int64_t{2440588} + 20455) * 86400);
    // Only the first two jobs count, 100 + 23 = 123. SPFILE starts in the very second of the date,
    // DB FULL a day before it, and RECVR AREA is late enough but of a kind that is not added.
    orcl_.rmanjobs = {{"DB INCR", "2026-01-02 10:00:00", "2026-01-02 11:00:00", "1", "100"},
                      {"ARCHIVELOG", "2026-01-03 10:00:00", "2026-01-03 10:05:00", "1", "23"},
                      {"SPFILE", "2026-01-02 00:00:00", "2026-01-02 00:00:01", "1", "4"},
                      {"DB FULL", "2026-01-01 10:00:00", "2026-01-01 11:00:00", "1", "5000"},
                      {"RECVR AREA", "2026-01-04 10:00:00", "2026-01-04 11:00:00", "1", "7000"}};
    save(orcl_);
    EXPECT_EQ(proxy.getOutputBytes(since), 123u);
    EXPECT_TRUE(fs::is_empty(scripts() / "tmp_sql"));
    // Day 20500 is 45 days after the first date and later than all the jobs, so the sum is 0.
    EXPECT_EQ(proxy.getOutputBytes(std::to_string((int64_t{2440588} + 20500) * 86400)), 0u);
    const std::string before = record();
    // The date becomes part of a query, so text that is not a number gives 0 without starting one.
    EXPECT_EQ(proxy.getOutputBytes("1) or (1=1"), 0u);
    EXPECT_EQ(record(), before);

    // The query's lines are added up as numbers.
    writeTool("sqlplus", "cat >/dev/null\nprintf '100\\n  23\\n\\n7 rows\\n'");
    EXPECT_EQ(proxy.getOutputBytes(since), 130u);
}

} // namespace
