/*
 * Checks how the proxy composes and runs a database restore. Where the exact text matters,
 * RestoreComposer collects the files that restoreDatabase would write and compares them as
 * strings; elsewhere a plain RMANProxy runs the whole batch on the test host, and its effects are
 * read from the repository, the record and the disk. The tests that run a restore call backUp
 * first and then spoilDatafiles, because the copies are made from the datafiles and must exist
 * before those are overwritten. A restore that stops or is refused must leave the datafiles or the
 * file list untouched.
 */
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/oracle/rman_proxy.h"
#include "rman_stage.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>

namespace {

namespace fs = std::filesystem;
using oracle_testing::fileText;
using oracle_testing::RmanStageTest;

// Keeps the restore's files as composed and writes none: the batch that then runs is not there.
class RestoreComposer : public RMANProxy {
public:
    using RMANProxy::RMANProxy;
    // Returning true lets restoreDatabase go on to its next file, so one call collects the whole
    // set. Nothing reaches the disk, which is why the callers expect the batch run at the end to
    // fail.
    bool writeCommandFile(const std::string& path, const std::string& text) override
    {
        // The order of writing is kept, and the golden comparison depends on it.
        files.emplace_back(path, text);
        return true;
    }
    // The files with the run's folder and name part as "<run>".
    std::vector<std::pair<std::string, std::string>> withoutRunId() const
    {
        // The folder and the run's name are cut out of the first file's path, so that file has to
        // be the createspfile script. With "C:\x\createspfile_77.sql", begin is 5, the folder is
        // "C:\x\", and dropping ".sql" and the 13 characters of "createspfile_" leaves "77". A
        // later "C:\x\restorectrlfile_77.rcv" then becomes "F\restorectrlfile_<run>.rcv".
        std::vector<std::pair<std::string, std::string>> out;
        // A refused restore composes nothing, and files[0] below would then not exist.
        if (files.empty())
            return out;
        const std::string& first = files[0].first;
        const size_t begin = first.find("createspfile_");
        const std::string run = first.substr(0, first.size() - 4).substr(begin + std::strlen("createspfile_"));
        const std::string folder = first.substr(0, begin);
        // The pair is copied by value, so the replacements leave the collected files as they were.
        // The text is rewritten as well as the path because the batch names the other files inside
        // its own lines.
        for (auto [path, text] : files) {
            for (std::string* part : {&path, &text}) {
                // The folder goes first: if the run were replaced before it, a folder that
                // happened to contain the same characters would no longer match.
                for (size_t at = part->find(folder); at != std::string::npos; at = part->find(folder))
                    part->replace(at, folder.size(), "F\\");
                for (size_t at = part->find(run); at != std::string::npos; at = part->find(run))
                    part->replace(at, run.size(), "<run>");
            }
            out.emplace_back(path, text);
        }
        return out;
    }
    // Pairs of path and text in the order they were composed; an empty list means the restore
    // stopped before its first file.
    std::vector<std::pair<std::string, std::string>> files;
};

// The helpers are public because expectRestoreStopsAt is a free function that gets the fixture by
// reference and could not reach protected members.
class RmanProxyRestoreTest : public RmanStageTest {
public:
    std::string recordText() const { return record(); }
    const std::vector<platform::OracleDatafile>& datafiles() const { return orcl_.datafiles; }
    using RmanStageTest::hostOf;

protected:
    void SetUp() override
    {
        RmanStageTest::SetUp();
        prepareRestoreHost();
    }

