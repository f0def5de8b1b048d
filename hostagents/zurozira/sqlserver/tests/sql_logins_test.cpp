// The SQL Server logins saved with a backup and re-created after a mount: the scripts are the fake powershell of
// SqlScriptHost, the logins are created through the sqlcmd stand-in on an instance of the test's own.
#include "hostagents/zurozira/sqlserver/sql_logins.h"

#include "hostagents/platform/accounts.h"
#include "hostagents/platform/sql_server_instances.h"
#include "hostagents/platform/system_handles.h"
#include "hostagents/platform/testing/foreign_reader.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/model/records/name_value_collection.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/sql_file_access.h"
#include "hostagents/zurozira/sqlserver/tests/sql_script_host.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Runs = std::vector<std::vector<std::string>>;

// Paths as the agent and its scripts spell them. Expected script arguments are built from these,
// while tmpData() gives the folder on this machine where the same files are found, so one saved
// file is checked under both spellings.
constexpr const char* kInstall = "C:\\Program Files\\Talvoro";
constexpr const char* kTmpData = "C:\\Program Files\\Talvoro\\tmpdata";

// The name fills the first two arguments, and the last one joins instance and name, as in
// \SRV\INST\Sales. Passing "FileSystem" as the type gives an item that the login code must pass
// over.
std::shared_ptr<Application> sqlApp(const std::string& name, const std::string& instancePath,
                                      const std::string& type = "SqlServerWriter")
{
    return std::make_shared<VssApplication>(name, name, type, "SQLServer", instancePath,
                                            "\\" + instancePath + "\\" + name);
}

std::string upper(std::string text)
{
    // The cast through unsigned char is needed because toupper is undefined for negative char
    // values.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Returns only what the command writes to standard output, and an empty string if it cannot be
// started. The exit status is dropped, so a caller that needs it adds "echo $?", and one that
// wants error text adds "2>&1".
std::string shellRun(const std::string& command)
{
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            output.append(buffer, got);
        ::pclose(pipe);
    }
    return output;
}

