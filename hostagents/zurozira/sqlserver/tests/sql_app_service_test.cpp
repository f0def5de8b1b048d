/*
 * Runs SQLAppService against simulated SQL Server instances and checks result codes, output, error
 * text and what is left on the instance. The fixtures save descriptions of instances and their
 * databases, the service reaches them through sqlcmd, and the tests then read the saved state
 * back. Some tests overwrite the sqlcmd tool with a small shell script to force output and exit
 * codes. Error text gathers in a service object, so tests that check several failures separately
 * make a new service for each.
 */
#include "hostagents/zurozira/sqlserver/sql_app_service.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/object_security.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/security_descriptor.h"
#include "hostagents/platform/sql_server_instances.h"
#include "hostagents/platform/system_handles.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/sqlserver/recovery_model_cache.h"
#include "hostagents/zurozira/sqlserver/sql_names.h"
#include "hostagents/zurozira/sqlserver/tests/sql_server_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using sqlserver_testing::SqlServerHost;

class SqlCommandTest : public SqlServerHost {
protected:
    void SetUp() override
    {
        // The base fixture has to be set up first, since the instance is saved into the host it
        // prepares.
        SqlServerHost::SetUp();
        auto made = instance("MSSQLSERVER");
        made.databases.push_back(database("Sales"));
        save(made);
    }
    SQLAppService service_{nullptr, nullptr};
};

// The options "-h -1" turn off sqlcmd's column headings, so the output holds the rows alone.
SqlCommand query(const std::string& server, const std::string& statement)
{
    return SqlCommand::query(server, statement, {"-h", "-1"}, std::nullopt);
}

