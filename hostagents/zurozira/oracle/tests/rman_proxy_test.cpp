/*
 * Checks the proxy's basic tools: the connect string and channel texts it builds, the way it
 * writes a command file and hands it to RMAN, and the way it reads answers from SQL scripts, a
 * configuration file and a log. The text tests need no host and compare strings. The others run on
 * a simulated host, where a command file is written first and RMAN is started only if that worked.
 * Refusals are proved from three sides: the result, the unchanged record of runs and a line in the
 * log.
 */
#include "hostagents/zurozira/oracle/rman_proxy.h"

#include "hostagents/platform/faults.h"
#include "oracle_host.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using oracle_testing::fileText;
using oracle_testing::OracleHost;

// The proxy with its run patterns open to the tests.
class OpenRmanProxy : public RMANProxy {
public:
    using RMANProxy::RMANProxy;
    using RMANProxy::runCommandFile;
    using RMANProxy::runSqlStatement;
};

// The destination has no backslash at its end, so the proxy has to add one when it builds paths.
// Without a catalog the connect string says NOCATALOG.
std::shared_ptr<RmanBackupOptions> stageOptions(std::shared_ptr<CatalogDBInfo> catalog = nullptr)
{
    return std::make_shared<RmanBackupOptions>(2, "E:\\stage", "ORCL_", "C:\\tal_tmp\\log\\ORCL_rman.log",
                                               std::move(catalog));
}