// Fixture for both directions. A test calls service_, which runs the scripts through the fake
// powershell; calls() then gives the argument lists of those runs, and the files under tmpData()
// and the captured log show what came of them.
class SqlLoginsTest : public sqlserver_testing::SqlScriptHost {
protected:
    // The complete argument list expected for exporting one instance. It is compared whole, so
    // order and spelling count. Within a job only -sqlServerList differs between runs: the XML
    // path is the same for each instance, so the agent has to collect the results itself.
    std::vector<std::string> exportRun(const std::string& instance, const std::string& job)
    {
        return {"-ExecutionPolicy", "Bypass", "-File", std::string(kInstall) + "\\tal_scripts\\Get-SqlUserLogins.ps1",
                "-nameFunc:" + std::string(kInstall) + "\\tal_scripts\\CreateNameFunction.sql",
                "-sqlServerList:" + instance, "-xmlPath:" + std::string(kTmpData) + "\\" + job + "\\SqlUserLogins.xml",
                "-logFile:" + std::string(kTmpData) + "\\Get-SqlUserLogins.log"};
    }
    // The login record expected in the saved file for an instance. The words "login of" also serve
    // as the secret that the other user must not see in AnotherUserReadsNothingOfTheLoginFiles.
    static std::string record(const std::string& instance)
    {
        return "<record><sid>0x01</sid><name>login of " + instance + "</name></record>";
    }
    bool logged(const std::string& text) { return capture_.text().find(text) != std::string::npos; }
    // Gives the permission bits with the file type masked off. A path that cannot be read gives 0,
    // which looks the same as a file closed to everyone, so the caller has to show by other means
    // that the file exists.
    static mode_t modeOf(const fs::path& path)
    {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    // Declared before service_, so it is built first and destroyed last, and is there for the
    // whole life of the service.
    core_testing::LogCapture capture_;
    // Kept for the whole test, because the path of the saved file is remembered between calls:
    // getUserLoginsFile and cleanupApplications depend on an earlier prepareApplicationsForBackup.
    SQLAppService service_{nullptr, nullptr};
};

// Six applications lead to four script runs: Sales and Orders share SRV\INST, and the FileSystem
// item has no logins. The runs follow the order in which each instance first appears in the list.
TEST_F(SqlLoginsTest, EachInstanceIsSavedOnceAndAGroupDatabaseUnderItsGroupRecord)
{
    // The application's own path says HRAG, but the cluster record attached below names
    // SQLNODE1\AGINST, and that is the name the script must be given.
    auto grouped = sqlApp("Hr", "HRAG");
    auto groupRecord = std::make_shared<Cluster::HostedApplication>();
    groupRecord->name = "SQLNODE1\\AGINST";
    groupRecord->kind = Cluster::kSqlAvailabilityGroup;
    grouped->setCluster(nullptr, groupRecord);
    const AppService::ApplicationList apps = {sqlApp("Sales", "SRV\\INST"), sqlApp("Orders", "SRV\\INST"),
                                              grouped, sqlApp("E:\\", "E:\\", "FileSystem"),
                                              sqlApp("Pay", "SRV"), sqlApp("Odd", "SRV\\O'B")};
    // Options are key#value pairs parted by "|". The wanted pair stands second, behind an
    // unrelated one, and its value is in capitals, so the value is matched without regard to case.
    ASSERT_EQ(service_.prepareApplicationsForBackup(apps, "a#b|sqluserlogins#TRUE", "job1"), 0)
        << service_.getErrorMsg();

    const Runs want = {exportRun("SRV\\INST", "job1"), exportRun("SQLNODE1\\AGINST", "job1"), exportRun("SRV", "job1"),
                       exportRun("SRV\\O'B", "job1")};
    EXPECT_EQ(calls(), want);
    const fs::path saved = tmpData() / "job1" / "SqlUserLogins.xml";
    // The instance name sits in a single-quoted attribute, so the quote in O'B has to become
    // &apos; or the file would no longer parse. The script argument above keeps the plain quote.
    EXPECT_EQ(read(saved), "<root><instance name='SRV\\INST'>" + record("SRV\\INST") +
                               "</instance><instance name='SQLNODE1\\AGINST'>" + record("SQLNODE1\\AGINST") +
                               "</instance><instance name='SRV'>" + record("SRV") +
                               "</instance><instance name='SRV\\O&apos;B'>" + record("SRV\\O'B") +
                               "</instance></root>");
    EXPECT_EQ(service_.getUserLoginsFile(), std::string(kTmpData) + "\\job1\\SqlUserLogins.xml");
    // xmllint prints nothing for a well-formed file, so the whole output is the exit status 0 and
    // a line break.
    EXPECT_EQ(shellRun("xmllint --noout '" + saved.string() + "' 2>&1; echo $?"), "0\n");
    // The per-instance export file holds the same hashes as the saved one, so it must not outlive
    // the run.
    EXPECT_FALSE(fs::exists(tmpData() / "job1" / "TmpSqlUserLogins.xml"));
    // Password hashes: the agent's alone.
    EXPECT_EQ(modeOf(saved) & 077, 0u);
    EXPECT_TRUE(logged("Backup of user logins is done"));
}

// Without the option the call succeeds and does not even create the job folder. With the option
// but no database, a file with an empty root is still written, and no script runs.
TEST_F(SqlLoginsTest, OnlyTheOptionTrueSavesAndNoDatabaseSavesAnEmptyRoot)
{
    // Only the word true counts as a value, so "yes" saves nothing. The key is matched exactly, so
    // SqlUserLogins#true is ignored although sqluserlogins#TRUE works.
    for (const char* options : {"", "sqluserlogins#false", "sqluserlogins#yes", "SqlUserLogins#true"}) {
        SCOPED_TRACE(options);
        EXPECT_EQ(service_.prepareApplicationsForBackup({sqlApp("Sales", "SRV")}, options, "job2"), 0);
    }
    EXPECT_FALSE(fs::exists(tmpData() / "job2"));
    EXPECT_TRUE(calls().empty());

    EXPECT_EQ(service_.prepareApplicationsForBackup({sqlApp("E:\\", "E:\\", "FileSystem")}, "sqluserlogins#true",
                                                    "job2"),
              0);
    EXPECT_EQ(read(tmpData() / "job2" / "SqlUserLogins.xml"), "<root></root>");
    EXPECT_TRUE(calls().empty());
}

// The job name becomes a folder under tmpdata, so an empty name and names with "..", a separator
// or a drive colon end with 5268 before a script is started.
TEST_F(SqlLoginsTest, AJobNameThatLeavesTmpDataIsRefused)
{
    for (const char* job : {"", "..", "a\\..\\..\\x", "a/b", "c:x"}) {
        SCOPED_TRACE(job);
        EXPECT_EQ(service_.prepareApplicationsForBackup({sqlApp("Sales", "SRV")}, "sqluserlogins#true", job), 5268);
    }
    EXPECT_TRUE(calls().empty());
    // For "a\..\..\x" the first ".." cancels "a" and the second leaves tmpdata, so the folder
    // would have appeared beside it as "x".
    EXPECT_FALSE(fs::exists(tmpData().parent_path() / "x"));
}

// An output containing "error" in either case normally fails the export. On version 5.2 it is
// tolerated if the exit code is 0 and the file at the XML path was filled; the same output without
// that file still gives 5268.
TEST_F(SqlLoginsTest, AnExportPrintingErrorCountsOnlyOnServer2003WithAWholeFile)
{
    const struct {
        const char* os;
        const char* output;
        int exitCode;
        bool scriptFillsXmlPath; // what the export check on Windows Server 2003 looks at
        int result;
    } cases[] = {
        {"", "done", 0, false, 0},
        {"", "Error: cannot connect", 0, true, 5268}, // Windows Server 10.0
        {"", "all fine", 2, true, 5268},              // a failed script fails whatever it printed
        {"Major=5\nMinor=2\nServerR2=1\n", "error in step 3", 0, true, 0},
        {"Major=5\nMinor=2\nServerR2=1\n", "error in step 3", 0, false, 5268},
        {"Major=5\nMinor=2\n", "ERROR", 0, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.os) + c.output);
        // Written in each round, also when empty, so the version set by one case does not carry
        // over to the next.
        write(root_.path() / "os_version.txt", c.os);
        // The mere presence of ps.both makes the fake script fill the XML path as well. It has to
        // be removed for the other cases, since an earlier round may have left it.
        if (c.scriptFillsXmlPath)
            write(root_.path() / "ps.both", "");
        else
            fs::remove(root_.path() / "ps.both");
        scriptPrints(c.output, c.exitCode);
        // A new service for each case, so the error message checked below can only come from this
        // round.
        SQLAppService service(nullptr, nullptr);
        EXPECT_EQ(service.prepareApplicationsForBackup({sqlApp("Sales", "SRV")}, "sqluserlogins#true", "job3"),
                  c.result);
        // A failure must carry the script's own output in its message. The cases share job3, so
        // the root saved by the successful first case must also be gone once the second case has
        // failed.
        if (c.result != 0) {
            EXPECT_NE(service.getErrorMsg().find(c.output), std::string::npos) << service.getErrorMsg();
            EXPECT_EQ(read(tmpData() / "job3" / "SqlUserLogins.xml").find("<root>"), std::string::npos);
        }
    }
}