// What the runner makes of each way a run can end: the result, the sentence added to the error text, and whether
// the caller's output is kept as it was.
TEST_F(SqlCommandTest, JudgesEveryEndOfARun)
{
    // The account may log on as a batch job but has no login on the instance. That is why the
    // right password still ends in SQL Server's own refusal, Msg 18456.
    platform::AccountRecord account;
    account.name = "sqljob";
    account.rights = {platform::kBatchLogonRight};
    ASSERT_EQ(platform::createAccount(account, "right", 1000), 0u);
    // A valid script that would finish at once; the time-out case hangs only because the instance
    // is held by another run.
    std::ofstream(drive("C") / "never.sql") << "SELECT 1\r\n";

    struct Case {
        const char* name;
        SqlCommand command;
        std::string user, password;
        int timeout;
        int result;
        // Compared as a beginning, so the text may go on; an empty string instead demands that no
        // error was set at all.
        std::string error;
        std::string outputBegins; // "untouched": the caller's text stays
        bool instanceBusy = false;  // another run holds the instance: this one waits for ever
    } cases[] = {
        {"wrong account password", query(host_, "SELECT 1"), "sqljob", "wrong", 0, -2,
         "SQL command authentication failed.", "untouched"},
        {"a login SQL Server refuses", query(host_, "SET NOCOUNT ON; SELECT IS_SRVROLEMEMBER('sysadmin')"), "sqljob",
         "right", 0, -2, "SQL command authentication failed.", "Msg 18456, Level 14"},
        {"Msg 18456 further in, no access denied", SqlCommand::script(host_, "C:\\Msg 18456.sql"), "", "", 0, -1,
         "SQL command sqlcmd -S " + host_ +
             " -i \"C:\\Msg 18456.sql\" -h -1 -x failed with error Sqlcmd: "
             "'C:\\Msg 18456.sql': Invalid filename..",
         "Sqlcmd: 'C:\\Msg 18456.sql'"},
        {"a time-out", SqlCommand::script(host_, "C:\\never.sql"), "", "", 1, -3,
         "Timed out running SQL command sqlcmd -S " + host_ + " -i C:\\never.sql -h -1 -x.", "", true},
        {"a T-SQL error with exit code 0", query(host_, "USE [Nowhere]"), "", "", 0, 0, "",
         "Msg 911, Level 16, State 1, Server " + host_},
        {"a server that is not there", query("ELSEWHERE", "SELECT 1"), "", "", 0, -1,
         "SQL command sqlcmd -S ELSEWHERE -Q \"SELECT 1\" -h -1 -x failed with error Sqlcmd: Error:", "Sqlcmd: Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new service for each case, since error text left by an earlier case would spoil the
        // comparison of beginnings.
        SQLAppService service(nullptr, nullptr);
        // Declared outside the condition so that the lock lasts for the whole case and is released
        // before the next one.
        std::optional<platform::SqlServerInstanceLock> busy;
        if (c.instanceBusy)
            ASSERT_TRUE(busy.emplace("MSSQLSERVER").held());
        // A marker that survives only when the run leaves the caller's string alone; the time-out
        // case expects something else, as its empty prefix allows any output.
        std::string output = "untouched";
        EXPECT_EQ(service.runSQLCommand(c.command, c.user, c.password, output, c.timeout, 0), c.result);
        EXPECT_EQ(service.getErrorMsg().substr(0, c.error.size()), c.error);
        // An empty expected prefix matches every text, so this is the line that catches an error
        // set by a run that should have none.
        EXPECT_EQ(service.getErrorMsg().empty(), c.error.empty());
        EXPECT_EQ(output.substr(0, c.outputBegins.size()), c.outputBegins) << output;
    }
}

// SQL Server's refusal of an action with exit code 0 is a T-SQL error like any other: the caller reads the output.
// Only a run that also failed is judged by the refusal's text.
TEST_F(SqlCommandTest, ARefusedActionIsAPermissionFailureOnlyWhenTheRunFailed)
{
    // The second argument makes the agent's own login no sysadmin, so the instance refuses to
    // detach the database.
    auto made = instance("MSSQLSERVER", false);
    made.databases.push_back(database("Sales"));
    save(made);
    std::string output;
    EXPECT_EQ(service_.runSQLCommand(query(host_, "sp_detach_db [Sales]"), "", "", output, 0, 0), 0);
    EXPECT_EQ(output.rfind("Msg 15247, Level 14, State 1, Server " + host_ + ", Procedure sp_detach_db", 0), 0u)
        << output;
    EXPECT_EQ(service_.getErrorMsg(), "");
    // The result 0 above says only that sqlcmd ran; the database is still there.
    EXPECT_EQ(databaseNames("MSSQLSERVER"), std::vector<std::string>{"Sales:ONLINE"});

    struct Case {
        const char* printed;
        std::string error;
    } cases[] = {
        {"Msg 15247, Level 16, State 1\nUser does not have permission to perform this action.",
         "User does not have permission to perform this action."},
        {"Msg 229: The SELECT permission was denied; you do not have permission.",
         "User does not have permission to perform this action."},
        {"Sqlcmd: Error: Access is denied.", "SQL command authentication failed."},
        {"msg 18456, level 14\nLogin failed for user 'x'.", "SQL command authentication failed."},
    };
    // All four outputs come with exit code 1 and give -2. Only the sentence differs: a refused
    // action is told as missing permission, a refused login or access as failed authentication.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printed);
        // Overwriting the existing tool keeps its permission bits, so the script can be run. The
        // printed text serves as printf's format, so a percent sign in a new case would be taken
        // as a conversion.
        std::ofstream(root_.path() / "tools" / "sqlcmd", std::ios::trunc)
            << "#!/bin/sh\nprintf '" << c.printed << "\\n'\nexit 1\n";
        SQLAppService service(nullptr, nullptr);
        EXPECT_EQ(service.runSQLCommand(query(host_, "SELECT 1"), "", "", output, 0, 0), -2);
        EXPECT_EQ(service.getErrorMsg(), c.error);
    }
}

TEST_F(SqlCommandTest, ARepeatedFailureIsToldOnce)
{
    std::string output;
    // Both runs use the same service, whose error text would hold the sentence twice if repeats
    // were appended.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(service_.runSQLCommand(query("ELSEWHERE", "SELECT 1"), "", "", output, 0, 0), -1);
    const std::string error = service_.getErrorMsg();
    EXPECT_EQ(error.find("SQL command "), 0u);
    // The search starts at position 1, past the sentence found at 0, so any hit would be a second
    // copy.
    EXPECT_EQ(error.find("SQL command ", 1), std::string::npos) << error;
}

