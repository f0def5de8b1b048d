/*
 * Drives RMANProxy through image-copy backups on a staged Oracle and checks both sides of its
 * calls: the command text RMAN is given, and the state left in the repository and on disk. Command
 * text is read back with commandFile(), the repository with repository(), and past runs with
 * record() or recorded(). The early tests pin down exact text and the refusal of unsuitable names.
 * The later ones run sequences that begin with a level 0 backup, because it creates the copies
 * that merging, counting, uncataloging and cataloging then work on.
 */
#include "rman_stage.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

namespace fs = std::filesystem;
using oracle_testing::fileText;
using oracle_testing::RmanStageTest;

class ImageCopyTest : public RmanStageTest {};

// Compares whole command files byte for byte, so a changed blank, line order or line ending fails
// the case. The return codes are dropped here; the text alone is under test.
TEST_F(ImageCopyTest, CommandFilesReadAsRmanIsToldWithCrLf)
{
    // The query result names datafiles 4 and 7. It is in place for all cases, yet only the one
    // with maxcorrupt#10 among its options expects SET MAXCORRUPT lines.
    writeScript("blockCorruption.sql", "select '4 7' from dual;\n");
    struct Case {
        const char* name;
        std::string options; // of the instance
        std::function<void(RMANProxy&, std::string&)> run;
        std::string file;
        std::string expected;
    };
    // Both levels send the same two commands and differ in order alone: level 1 backs up and then
    // recovers the copy, level 0 recovers first and then backs up.
    const std::string level1 = "backup incremental level 1 for recover of copy with tag 'ORCL_' database skip "
                               "inaccessible;\r\n";
    const std::string recover = "recover copy of database with tag 'ORCL_';\r\n";
    const std::string channels = "allocate channel d0 device type disk format 'E:\\stage\\datafile\\%U' ;\r\n"
                                 "allocate channel d1 device type disk format 'E:\\stage\\datafile\\%U' ;\r\n";
    const std::string released = "release channel d0;\r\nrelease channel d1;\r\n}";
    // Tags for deleteBackupsByTag are split at line breaks and empty pieces are dropped:
    // "A1\r\n\nB2" gives one delete for A1 and one for B2. The delete for the proxy's own tag
    // ORCL_ comes first and is written even when the list is empty. In the catalog batch the text
    // keeps its own line end and gets another before the closing brace, hence the blank line.
    const Case cases[] = {
        {"level 1", "", [](RMANProxy& p, std::string& o) { p.backupLevel1(o); }, "r_level1.rcv",
         "run {\r\n" + channels + level1 + recover + released},
        {"level 0", "", [](RMANProxy& p, std::string& o) { p.backupLevel0(o); }, "r_level0.rcv",
         "run {\r\n" + channels + recover + level1 + released},
        {"corruption allowance", "maxcorrupt#10", [](RMANProxy& p, std::string& o) { p.backupLevel0(o); },
         "r_level0.rcv",
         "run {\r\nSET MAXCORRUPT for DATAFILE 4 to 10;\r\nSET MAXCORRUPT for DATAFILE 7 to 10;\r\n" + channels +
             recover + level1 + released},
        {"restore validate", "", [](RMANProxy& p, std::string& o) { p.validateRestore(o); },
         "r_restorevalidate.rcv",
         "run {\r\nallocate channel d1 device type disk;\r\nrestore validate database;\r\nrelease channel d1;\r\n}"},
        {"catalog of the image-copy folder", "", [](RMANProxy& p, std::string& o) { p.catalogDatafileCopies(o); },
         "r_catdir.rcv", "run {\r\ncatalog start with 'E:\\stage\\datafile' NOPROMPT;\r\n}"},
        {"uncatalog", "", [](RMANProxy& p, std::string& o) { p.uncatalogImageCopies(o); }, "r_uncatbackup.rcv",
         "run {\r\nchange copy tag 'ORCL_' uncatalog;\r\n}"},
        {"crosscheck backup", "", [](RMANProxy& p, std::string& o) { p.crosscheckByTag("backup", o); },
         "r_crosschk.rcv",
         "run {\r\nallocate channel d1 device type disk;\r\ncrosscheck backup tag 'ORCL_';\r\ndelete noprompt "
         "expired backup tag 'ORCL_';\r\nrelease channel d1;\r\n}"},
        {"crosscheck copy", "", [](RMANProxy& p, std::string& o) { p.crosscheckByTag("copy", o); }, "r_crosschk.rcv",
         "run {\r\nallocate channel d1 device type disk;\r\ncrosscheck copy tag 'ORCL_';\r\ndelete noprompt "
         "expired copy tag 'ORCL_';\r\nrelease channel d1;\r\n}"},
        {"delete with one tag and a line break", "",
         [](RMANProxy& p, std::string& o) { p.deleteBackupsByTag("LVL1_A\n", o); }, "r_delbackup.rcv",
         "run {\r\nallocate channel d1 device type disk;\r\ndelete noprompt backup tag='ORCL_';\r\n"
         "delete noprompt backupset tag='LVL1_A';\r\nrelease channel d1;\r\n}"},
        {"delete with two tags", "", [](RMANProxy& p, std::string& o) { p.deleteBackupsByTag("A1\r\n\nB2", o); },
         "r_delbackup.rcv",
         "run {\r\nallocate channel d1 device type disk;\r\ndelete noprompt backup tag='ORCL_';\r\n"
         "delete noprompt backupset tag='A1';\r\ndelete noprompt backupset tag='B2';\r\nrelease channel d1;\r\n}"},
        {"delete with no tags", "", [](RMANProxy& p, std::string& o) { p.deleteBackupsByTag("", o); },
         "r_delbackup.rcv",
         "run {\r\nallocate channel d1 device type disk;\r\ndelete noprompt backup tag='ORCL_';\r\n"
         "release channel d1;\r\n}"},
        {"catalog batch", "",
         [](RMANProxy& p, std::string& o) { p.runCatalogBatch("catalog datafilecopy 'x' level 0;\n", o); },
         "r_catlevel0batch.rcv", "run {\r\ncatalog datafilecopy 'x' level 0;\r\n\r\n}"},
        {"window retention", "", [](RMANProxy& p, std::string&) { p.configureRMANRetention("window", 5); },
         "r_configretention.rcv",
         "run {\r\nCONFIGURE RETENTION POLICY TO NONE;\r\nconfigure retention policy to recovery window of 5 days;"
         "\r\n}"},
        {"redundancy retention", "", [](RMANProxy& p, std::string&) { p.configureRMANRetention("redundancy", 1); },
         "r_configretention.rcv",
         "run {\r\nCONFIGURE RETENTION POLICY TO NONE;\r\nconfigure retention policy to redundancy 1;\r\n}"},
        {"other retention type", "", [](RMANProxy& p, std::string&) { p.configureRMANRetention("days", 3); },
         "r_configretention.rcv",
         "run {\r\nCONFIGURE RETENTION POLICY TO NONE;\r\nconfigure retention policy to recovery window of 3;\r\n}"},
    };
    for (const Case& c : cases) {
        RMANProxy proxy(backupAccount(c.options), stageOptions());
        std::string output;
        c.run(proxy, output);
        // The file has to be read before the next case runs, as several cases write to the same
        // name; r_delbackup.rcv is used three times.
        EXPECT_EQ(commandFile(c.file), c.expected) << c.name;
    }

    RMANProxy proxy(backupAccount(), stageOptions());
    // Values that merely resemble "0" get the level 1 order, backup before recover. The lines
    // returned end in a plain \n, while the command files above hold \r\n, so the conversion
    // belongs to writing the file.
    for (const char* level : {"1", "00", "", " 0", "0 "})
        EXPECT_EQ(proxy.incrementalBackupCommands(level),
                  "backup incremental level 1 for recover of copy with tag 'ORCL_' database skip inaccessible;\n"
                  "recover copy of database with tag 'ORCL_';\n")
            << "'" << level << "'";
}

