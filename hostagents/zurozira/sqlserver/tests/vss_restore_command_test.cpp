/*
 * Runs runVssRestore against a simulated host and checks its exit code, its log, the order of its
 * service calls and the state left on the SQL Server instance. The fixture lays out writer
 * metadata and a mounted image, fills in options for an attach with copy, and supplies services
 * that record their calls. Tests change the options, the files or the scripted results, then call
 * run and inspect what remains. A derived fixture switches the same setup from attaching files to
 * restoring through the writer.
 */
#include "hostagents/zurozira/sqlserver/vss_restore_command.h"

#include "hostagents/platform/accounts.h"
#include "hostagents/platform/clock.h"
#include "hostagents/platform/environment.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/sqlserver/tests/scripted_restore_requestor.h"
#include "hostagents/zurozira/sqlserver/tests/sql_server_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using sqlserver_testing::ScriptedRequestor;

// A wall clock that moves ten minutes on at every look: a child's time limit of an hour passes within a few polls.
class RacingClock : public platform::Clock {
public:
    // The clock installs itself for the whole process and is taken out again on destruction, so
    // there should be one at a time, scoped to the test that needs it.
    RacingClock() { platform::setClock(this); }
    ~RacingClock() override { platform::setClock(nullptr); }
    std::chrono::system_clock::time_point now() override
    {
        // The first look gives 10 minutes past the epoch and the seventh 70, so a limit of one
        // hour counted from the first look is reached at the seventh. The counter is atomic, so
        // looks from several threads are each counted.
        looks_ += 1;
        return std::chrono::system_clock::time_point(std::chrono::minutes(10 * looks_));
    }
    // Steady time and sleeping stay real, so pauses between polls still take their true length and
    // only the wall clock races.
    std::chrono::steady_clock::time_point steadyNow() override { return std::chrono::steady_clock::now(); }
    void sleepFor(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

private:
    std::atomic<int64_t> looks_{0};
};

class VssRestoreCommandTest : public sqlserver_testing::SqlServerHost {
protected:
    // The base has to be set up first, because everything below works on its host name, instance
    // and folders.
    void SetUp() override
    {
        SqlServerHost::SetUp();
        platform::SqlServerInstance made = instance("MSSQLSERVER");
        made.databases.push_back(database("Sales")); // the database backed up, still on the instance
        save(made);
        // The logical path equals the host name, which is also the prefix of
        // options_.databaseName, so Sales is found under that path.
        put("C:\\meta\\writer.xml", writerMetadata("Sales", host_));
        // The image holds the files under their original folders without the drive:
        // C:\Data\Sales.mdf in the metadata lies at M:\img\Data\Sales.mdf once the mount path is
        // put in front.
        put("M:\\img\\Data\\Sales.mdf", std::string(300 * 1024, 'd'));
        put("M:\\img\\Logs\\Sales_log.ldf", "log records");

        options_.databaseName = host_ + "\\Sales";
        options_.sqlInstance = host_;
        options_.writerMetadataFile = "C:\\meta\\writer.xml";
        options_.mountPaths = {"M:\\img"};
        options_.attach = true;
        options_.copyFiles = true;
        options_.newName = "SalesCopy";
        options_.newLocation = "D:\\Copy";
        options_.readOnly = true;

        // A new requestor is made on every request, and all of them record into the same calls_.
        // The lambda reads discovered_ when it is called, so a test may set it after SetUp and
        // still have it take effect.
        services_.makeRequestor = [this]() -> std::unique_ptr<VssRequestor> {
            auto requestor = std::make_unique<ScriptedRequestor>(calls_, codes_);
            if (discovered_)
                requestor->setDiscovered(*discovered_);
            return requestor;
        };
        // These services do nothing but leave their name in calls_, which is how the tests see
        // which ones ran and in what order.
        services_.openLog = [this] { calls_.push_back("openLog"); };
        services_.startDiskManager = [this] { calls_.push_back("startDiskManager"); };
        services_.stopDiskManager = [this] { calls_.push_back("stopDiskManager"); };
        // The login in the SQL Server authentication test is created with this same password;
        // change both together.
        services_.readPassword = [this] {
            calls_.push_back("readPassword");
            return std::string("typed");
        };
    }