// The log-on of a job's account reaches sqlcmd as that account's Windows identity.
TEST_F(SqlCommandTest, ALoggedOnRunIsItsAccount)
{
    platform::AccountRecord account;
    account.name = "sqljob";
    account.rights = {platform::kBatchLogonRight};
    ASSERT_EQ(platform::createAccount(account, "right", 1000), 0u);
    // The agent's own login is no sysadmin while the login added for the account is, so one query
    // tells the two identities apart: 1 for the account's run, 0 for the run without a user.
    auto made = instance("MSSQLSERVER", false);
    made.logins.push_back({host_ + "\\sqljob", "0x02", "", true, true});
    save(made);
    std::string output;
    const SqlCommand sysadmin = query(host_, "SET NOCOUNT ON; SELECT IS_SRVROLEMEMBER('sysadmin')");
    EXPECT_EQ(service_.runSQLCommand(sysadmin, "sqljob", "right", output, 0, 0), 0);
    EXPECT_EQ(output, "1");
    EXPECT_EQ(service_.runSQLCommand(sysadmin, "", "", output, 0, 0), 0);
    EXPECT_EQ(output, "0");
}

// Bit 1 reads sqlcmd's Unicode output file and deletes it; without bit 0 every line break is two blanks.
TEST_F(SqlCommandTest, OutputFileAndLineBreaks)
{
    auto made = instance("MSSQLSERVER");
    made.databases.push_back(database("Sales"));
    // The name has characters outside ASCII, the euro sign among them, so a wrong decoding of
    // either kind of output would show.
    made.databases.push_back(database("Ünïcødé €", "SIMPLE"));
    save(made);
    // The four system databases come first in every answer. Rows are joined by two blanks here and
    // by a line break in the other constant.
    const std::string kSystem = "SIMPLE master  SIMPLE tempdb  FULL model  SIMPLE msdb";
    const std::string kSystemLines = "SIMPLE master\nSIMPLE tempdb\nFULL model\nSIMPLE msdb";
    // The option -W trims trailing blanks from the columns; without it the padding would be part
    // of the output compared below.
    const SqlCommand models = SqlCommand::query(host_,
                                                "SET NOCOUNT ON; SELECT recovery_model_desc, name FROM "
                                                "sys.databases",
                                                {"-h", "-1", "-W"}, std::nullopt);
    struct Case {
        int flags;
        std::string output;
    } cases[] = {
        {0, kSystem + "  FULL Sales  SIMPLE Ünïcødé €"},
        {SQLAppService::kKeepLineBreaks, kSystemLines + "\nFULL Sales\nSIMPLE Ünïcødé €"},
        {SQLAppService::kUnicodeOutputFile, kSystem + "  FULL Sales  SIMPLE Ünïcødé €"},
        {SQLAppService::kUnicodeOutputFile | SQLAppService::kKeepLineBreaks,
         kSystemLines + "\nFULL Sales\nSIMPLE Ünïcødé €"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        std::string output;
        EXPECT_EQ(service_.runSQLCommand(models, "", "", output, 0, c.flags), 0);
        EXPECT_EQ(output, c.output);
        // Checked after every combination of flags, since the output file must be gone once it has
        // been read.
        EXPECT_TRUE(leftInTemporaryFolder().empty());
    }
    EXPECT_EQ(service_.getErrorMsg(), "");
}

// Sales exists on both instances with different recovery models, FULL on the default one and
// SIMPLE on INST2, so an answer taken from the wrong instance is noticed. Simple One exists on the
// default instance alone.
class SqlQueriesTest : public SqlServerHost {
protected:
    void SetUp() override
    {
        SqlServerHost::SetUp();
        auto made = instance("MSSQLSERVER");
        made.databases.push_back(database("Sales"));
        made.databases.push_back(database("Simple One", "SIMPLE"));
        // Adds a third file to Simple One, the database pushed last, in a folder whose name has a
        // blank.
        made.databases.back().files.push_back({"Docs", "C:\\Data Files\\Simple One Docs.ndf"});
        save(made);
        auto named = instance("INST2");
        named.databases.push_back(database("Sales", "SIMPLE"));
        save(named);
        // Only the files of Sales really exist on the drive, for the tests that check they outlive
        // their database.
        for (const auto& file : {"Sales.mdf", "Sales_log.ldf"}) {
            fs::create_directories(drive("C") / "Data");
            std::ofstream(drive("C") / "Data" / file) << "pages";
        }
    }
    SQLAppService service_{nullptr, nullptr};
};

TEST_F(SqlQueriesTest, DiscoverDatabaseFindsAndMisses)
{
    struct Case {
        std::string database, instance;
        bool found;
    } cases[] = {
        {"Sales", host_ + "\\MSSQLSERVER", true},
        {"Sales", host_, true},
        {"Sales", "(local)", true},
        {"Sales", ".\\INST2", true},
        {"Simple One", host_, true},
        {"Nowhere", host_, false},
        {"Simple One", host_ + "\\INST2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.database + " on " + c.instance);
        // Starts as the opposite of the expected answer, so a call that succeeds without setting
        // it fails the test.
        bool found = !c.found;
        EXPECT_EQ(service_.discoverDatabase(c.database, c.instance, "", "", found), 0);
        EXPECT_EQ(found, c.found);
    }
    bool untouched = true;
    // With a server that cannot be reached the call fails and does not write the answer; otherwise
    // a caller could take "not reachable" for "not found".
    EXPECT_EQ(service_.discoverDatabase("Sales", "ELSEWHERE", "", "", untouched), -1);
    EXPECT_TRUE(untouched);
}

TEST_F(SqlQueriesTest, DeleteDatabaseDetachesOrDropsAndKeepsTheFiles)
{
    for (bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "drop" : "detach");
        // Saved anew in each round, because the round before has taken Sales away. Other shows
        // that nothing but the named database goes.
        save([&] {
            auto made = instance("MSSQLSERVER");
            made.databases.push_back(database("Sales"));
            made.databases.push_back(database("Other"));
            return made;
        }());
        core_testing::LogCapture log;
        EXPECT_TRUE(service_.deleteDatabase("Sales", host_ + "\\MSSQLSERVER", "", "", true, drop));
        EXPECT_EQ(databaseNames("MSSQLSERVER"), std::vector<std::string>{"Other:ONLINE"});
        // Matters most for the drop: a plain DROP DATABASE of an online database deletes its
        // files.
        EXPECT_TRUE(fs::exists(drive("C") / "Data" / "Sales.mdf"));
        EXPECT_TRUE(fs::exists(drive("C") / "Data" / "Sales_log.ldf"));
        // The script printed the two notices alone, so nobody asked whether the database was gone.
        EXPECT_EQ(log.text().find("detachdatabase script"), std::string::npos) << log.text();
        EXPECT_TRUE(leftInTemporaryFolder().empty());
        EXPECT_EQ(service_.getErrorMsg(), "");
    }
}

TEST_F(SqlQueriesTest, DeleteDatabaseJudgesWhatTheScriptLeft)
{
    // A database that is not there: the script's errors lead to the check, which finds it gone.
    EXPECT_TRUE(service_.deleteDatabase("Nowhere", host_, "", "", true, false));
    EXPECT_EQ(service_.getErrorMsg(), "");

    // A login that may not take the database away: the check finds it still there.
    auto made = instance("MSSQLSERVER", false);
    // Sales is back, but the agent's login is no longer a sysadmin, so the script fails and the
    // check that follows still finds the database.
    made.databases.push_back(database("Sales"));
    save(made);
    EXPECT_FALSE(service_.deleteDatabase("Sales", host_, "", "", true, true));
    EXPECT_EQ(service_.getErrorMsg().rfind("SQL detach script failed with error ", 0), 0u) << service_.getErrorMsg();
    EXPECT_EQ(databaseNames("MSSQLSERVER"), std::vector<std::string>{"Sales:ONLINE"});

    // A refused confirmation proves nothing: the database that the script failed on is not counted as gone.
    std::ofstream(root_.path() / "tools" / "sqlcmd", std::ios::trunc)
        << "#!/bin/sh\ncase \"$*\" in *' -i '*) exec \"$ZUROZIRA_PLATFORM_ROOT/tools/zur-sqlcmd\" \"$@\";; esac\n"
           "printf 'Msg 18456, Level 14, State 1, Server x, Line 1\\r\\nLogin failed.\\r\\n'; exit 1\n";
    // The replaced sqlcmd passes script runs on to the usual tool and answers everything else, the
    // check included, with a refused login. A new service is needed because service_ still holds
    // the error of the step before.
    SQLAppService quiet(nullptr, nullptr);
    EXPECT_FALSE(quiet.deleteDatabase("Nowhere", host_, "", "", true, true));
    // The text joins both failures in the order they are told: first the refused check, then the
    // script's own error.
    EXPECT_EQ(quiet.getErrorMsg().rfind("SQL command authentication failed.SQL detach script failed with error ", 0),
              0u)
        << quiet.getErrorMsg();
    EXPECT_TRUE(leftInTemporaryFolder().empty());
}

// Names that would change a statement if they were pasted into it are found, detached and dropped exactly.
TEST_F(SqlQueriesTest, HostileNamesActOnThemselvesAlone)
{
    // Covers the characters that end a bracketed name, a string or a command-line argument, the
    // $(PATH) form that sqlcmd replaces with a variable, and two names that carry SQL of their
    // own.
    const std::vector<std::string> hostile = {
        "a]b", "O'Brien", "a\"b", "a\\b", "x$PATH", "a$(PATH)b", "x]; DROP DATABASE [Sales]; --", "n' OR '1'='1"};
    auto made = instance("MSSQLSERVER");
    made.databases.push_back(database("Sales"));
    for (const std::string& name : hostile)
        made.databases.push_back(database(name));
    save(made);
    bool drop = false;
    for (const std::string& name : hostile) {
        SCOPED_TRACE(name);
        bool found = false;
        EXPECT_EQ(service_.discoverDatabase(name, host_, "", "", found), 0);
        EXPECT_TRUE(found);
        std::vector<std::string> files;
        EXPECT_EQ(service_.getPhysicalFiles(name, host_, "", "", files), 0);
        EXPECT_EQ(files, (std::vector<std::string>{"C:\\Data\\" + name + ".mdf", "C:\\Data\\" + name + "_log.ldf"}));
        EXPECT_EQ(service_.getRecoveryModel(name, host_, "", ""), "FULL");
        // The flag flips before each call, so the names are dropped and detached in turn: "a]b" is
        // dropped, "O'Brien" detached, and so on.
        EXPECT_TRUE(service_.deleteDatabase(name, host_, "", "", true, drop = !drop));
        // Set to true so that the check below passes only when the call itself writes false.
        found = true;
        EXPECT_EQ(service_.discoverDatabase(name, host_, "", "", found), 0);
        EXPECT_FALSE(found);
    }
    // The name that contains DROP DATABASE [Sales] has been through every call by now, and Sales
    // is still there.
    EXPECT_EQ(databaseNames("MSSQLSERVER"), std::vector<std::string>{"Sales:ONLINE"});
    EXPECT_EQ(service_.getErrorMsg(), "");
}

TEST_F(SqlQueriesTest, ANameThatWouldBreakAScriptLineIsRefused)
{
    auto made = instance("MSSQLSERVER");
    made.databases.push_back(database("Sales"));
    // On a line of its own, sqlcmd takes ":!!" as an operating system command and GO as the end of
    // a batch, and brackets do not prevent that. Such a name therefore cannot be quoted into a
    // script.
    made.databases.push_back(database("a\n:!! touch /tmp/x\nGO"));
    save(made);
    const int before = runs();
    EXPECT_FALSE(service_.deleteDatabase("a\n:!! touch /tmp/x\nGO", host_, "", "", true, true));
    // The refusal comes before sqlcmd is started, so not even the check for the database is run.
    EXPECT_EQ(runs(), before);
    EXPECT_NE(service_.getErrorMsg().find("could not be written"), std::string::npos);
    EXPECT_EQ(load("MSSQLSERVER").databases.size(), 2u);
}

TEST_F(SqlQueriesTest, RecoveryModels)
{
    struct Case {
        std::string database, instance, model;
        // An unknown database has an empty model and counts as not simple: only the answer SIMPLE
        // makes this false.
        bool notSimple;
    } cases[] = {
        {"Sales", host_, "FULL", true},
        {"Simple One", host_, "SIMPLE", false},
        {"Sales", host_ + "\\INST2", "SIMPLE", false},
        {"Nowhere", host_, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.database + " on " + c.instance);
        EXPECT_EQ(service_.getRecoveryModel(c.database, c.instance, "", ""), c.model);
        EXPECT_EQ(service_.isNotSimpleRecovery(c.database, c.instance, "", ""), c.notSimple);
    }
}

TEST_F(SqlQueriesTest, ACachingThreadAsksEachInstanceOnce)
{
    // The cache is switched on inside a thread made for this test and joined at once, so the
    // thread that runs the other tests does not call enableRecoveryModelCache.
    std::thread([&] {
        enableRecoveryModelCache();
        const int before = runs();
        EXPECT_EQ(service_.getRecoveryModel("Sales", host_, "", ""), "FULL");
        EXPECT_EQ(service_.getRecoveryModel("Simple One", host_, "", ""), "SIMPLE");
        EXPECT_EQ(service_.getRecoveryModel("Sales", host_, "", ""), "FULL");
        // Three questions about two databases cost one run, so the first answer must have brought
        // the models of the whole instance.
        EXPECT_EQ(runs(), before + 1);
        EXPECT_EQ(service_.getRecoveryModel("Sales", host_ + "\\INST2", "", ""), "SIMPLE");
        // Another instance needs a run of its own, and its Sales is not confused with the one
        // already cached.
        EXPECT_EQ(runs(), before + 2);
        // A database the instance did not list asks again.
        EXPECT_EQ(service_.getRecoveryModel("Nowhere", host_, "", ""), "");
        EXPECT_EQ(runs(), before + 3);
        EXPECT_TRUE(leftInTemporaryFolder().empty());
    }).join();
}

TEST_F(SqlQueriesTest, PhysicalFilesKeepTheirBlanks)
{
    // Shows that the call appends: the entry already in the list stays in front.
    std::vector<std::string> files = {"kept"};
    EXPECT_EQ(service_.getPhysicalFiles("Simple One", host_, "", "", files), 0);
    EXPECT_EQ(files, (std::vector<std::string>{"kept", "C:\\Data\\Simple One.mdf", "C:\\Data\\Simple One_log.ldf",
                                               "C:\\Data Files\\Simple One Docs.ndf"}));
    files.clear();
    // An unknown database is a success with no files, unlike the unreachable server below, which
    // gives -1.
    EXPECT_EQ(service_.getPhysicalFiles("Nowhere", host_, "", "", files), 0);
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(service_.getPhysicalFiles("Sales", "ELSEWHERE", "", "", files), -1);
}

TEST_F(SqlQueriesTest, EveryFileOfAnInstance)
{
    auto made = instance("MSSQLSERVER");
    made.databases.push_back(database("Sales"));
    // The listing separates its three fields by "|", so this name splits a line into six parts.
    // The line is logged and left out, and the databases around it are still read.
    made.databases.push_back(database("pipe|name"));
    made.databases.push_back(database("Simple One"));
    save(made);
    core_testing::LogCapture log;
    std::map<std::string, std::vector<std::string>> files;
    std::map<std::string, std::string> logical;
    EXPECT_EQ(service_.getSQLFiles(host_, "", "", files, logical), 0);
    // Compared as a whole, which also shows that the system databases are not part of the result.
    EXPECT_EQ(files, (std::map<std::string, std::vector<std::string>>{
                         {"Sales", {"C:\\Data\\Sales.mdf", "C:\\Data\\Sales_log.ldf"}},
                         {"Simple One", {"C:\\Data\\Simple One.mdf", "C:\\Data\\Simple One_log.ldf"}}}));
    EXPECT_EQ(logical.at("C:\\Data\\Simple One_log.ldf"), "Simple One_log");
    // Two databases with two files each; the skipped database adds nothing here either.
    EXPECT_EQ(logical.size(), 4u);
    EXPECT_NE(log.text().find("getSQLFiles: found invalid line pipe|name|C:\\Data\\pipe|name.mdf|pipe|name"),
              std::string::npos)
        << log.text();
    EXPECT_TRUE(leftInTemporaryFolder().empty());
}

TEST_F(SqlQueriesTest, SysadminOrNot)
{
    for (bool sysadmin : {true, false}) {
        save(instance("MSSQLSERVER", sysadmin));
        EXPECT_EQ(service_.isSysadmin(host_ + "\\MSSQLSERVER", "", ""), sysadmin);
    }
    // A server that cannot be asked counts as no sysadmin, so callers cannot tell the two apart
    // from this answer alone.
    EXPECT_FALSE(service_.isSysadmin("ELSEWHERE", "", ""));
}

} // namespace