// The function returns true for a bad file. A saved file fails if it is empty, shorter than the
// export it was made from, not well-formed, or if the export is missing. "<a/>" parses, but its
// four characters cannot contain the longer exported record.
TEST(SqlLoginsValidation, TheSavedFileMustBeWholeAndParse)
{
    const struct {
        const char* saved;
        const char* exported; // null: no such file
        bool invalid;
    } cases[] = {
        {"<instance name='a'><record/></instance>", "<record/>", false},
        {"", "", true},
        {"<a/>", "<record><name>longer than the saved file</name></record>", true},
        {"<instance name='a'><record></instance>", "", true},
        {"<instance name='a'/>", nullptr, true},
    };
    core_testing::TempPlatformRoot root{"sqlval"};
    // The folder drives/C under the temporary root stands for drive C:, so this is the C:\t named
    // in the calls below.
    const fs::path folder = root.path() / "drives" / "C" / "t";
    fs::create_directories(folder);
    std::ofstream(root.path() / "os_version.txt") << "Major=5\nMinor=2\nProductType=3\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved);
        // The unnamed stream is closed at the end of the statement, so the text is on disk before
        // the check reads it. Opening it also cuts off what the previous case wrote.
        std::ofstream(folder / "SqlUserLogins.xml") << c.saved;
        // Removed first so that the case with a null export really finds no file, rather than the
        // one from the round before.
        fs::remove(folder / "TmpSqlUserLogins.xml");
        if (c.exported)
            std::ofstream(folder / "TmpSqlUserLogins.xml") << c.exported;
        EXPECT_EQ(validateUserLoginXml("SRV", "C:\\t\\SqlUserLogins.xml"), c.invalid);
    }
    std::ofstream(root.path() / "os_version.txt") << "Major=6\nMinor=3\nProductType=3\n";
    std::ofstream(folder / "SqlUserLogins.xml") << "<instance/>";
    EXPECT_TRUE(validateUserLoginXml("SRV", "C:\\t\\SqlUserLogins.xml"));
}