TEST_F(ImageCopyTest, NamesReachRmanOnlyAsLiteralsAndTagsOnlyAsTags)
{
    // A quote in a folder name is doubled, so the name stays one literal.
    RMANProxy proxy(backupAccount(), stageOptions());
    std::string output;
    proxy.catalogStartWith("E:\\it's here", output);
    EXPECT_EQ(commandFile("r_catdir.rcv"), "run {\r\ncatalog start with 'E:\\it''s here' NOPROMPT;\r\n}");
    // Taken after the one accepted call, so that the refused calls below can be shown to add
    // nothing.
    const std::string before = record();

    struct Case {
        const char* name;
        // Runs on the options before the proxy is built. Cases whose bad value is a call argument
        // leave the options as they are.
        std::function<void(RmanBackupOptions&)> change;
        std::function<int32_t(RMANProxy&, std::string&)> run;
    };
    const auto level0 = [](RMANProxy& p, std::string& o) { return p.backupLevel0(o); };
    // Each value would change the meaning of a command or query if pasted in: a quote ends the
    // literal, a line break starts a new command, and the crosscheck kind stands outside quotes
    // altogether. In the backup-set case the first tag, A1, is acceptable and the second is not;
    // the whole call is refused, so A1 is not deleted either.
    const Case cases[] = {
        {"tag with a quote", [](RmanBackupOptions& o) { o.tag = "X'; delete noprompt copy; #"; }, level0},
        {"tag with a blank", [](RmanBackupOptions& o) { o.tag = "A B"; }, level0},
        {"empty tag", [](RmanBackupOptions& o) { o.tag = ""; },
         [](RMANProxy& p, std::string& o) { return p.uncatalogImageCopies(o); }},
        {"destination with a line break", [](RmanBackupOptions& o) { o.destination = "E:\\x\ndelete copy"; },
         level0},
        {"folder with a line break", [](RmanBackupOptions&) {},
         [](RMANProxy& p, std::string& o) { return p.catalogStartWith("E:\\a\r\ncatalog start with 'F:\\'", o); }},
        {"backup-set tag that is no tag", [](RmanBackupOptions&) {},
         [](RMANProxy& p, std::string& o) { return p.deleteBackupsByTag("A1\nB'; delete noprompt copy", o); }},
        {"kind that is neither", [](RmanBackupOptions&) {},
         [](RMANProxy& p, std::string& o) { return p.crosscheckByTag("copy tag 'X'; delete", o); }},
        {"listed tag with a quote", [](RmanBackupOptions&) {},
         [](RMANProxy& p, std::string& o) { return p.listImageCopies("x') or ('1'='1", o); }},
        {"counted tag with a quote", [](RmanBackupOptions&) {},
         [](RMANProxy& p, std::string& o) { return p.countImageCopies("x') or ('1'='1", o); }},
    };
    for (const Case& c : cases) {
        auto options = stageOptions();
        c.change(*options);
        RMANProxy refused(backupAccount(), options);
        // Filled beforehand so that the check for an empty string proves the refused call cleared
        // it.
        output = "stale";
        EXPECT_EQ(c.run(refused, output), -1) << c.name;
        EXPECT_EQ(output, "") << c.name;
    }
    EXPECT_EQ(record(), before);

    // The allowance and the datafiles enter the file only as numbers.
    writeScript("blockCorruption.sql", "select '4 7;host 2' from dual;\n");
    // The query result is taken apart at blanks into "4", "7;host" and "2". The middle piece is
    // not a number and is dropped whole, not cut down to 7, which leaves datafiles 4 and 2.
    EXPECT_EQ(RMANProxy(backupAccount("maxcorrupt#10"), stageOptions()).getMaxCorruptCommands(),
              "SET MAXCORRUPT for DATAFILE 4 to 10;\nSET MAXCORRUPT for DATAFILE 2 to 10;\n");
    // Trailing text, a missing value, another option name and a negative number each yield no
    // commands at all; "10;host x" is not shortened to 10.
    for (const char* options : {"maxcorrupt#10;host x", "maxcorrupt#", "other#1", "maxcorrupt#-1"})
        EXPECT_EQ(RMANProxy(backupAccount(options), stageOptions()).getMaxCorruptCommands(), "") << options;
}

