/*
 * Checks SQL Server log backups made through SQLAppService: option text, result, the statements
 * sent to sqlcmd, target files, cleanup and the folder used on a cluster. SetUp saves one default
 * instance whose databases differ in recovery model, in whether a full backup exists and in
 * awkward name characters. The service runs sqlcmd against that simulated host, and the tests read
 * back the recorded queries, the stored database state and the files on its drives. Result 0 means
 * the log was backed up, 1 a failure and 2 a skip. The clock, cluster and configuration directory
 * are shared by the whole process, so TearDown resets them.
 */
#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/cluster/testing/fixed_cluster.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/logical_component.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/sqlserver/recovery_model_cache.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/sql_log_files.h"
#include "hostagents/zurozira/sqlserver/tests/sql_server_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using sqlserver_testing::SetClock;
using sqlserver_testing::SqlServerHost;

// Reads the raw bytes; a file that cannot be opened gives an empty string, so a comparison fails
// instead of throwing.
std::string readText(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class SqlLogBackupTest : public SqlServerHost {
protected:
    void SetUp() override
    {
        SqlServerHost::SetUp();
        ConnectorConfig::instance()->setConfigDirectory("C:\\Agent\\config");
        fs::create_directories(drive("C") / "Agent" / "config");
        fs::create_directories(drive("L"));
        fs::create_directories(drive("C") / "Data");
        auto made = instance("MSSQLSERVER");
        platform::SqlServerDatabase sales = database("Sales");
        // A log backup needs an earlier full backup to build on. Sales has one from the start,
        // while Fresh is refused at first and so drives the base backup path.
        sales.fullBackup = true;
        made.databases.push_back(sales);
        made.databases.push_back(database("Fresh")); // never fully backed up
        made.databases.push_back(database("Plain", "SIMPLE"));
        // The awkward names probe different rules: ] closes a bracketed SQL identifier, ' ends a
        // string literal, and the colon and double quote used further down cannot stand in a
        // Windows file name.
        made.databases.push_back(database("Pl]ain", "SIMPLE"));
        platform::SqlServerDatabase quoted = database("O'Brien]\"s");
        quoted.fullBackup = true;
        made.databases.push_back(quoted);
        platform::SqlServerDatabase odd = database("a:b");
        odd.fullBackup = true;
        made.databases.push_back(odd);
        save(made);
        // From here on time stands still until a test moves it. The milliseconds become part of
        // the file names, so 1700000000123 is what makes names such as talvoro_1700000000123.trn
        // predictable.
        platform::setClock(&clock_);
        clock_.ms = 1700000000123;
    }
    void TearDown() override
    {
        // The installed clock is a member of this fixture, so the pointer has to be withdrawn
        // before the fixture is destroyed. The cluster and the configuration directory would
        // otherwise reach into the next test.
        platform::setClock(nullptr);
        Cluster::setInstance(nullptr);
        ConnectorConfig::instance()->setConfigDirectory("");
        SqlServerHost::TearDown();
    }
    // A database of SQL Server's writer whose files lie in C:\Data.
    static std::shared_ptr<VssApplication> sql(const std::string& name, const std::string& path = "HOST\\INST")
    {
        // The full path is put together from instance path and name, so Sales with the default
        // path becomes \HOST\INST\Sales.
        auto application =
            std::make_shared<VssApplication>(name, name, "SqlServerWriter", "SQLServer", path, "\\" + path + "\\" + name);
        auto logical = std::make_shared<LogicalComponent>(name, name, "SqlServerWriter", "", 0, 0);
        auto fileSet = std::make_shared<FilesetDesc>("C:\\Data", (name + ".mdf").c_str(), false, false);
        // The file set ties the database to C:\Data. A log backup with no target given is written
        // beside these files, which the cleanup test depends on.
        logical->addPhysicalComponent(
            std::make_shared<PhysicalComponent>(name, name, "VSS Application Data File", "", 0, 0, fileSet));
        application->addLogicalComponent(logical);
        return application;
    }
    platform::SqlServerDatabase stored(const std::string& name)
    {
        // Loads the instance again on each call, so changes made by a sqlcmd run are seen. An
        // unknown name records a failure and returns an empty database, and the test goes on.
        for (const auto& found : load("MSSQLSERVER").databases)
            if (found.name == name)
                return found;
        ADD_FAILURE() << name;
        return {};
    }

    SetClock clock_;
    SQLAppService service_{nullptr, nullptr};
};

TEST_F(SqlLogBackupTest, OptionTextOfEachChoice)
{
    // A zero buffer count or transfer size leaves that option out. The transfer size is counted in
    // units of 64 KB: 16 gives 16 * 65536 = 1048576 and 2 gives 131072. NO_TRUNCATE appears when
    // truncate is false, and WITH appears when at least one option follows it.
    struct Case {
        bool truncate, compress;
        uint64_t buffers, transfer;
        const char* text;
    } cases[] = {
        {true, true, 0, 0, " WITH COMPRESSION"},
        {true, false, 0, 0, ""},
        {false, true, 0, 0, " WITH COMPRESSION, NO_TRUNCATE"},
        {false, false, 0, 0, " WITH NO_TRUNCATE"},
        {false, true, 8, 16, " WITH COMPRESSION, NO_TRUNCATE , BUFFERCOUNT = 8 , MAXTRANSFERSIZE = 1048576"},
        {true, false, 0, 2, " WITH MAXTRANSFERSIZE = 131072"},
        {true, false, 3, 0, " WITH BUFFERCOUNT = 3"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(logBackupOptionText(c.truncate, c.compress, c.buffers, c.transfer), c.text)
            << c.truncate << c.compress << c.buffers << c.transfer;
}

// Each way a log backup ends: its result, the statements sqlcmd was given, and the error text.
TEST_F(SqlLogBackupTest, BackupLogAnswersAndStatements)
{
    const std::string target = "C:\\Data\\out.trn";
    const std::string backup = "SET LANGUAGE us_english; BACKUP LOG ";
    const std::string model = "SET NOCOUNT ON; SELECT recovery_model_desc FROM sys.databases WHERE name = N'";
    // The rows share one host and their order matters: the full backup made for Fresh is stored,
    // so the row that forbids base backups has to come before it. The master rows expect no query,
    // because the skip is decided before sqlcmd runs. In the retry row the refusal leads to a full
    // backup to NUL, a second look at the recovery model and a log backup without BUFFERCOUNT and
    // MAXTRANSFERSIZE.
    struct Case {
        const char* name;
        std::string database;
        bool retry;
        int result;
        std::vector<std::string> queries; // each one's beginning
        std::string error;                // a part of the error text, or empty for none
        bool fileWritten;
    } cases[] = {
        {"master", "master", true, 2, {}, "", false},
        {"master in another case", "\\HOST\\INST\\MaStEr", true, 2, {}, "", false},
        {"SIMPLE before any backup", "Plain", true, 2, {model + "Plain'"}, "", false},
        {"SIMPLE, asked by the database's own name", "Pl]ain", true, 2, {model + "Pl]ain'"}, "", false},
        {"backed up", "Sales", true, 0, {model + "Sales'", backup + "[Sales] TO DISK=N'C:\\Data\\out.trn' WITH COMPRESSION , BUFFERCOUNT = 4 , MAXTRANSFERSIZE = 131072"}, "", true},
        {"base backups not allowed",
         "Fresh",
         false,
         1,
         {model + "Fresh'", backup + "[Fresh]"},
         "BACKUP LOG cannot be performed because there is no current database backup.",
         false},
        {"first a full backup, then the retry without buffer options",
         "Fresh",
         true,
         0,
         {model + "Fresh'", backup + "[Fresh] TO DISK=N'C:\\Data\\out.trn' WITH COMPRESSION , BUFFERCOUNT = 4",
          "SET LANGUAGE us_english; BACKUP DATABASE [Fresh] TO DISK=N'NUL'", model + "Fresh'",
          backup + "[Fresh] TO DISK=N'C:\\Data\\out.trn' WITH COMPRESSION"},
         "",
         true},
        {"a database that is not there", "Nowhere", true, 1, {model + "Nowhere'", backup + "[Nowhere]"},
         "Database 'Nowhere' does not exist.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old target and query record are removed so that a case sees just its own file and
        // statements; removing a file that does not exist is no error.
        fs::remove(drive("C") / "Data" / "out.trn");
        fs::remove(root_.path() / "sqlcmd.queries");
        SQLAppService service(nullptr, nullptr);
        const int result = service.backupLog(sql(c.database), "", "", true, target, c.retry, true, 4, 2);
        EXPECT_EQ(result, c.result);
        const std::vector<std::string> seen = queries();
        // This has to stop the test on a mismatch, since the loop below indexes both lists by the
        // same position.
        ASSERT_EQ(seen.size(), c.queries.size());
        for (size_t i = 0; i < seen.size(); ++i)
            EXPECT_EQ(seen[i].substr(0, c.queries[i].size()), c.queries[i]) << i;
        if (c.error.empty())
            EXPECT_EQ(service.getErrorMsg(), "");
        else
            EXPECT_NE(service.getErrorMsg().find(c.error), std::string::npos) << service.getErrorMsg();
        EXPECT_EQ(fs::exists(drive("C") / "Data" / "out.trn"), c.fileWritten);
        if (c.fileWritten) {
            const std::string header = "TALVORO-SQL-BACKUP\nLOG\n" + c.database + "\n";
            EXPECT_EQ(readText(drive("C") / "Data" / "out.trn").substr(0, header.size()), header);
        }
        EXPECT_EQ(service.isLogBackupDone(), c.result == 0);
    }
    // The base backup went to NUL, yet the server now counts Fresh as fully backed up; that is
    // what let the second log backup succeed.
    EXPECT_TRUE(stored("Fresh").fullBackup);
}

// SQL Server's own refusal in SIMPLE (the model changed after it was cached) is a skip, with its warning.
TEST_F(SqlLogBackupTest, SimpleRefusalIsASkipWithAWarning)
{
    core_testing::LogCapture log;
    std::thread([&] {
        enableRecoveryModelCache();
        // This call puts FULL into the cache. The stored model is changed to SIMPLE only
        // afterwards, so backupLog still goes by FULL and sends a BACKUP LOG that the server
        // refuses; the other order would end in the ordinary skip without the warning.
        EXPECT_EQ(service_.getRecoveryModel("Sales", "(local)", "", ""), "FULL");
        auto made = load("MSSQLSERVER");
        for (auto& found : made.databases)
            if (found.name == "Sales")
                found.recovery = "SIMPLE";
        save(made);
        EXPECT_EQ(service_.backupLog(sql("Sales"), "", "", true, "NUL", true, false, 0, 0), 2);
    }).join();
    EXPECT_EQ(service_.getErrorMsg(), "");
    EXPECT_FALSE(service_.isLogBackupDone());
    EXPECT_NE(log.text().find("The database: Sales is in simple recovery mode. Log backups are not allowed in simple "
                              "recovery mode. Ignoring the failure"),
              std::string::npos);
}

// A sqlcmd that answers as the test says, for what the stand-in cannot be made to do.
class ScriptedSqlcmdTest : public SqlLogBackupTest {
protected:
    void script(const std::string& body)
    {
        // Each start of the script adds a line to sqlcmd.runs, which is how runs can be counted.
        // Opening the existing file for writing keeps its mode, so it stays executable without a
        // chmod. The temporary stream closes at the end of the statement, before the script is
        // first run.
        std::ofstream(root_.path() / "tools" / "sqlcmd") << "#!/bin/sh\necho run >> \"$ZUROZIRA_PLATFORM_ROOT/sqlcmd.runs\"\n" << body;
    }
};

TEST_F(ScriptedSqlcmdTest, FailedFullBackupAndTimeOut)
{
    // The log needs a base backup, and the base backup fails.
    script("case \"$*\" in\n"
           "*recovery_model_desc*) echo FULL ;;\n"
           "*'BACKUP LOG'*) echo 'Msg 4214, Level 16, State 1, Server H, Line 1'; echo 'BACKUP LOG cannot be "
           "performed because there is no current database backup.' ;;\n"
           "*'BACKUP DATABASE'*) echo 'Msg 3201, Level 16, State 1, Server H, Line 1'; echo 'Cannot open backup "
           "device.' ;;\n"
           "esac\n");
    {
        SQLAppService service(nullptr, nullptr);
        EXPECT_EQ(service.backupLog(sql("Sales"), "", "", true, "NUL", true, false, 0, 0), 1);
        // Three runs are the recovery model, the refused log backup and the failed full backup;
        // the log backup is not tried again. The error text still holds the first refusal.
        EXPECT_EQ(runs(), 3);
        EXPECT_NE(service.getErrorMsg().find("no current database backup"), std::string::npos);
    }
    // The log backup outlives SqlLogBackupTimeout (on the real clock: the runner's time-out reads the wall clock).
    platform::setClock(nullptr);
    ASSERT_TRUE(ConnectorConfig::instance()->setValue(kConfigSqlLogBackupTimeout, "1"));
    // The recovery model is answered at once so that the time-out hits the backup itself, whose 30
    // seconds are far beyond the limit of 1. With exec the sleep takes the place of the shell, so
    // ending the started process ends the sleep too.
    script("case \"$*\" in\n*recovery_model_desc*) echo FULL ;;\n*) exec sleep 30 ;;\nesac\n");
    SQLAppService service(nullptr, nullptr);
    EXPECT_EQ(service.backupLog(sql("Sales"), "", "", true, "NUL", true, false, 0, 0), 1);
    EXPECT_NE(service.getErrorMsg().find("Try increasing the timout(in seconds) by specifying a bigger value for "
                                         "SqlLogBackupTimeout in connector.conf file from the current value of 1 "
                                         "seconds."),
              std::string::npos)
        << service.getErrorMsg();
}

TEST_F(SqlLogBackupTest, LogVolumeFileNamesAndSize)
{
    struct Case {
        std::string logRoot;
        std::string database;
        bool truncate;
        std::string file; // below drive L
    } cases[] = {
        {"L:\\", "Sales", false, "INST/Sales/talvoro_1700000000123.trn"},
        {"L:", "Sales", true, "INST/Sales/talvoro_1700000000124.trn"},
        {"L:\\", "a:b", false, "INST/a_b/talvoro_1700000000125.trn"},
        // Quotes and brackets reach SQL Server as literal and identifier text, and the size is the file's.
        {"L:\\", "O'Brien]\"s", false, "INST/O'Brien]_s/talvoro_1700000000126.trn"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logRoot + " " + c.database);
        SQLAppService service(nullptr, nullptr);
        // Starts at a wrong value, so the comparison below shows that the call has set it.
        uint64_t bytes = 99;
        ASSERT_EQ(service.backupLogToLogVolume(sql(c.database), "", "", c.truncate, "", c.logRoot, false, bytes, 0, 0),
                  0)
            << service.getErrorMsg();
        struct stat status {};
        ASSERT_EQ(::stat((drive("L") / c.file).c_str(), &status), 0);
        // The size is the space allocated on disk, counted in blocks of 512 bytes, not the length
        // of the file.
        EXPECT_EQ(bytes, static_cast<uint64_t>(status.st_blocks) * 512);
        // A log backup that does not truncate succeeds but does not count as done.
        EXPECT_EQ(service.isLogBackupDone(), c.truncate);
        EXPECT_EQ(readText(drive("L") / c.file).substr(0, 23), "TALVORO-SQL-BACKUP\nLOG\n");
        // Moves time by one millisecond, which gives the next file its own name: 123 is followed
        // by 124.
        ++clock_.ms;
    }
    // A database in SIMPLE writes nothing and leaves the size at zero.
    uint64_t bytes = 0;
    EXPECT_EQ(service_.backupLogToLogVolume(sql("Plain"), "", "", true, "", "L:", false, bytes, 0, 0), 2);
    EXPECT_FALSE(fs::exists(drive("L") / "INST" / "Plain"));
}

TEST_F(SqlLogBackupTest, CleanupDeletesOnlyTheFilesThisServiceWrote)
{
    // Another job's backup beside the database, and one this service writes.
    std::ofstream(drive("C") / "Data" / "talvoro_Sales_1600000000000.trn") << "another job's";
    auto sales = sql("Sales");
    // An empty target lets the service choose a name beside the database's files, while the next
    // call names NUL itself. Both are remembered in call order, and cleanup works from that list.
    ASSERT_EQ(service_.backupApplicationLog(sales, "", "", false, ""), 0) << service_.getErrorMsg();
    ASSERT_EQ(service_.backupApplicationLog(sales, "", "", true, "NUL"), 0);
    EXPECT_TRUE(service_.isLogBackupDone());
    const fs::path written = drive("C") / "Data" / "talvoro_Sales_1700000000123.trn";
    ASSERT_TRUE(fs::exists(written));
    EXPECT_EQ(service_.getLogBackupTargets(),
              (std::vector<std::string>{"C:\\Data\\talvoro_Sales_1700000000123.trn", "NUL"}));
    // The backup's file list holds the database's files and the log backups beside them.
    const std::vector<std::string> listed = service_.getFileListForApplications({sales}, "", false);
    EXPECT_NE(std::find(listed.begin(), listed.end(), "C:\\Data\\talvoro_Sales_1700000000123.trn"), listed.end());
    // Another writer's application is refused.
    auto other = sql("Sales");
    other->setType("Microsoft Exchange Writer");
    EXPECT_EQ(service_.backupApplicationLog(other, "", "", true, "NUL"), 1);

    EXPECT_EQ(service_.cleanupApplications({sales}), 0);
    EXPECT_FALSE(fs::exists(written));
    // This file has the same folder, prefix and database name as the one deleted, so cleanup must
    // go by the remembered targets and not by a name pattern.
    EXPECT_EQ(readText(drive("C") / "Data" / "talvoro_Sales_1600000000000.trn"), "another job's");
    EXPECT_FALSE(fs::exists(drive("C") / "NUL"));
    EXPECT_FALSE(fs::exists(drive("C") / "Data" / "NUL"));
    EXPECT_TRUE(service_.getLogBackupTargets().empty());
}

TEST_F(SqlLogBackupTest, FailoverClusterFolderMovesUnderTheNetworkName)
{
    auto cluster = std::make_shared<cluster_testing::FixedCluster>("CL", "CL", "", Cluster::NodeList{});
    Cluster::HostedApplication record;
    record.type = "SQLServer";
    record.name = "NODE1\\INST";
    record.networkName = "VNN";
    record.kind = Cluster::kSqlFailoverInstance;
    cluster->addHostedApplication(record);
    Cluster::setInstance(cluster);
    auto sales = sql("Sales", "NODE1\\INST");
    // The application has to be tied to the cluster record, as that is where the network name VNN
    // comes from; its own path knows just NODE1\INST.
    sales->setCluster(cluster, std::make_shared<Cluster::HostedApplication>(record));

    // The folder an earlier backup made under the instance's name.
    fs::create_directories(drive("L") / "INST" / "Sales");
    std::ofstream(drive("L") / "INST" / "Sales" / "talvoro_1000.trn") << "earlier";
    uint64_t bytes = 0;
    ASSERT_EQ(service_.backupLogToLogVolume(sales, "", "", true, "", "L:\\", false, bytes, 0, 0), 0)
        << service_.getErrorMsg();
    // The old folder is moved, not copied: the earlier file is found under VNN next to the new
    // one, so a database's log files stay together.
    EXPECT_FALSE(fs::exists(drive("L") / "INST"));
    EXPECT_EQ(readText(drive("L") / "VNN" / "Sales" / "talvoro_1000.trn"), "earlier");
    EXPECT_TRUE(fs::exists(drive("L") / "VNN" / "Sales" / "talvoro_1700000000123.trn"));
}

} // namespace