    // A level-0 backup of ORCL under E:\stage with its control-file copy and parameter file, made by the proxy.
    void backUp(const std::string& parameterFolder = "E:\\stage")
    {
        // The assertions end this helper alone, not the test that called it, so after a failed
        // backup the test goes on and fails at its own checks. The folder argument decides where
        // the control-file copies and the parameter file go; the default puts them beside the
        // datafile copies.
        auto options = stageOptions();
        options->parameterFileFolder = parameterFolder;
        RMANProxy proxy(backupAccount(), options);
        std::string output;
        ASSERT_EQ(proxy.backupLevel0(output), 0) << output;
        ASSERT_EQ(proxy.backupControlfile(output), 0) << output;
        ASSERT_EQ(proxy.backupStandbyControlfile(output), 0) << output;
        ASSERT_EQ(proxy.createPfileBackup(output), 0) << output;
    }

public:
    std::shared_ptr<OracleInstance> restoreInstance(const std::string& home = "C:\\oracle\\home")
    {
        // No user or password is given, unlike the account the backups use: the restore batch logs
        // on with "/ as sysdba" and "target /", which is operating-system authentication and works
        // while the database is down.
        auto instance = std::make_shared<OracleInstance>("ORCL");
        instance->setOracleHome(home);
        return instance;
    }
    std::shared_ptr<RmanBackupOptions> restoreOptions()
    {
        // The destination ends in a backslash here, and the composed paths still hold a single
        // one, as in 'E:\stage\datafile'. The two channels are what the golden text shows as d0
        // and d1.
        return std::make_shared<RmanBackupOptions>(2, "E:\\stage\\", "ORCL_", "C:\\tal_tmp\\log\\ORCL_rman.log");
    }
    void spoilDatafiles()
    {
        // Truncating and writing "lost" gives a content that cannot be mistaken for a backup copy,
        // so a later comparison tells a restored file from one nobody touched.
        for (const platform::OracleDatafile& file : orcl_.datafiles)
            std::ofstream(hostOf(file.path), std::ios::binary | std::ios::trunc) << "lost";
    }
    // Whether every datafile holds exactly its copy's bytes.
    void expectDatafilesEqualCopies()
    {
        // The copies are taken from the repository as it stands after the run, and the file number
        // links a copy to its datafile: number 4 belongs to oradata/data4.dbf. cmp -s prints
        // nothing and exits with 0 only if both files are there and equal byte for byte.
        for (const platform::OracleImageCopy& copy : repository().imagecopies) {
            const fs::path datafile = drive() / "oradata" / ("data" + copy.file + ".dbf");
            const std::string command = "cmp -s '" + hostOf(copy.path).string() + "' '" + datafile.string() + "'";
            EXPECT_EQ(std::system(command.c_str()), 0) << command;
        }
    }
    fs::path runFolder() const { return scripts() / "tmp_restore"; }
};

// The lines a restore batch starts with for restoreInstance's default name and home. The
// environment has to be set first, since the sqlplus and rman lines after it are found through
// %ORACLE_HOME%.
const char* const kRestoreBatchHeader = "@echo off\n\n\nset ORACLE_SID=ORCL\nset ORACLE_HOME=C:\\oracle\\home\n"
                                        "set PATH=%ORACLE_HOME%\\bin;%PATH%\n\n";

// Compares complete texts, so a changed line, order or quote in what Oracle is told shows up here
// even if a run would still succeed.
TEST_F(RmanProxyRestoreTest, RestoreFilesAreTheGoldenTexts)
{
    backUp();
    // A second control-file copy in the archive-log folder, which is searched first when it is set.
    fs::create_directories(drive("E") / "arch");
    auto archOptions = stageOptions();
    archOptions->parameterFileFolder = "E:\\arch";
    RMANProxy archProxy(backupAccount(), archOptions);
    std::string output;
    ASSERT_EQ(archProxy.backupControlfile(output), 0) << output;
    std::string controlFile;
    // The copy's name is made during the backup, so it is looked up on the disk instead of being
    // spelled out. Standby copies share the prefix and are told apart by "_STANDBY".
    for (const auto& entry : fs::directory_iterator(drive("E") / "stage"))
        if (entry.path().filename().string().rfind("CF-D_", 0) == 0 &&
            entry.path().filename().string().find("_STANDBY") == std::string::npos)
            controlFile = "E:\\stage\\" + entry.path().filename().string();
    // An empty name has to stop the test here, because substr with a position beyond the end
    // throws.
    ASSERT_FALSE(controlFile.empty());
    // The first 8 characters, "E:\stage", are exchanged for the other folder: "E:\stage\CF-D_x"
    // becomes "E:\arch\CF-D_x". This relies on both backups giving their copy the same file name.
    const std::string armedControlFile = "E:\\arch" + controlFile.substr(std::strlen("E:\\stage"));

    // The function changes default options and a default instance; the two texts are the command
    // files expected for the control file and for the database.
    struct Case {
        const char* name;
        std::function<void(RmanBackupOptions&, OracleInstance&)> set;
        std::string recoveryTime;
        std::string controlText;
        std::string databaseText;
    };
    // The expected time comes from formatTime itself, so the case checks where the time is put and
    // with which to_date mask, not the conversion.
    const std::string untilTime = OracleUtil::formatTime("1767225600000");
    // The two cases switch the optional parts off and on. Without a time there is no "set until",
    // and without an incarnation no "reset database". With channelCount 0 the allocate and release
    // lines vanish together, and an archive-log folder adds a third catalog line. "set until"
    // stands before "restore database" because RMAN applies it to the commands that follow, and
    // the reset comes after the mount, when the restored control file is in use.
    const Case cases[] = {
        {"two channels, no incarnation, no time", [](RmanBackupOptions&, OracleInstance&) {}, "",
         "run {\nrestore controlfile from '" + controlFile +
             "';\nalter database mount;\nsql \"ALTER SYSTEM SET DB_RECOVERY_FILE_DEST = '''' SCOPE=BOTH\";\n}\n"
             "exit;\n",
         "run {\nallocate channel d0 device type disk;\nallocate channel d1 device type disk;\n"
         "catalog start with 'E:\\stage\\datafile' noprompt;\ncatalog start with 'E:\\stage\\archivelog' noprompt;\n"
         "restore database;\nrecover database;\nrelease channel d0;\nrelease channel d1;\n}\nexit;\n"},
        {"archive-log folder, recovery time, incarnation, no channels",
         [](RmanBackupOptions& o, OracleInstance& i) {
             // The folder changes two things at once: which control-file copy is named in the
             // first text and which folders are cataloged in the second.
             o.archiveLogDestination = "E:\\arch\\";
             o.channelCount = 0;
             i.incarnation = 3;
         },
         "1767225600000",
         "run {\nrestore controlfile from '" + armedControlFile +
             "';\nalter database mount;\nsql \"ALTER SYSTEM SET DB_RECOVERY_FILE_DEST = '''' SCOPE=BOTH\";\n}\n"
             "reset database to incarnation 3;\nexit;\n",
         "run {\ncatalog start with 'E:\\stage\\datafile' noprompt;\ncatalog start with 'E:\\stage\\archivelog' "
         "noprompt;\ncatalog start with 'E:\\arch\\archivelog' noprompt;\nset until time \"to_date('" +
             untilTime + "', 'yyyy-mm-dd hh24:mi:ss')\";\nrestore database;\nrecover database;\n}\nexit;\n"},
    };
    // Options and instance are built anew in the loop, so the second case starts from the defaults
    // and not from what the first one set.
    for (const Case& c : cases) {
        auto options = restoreOptions();
        auto instance = restoreInstance();
        c.set(*options, *instance);
        RestoreComposer proxy(instance, options);
        std::string error;
        EXPECT_NE(proxy.restoreDatabase(c.recoveryTime, "oracle", error), 0) << c.name; // the batch is not there
        // These pieces recur in the expected batch. "if errorlevel 1" is true for a code of 1 or
        // more, so after sqlplus and after the first rman a failure leaves the batch with that
        // code. The second rman has nothing after it to protect, and the final exit line passes
        // its code on.
        const std::string rman = "\"%ORACLE_HOME%\\bin\\rman\" target / NOCATALOG cmdfile=\"'F\\";
        const std::string log = "'\" log=\"'C:\\tal_tmp\\log\\ORCL_rman.log'\" append\n";
        const std::string stop = "if errorlevel 1 exit /b %errorlevel%\n";
        // The three scripts come before the batch that names them. In the SQL script the instance
        // is first started from the parameter file, because an spfile can be created from it
        // without an existing one. The shutdown and the plain "startup nomount" then bring it up
        // on the new spfile.
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"F\\createspfile_<run>.sql",
             "WHENEVER SQLERROR EXIT SQL.SQLCODE\nset heading off\nset feedback off\n"
             "startup nomount force pfile='E:\\stage\\ORCL__backup.ora';\n"
             "create spfile='C:\\oracle\\home\\dbs\\spfileORCL.ora' from pfile='E:\\stage\\ORCL__backup.ora';\n"
             "shutdown immediate;\nstartup nomount;\nexit;"},
            {"F\\restorectrlfile_<run>.rcv", c.controlText},
            {"F\\restoredatabase_<run>.rcv", c.databaseText},
            {"F\\restoreDatabase_<run>.bat",
             kRestoreBatchHeader +
                 std::string("\"%ORACLE_HOME%\\bin\\sqlplus\" -L / as sysdba @\"F\\createspfile_<run>.sql\"\n") + stop +
                 rman + "restorectrlfile_<run>.rcv" + log + stop + rman + "restoredatabase_<run>.rcv" + log +
                 "exit %errorlevel%\n"},
        };
        // Comparing the whole list also catches a missing, extra or reordered file.
        EXPECT_EQ(proxy.withoutRunId(), expected) << c.name;
    }
}