    // Component and path go into the XML unescaped, so they must not contain quotes, ampersands or
    // angle brackets.
    static std::string writerMetadata(const std::string& component, const std::string& logicalPath)
    {
        return "<WRITER_METADATA xmlns=\"x-schema:#VssWriterMetadataInfo\"><BACKUP_LOCATIONS>"
               "<DATABASE componentName=\"" +
               component + "\" logicalPath=\"" + logicalPath +
               "\">"
               "<FILE_GROUP path=\"C:\\Data\" filespec=\"Sales.mdf\"/>"
               "<FILE_GROUP path=\"C:\\Logs\" filespec=\"Sales_log.ldf\"/>"
               "</DATABASE></BACKUP_LOCATIONS></WRITER_METADATA>";
    }
    // Maps a Windows path into the test's folder: D:\Copy\Sales.mdf becomes
    // drives/D/Copy/Sales.mdf under the root. The path must start with a drive letter, a colon and
    // a backslash, since the first three characters are cut off unchecked.
    fs::path hostPath(const std::string& windowsPath) const
    {
        std::string rest = windowsPath.substr(3);
        for (char& c : rest)
            if (c == '\\')
                c = '/';
        return root_.path() / "drives" / windowsPath.substr(0, 1) / rest;
    }
    // Creates missing parent folders and replaces a file that is already there, which later tests
    // use to swap the metadata written by SetUp.
    void put(const std::string& windowsPath, const std::string& content)
    {
        fs::create_directories(hostPath(windowsPath).parent_path());
        std::ofstream(hostPath(windowsPath), std::ios::binary) << content;
    }
    // Leaves the comparison to cmp, so a missing file counts as different. The shell command puts
    // each path in single quotes, so neither path may contain an apostrophe.
    bool sameBytes(const std::string& a, const std::string& b) const
    {
        return std::system(("cmp -s '" + hostPath(a).string() + "' '" + hostPath(b).string() + "'").c_str()) == 0;
    }
    // A sqlcmd of the test's own in place of the stand-in.
    void replaceSqlcmd(const std::string& body)
    {
        // Writing over the existing file keeps its permissions, so the new script stays executable
        // without a chmod. It remains in place until the end of the test.
        std::ofstream(root_.path() / "tools" / "sqlcmd") << "#!/bin/sh\n" << body << "\n";
    }
    // The result points into the instance passed in, which must therefore outlive it. Names are
    // compared with exact case, and null means there is no such database.
    const platform::SqlServerDatabase* findDatabase(const platform::SqlServerInstance& read, const std::string& name)
    {
        for (const auto& database : read.databases)
            if (database.name == name)
                return &database;
        return nullptr;
    }
    // The database as the instance's file holds it now; valid until the next look.
    const platform::SqlServerDatabase* loadDatabase(const std::string& name)
    {
        // The instance is kept in a member because the returned pointer refers into it; a local
        // would be gone on return.
        loaded_ = load("MSSQLSERVER");
        return findDatabase(loaded_, name);
    }
    // Recorded calls are cleared so that indexes into calls_ count from this run. The log is not,
    // so a test that runs twice clears log_ itself before checking for new lines.
    int run()
    {
        calls_.clear();
        return runVssRestore(options_, services_);
    }
    // Searches everything logged since the last clear, and a part of a line is enough to match.
    bool logged(const std::string& line) { return log_.text().find(line) != std::string::npos; }