// ---- Restoring ----

constexpr const char* kMetadata = "<WRITER_METADATA>"
                                  "<BACKUP_LOCATIONS>"
                                  "<DATABASE componentName=\"Sales\" logicalPath=\"SRV\\INST\">"
                                  "<FILE_GROUP path=\"C:\\Data\" filespec=\"Sales.mdf\"/>"
                                  "</DATABASE>"
                                  "</BACKUP_LOCATIONS>"
                                  "</WRITER_METADATA>";

// Fixture for the restore. The agent finds the database in the metadata, has the script list the
// users of the mounted copy, and creates those saved logins whose SID belongs to a listed user.
// reset() lays out all these inputs, with one login for each way of being created or skipped.
class SqlLoginRestoreTest : public SqlLoginsTest {
protected:
    void SetUp() override
    {
        // The base has to be set up first, because reset() writes below its root and uses its
        // instance.
        SqlLoginsTest::SetUp();
        reset();
    }
    // The instance, the restore's files and options, and the script's answers as each case begins.
    void reset()
    {
        platform::SqlServerInstance made = instance("MSSQLSERVER");
        // Has the name and SID of a saved login but another password hash, so a restore that
        // overwrote it would show up in logins().
        made.logins.push_back({"taken", "0x0E", platform::sqlServerPasswordHash("old"), false, false});
        save(made);
        fs::create_directories(tmpData() / "job4");
        // The saved file writes the hash with a leading 0x, while the instance keeps it without;
        // the tests strip two characters before comparing.
        hash_ = "0x" + platform::sqlServerPasswordHash("pw");
        // Of these, app_login, the Windows login and br]ack]et can be created. No user has SID
        // 0x0C, "taken" exists already, "evil" has SQL behind its SID and odd]name has SQL behind
        // its hash. 0x0D does have a user, but it was saved for another instance.
        std::string saved = "<root><instance name='SRV\\INST'>" + login("0x0A", "app_login", hash_, "0") +
                            login("0x0B", "DOM\\win user", "", "1") + login("0x0C", "not_needed", hash_, "0") +
                            login("0x0E", "taken", hash_, "0") + login("0x0F;DROP LOGIN x", "evil", hash_, "0") +
                            login("0x10", "odd]name", "0x11 HASHED; DROP LOGIN taken --", "0") +
                            login("0x12", "br]ack]et", hash_, "0") + "</instance>"
                            "<instance name='OTHER'>" + login("0x0D", "other_instance", hash_, "0") +
                            "</instance></root>";
        // Kept by the backup as lines, read back joined.
        files_["SqlUserLogins"] = std::make_shared<std::stringstream>(saved.substr(0, 40) + "\n" + saved.substr(40));
        files_["SQLServer"] = std::make_shared<std::stringstream>(kMetadata);
        // The fake script's answer for database x_Sales_y. The user names u1 to u7 match no login
        // name, so a login can only be found through its SID. 0x0C is left out on purpose of the
        // match, and 0x0D is listed although only OTHER has it.
        write(root_.path() / "dbusers-x_Sales_y.xml",
              "<root><record><name>u1</name><sid>0x0A</sid></record><record><name>u2</name><sid>0x0B</sid>"
              "</record><record><name>u3</name><sid>0x0D</sid></record><record><name>u4</name><sid>0x0E</sid>"
              "</record><record><name>u5</name><sid>0x0F;DROP LOGIN x</sid></record><record><name>u6</name>"
              "<sid>0x10</sid></record><record><name>u7</name><sid>0x12</sid></record></root>");
        // Start from an empty collection so that a value changed by one case is gone in the next.
        // The instance name is given with spaces around it and must reach the script trimmed and
        // in capitals. Prefix and suffix turn Sales into x_Sales_y.
        options_ = NameValueCollection();
        set("sqlinstance", " " + host_ + " ");
        set("userlogins", "true");
        set("ConsistencyGroupName", "cg");
        set("dbnameprefix", "x_");
        set("dbnamesuffix", "_y");
        scriptPrints("", 0);
    }
    void set(const std::string& key, const std::string& value)
    {
        // Removing first leaves a single value under the key, so a case can replace a default set
        // by reset().
        options_.remove(key);
        options_.add(key, value);
    }
    // The isntname value is "1" for a Windows login, which has no password, and "0" for a SQL
    // login. The extra element is one that reading a record has to tolerate.
    static std::string login(const std::string& sid, const std::string& name, const std::string& hash,
                             const std::string& nt)
    {
        return "<record><sid>" + sid + "</sid><name>" + name + "</name><password>" + hash +
               "</password><isntname>" + nt + "</isntname><extra>x</extra></record>";
    }
    // Reads the streams in files_ to their end, so a second restore that needs their content has
    // to be preceded by reset().
    int restore(bool replace = false)
    {
        AppService::MountedApplicationMap mounted;
        return service_.restoreSqlSecurities({sqlApp("Sales", "SRV\\INST")}, {}, files_, options_, mounted,
                                             replace, true, "job4");
    }
    // Gives each login of the instance as name|sid|hash|kind, so that one comparison covers all
    // four. A Windows login created by name has empty middle parts, as in DOM\win user|||W.
    std::vector<std::string> logins()
    {
        std::vector<std::string> names;
        for (const auto& found : load("MSSQLSERVER").logins)
            names.push_back(found.name + "|" + found.sid + "|" + found.hash + "|" + (found.windows ? "W" : "S"));
        return names;
    }