// A path that cannot be examined gives 0, which fails the comparisons with 0600 and 0700 instead
// of passing unnoticed.
uint32_t modeOf(const fs::path& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

// ---- texts -----------------------------------------------------------------------------------------------------

TEST(RmanProxyTexts, ConnectStringNamesTargetRoleAndCatalog)
{
    // The empty fields matter as much as the filled ones, since they decide which fallback the
    // connect string uses.
    struct Case {
        const char* name;
        std::string role;
        std::string service;
        std::string instanceName;
        std::shared_ptr<CatalogDBInfo> catalog;
        std::string expected;
    };
    // The "|" in the password must come through unchanged, although a shell would give it a
    // meaning.
    const auto catalog = std::make_shared<CatalogDBInfo>("RCAT", "rco", "c|pw");
    // SYSBACKUP is recognized in any letter case and written as it was given; the other roles add
    // no "as" part. The name after @ is the service, else the instance name, else the entity name,
    // so three empty values end in @ORCL. A catalog is used only with database, user and password
    // all set; with one of them empty the string falls back to NOCATALOG.
    const Case cases[] = {
        {"sysbackup in capitals", "SYSBACKUP", "svc", "", nullptr, "\"TARGET bk/pw@svc as SYSBACKUP NOCATALOG\""},
        {"sysbackup mixed case", "SysBackup", "svc", "", nullptr, "\"TARGET bk/pw@svc as SysBackup NOCATALOG\""},
        {"sysdba", "sysdba", "svc", "", nullptr, "\"TARGET bk/pw@svc NOCATALOG\""},
        {"sysoper", "sysoper", "svc", "", nullptr, "\"TARGET bk/pw@svc NOCATALOG\""},
        {"no role", "", "svc", "", nullptr, "\"TARGET bk/pw@svc NOCATALOG\""},
        {"instance name", "", "", "orcl1", nullptr, "\"TARGET bk/pw@orcl1 NOCATALOG\""},
        {"entity name", "", "", "", nullptr, "\"TARGET bk/pw@ORCL NOCATALOG\""},
        {"catalog", "sysbackup", "svc", "", catalog, "\"TARGET bk/pw@svc as sysbackup CATALOG rco/c|pw@RCAT\""},
        {"catalog without password", "", "svc", "", std::make_shared<CatalogDBInfo>("RCAT", "rco", ""),
         "\"TARGET bk/pw@svc NOCATALOG\""},
        {"catalog without user", "", "svc", "", std::make_shared<CatalogDBInfo>("RCAT", "", "x"),
         "\"TARGET bk/pw@svc NOCATALOG\""},
        {"catalog without database", "", "svc", "", std::make_shared<CatalogDBInfo>("", "rco", "x"),
         "\"TARGET bk/pw@svc NOCATALOG\""},
    };
    for (const Case& c : cases) {
        auto instance = std::make_shared<OracleInstance>("ORCL", "bk", "pw", c.role, "");
        instance->serviceName = c.service;
        instance->setInstanceName(c.instanceName);
        RMANProxy proxy(instance, stageOptions(c.catalog));
        EXPECT_EQ(proxy.buildConnectString(), c.expected) << c.name;
    }
}

TEST(RmanProxyTexts, FoldersEndInOneBackslashAndChannelsFollowTheCounts)
{
    auto options = stageOptions();
    RMANProxy proxy(std::make_shared<OracleInstance>("ORCL"), options);
    // A backslash is added only if the last character is not one already: a doubled one stays, and
    // a forward slash does not count, so "E:/stage/" becomes "E:/stage\". An empty folder stands
    // for the destination.
    for (const auto& [folder, expected] : {std::pair<std::string, std::string>{"E:\\stage\\", "E:\\stage\\"},
                                           {"E:\\stage", "E:\\stage\\"},
                                           {"E:\\stage\\\\", "E:\\stage\\\\"},
                                           {"E:/stage/", "E:/stage\\"},
                                           {"", "E:\\stage\\"}})
        EXPECT_EQ(proxy.formatDirectory(folder), expected) << folder;

    // The names are the prefix and a number from 0, so a count of 2 gives d0 and d1.
    // releaseChannels has to be called with the same prefix and flag to name the channels that
    // were allocated.
    EXPECT_EQ(proxy.allocateChannels("%U", "d", proxy.getDatafileDirectory(), false),
              "allocate channel d0 device type disk format 'E:\\stage\\datafile\\%U' ;\n"
              "allocate channel d1 device type disk format 'E:\\stage\\datafile\\%U' ;\n");
    EXPECT_EQ(proxy.releaseChannels("d", false), "release channel d0;\nrelease channel d1;\n");

    // The counts are set apart on purpose: with the flag true one channel is made although
    // channelCount is 0, so the flag picks the archive count. Zero and negative counts both give
    // an empty text.
    options->archiveChannelCount = 1;
    options->channelCount = 0;
    EXPECT_EQ(proxy.allocateChannels("%u", "d", "F:\\arch\\", true),
              "allocate channel d0 device type disk format 'F:\\arch\\%u' ;\n");
    EXPECT_EQ(proxy.releaseChannels("d", true), "release channel d0;\n");
    EXPECT_EQ(proxy.allocateChannels("%U", "d", "", false), "");
    EXPECT_EQ(proxy.releaseChannels("d", false), "");
    options->channelCount = -1;
    EXPECT_EQ(proxy.allocateChannels("%U", "d", "", false), "");

    // getDatafileDirectory puts its own backslash after the destination even if that ends in one,
    // so a drive root gives "E:\\datafile". allocateChannels adds one only where it is missing.
    options->destination = "E:\\";
    options->channelCount = 1;
    EXPECT_EQ(proxy.getDatafileDirectory(), "E:\\\\datafile");
    EXPECT_EQ(proxy.allocateChannels("%U", "d", proxy.getDatafileDirectory(), false),
              "allocate channel d0 device type disk format 'E:\\\\datafile\\%U' ;\n");
}

// ---- runs over the stand-in ----------------------------------------------------------------------------------

class RmanProxyTest : public OracleHost {
protected:
    // The service name fills the part after @ in the connect string, and the record shows it again
    // for a successful logon.
    std::shared_ptr<OracleInstance> backupAccount(const std::string& name = "ORCL")
    {
        auto instance = std::make_shared<OracleInstance>(name, "backup", "b4ckup", "sysbackup", "");
        instance->serviceName = "orcl.example.com";
        return instance;
    }
    fs::path drive() const { return root_.path() / "drives/C"; }
    // The place getOracleWaitTimeout reads from; it does not exist until a test writes it.
    fs::path oracleConf() const { return root_.path() / "drives/C/Program Files/Talvoro/config/oracle.conf"; }
};

// Follows one command file through the whole path: text, file on disk, RMAN's input, output and
// log.
TEST_F(RmanProxyTest, CommandFileReachesRmanWholeWithCrLfAndItsOutputComesBack)
{
    // The catalog is a second database with its own user, and it has to be saved before the run
    // logs on to it. The password holds a blank to show that it arrives in one piece.
    platform::OracleDatabase catalog;
    catalog.sid = "RCAT";
    catalog.users.push_back({"RCO", "c4t pw", ""});
    save(catalog);
    // The scratch folder is there, its command folder is not: it is made all the same.
    fs::create_directories(drive() / "tal_tmp");

    OpenRmanProxy proxy(backupAccount(), stageOptions(std::make_shared<CatalogDBInfo>("RCAT", "rco", "c4t pw")));
    std::string output = "stale";
    EXPECT_EQ(proxy.runCommandFile("r_test.rcv", "# first\n# second", output), 0) << output;
    EXPECT_NE(output.find("connected to target database: ORCL"), std::string::npos) << output;
    EXPECT_NE(output.find("connected to recovery catalog database"), std::string::npos) << output;
    EXPECT_EQ(proxy.commandFilePath("r_test.rcv"), "C:\\tal_tmp\\rcmd\\ORCLr_test.rcv");
    const fs::path file = drive() / "tal_tmp/rcmd/ORCLr_test.rcv";
    // Line feeds become CR LF, and no line end is added after the last line.
    EXPECT_EQ(fileText(file), "# first\r\n# second");
    // File and folder are closed to other users, since RMAN carries out whatever the file says
    // with the backup account's rights.
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    // The record writes the line break as %0D%0A, so this shows the text as RMAN received it and
    // not merely as it was stored.
    const std::string record = this->record();
    EXPECT_NE(record.find("command file C:\\tal_tmp\\rcmd\\ORCLr_test.rcv\ncommand file text # first%0D%0A# second\n"),
              std::string::npos)
        << record;
    EXPECT_NE(record.find("connect target backup@orcl.example.com as SYSBACKUP: ok"), std::string::npos) << record;
    EXPECT_NE(record.find("connect catalog rco@RCAT: ok"), std::string::npos) << record;
    EXPECT_NE(fileText(drive() / "tal_tmp/log/ORCL_rman.log").find("connected to target database: ORCL"),
              std::string::npos);
    // Both passwords were used for the logons above, so they did reach RMAN, yet neither may show
    // up in the record or in the agent's log.
    for (const std::string& secret : {"b4ckup", "c4t pw"}) {
        EXPECT_EQ(record.find(secret), std::string::npos) << record;
        EXPECT_EQ(log_.text().find(secret), std::string::npos) << log_.text();
    }

    // RMAN's failure comes back as the run's.
    EXPECT_EQ(proxy.runCommandFile("r_test.rcv", "backup everything;\n", output), -1);
    EXPECT_NE(output.find("RMAN-00558"), std::string::npos) << output;
    EXPECT_EQ(fileText(file), "backup everything;\r\n");
}

TEST_F(RmanProxyTest, RunsThatCouldNotBeToldSafelyStartNothing)
{
    // A successful run leaves a command file behind. If a refused run still started RMAN, this
    // older file would be carried out, and the record would show it.
    OpenRmanProxy first(backupAccount(), stageOptions());
    std::string output;
    ASSERT_EQ(first.runCommandFile("r_test.rcv", "# earlier run\n", output), 0) << output;
    const std::string before = record();

    struct Case {
        const char* name;
        std::function<void(OracleInstance&, RmanBackupOptions&)> change;
    };
    // The names go into a file path or into the connect string, whose parts are separated by
    // blanks and keywords. A blank, a quote or a semicolon would change where a part ends, and a
    // password containing " CATALOG " would look like the start of the catalog part.
    const Case cases[] = {
        {"application name with a path",
         [](OracleInstance& i, RmanBackupOptions&) { i.setIdentity("..\\x", "", "Oracle"); }},
        {"service that ends the connect line",
         [](OracleInstance& i, RmanBackupOptions&) { i.serviceName = "orcl; host \"rm -rf x\""; }},
        {"user name with a blank",
         [](OracleInstance& i, RmanBackupOptions&) { i.setCredentials("backup x", "b4ckup"); }},
        {"catalog database with a blank",
         [](OracleInstance&, RmanBackupOptions& o) {
             o.catalog = std::make_shared<CatalogDBInfo>("RCAT x", "rco", "p");
         }},
        {"catalog user with a quote",
         [](OracleInstance&, RmanBackupOptions& o) {
             o.catalog = std::make_shared<CatalogDBInfo>("RCAT", "r\"co", "p");
         }},
        {"password holding the catalog keyword",
         [](OracleInstance& i, RmanBackupOptions&) { i.setCredentials("backup", "x CATALOG y"); }},
    };
    for (const Case& c : cases) {
        auto instance = backupAccount();
        auto options = stageOptions();
        c.change(*instance, *options);
        OpenRmanProxy proxy(instance, options);
        // The old text must be gone afterwards, or a caller could take it for the output of the
        // refused run.
        output = "stale";
        // The search starts at the log's present length, so a message from an earlier case cannot
        // satisfy the check.
        const size_t logged = log_.text().size();
        EXPECT_EQ(proxy.runCommandFile("r_test.rcv", "# new run\n", output), -1) << c.name;
        EXPECT_EQ(output, "") << c.name;
        EXPECT_NE(log_.text().find("RMANProxy", logged), std::string::npos) << c.name;
    }
    EXPECT_EQ(record(), before);
    // The refusals come before the write, so the earlier run's text is still in place.
    EXPECT_EQ(fileText(drive() / "tal_tmp/rcmd/ORCLr_test.rcv"), "# earlier run\r\n");

    // A file that cannot be written leaves RMAN unstarted rather than running the earlier run's file.
    platform::setFault("WriteFileAtomically", 112);
    EXPECT_EQ(first.runCommandFile("r_test.rcv", "# new run\n", output), -1);
    // Cleared before the checks, so that the fault does not reach later writes.
    platform::clearFaults();
    EXPECT_EQ(record(), before);
    EXPECT_NE(log_.text().find("RMANProxy::writeCommandFile: failed to write"), std::string::npos) << log_.text();
}

TEST_F(RmanProxyTest, ACommandFolderThatIsALinkIsNotWrittenThrough)
{
    const fs::path elsewhere = root_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(drive() / "tal_tmp");
    // The link leads to an existing folder that could be written to, so following it would
    // succeed. The run has to be refused for being a link, and the target must stay empty.
    fs::create_directory_symlink(elsewhere, drive() / "tal_tmp/rcmd");
    OpenRmanProxy proxy(backupAccount(), stageOptions());
    std::string output;
    EXPECT_EQ(proxy.runCommandFile("r_test.rcv", "# run\n", output), -1);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(record().find("run rman"), std::string::npos) << record();
    EXPECT_NE(log_.text().find("RMANProxy::writeCommandFile"), std::string::npos) << log_.text();
}

TEST_F(RmanProxyTest, ACommandFolderOfAnotherUserIsNotWrittenIn)
{
    const fs::path folder = drive() / "tal_tmp/rcmd";
    fs::create_directories(folder);
    // The mode is already what the proxy wants, which leaves the owner as the only reason to
    // refuse the folder.
    fs::permissions(folder, fs::perms::owner_all);
    // Changing the owner needs root rights; without them the test fails here and does not go on
    // with a folder of its own user.
    ASSERT_EQ(::chown(folder.c_str(), 1, 1), 0);
    OpenRmanProxy proxy(backupAccount(), stageOptions());
    std::string output;
    EXPECT_EQ(proxy.runCommandFile("r_test.rcv", "# run\n", output), -1);
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(record().find("run rman"), std::string::npos) << record();
    EXPECT_NE(log_.text().find("RMANProxy::writeCommandFile: the folder"), std::string::npos) << log_.text();
}

TEST_F(RmanProxyTest, QuestionsReadTheScriptsAnswers)
{
    platform::OracleDatabase orcl;
    orcl.sid = "ORCL";
    orcl.services = "orcl.example.com";
    orcl.users.push_back({"BACKUP", "b4ckup", "sysdba sysbackup"});
    orcl.sessions = {{"12,34", "sqlplus@host"}};
    // The older job failed with errors and the later one has none. The answers below, no error and
    // COMPLETED WITH WARNINGS, show that the latest job is the one that counts.
    orcl.rmanjobs.push_back({"DB INCR", "2026-01-02 10:00:00", "2026-01-02 11:00:00", "1", "1", "FAILED", "4"});
    orcl.rmanjobs.push_back(
        {"ARCHIVELOG", "2026-01-03 10:00:00", "2026-01-03 10:05:00", "1", "1", "COMPLETED WITH WARNINGS", "0"});
    save(orcl);
    RMANProxy proxy(backupAccount(), stageOptions());
    EXPECT_FALSE(proxy.detectRunningRman());
    EXPECT_FALSE(proxy.hasRmanOutputErrorWarning());
    std::string status;
    EXPECT_EQ(proxy.getRmanStatus(status), 0);
    EXPECT_EQ(status, "COMPLETED WITH WARNINGS");

    // A session whose program starts with rman makes the first answer yes, and the error count of
    // the latest job makes the second one yes. The scripts see neither before the save.
    orcl.sessions.push_back({"56,78", "rman@host (TNS V1-V3)"});
    orcl.rmanjobs.back().errors = "2";
    save(orcl);
    EXPECT_TRUE(proxy.detectRunningRman());
    EXPECT_TRUE(proxy.hasRmanOutputErrorWarning());

    OpenRmanProxy open(backupAccount(), stageOptions());
    std::string output;
    // sqlplus normally takes & for the start of a substitution variable and would ask for a value;
    // the text has to come back unchanged.
    EXPECT_EQ(open.runSqlStatement("select 'a & b' from dual", output), 0) << output;
    EXPECT_EQ(output, "a & b");

    // A run that fails answers no.
    auto wrong = std::make_shared<OracleInstance>("ORCL", "backup", "wrong", "sysdba", "");
    EXPECT_FALSE(RMANProxy(wrong, stageOptions()).detectRunningRman());
}

TEST_F(RmanProxyTest, AnswersAreReadAsNumbersOnlyWhenTheyAreNumbers)
{
    RMANProxy proxy(backupAccount(), stageOptions());
    struct Case {
        const char* printed;
        bool running;      // read as a leading number above 0
        bool errorWarning; // digits only, above 0
    };
    // "2 rows" separates the two readers: one accepts a leading number, the other demands digits
    // throughout. The twenty-digit value exceeds 64 bits and still counts as above 0 in both, so
    // neither may overflow into a no.
    for (const Case& c : {Case{"3", true, true}, Case{"007", true, true}, Case{"0", false, false},
                          Case{"000", false, false}, Case{"2 rows", true, false}, Case{"-1", false, false},
                          Case{"x1", false, false}, Case{"99999999999999999999", true, true}}) {
        // Both scripts are replaced with the same answer, so a difference between the two results
        // comes from how it is read.
        writeScript("detectRunningRmanJob.sql", std::string("select '") + c.printed + "' from dual;\n");
        writeScript("rmanErrorWarningOutput.sql", std::string("select '") + c.printed + "' from dual;\n");
        EXPECT_EQ(proxy.detectRunningRman(), c.running) << c.printed;
        EXPECT_EQ(proxy.hasRmanOutputErrorWarning(), c.errorWarning) << c.printed;
    }
    // An empty answer has no digit in it and must not pass as "digits only".
    writeScript("rmanErrorWarningOutput.sql", "select '' from dual;\n");
    EXPECT_FALSE(proxy.hasRmanOutputErrorWarning());
}

TEST_F(RmanProxyTest, WaitTimeoutComesFromTheFirstWaitTimeoutLine)
{
    // Without a configuration file the result is -1, the same as for a file that has no such line.
    EXPECT_EQ(getOracleWaitTimeout(), -1);
    // A line with the name but no value gives 0, which differs from -1 for no line at all. Of 30
    // and 40 the first counts, a carriage return does no harm, and "12 minutes" is read as 12.
    for (const auto& [text, expected] : {std::pair<std::string, int32_t>{"wait_timeout = 900\n", 900},
                                         {"wait_timeout\n", 0},
                                         {"other=5\n", -1},
                                         {"", -1},
                                         {"# rman\r\nwait_timeout=30\r\nwait_timeout=40\r\n", 30},
                                         {"wait_timeout = 12 minutes", 12}}) {
        std::ofstream(oracleConf(), std::ios::binary) << text;
        EXPECT_EQ(getOracleWaitTimeout(), expected) << text;
    }
}

TEST_F(RmanProxyTest, AppendedLinesAreTakenAsWritten)
{
    fs::create_directories(drive() / "tal_tmp/log");
    std::ofstream(drive() / "tal_tmp/log/ORCL_rman.log", std::ios::binary) << "earlier\r\n";
    // These characters would start a command, redirect or pipe in a shell. They must land in the
    // file as they are, and no file "z" may appear beside it.
    appendLineToFile("x & y > z | w", "C:\\tal_tmp\\log\\ORCL_rman.log");
    // The carriage return and the line feed become one blank each, so the entry stays on a single
    // line with two blanks after "job".
    appendLineToFile("job\r\n_Level_0_Backup_Start", "C:\\tal_tmp\\log\\ORCL_rman.log");
    EXPECT_EQ(fileText(drive() / "tal_tmp/log/ORCL_rman.log"),
              "earlier\r\nx & y > z | w\r\njob  _Level_0_Backup_Start\r\n");
    EXPECT_FALSE(fs::exists(drive() / "tal_tmp/log/z"));

    // The function returns nothing, so a line that could not be written is seen only through the
    // log.
    appendLineToFile("lost", "C:\\no\\such\\folder\\rman.log");
    EXPECT_NE(log_.text().find("appendLineToFile: could not append"), std::string::npos) << log_.text();
}

} // namespace