    core_testing::LogCapture log_;
    VssRestoreOptions options_;
    VssRestoreServices services_;
    std::vector<std::string> calls_;
    // Result codes to script by call name, such as initializeRestore with -5. With no entries the
    // restore goes through.
    std::map<std::string, int32_t> codes_;
    // Unset leaves the requestor with its own list of applications, which is not the same as
    // setting an empty list.
    std::optional<VssRequestor::ApplicationList> discovered_;
    platform::SqlServerInstance loaded_;
};

TEST_F(VssRestoreCommandTest, AttachCopiesTheFilesAttachesThemAndMarksTheDatabaseReadOnly)
{
    ASSERT_EQ(run(), 0) << log_.text();
    const platform::SqlServerInstance after = load("MSSQLSERVER");
    const platform::SqlServerDatabase* copy = findDatabase(after, "SalesCopy");
    ASSERT_TRUE(copy) << log_.text();
    EXPECT_EQ(copy->state, "ONLINE");
    EXPECT_TRUE(copy->readOnly);
    ASSERT_EQ(copy->files.size(), 2u);
    // Only the file name is carried to the new location: the Data and Logs folders of the image
    // are dropped, and both files land side by side.
    EXPECT_EQ(copy->files[0].physical, "D:\\Copy\\Sales.mdf");
    EXPECT_EQ(copy->files[1].physical, "D:\\Copy\\Sales_log.ldf");
    EXPECT_TRUE(sameBytes("M:\\img\\Data\\Sales.mdf", "D:\\Copy\\Sales.mdf"));
    EXPECT_TRUE(sameBytes("M:\\img\\Logs\\Sales_log.ldf", "D:\\Copy\\Sales_log.ldf"));
    // The source database shares the instance with the copy and must not be touched by the
    // read-only script.
    EXPECT_FALSE(findDatabase(after, "Sales")->readOnly);
    EXPECT_EQ(runs(), 2); // the attach and the read-only script
    EXPECT_TRUE(leftInTemporaryFolder().empty());
    // Looked up before and after the attach; the disk manager stays up after an attach.
    EXPECT_EQ(calls_, (std::vector<std::string>{"openLog", "startDiskManager", "discoverApplications", "released",
                                                "discoverApplications", "released"}));
    EXPECT_TRUE(logged("Trying to attach new database with name: SalesCopy")) << log_.text();
    // The statement is checked piece by piece: the first file ends with a comma and the last
    // without one.
    for (const char* line : {"CREATE DATABASE [SalesCopy] ON\n", "( FILENAME = N'D:\\Copy\\Sales.mdf'),\n",
                             "( FILENAME = N'D:\\Copy\\Sales_log.ldf')\n", "FOR ATTACH\n"})
        EXPECT_TRUE(logged(line)) << line;
}

TEST_F(VssRestoreCommandTest, WithoutCopyTheDatabaseIsAttachedWhereItsFilesLieOnTheImage)
{
    // With copying off, newLocation is still set to D:\Copy but has no effect, which the check for
    // a missing folder confirms.
    options_.copyFiles = false;
    options_.readOnly = false;
    options_.recover = true;
    ASSERT_EQ(run(), 0) << log_.text();
    const platform::SqlServerDatabase* copy = loadDatabase("SalesCopy");
    ASSERT_TRUE(copy);
    EXPECT_FALSE(copy->readOnly);
    ASSERT_EQ(copy->files.size(), 2u);
    EXPECT_EQ(copy->files[0].physical, "M:\\img\\Data\\Sales.mdf");
    EXPECT_FALSE(fs::exists(hostPath("D:\\Copy")));
    // A single sqlcmd run, the attach, because readOnly is off and no second script follows.
    EXPECT_EQ(runs(), 1);
    // Discovery cannot see it: with recover that is worth a warning, not a failure.
    EXPECT_TRUE(logged("Failed to attach database SalesCopy")) << log_.text();
}

TEST_F(VssRestoreCommandTest, NamesAndPathsWithQuotesAndBracketsStayAsTheyAre)
{
    // In T-SQL a closing bracket inside a bracketed name and an apostrophe inside a string literal
    // both have to be doubled. This name and folder contain both kinds, so a missed escape would
    // break the script or change the name that arrives.
    options_.newName = "O'Brien]s [db]";
    options_.newLocation = "D:\\O'Brien's";
    ASSERT_EQ(run(), 0) << log_.text();
    const platform::SqlServerDatabase* copy = loadDatabase("O'Brien]s [db]");
    ASSERT_TRUE(copy) << log_.text();
    EXPECT_TRUE(copy->readOnly);
    ASSERT_EQ(copy->files.size(), 2u);
    EXPECT_EQ(copy->files[0].physical, "D:\\O'Brien's\\Sales.mdf");
    // The files are compared through streams because sameBytes cannot take a path with an
    // apostrophe.
    std::ifstream image(hostPath("M:\\img\\Data\\Sales.mdf"), std::ios::binary);
    std::ifstream copied(hostPath("D:\\O'Brien's\\Sales.mdf"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(image), {}),
              std::string(std::istreambuf_iterator<char>(copied), {}));
}

TEST_F(VssRestoreCommandTest, ADatabaseAlreadyThereIsOnlyMadeReadOnly)
{
    platform::SqlServerInstance made = load("MSSQLSERVER");
    made.databases.push_back(database("SalesCopy"));
    save(made);
    // Discovery decides whether to attach. It lists the exact name on another instance and, on
    // this host, the name in lower case; with these the attach is skipped although the case
    // differs from newName.
    discovered_ = VssRequestor::ApplicationList{
        std::make_shared<VssApplication>("SalesCopy", "SalesCopy", "SqlServerWriter", "SQLServer", "other",
                                         "\\other\\SalesCopy"),
        std::make_shared<VssApplication>("salescopy", "salescopy", "SqlServerWriter", "SQLServer", host_,
                                         "\\" + host_ + "\\salescopy")};
    ASSERT_EQ(run(), 0) << log_.text();
    const platform::SqlServerDatabase* copy = loadDatabase("SalesCopy");
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->readOnly);
    // The path is still the one the database had before the run, so nothing was copied or attached
    // again.
    EXPECT_EQ(copy->files[0].physical, "C:\\Data\\SalesCopy.mdf");
    EXPECT_FALSE(fs::exists(hostPath("D:\\Copy")));
    // The one sqlcmd run is the read-only script.
    EXPECT_EQ(runs(), 1);
    EXPECT_FALSE(logged("Trying to attach new database"));
}