TEST_F(ImageCopyTest, IncrementalMergeKeepsEachCopyEqualToItsDatafile)
{
    addDatafiles(3);
    RMANProxy proxy(backupAccount(), stageOptions());
    std::string output;
    ASSERT_EQ(proxy.backupLevel0(output), 0) << output;
    // ASSERT_EQ needs a function returning void, and on failure it leaves just this lambda, not
    // the test. The count is compared first because an empty list of copies would pass the loop
    // unchecked.
    const auto copiesEqualDatafiles = [&](const char* when) {
        const platform::OracleDatabase database = repository();
        ASSERT_EQ(database.imagecopies.size(), orcl_.datafiles.size()) << when;
        for (const platform::OracleImageCopy& copy : database.imagecopies) {
            // rfind with position 0 can match only at the start, so this is a prefix test.
            EXPECT_EQ(copy.path.rfind("E:\\stage\\datafile\\", 0), 0u) << copy.path;
            // The copy's file number selects its source: file 2 is compared with
            // oradata/data2.dbf.
            const fs::path datafile = drive() / "oradata" / ("data" + copy.file + ".dbf");
            EXPECT_EQ(fileText(hostOf(copy.path)), fileText(datafile)) << when << ": " << copy.path;
        }
    };
    copiesEqualDatafiles("level 0");
    // The return value is the status and the count arrives as text in output. The lower-case tag
    // finds the copies tagged ORCL_, so case does not matter.
    EXPECT_EQ(proxy.countImageCopies("orcl_", output), 0);
    EXPECT_EQ(output, "3");

    // Blocks rewritten in place and one appended: the level-1 run brings the copy to the datafile's bytes.
    {
        // Opening with in as well as out keeps the existing content; out alone would truncate the
        // file. The write lands 100 bytes into the second 8192-byte block, and the append adds one
        // full block. The enclosing braces close the stream, so the bytes are on disk before they
        // are read back.
        std::fstream data(drive() / "oradata/data2.dbf", std::ios::in | std::ios::out | std::ios::binary);
        data.seekp(8192 + 100);
        data << "changed block";
        data.seekp(0, std::ios::end);
        data << std::string(8192, 'z');
    }
    // Proves that the copy is out of date beforehand; otherwise the equality after level 1 would
    // show nothing.
    ASSERT_NE(fileText(drive() / "oradata/data2.dbf"), fileText(hostOf(repository().imagecopies[1].path)));
    ASSERT_EQ(proxy.backupLevel1(output), 0) << output;
    copiesEqualDatafiles("level 1");
    // Merging does not use up the incremental sets: one for each of the three datafiles is still
    // listed.
    EXPECT_EQ(repository().backupsets.size(), 3u);

    // The level-1 sets go with their tag; the copies stay.
    ASSERT_EQ(proxy.deleteBackupsByTag("", output), 0) << output;
    EXPECT_TRUE(repository().backupsets.empty());
    std::vector<fs::path> left;
    // Looks at the disk itself, since the repository could still list copies whose files were
    // deleted.
    for (const auto& entry : fs::directory_iterator(drive("E") / "stage/datafile"))
        left.push_back(entry.path());
    EXPECT_EQ(left.size(), 3u);
    // With the backup sets gone, validation has only the image copies to rely on.
    EXPECT_EQ(proxy.restoreValidate(output), 0) << output;

    // Uncataloged copies are no longer the tag's; the catalog of the folder takes them back.
    ASSERT_EQ(proxy.uncatalogImageCopies(output), 0) << output;
    EXPECT_EQ(proxy.countImageCopies("ORCL_", output), 0);
    // Finding no copies is a successful count of 0, not an error.
    EXPECT_EQ(output, "0");
    ASSERT_EQ(proxy.catalogDatafileCopies(output), 0) << output;
    EXPECT_EQ(proxy.countImageCopies("ORCL_", output), 0);
    EXPECT_EQ(output, "3");
}