    AppService::OpenFiles files_;
    NameValueCollection options_;
    std::string hash_;
};

// Compares the complete login list before and after, so a login too many, a missing one or a
// changed hash all fail. The new logins are expected in the order of the saved file.
TEST_F(SqlLoginRestoreTest, OnlyTheLoginsOfTheMountedUsersAreCreated)
{
    const std::vector<std::string> before = logins();
    ASSERT_EQ(restore(), 0) << service_.getErrorMsg();

    const std::string bare = hash_.substr(2);
    std::vector<std::string> want = before;
    want.push_back("app_login|0x0A|" + bare + "|S");
    want.push_back("DOM\\win user|||W");
    want.push_back("br]ack]et|0x12|" + bare + "|S");
    EXPECT_EQ(logins(), want);

    // Creating the logins adds no entry here: the only script run is the one that lists the users
    // of the database.
    ASSERT_EQ(calls().size(), 1u);
    const std::vector<std::string> run = calls()[0];
    const std::vector<std::string> listing = {
        "-ExecutionPolicy", "Bypass", "-File", std::string(kInstall) + "\\tal_scripts\\Get-SqlUsers.ps1",
        "-nameFunc:" + std::string(kInstall) + "\\tal_scripts\\CreateNameFunction.sql", "-sqlDb:x_Sales_y",
        "-sqlServer:" + upper(host_), "-xmlPath:" + std::string(kTmpData) + "\\job4\\dbusers.xml",
        "-logFile:" + std::string(kTmpData) + "\\Get-SqlUsers.log"};
    EXPECT_EQ(run, listing);
    // The list of users is a working file and must be gone once it has been read.
    EXPECT_FALSE(fs::exists(tmpData() / "job4" / "dbusers.xml"));
    EXPECT_TRUE(logged("Restore of SQL Server userlogin: app_login for the database: x_Sales_y is done"));
    EXPECT_TRUE(logged("Restore of SQL Server userlogin: taken for the database: x_Sales_y is skipped"));
    EXPECT_TRUE(logged("already exists"));
    EXPECT_TRUE(logged("Restore of SQL Server userlogin: evil for the database: x_Sales_y is skipped"));
    EXPECT_TRUE(logged("Restore of SQL Server userlogin: odd]name for the database: x_Sales_y is skipped"));
    // Logins without a user in this database, or saved for another instance, are passed over
    // without a log line, unlike those skipped for a reason.
    EXPECT_FALSE(logged("not_needed"));
    EXPECT_FALSE(logged("other_instance"));
}

// The hash is carried over rather than a new password set, so logging on with the plain "pw"
// behind hash_ must still work.
TEST_F(SqlLoginRestoreTest, ARestoredSqlLoginLogsOnWithItsOldPassword)
{
    ASSERT_EQ(restore(), 0);
    ::setenv("SQLCMDUSER", "app_login", 1);
    ::setenv("SQLCMDPASSWORD", "pw", 1);
    // sqlcmd takes the user and password from the environment variables set above.
    // IS_SRVROLEMEMBER answers 0 for a login outside the role, so the 0 shows both that the query
    // ran and that app_login did not become sysadmin.
    const std::string output = shellRun("'" + (root_.path() / "tools" / "zur-sqlcmd").string() + "' -S '" + host_ +
                                        "' -Q \"SELECT IS_SRVROLEMEMBER('sysadmin')\" -h -1 2>&1");
    ::unsetenv("SQLCMDUSER");
    ::unsetenv("SQLCMDPASSWORD");
    EXPECT_EQ(output.find("Login failed"), std::string::npos) << output;
    EXPECT_NE(output.find("0"), std::string::npos) << output;
}