TEST_F(VssRestoreCommandTest, ARefusedOrFailedAttachEndsWithOne)
{
    platform::AccountRecord account;
    account.name = "sqljob";
    // The account may log on to the host but has no login on the instance. That separates the
    // second case, refused by SQL Server, from the third, where a wrong password already stops the
    // logon.
    account.rights = {platform::kBatchLogonRight};
    ASSERT_EQ(platform::createAccount(account, "Pw-7351", 1000), 0u);
    // Each row sets up one cause of failure and names a piece of the log line it must produce;
    // empty strings leave that part of the setup alone.
    struct Case {
        const char* name;
        std::string existing;  // a database of the target name that discovery does not see
        std::string sqlcmd;    // a sqlcmd of the test's own
        std::string user, password;
        const char* line;
    } cases[] = {
        {"the name is taken", "SalesCopy", "", "", "", "Database 'SalesCopy' already exists"},
        {"the login is not SQL Server's", "", "", "sqljob", "Pw-7351", "Login failed for user"},
        {"the account cannot log on", "", "", "sqljob", "wrong", "Failed log on as User: sqljob, Error: "},
        {"a non-zero exit", "", "exit 3", "", "", "failed with exit code 3"}, // the last: it stays in place
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        // Every case starts from a fresh instance, so the SalesCopy of the first row is not there
        // to disturb the later ones.
        platform::SqlServerInstance made = instance("MSSQLSERVER");
        if (!c.existing.empty())
            made.databases.push_back(database(c.existing));
        save(made);
        if (!c.sqlcmd.empty())
            replaceSqlcmd(c.sqlcmd);
        // Working on a copy of the options keeps one row's user and password out of the next.
        VssRestoreOptions options = options_;
        options.userName = c.user;
        options.password = c.password;
        EXPECT_EQ(runVssRestore(options, services_), 1);
        EXPECT_TRUE(logged("Failed to attach database with name: SalesCopy")) << log_.text();
        EXPECT_TRUE(logged(c.line)) << log_.text();
        EXPECT_FALSE(logged("seting readonly"));
        // The temporary folder must be empty after a failure too, not just after a successful
        // attach.
        EXPECT_TRUE(leftInTemporaryFolder().empty());
        const platform::SqlServerDatabase* copy = loadDatabase("SalesCopy");
        // A failed attach leaves no new database, and where one already had the name it must not
        // be made read-only.
        EXPECT_TRUE(c.existing.empty() ? copy == nullptr : !copy->readOnly);
        EXPECT_FALSE(logged("Pw-7351")) << "a password in the log";
    }
}