// Follows a real run from spoiled datafiles to an open database, using the copies from backUp.
TEST_F(RmanProxyRestoreTest, RestoreBringsTheDatafilesBackAndOpenBeginsANewIncarnation)
{
    backUp();
    spoilDatafiles();
    auto instance = restoreInstance();
    // An incarnation above zero puts the reset line into the control-file commands. The repository
    // is expected to stay at 2 after the restore and to reach 3 only by the open.
    instance->incarnation = 2;
    RMANProxy proxy(instance, restoreOptions());
    std::string error;
    ASSERT_EQ(proxy.restoreDatabase("", "oracle", error), 0) << error << "\n" << record();
    expectDatafilesEqualCopies();
    // restoreDatabase leaves the database mounted; opening it is a separate call on the same
    // proxy.
    EXPECT_EQ(repository().status, "MOUNTED");
    EXPECT_EQ(repository().incarnation, "2");
    EXPECT_EQ(repository().spfile, "C:\\oracle\\home\\dbs\\spfileORCL.ora");
    EXPECT_TRUE(fs::exists(drive() / "oracle/home/dbs/spfileORCL.ora"));
    // The batch was the agent's alone while it lived, and nothing of the run is left.
    EXPECT_TRUE(fs::is_empty(runFolder()));
    // The folder itself outlives the run. The mask removes the file type and keeps the permission,
    // set-id and sticky bits, so 0700 means owner access and no special bit.
    struct stat status {};
    ASSERT_EQ(::stat(runFolder().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);

    // Opening after such a recovery resets the logs, and that starts a new incarnation, here 2 to
    // 3. The datafiles are compared again below because opening must not alter what was restored.
    ASSERT_EQ(proxy.opendatabase("oracle", error), 0) << error;
    EXPECT_EQ(repository().status, "OPEN");
    EXPECT_EQ(repository().incarnation, "3");
    EXPECT_TRUE(fs::is_empty(runFolder()));
    expectDatafilesEqualCopies();
}

// The batch ends at the failing step with its code: what follows never runs and the datafiles stay as they were.
void expectRestoreStopsAt(RmanProxyRestoreTest& test, const char* lastRun, const char* neverRun)
{
    // The record already holds the backup's commands. Searching from its earlier length keeps
    // those from being taken for steps of this restore.
    const size_t before = test.recordText().size();
    RMANProxy proxy(test.restoreInstance(), test.restoreOptions());
    std::string error;
    EXPECT_EQ(proxy.restoreDatabase("", "oracle", error), -1);
    const std::string run = test.recordText().substr(before);
    // The record holds both the text of a started command file and the commands carried out from
    // it. A pattern with the prefix "command " therefore means a step that was reached, while a
    // bare one such as "restore database" would match even if the file had merely been handed to
    // RMAN.
    EXPECT_NE(run.find(lastRun), std::string::npos) << run;
    EXPECT_EQ(run.find(neverRun), std::string::npos) << run;
    EXPECT_EQ(run.find("restore database"), std::string::npos) << run;
    EXPECT_EQ(run.find("recover database"), std::string::npos) << run;
    // "lost" is what spoilDatafiles wrote, so callers must have called it before.
    for (const platform::OracleDatafile& file : test.datafiles())
        EXPECT_EQ(fileText(test.hostOf(file.path)), "lost") << file.path;
    // The run's files are removed after a failure too, not just after a success.
    EXPECT_TRUE(fs::is_empty(test.runFolder()));
}

TEST_F(RmanProxyRestoreTest, AControlFileRestoreTheStandInRefusesStopsTheBatch)
{
    backUp();
    spoilDatafiles();
    // Primary and standby copies keep their names and lose their content. The proxy still finds a
    // control file by name, so the failure arises in the batch's first rman step and not in the
    // checks before it.
    for (const auto& entry : fs::directory_iterator(drive("E") / "stage"))
        if (entry.path().filename().string().rfind("CF-D_", 0) == 0)
            std::ofstream(entry.path(), std::ios::trunc) << "not a control file\n";
    // The restored file's text contains "alter database mount" whether or not it is reached, so
    // the second pattern needs its "command " prefix.
    expectRestoreStopsAt(*this, "command restore controlfile from", "command alter database mount");
}

TEST_F(RmanProxyRestoreTest, AFailedStartupStopsTheBatch)
{
    backUp();
    spoilDatafiles();
    // The file is still where the restore looks for it but names another database. The startup
    // fails inside sqlplus, and the errorlevel line after it ends the batch before rman is
    // started.
    std::ofstream(drive("E") / "stage/ORCL__backup.ora") << "*.db_name='OTHER'\n";
    expectRestoreStopsAt(*this, "startup nomount force", "restore controlfile");
}

TEST_F(RmanProxyRestoreTest, MissingPiecesAndUnsafeValuesAreRefusedBeforeAnyFile)
{
    backUp();
    struct Case {
        const char* name;
        std::function<void(RmanBackupOptions&, OracleInstance&)> set;
        // A missing Oracle home has a status of its own, 5752; the other refusals here return 1
        // and differ by their message.
        int32_t status;
        std::string error;
    };
    // The values end up in batch lines, where cmd gives some characters a meaning: & starts
    // another command, %PATH% is expanded, a quote ends quoted text and a line break ends the
    // line. They are refused and not escaped, and the message repeats the value as it was given.
    const Case cases[] = {
        {"no Oracle home", [](RmanBackupOptions&, OracleInstance& i) { i.setOracleHome(""); }, 5752,
         "error: unable to get ORACLE_HOME for ORCL"},
        {"no parameter file", [](RmanBackupOptions& o, OracleInstance&) { o.destination = "E:\\empty\\"; }, 1,
         "error: unable to find parameter file from the backup directory E:\\empty\\ORCL__backup.ora"},
        {"a quote in the Oracle home", [](RmanBackupOptions&, OracleInstance& i) { i.setOracleHome("C:\\o'h"); }, 1,
         "error: the Oracle home C:\\o'h holds a character that cannot be written into a batch file"},
        {"an ampersand in the RMAN log",
         [](RmanBackupOptions& o, OracleInstance&) { o.rmanLogPath = "C:\\log & del x"; }, 1,
         "error: the RMAN log path C:\\log & del x holds a character that cannot be written into a batch file"},
        {"a percent in the server parameter file",
         [](RmanBackupOptions& o, OracleInstance&) { o.spfilePath = "C:\\%PATH%"; }, 1,
         "error: the server parameter file path C:\\%PATH% holds a character that cannot be written into a batch "
         "file"},
        {"a line break in the archive-log folder",
         [](RmanBackupOptions& o, OracleInstance&) { o.archiveLogDestination = "E:\\a\nexit 0\n"; }, 1,
         "error: the archive-log folder E:\\a\nexit 0\n holds a character that cannot be written into a batch file"},
        {"a RAC instance name that is no Oracle name",
         [](RmanBackupOptions&, OracleInstance& i) {
             // Both settings are needed for this case: the message shows that a clustered instance
             // takes its SID from the instance name, not from the entity name ORCL.
             i.isClustered = true;
             i.setInstanceName("ORCL1&x");
         },
         1, "error: the SID ORCL1&x is not an Oracle name"},
    };
    // With RestoreComposer an empty file list proves that the refusal came before the first write,
    // not merely before the batch ran.
    for (const Case& c : cases) {
        auto options = restoreOptions();
        auto instance = restoreInstance();
        c.set(*options, *instance);
        RestoreComposer proxy(instance, options);
        std::string error;
        EXPECT_EQ(proxy.restoreDatabase("", "oracle", error), c.status) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_TRUE(proxy.files.empty()) << c.name;
    }
    // Only standby copies: no control file.
    for (const auto& entry : fs::directory_iterator(drive("E") / "stage"))
        if (entry.path().filename().string().rfind("CF-D_", 0) == 0 &&
            entry.path().filename().string().find("_STANDBY") == std::string::npos)
            fs::remove(entry.path());
    // This part comes last because it has just deleted the control-file copies the cases above ran
    // with. getcontrolfile answers an empty string when nothing matches, and restoreDatabase turns
    // that into status 1. The parameter file is still present, so the message is about the control
    // file.
    RestoreComposer proxy(restoreInstance(), restoreOptions());
    EXPECT_EQ(proxy.getcontrolfile(), "");
    std::string error;
    EXPECT_EQ(proxy.restoreDatabase("", "oracle", error), 1);
    EXPECT_EQ(error, "error: failed to get controlfile from the backup");
    EXPECT_TRUE(proxy.files.empty());
}

// Shows how a copy is chosen among several candidates, and then how the batch gets its SID.
TEST_F(RmanProxyRestoreTest, TheNewestControlFileCopyIsTakenAndTheParameterFilesFolderFirst)
{
    fs::create_directories(drive("E") / "stage/parameterfiles");
    for (const char* name :
         {"CF-D_ORCL-ID_1.CTL", "CF-D_ORCL-ID_2.CTL", "cf-d_orcl-id_3.ctl", "CF-D_ORCL-ID_4_STANDBY.CTL"})
        std::ofstream(drive("E") / "stage/parameterfiles" / name) << name;
    // Sets access and modification time to the same second, so the order of ages does not depend
    // on how fast the files were created.
    const auto age = [&](const char* name, int64_t seconds) {
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (drive("E") / "stage/parameterfiles" / name).c_str(), times, 0), 0);
    };
    // Of the two names that qualify, the first has the later time, 2000000000 against 1000000000,
    // and wins despite its lower number. The lower-case name and the standby copy are newer still
    // at 2100000000 and are passed over, so the name decides before the age does.
    age("CF-D_ORCL-ID_1.CTL", 2000000000);
    age("CF-D_ORCL-ID_2.CTL", 1000000000);
    age("cf-d_orcl-id_3.ctl", 2100000000);
    age("CF-D_ORCL-ID_4_STANDBY.CTL", 2100000000);
    std::ofstream(drive("E") / "stage/CF-D_ORCL-ID_9.CTL") << "outside";
    RMANProxy proxy(restoreInstance(), restoreOptions());
    EXPECT_EQ(proxy.getcontrolfile(), "E:\\stage\\parameterfiles\\CF-D_ORCL-ID_1.CTL");

    // A RAC instance without an instance name is started by its entity name.
    auto rac = restoreInstance();
    rac->isClustered = true;
    RMANProxy racProxy(rac, restoreOptions());
    EXPECT_EQ(racProxy.buildRestoreEnvironment("C:\\oracle\\home"), kRestoreBatchHeader);
    // The proxy shares the instance object, so a name set after the proxy was built is used by the
    // next call.
    rac->setInstanceName("ORCL2");
    EXPECT_NE(racProxy.buildRestoreEnvironment("C:\\oracle\\home").find("set ORACLE_SID=ORCL2\n"), std::string::npos);
}

} // namespace