TEST_F(SqlLoginRestoreTest, WhatAsksForNoLoginsRunsNothing)
{
    const struct {
        const char* key;
        const char* value;
    } cases[] = {
        {"userlogins", "TRUE"},         // must be exactly "true"
        {"ConsistencyGroupName", ""},   // neither a database name nor a group
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // Undoes the option changed by the previous case, so each round differs from a working
        // restore in one setting only.
        reset();
        set(c.key, c.value);
        EXPECT_EQ(restore(), 0);
    }
    EXPECT_TRUE(calls().empty());
    AppService::MountedApplicationMap mounted;
    // No files are passed at all, which for a SQL database would end with the missing metadata
    // error. With only a FileSystem item the restore returns 0 without looking for them.
    EXPECT_EQ(service_.restoreSqlSecurities({sqlApp("E:\\", "E:\\", "FileSystem")}, {}, {}, options_, mounted, false,
                                            true, "job4"),
              0);
}

// A given dbname wins in either mode. Without one, a replacing restore uses the original name
// Sales, and a mounted copy gets prefix and suffix, hence x_Sales_y.
TEST_F(SqlLoginRestoreTest, TargetNamesFollowTheKindOfMount)
{
    const struct {
        const char* dbname;
        bool replace;
        const char* target;
    } cases[] = {{"", false, "x_Sales_y"}, {"", true, "Sales"}, {"Copy1", false, "Copy1"}, {"Copy1", true, "Copy1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // This file is the record behind calls(), so deleting it makes the count below cover the
        // current round alone.
        std::remove((root_.path() / "calls.txt").c_str());
        set("dbname", c.dbname);
        // The result is not looked at: files_ is not refilled between rounds, and only the
        // arguments of the listing script matter here.
        restore(c.replace);
        ASSERT_EQ(calls().size(), 1u);
        // Index 5 is the database argument, after the two policy words, -File, the script path and
        // -nameFunc.
        EXPECT_EQ(calls()[0][5], std::string("-sqlDb:") + c.target);
    }
}

TEST_F(SqlLoginRestoreTest, FailuresOfTheRestore)
{
    struct Case {
        const char* name;
        // Kept as a function because it must run inside the loop, after reset() has rebuilt the
        // inputs it spoils.
        std::function<void()> arrange;
        int result;
        const char* error;
    };
    // Trouble with the writer metadata gives 5483, trouble with the saved logins or the list of
    // users gives 5270. A script that exits with 0 still fails if its output contains "error" in
    // any case.
    const Case cases[] = {
        {"no metadata", [this] { files_.erase("SQLServer"); }, 5483,
         "Failed to find Writer Metadata file."},
        {"database not in the metadata",
         [this] {
             files_["SQLServer"] = std::make_shared<std::stringstream>("<WRITER_METADATA><BACKUP_LOCATIONS/>"
                                                                         "</WRITER_METADATA>");
         },
         5483, "Failed to find original files for application Sales of type SqlServerWriter"},
        {"no saved logins", [this] { files_.erase("SqlUserLogins"); }, 5270,
         "Failed to parse the xml file SqlUserLogins,xml"},
        {"saved logins broken",
         [this] { files_["SqlUserLogins"] = std::make_shared<std::stringstream>("<root>"); },
         5270, "Failed to parse the xml file SqlUserLogins,xml"},
        {"script fails", [this] { scriptPrints("cannot reach the server", 1); }, 5270,
         "cannot reach the server"},
        {"script prints an error", [this] { scriptPrints("An ERROR occurred", 0); }, 5270,
         "An ERROR occurred"},
        {"no users file", [this] { fs::remove(root_.path() / "dbusers-x_Sales_y.xml"); }, 5270,
         "dbusers.xml is empty."},
        {"users file broken",
         [this] { write(root_.path() / "dbusers-x_Sales_y.xml", "<root><record>"); }, 5270,
         "Failed to parse the xml in the file"},
    };
    const std::vector<std::string> before = logins();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        SQLAppService service(nullptr, nullptr);
        c.arrange();
        AppService::MountedApplicationMap mounted;
        EXPECT_EQ(service.restoreSqlSecurities({sqlApp("Sales", "SRV\\INST")}, {}, files_, options_, mounted, false,
                                               true, "job4"),
                  c.result);
        // The service is new in each round, so a message left by an earlier case cannot satisfy
        // this.
        EXPECT_NE(service.getErrorMsg().find(c.error), std::string::npos) << service.getErrorMsg();
        // Each of these failures must come before the first login is created, so the instance is
        // left exactly as it was.
        EXPECT_EQ(logins(), before);
        EXPECT_FALSE(fs::exists(tmpData() / "job4" / "dbusers.xml"));
    }
}