TEST_F(VssRestoreCommandTest, ASqlcmdPastItsTimeLimitIsEndedAndFails)
{
    // With exec the shell is replaced by sleep, so ending the child ends the sleep itself and
    // leaves no grandchild running for ten minutes.
    replaceSqlcmd("exec sleep 600");
    // Declared as a local, the clock is removed when the test body ends, before the fixture is
    // torn down.
    RacingClock clock;
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(logged("Timed out. Command: sqlcmd")) << log_.text();
    EXPECT_TRUE(logged("Failed to attach database with name: SalesCopy")) << log_.text();
}

TEST_F(VssRestoreCommandTest, SqlAuthenticationReachesOnlySqlcmdsEnvironment)
{
    platform::SqlServerInstance made = instance("MSSQLSERVER", false);
    // The stored hash is that of the password which readPassword returns, so the login succeeds
    // only if the typed password reaches sqlcmd.
    made.logins.push_back({"restorer", "0x02", platform::sqlServerPasswordHash("typed"), false, true});
    save(made);
    options_.sqlAuthentication = true;
    options_.userName = "restorer";
    ASSERT_EQ(run(), 0) << log_.text();
    EXPECT_EQ(calls_[1], "readPassword"); // no password given: asked for after the log opens
    const platform::SqlServerDatabase* copy = loadDatabase("SalesCopy");
    ASSERT_TRUE(copy) << log_.text();
    EXPECT_TRUE(copy->readOnly);
    // Neither variable may exist in the calling process after the run; the credentials belong to
    // the child alone.
    EXPECT_FALSE(platform::environmentVariable("SQLCMDUSER"));
    EXPECT_FALSE(platform::environmentVariable("SQLCMDPASSWORD"));
    EXPECT_FALSE(logged("typed")) << "the password in the log";

    // Without SQL Server authentication the same login is no Windows account.
    log_.clear();
    options_.sqlAuthentication = false;
    options_.newName = "Other";
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(logged("Failed log on as User: restorer")) << log_.text();
}

TEST_F(VssRestoreCommandTest, ANameWithAPathThatFindsNoFilesIsTriedWholeOnce)
{
    // Split at the backslash, the name asks for Sales under Archive, which this document does not
    // have. The second look finds the component by its full name, although its logical path is
    // ELSEWHERE.
    put("C:\\meta\\writer.xml", writerMetadata("Archive\\Sales", "ELSEWHERE"));
    options_.databaseName = "Archive\\Sales";
    ASSERT_EQ(run(), 0) << log_.text();
    EXPECT_TRUE(logged("Failed to identify data files, trying with database name Archive\\Sales")) << log_.text();
    EXPECT_TRUE(loadDatabase("SalesCopy"));

    log_.clear();
    options_.databaseName = "Archive\\Orders";
    options_.newName = "OrdersCopy";
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(logged("Failed to identify data files for Archive\\Orders. Aborting...")) << log_.text();
    // Both runs belong to the first restore, its attach and its read-only script. The aborted one
    // ends before sqlcmd is started.
    EXPECT_EQ(runs(), 2);
}

TEST_F(VssRestoreCommandTest, ADryRunOnlyIdentifiesAndLogsTheFiles)
{
    const platform::SqlServerInstance before = load("MSSQLSERVER");
    // Both modes must behave alike in a dry run, so the same checks run with attach on and off.
    for (bool attach : {true, false}) {
        SCOPED_TRACE(attach);
        log_.clear();
        VssRestoreOptions options = options_;
        options.dryRun = true;
        options.attach = attach;
        // The backup metadata file does not exist, yet the result is 0, so a dry run must not
        // depend on reading it.
        options.backupMetadataFile = "C:\\meta\\missing.xml";
        calls_.clear();
        EXPECT_EQ(runVssRestore(options, services_), 0) << log_.text();
        EXPECT_TRUE(logged("Database file: M:\\img\\Data\\Sales.mdf, target: D:\\Copy\\Sales.mdf")) << log_.text();
        // No requestor call is recorded, and stopDiskManager is absent even with attach off,
        // unlike in a real restore through the writer.
        EXPECT_EQ(calls_, (std::vector<std::string>{"openLog", "startDiskManager"}));
    }
    EXPECT_EQ(runs(), 0);
    EXPECT_FALSE(fs::exists(hostPath("D:\\Copy")));
    EXPECT_EQ(databaseNames("MSSQLSERVER"), (std::vector<std::string>{"Sales:ONLINE"}));
}