namespace {

// The detach script is the agent's own; an account whose children run as another Linux user is given read access
// to that one file, and nobody else any.
TEST_F(SqlQueriesTest, TheScriptOpensOnlyToSqlcmdsAccount)
{
    platform::AccountRecord account;
    account.name = "sqlrunner";
    account.linuxUser = "nobody";
    account.rights = {platform::kBatchLogonRight};
    ASSERT_EQ(platform::createAccount(account, "right", 1000), 0u);
    platform::Sid nobody;
    ASSERT_TRUE(platform::lookupAccountName("nobody", nobody));

    // The first round names no account and expects no entry for nobody; the second expects exactly
    // one right, reading.
    for (const std::string& reader : {std::string(), std::string("sqlrunner")}) {
        SCOPED_TRACE(reader);
        const std::string script = createDetachScript("O'Brien]", false, reader);
        ASSERT_FALSE(script.empty());
        const std::wstring path = platform::fromUtf8(script);
        // READ_CONTROL is enough to read the file's security descriptor; the contents are read
        // separately further down.
        platform::HANDLE file =
            platform::createFileW(path, platform::READ_CONTROL, platform::FILE_SHARE_READ, platform::OPEN_EXISTING, 0);
        ASSERT_NE(file, platform::INVALID_HANDLE_VALUE);
        std::vector<uint8_t> descriptor(4096);
        uint32_t needed = 0;
        ASSERT_TRUE(platform::getUserObjectSecurity(file, platform::DACL_SECURITY_INFORMATION, descriptor.data(),
                                                    static_cast<uint32_t>(descriptor.size()), &needed));
        platform::closeHandle(file);
        platform::SecurityDescriptorParts parts;
        std::vector<platform::Ace> aces;
        // The order of the conditions matters: the access list is dereferenced only once parsing
        // has succeeded and a list is present.
        ASSERT_TRUE(platform::parseSecurityDescriptor(descriptor.data(), descriptor.size(), parts) && parts.dacl &&
                    platform::parseAcl(*parts.dacl, aces));
        // Left empty when no entry is found, which differs from "0", an entry that is present and
        // grants nothing.
        std::string everyone, group, user;
        for (const platform::Ace& ace : aces) {
            std::string sid;
            platform::convertSidToStringSid(ace.sid, sid);
            // S-1-1-0 is the well-known identifier of Everyone and S-1-3-1 that of the creator
            // group.
            if (sid == "S-1-1-0")
                everyone = std::to_string(ace.mask);
            else if (sid == "S-1-3-1")
                group = std::to_string(ace.mask);
            else if (ace.sid == nobody)
                user = std::to_string(ace.mask);
        }
        EXPECT_EQ(everyone, "0");
        EXPECT_EQ(group, "0");
        EXPECT_EQ(user, reader.empty() ? "" : std::to_string(platform::FILE_GENERIC_READ));

        std::string text;
        ASSERT_TRUE(platform::readWholeFile(platform::hostPath(path), text));
        // Inside brackets a closing bracket is doubled and a single quote stays as it is, so
        // "O'Brien]" becomes [O'Brien]]]. Taking the database offline first, with immediate
        // rollback, ends the sessions that would block the detach.
        EXPECT_EQ(text, "SET LANGUAGE us_english;\nUSE master;\nGO\nALTER DATABASE [O'Brien]]] SET OFFLINE WITH "
                        "ROLLBACK IMMEDIATE\nGO\nsp_detach_db [O'Brien]]]\nGO\n");
        // The script file belongs to the caller once it is made, so the test deletes it in each
        // round.
        platform::deleteFileW(path);
    }
}

} // namespace