// Another local user keeps opening the files that hold password hashes while the logins are saved and while the
// users of a mounted database are listed; an earlier file of the name that anyone could read is held from the start.
// Nothing of what the scripts and the agent write reaches that user, not even in the instant a file is made.
TEST_F(SqlLoginRestoreTest, AnotherUserReadsNothingOfTheLoginFiles)
{
    const std::string why = platform::testing::ForeignReader::unavailableReason();
    if (!why.empty())
        GTEST_SKIP() << why;
    struct Case {
        const char* name;
        fs::path folder;
        std::vector<std::string> files;
        std::function<int()> run;
        int rounds;
        // Text that appears in the files only through the scripts' output, so finding it in what
        // the reader saw means that a file was open to the other user at some moment.
        const char* secret;
    };
    const Case cases[] = {
        {"saving the logins", tmpData() / "job6", {"SqlUserLogins.xml", "TmpSqlUserLogins.xml"},
         [this] {
             return service_.prepareApplicationsForBackup({sqlApp("Sales", "SRV\\INST"), sqlApp("Pay", "SRV")},
                                                          "sqluserlogins#true", "job6");
         },
         3, "login of"},
        {"listing the users of a mounted database", tmpData() / "job4", {"dbusers.xml"},
         [this] {
             reset(); // a restore reads the saved files once
             return restore();
         },
         2, "<name>u1</name>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder and the readable old file must exist before the reader starts, so that it can
        // open that file and hold it while the agent replaces it.
        fs::create_directories(c.folder);
        std::vector<std::string> paths;
        for (const std::string& file : c.files)
            paths.push_back((c.folder / file).string());
        write(paths.front(), "an earlier file anyone may read", 0644);
        platform::testing::ForeignReader reader(paths);
        ASSERT_TRUE(reader.ready());
        // Repeated because the time between making a file and closing it to others is short, and a
        // single run might slip past the reader.
        for (int round = 0; round < c.rounds; ++round)
            ASSERT_EQ(c.run(), 0) << service_.getErrorMsg();
        const std::string seen = reader.stop();
        EXPECT_EQ(seen.find(c.secret), std::string::npos) << seen;
        // Proves that the reader did reach the folder and read from it; without this, the missing
        // secret would mean nothing.
        EXPECT_NE(seen.find("an earlier file anyone may read"), std::string::npos);
    }
}

// ---- Access rights of mounted database files ----

TEST_F(SqlLoginsTest, DatabaseFilesAndTheirFoldersAreOpenedToTheInstanceAccountOnly)
{
    // Setting entries for other users and mapping an account to another Linux user is not possible
    // without root, so the test is skipped.
    if (::geteuid() != 0)
        GTEST_SKIP() << "entries for another user need root";
    // The service account is mapped to the Linux user nobody, which is why the expected entries
    // below name nobody and not sqlsvc.
    platform::AccountRecord account;
    account.name = "sqlsvc";
    account.linuxUser = "nobody";
    ASSERT_EQ(platform::createAccount(account, "secret", 1000), 0u);
    platform::SqlServerInstance made = served("MSSQLSERVER", "15.0.2000.5");
    made.serviceAccount = "sqlsvc";
    save(made);
    for (const char* name : {"Sales.mdf", "Sales_log.ldf"})
        write(drive("C") / "Data" / "db" / name, "pages", 0600);
    const fs::path mdf = drive("C") / "Data" / "db" / "Sales.mdf";
    // An entry that was there before; it must survive when the service account is added.
    ASSERT_EQ(shellRun("setfacl -m u:daemon:r '" + mdf.string() + "' 2>&1"), "");

    // The set carries the folders already dealt with from call to call. C:\Data is put in
    // beforehand, so it must be left untouched, while C:\Data\db is added by the first call and
    // found there by the second.
    std::set<std::string> treated = {"C:\\Data"};
    EXPECT_TRUE(SQLAppService::setPermissionOnFiles({"C:\\Data\\db\\Sales.mdf"}, treated));
    EXPECT_TRUE(SQLAppService::setPermissionOnFiles({"C:\\Data\\db\\Sales_log.ldf", "C:\\Data\\db\\Sales.mdf"},
                                                    treated));
    EXPECT_EQ(treated, (std::set<std::string>{"C:\\Data", "C:\\Data\\db"}));

    auto entries = [](const fs::path& path) {
        // The header is left out and absolute paths are accepted without a warning; grep drops the
        // blank line at the end, so the entries can be compared as one string.
        return shellRun("getfacl -cp '" + path.string() + "' 2>/dev/null | grep -v '^$'");
    };
    // The file was named in both calls, yet has a single entry for nobody. The mask is rw- because
    // it has to cover the widest named entry.
    EXPECT_EQ(entries(mdf), "user::rw-\nuser:daemon:r--\nuser:nobody:rw-\ngroup::---\nmask::rw-\nother::---\n");
    EXPECT_EQ(entries(drive("C") / "Data" / "db" / "Sales_log.ldf"),
              "user::rw-\nuser:nobody:rw-\ngroup::---\nmask::rw-\nother::---\n");
    EXPECT_NE(entries(drive("C") / "Data" / "db").find("user:nobody:rwx"), std::string::npos)
        << entries(drive("C") / "Data" / "db");
    EXPECT_EQ(entries(drive("C") / "Data").find("nobody"), std::string::npos); // treated before
    EXPECT_EQ(entries(mdf).find("other::r"), std::string::npos);              // never opened to everyone
}

// The account comes from the username option of the backup itself. An empty application list is
// enough, since the file with the empty root is written anyway.
TEST_F(SqlLoginsTest, TheSavedLoginsAreMadeOpenToTheRunAsAccountAndNobodyElse)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "entries for another user need root";
    platform::AccountRecord account;
    account.name = "runas";
    account.linuxUser = "nobody";
    ASSERT_EQ(platform::createAccount(account, "secret", 1000), 0u);
    ASSERT_EQ(service_.prepareApplicationsForBackup({}, "sqluserlogins#true|username#runas", "job7"), 0);
    const fs::path saved = tmpData() / "job7" / "SqlUserLogins.xml";
    // Apart from the owner, only the run-as account may read and write; group and others get
    // nothing, although the file has a mask.
    EXPECT_EQ(shellRun("getfacl -cp '" + saved.string() + "' | grep -v '^$'"),
              "user::rwx\nuser:nobody:rw-\ngroup::---\nmask::rw-\nother::---\n");
    EXPECT_EQ(read(saved), "<root></root>");
    // Nothing else is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmpData() / "job7"), {}), 1);
}