// Turns the attach setup into a restore through the writer. The new name and the read-only flag
// are inherited, so a restore is expected to rename Sales to SalesCopy and then mark it read-only.
class VssRestoreModeTest : public VssRestoreCommandTest {
protected:
    void SetUp() override
    {
        VssRestoreCommandTest::SetUp();
        // The component matches the database by name and by logical path, the host name. Without
        // such an entry the restore stops with an error, as the last test shows.
        put("C:\\meta\\components.xml",
            std::string("<BACKUP_COMPONENTS xmlns=\"x-schema:#Saved\" version=\"1.2\" bootableSystemStateBackup=\"no\" "
            "selectComponents=\"yes\" backupType=\"full\" partialFileSupport=\"\" snapshotSetId=\"{5e7}\">\n"
            "  <WRITER_COMPONENTS xmlns=\"x-schema:#Other\" instanceId=\"i1\" writerId=\"w1\" "
            "instanceName=\"SQL Writer\" backupSchema=\"0\">\n"
            "    <COMPONENT logicalPath=\"" + host_ + "\" componentName=\"Sales\" componentType=\"database\">"
            "<BACKUP_METADATA metadata=\"m\"/></COMPONENT>\n"
            "  </WRITER_COMPONENTS>\n</BACKUP_COMPONENTS>\n"));
        options_.attach = false;
        options_.copyFiles = false;
        options_.backupMetadataFile = "C:\\meta\\components.xml";
    }
};

TEST_F(VssRestoreModeTest, RestoresThroughTheWriterAndStopsTheDiskManager)
{
    options_.recover = true;
    ASSERT_EQ(run(), 0) << log_.text();
    // Asserting the size first stops the test before the indexes below could read past the end of
    // the list.
    ASSERT_EQ(calls_.size(), 10u) << ::testing::PrintToString(calls_);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test;
    // the rest of the document is left open.
    EXPECT_EQ(calls_[4].rfind("setBackupConfigXmlDoc <BACKUP_COMPONENTS", 0), 0u) << calls_[4];
    EXPECT_EQ(calls_[5], "initializeRestore Sales@" + host_ + " legacy=0");
    // The names part maps the database as backed up to its new name, Sales to SalesCopy, and
    // recover=1 comes from the option set above.
    EXPECT_EQ(calls_[6].rfind("prepareRestore recover=1 Sales@" + host_ + " names{Sales=SalesCopy}", 0), 0u)
        << calls_[6];
    EXPECT_EQ(calls_[7], "completeRestore 0");
    // The disk manager is stopped as the very last call, after the restore has completed.
    EXPECT_EQ(calls_[9], "stopDiskManager");
    EXPECT_TRUE(logged("Populating components for database: Sales")) << log_.text();
    // Read-only after a restore with recovery: the stand-in has no SalesCopy, as the writer here restored nothing.
    EXPECT_TRUE(logged("seting readonly for database: SalesCopy")) << log_.text();
    EXPECT_EQ(runs(), 1);
}

TEST_F(VssRestoreModeTest, FailsWithoutTheDatabaseInTheDocumentOrWhenTheRestoreFails)
{
    // The failing code is scripted for one step only; the command turns it into exit code 1
    // instead of passing -5 on.
    codes_ = {{"initializeRestore", -5}};
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(logged("Failed to restore application SalesCopy")) << log_.text();
    // When the restore fails, the disk manager is left running, in contrast to the successful
    // restore above.
    EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "stopDiskManager"), 0);

    log_.clear();
    // The scripted code is removed so that the second failure can only come from the document,
    // which now lists Orders and no Sales.
    codes_.clear();
    put("C:\\meta\\components.xml", "<BACKUP_COMPONENTS><WRITER_COMPONENTS instanceId=\"i1\" writerId=\"w1\">"
                                    "<COMPONENT logicalPath=\"OLD\" componentName=\"Orders\"/>"
                                    "</WRITER_COMPONENTS></BACKUP_COMPONENTS>");
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(logged("Failed to generate backup metadata for SalesCopy")) << log_.text();
    // The count covers both failures: the read-only script must not run after either of them.
    EXPECT_EQ(runs(), 0);
}

} // namespace