// A failed backup has to hand RMAN's error text to the caller and must leave no copy in the
// repository.
TEST_F(ImageCopyTest, BackupIntoAMissingFolderFails)
{
    addDatafiles(1);
    fs::remove_all(drive("E") / "stage/datafile");
    RMANProxy proxy(backupAccount(), stageOptions());
    std::string output;
    EXPECT_NE(proxy.backupLevel0(output), 0);
    EXPECT_NE(output.find("ORA-19504"), std::string::npos) << output;
    EXPECT_TRUE(repository().imagecopies.empty());
}

TEST_F(ImageCopyTest, ListedCopiesAreCatalogedInRunsOfNine)
{
    struct Case {
        int outside; // copies made while the staging folder was another
        int inside;
        size_t runs;
        std::string lastRun; // catalog commands of the last run
    };
    // 20 copies split into 9 + 9 + 2, so three runs with two commands in the last. Exactly 9 fill
    // one run, and no empty second run may follow.
    for (const Case& c : {Case{2, 20, 3, "2"}, Case{0, 9, 1, "9"}}) {
        SCOPED_TRACE(c.inside);
        // A fresh database and staging disk.
        orcl_.datafiles.clear();
        save(orcl_);
        fs::remove_all(drive("E") / "stage");
        fs::create_directories(drive("E") / "stage/datafile");
        // The pointer is kept because the destination is changed after the proxy is built; the
        // proxy has to see the new value on its next call.
        auto options = stageOptions();
        RMANProxy proxy(backupAccount(), options);
        std::string output;
        if (c.outside) {
            // A sibling whose name begins as the image-copy folder's does is not inside it.
            options->destination = "E:\\stage\\datafile2";
            // Copies go into a datafile folder below the destination, and it must exist or the
            // backup fails. The resulting paths begin with E:\stage\datafile as text, so a prefix
            // test without the closing backslash would wrongly take them in.
            fs::create_directories(drive("E") / "stage/datafile2/datafile");
            addDatafiles(c.outside);
            ASSERT_EQ(proxy.backupLevel0(output), 0) << output;
            options->destination = "E:\\stage";
        }
        addDatafiles(c.inside);
        ASSERT_EQ(proxy.backupLevel0(output), 0) << output;
        // The record keeps growing over both cases, so runs and commands are counted as
        // differences from these starting values.
        const size_t runs = recorded("r_catlevel0batch.rcv\ncommand file text");
        const size_t inside = recorded("command catalog datafilecopy 'E:\\stage\\datafile\\");
        EXPECT_EQ(proxy.catalogImageCopiesAsLevel0(output), 0) << output;
        EXPECT_EQ(recorded("r_catlevel0batch.rcv\ncommand file text") - runs, c.runs);
        EXPECT_EQ(recorded("command catalog datafilecopy 'E:\\stage\\datafile\\") - inside,
                  static_cast<size_t>(c.inside));
        EXPECT_EQ(recorded("command catalog datafilecopy 'E:\\stage\\datafile2"), 0u);
        // Every run writes the same file name, so what remains is the text of the last run.
        const std::string last = commandFile("r_catlevel0batch.rcv");
        size_t commands = 0;
        for (size_t at = last.find("catalog datafilecopy"); at != std::string::npos;
             at = last.find("catalog datafilecopy", at + 1))
            ++commands;
        EXPECT_EQ(std::to_string(commands), c.lastRun);
    }
}