// Here the access is granted by hand after the file was saved, and cleanupApplications has to find
// the file through the path that service_ remembers from the backup.
TEST_F(SqlLoginsTest, TheJobsCleanupClosesTheSavedLoginsToTheRunAsAccount)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "entries for another user need root";
    platform::AccountRecord account;
    account.name = "runas";
    account.linuxUser = "nobody";
    ASSERT_EQ(platform::createAccount(account, "secret", 1000), 0u);
    ASSERT_EQ(service_.prepareApplicationsForBackup({}, "sqluserlogins#true", "job5"), 0);
    const fs::path saved = tmpData() / "job5" / "SqlUserLogins.xml";
    ASSERT_TRUE(grantAccountAccess(platform::fromUtf8(service_.getUserLoginsFile()), "runas",
                                   platform::FILE_GENERIC_READ | platform::FILE_GENERIC_WRITE));
    // Makes sure the entry is really there first, or its absence after the cleanup would prove
    // nothing.
    ASSERT_NE(shellRun("getfacl -cp '" + saved.string() + "'").find("user:nobody:rw-"), std::string::npos);

    EXPECT_EQ(service_.cleanupApplications({}), 0);
    // The entry for nobody is gone, and the mask with it, while the owner's rights and the content
    // of the file stay as they were.
    EXPECT_EQ(shellRun("getfacl -cp '" + saved.string() + "' | grep -v '^$'"),
              "user::rwx\ngroup::---\nother::---\n");
    EXPECT_EQ(read(saved), "<root></root>");
}

} // namespace