TEST_F(ImageCopyTest, AFailingCatalogRunIsTheResultAndNothingRunsWithoutCommands)
{
    // Twelve copies make two runs, of 9 and 3.
    addDatafiles(12);
    RMANProxy proxy(backupAccount(), stageOptions());
    std::string output;
    ASSERT_EQ(proxy.backupLevel0(output), 0) << output;
    // A copy of the first run is gone: that run fails, the second succeeds.
    fs::remove(hostOf(repository().imagecopies[0].path));
    // The later success must not hide the first run's failure, neither in the result nor in the
    // output, which still holds the first run's error.
    EXPECT_NE(proxy.catalogImageCopiesAsLevel0(output), 0);
    EXPECT_NE(output.find("ORA-19625"), std::string::npos) << output;

    const std::string before = record();
    const std::string file = commandFile("r_catlevel0batch.rcv");
    // An empty batch succeeds without starting RMAN and leaves the previous command file as it
    // was.
    EXPECT_EQ(proxy.runCatalogBatch("", output), 0);
    EXPECT_EQ(record(), before);
    EXPECT_EQ(commandFile("r_catlevel0batch.rcv"), file);

    // No copies of the tag: nothing to catalog is an error.
    auto other = stageOptions();
    other->tag = "NONE_YET";
    // Unlike the empty batch above, an empty list of copies gives -1.
    EXPECT_EQ(RMANProxy(backupAccount(), other).catalogImageCopiesAsLevel0(output), -1);

    // A listed copy whose name RMAN cannot be told is an error, not a silent skip.
    writeTool("sqlplus", "cat >/dev/null\nprintf 'E:\\\\stage\\\\datafile\\\\a\\tb\\n'");
    // After C++ and printf have each resolved their escapes, the sqlplus written above prints
    // E:\stage\datafile\a, a tab, then b. It reads its input to the end first, so the caller can
    // finish writing. The tab is what makes the name unusable, and the call must stop before any
    // RMAN run is recorded.
    const std::string untouched = record();
    EXPECT_EQ(proxy.catalogImageCopiesAsLevel0(output), -1);
    EXPECT_EQ(record(), untouched);
    EXPECT_NE(log_.text().find("a name RMAN cannot be told in one line"), std::string::npos) << log_.text();
}

} // namespace
