/*
 * Checks what SQLAppService reports and collects when a SQL Server backup has failed: the DIAG
 * lines it logs and the error logs it copies. The first fixture saves a running and a stopped
 * instance and runs each diagnosis under a log capture, whose text is cut down to its DIAG lines.
 * The second saves nothing itself, since log paths and network names differ from test to test. In
 * both, instance files, writer state and cluster classes are written before the service is asked,
 * because they are what it finds.
 */
#include "hostagents/platform/system_folders.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/jobs/backup/records/backup_item.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/tests/sql_inventory_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using sqlserver_testing::SqlInventoryHost;

// With this code the items are looked into; with 5000 the same kind of item leaves the log empty.
constexpr int kDiscoveryFailed = 5011;

// The type decides whether an item is diagnosed, and its case counts: "sqlserverwriter" is passed
// over like "FileSystem".
BackupItem item(const std::string& name, const std::string& path, const std::string& type = "SqlServerWriter")
{
    BackupItem made;
    made.setName(name);
    made.setPath(path);
    made.setType(type);
    return made;
}

// The DIAG lines of a text, one a line.
std::string diagnosticLines(const std::string& text)
{
    std::istringstream lines(text);
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        // Whatever the log puts before DIAG is cut off, so the expected strings need not know it;
        // lines without DIAG are dropped.
        const size_t at = line.find("DIAG");
        if (at != std::string::npos)
            out += line.substr(at) + "\n";
    }
    return out;
}

class SqlDiagnosticsTest : public SqlInventoryHost {
protected:
    void SetUp() override
    {
        // The base comes first because it prepares the host that save() writes to.
        SqlInventoryHost::SetUp();
        auto local = served("MSSQLSERVER", "15.0.2000.5");
        local.databases.push_back(database("Sales"));
        save(local);
        save(served("STOPPED", "15.0.2000.5", "Stopped"));
    }
    std::string diagnose(int code, const std::vector<BackupItem>& items)
    {
        // The capture is made before the service so that it also covers construction. The
        // unfiltered text goes to lastLog_, which lets a test tell "no DIAG line" from "nothing
        // logged at all".
        core_testing::LogCapture log;
        SQLAppService service(nullptr, nullptr);
        service.diagnoseOfflineApplications(&code, items);
        lastLog_ = log.text();
        return diagnosticLines(lastLog_);
    }
    std::string lastLog_;
};

TEST_F(SqlDiagnosticsTest, OtherCodesAndOtherItemsAskNothing)
{
    setWriterState("Stopped"); // asking the writer would log its state, and discovery logs each instance
    // Here the item qualifies and the code does not; in the next call the code qualifies and
    // neither type does.
    EXPECT_EQ(diagnose(5000, {item("Sales", host_)}), "");
    EXPECT_EQ(lastLog_, "");
    EXPECT_EQ(diagnose(kDiscoveryFailed, {item("C:\\", "C:\\", "FileSystem"), item("Sales", host_, "sqlserverwriter")}),
              "");
    EXPECT_EQ(lastLog_, "");
}

TEST_F(SqlDiagnosticsTest, AStoppedWriterIsLoggedAndNoDatabaseIsAsked)
{
    setWriterState("Stopped");
    // Sales exists on the running instance, so the absence of a "Found" line shows that the
    // stopped writer ended the check before the databases. The instance services are still
    // reported.
    EXPECT_EQ(diagnose(kDiscoveryFailed, {item("Sales", host_), item("Gone", host_ + "\\STOPPED", "SqlInstance")}),
              "DIAG: Windows service SQL Server VSS Writer is not running(state:Stopped)\n"
              "DIAG:Windows service SQL Server (STOPPED) for SQL Instance STOPPED is not running(state:Stopped)\n");
    EXPECT_EQ(runs(), 0);
}

TEST_F(SqlDiagnosticsTest, ARunningLocalInstanceGetsOneDatabaseLinePerItem)
{
    setWriterState("Running");
    // Paths that differ in case and surrounding blanks share one instance entry; a path of three parts never runs.
    EXPECT_EQ(diagnose(kDiscoveryFailed, {item("Sales", host_), item("Missing", " " + host_ + "\t"),
                                          item("Other", host_ + "\\STOPPED"), item("Deep", host_ + "\\A\\B")}),
              "DIAG:Windows service SQL Server (STOPPED) for SQL Instance STOPPED is not running(state:Stopped)\n"
              "DIAG: Found SQL DB name Sales path " +
                  host_ +
                  " in SQL Server\n"
                  "DIAG: Could not find SQL DB name Missing path  " +
                  host_ + "\t in SQL Server\n");
}

// The cluster's resources are matched by their network name against the whole instance path.
TEST_F(SqlDiagnosticsTest, ClusterResourcesOfflineOrOwnedElsewhereAreLogged)
{
    setWriterState("Running");
    std::string here;
    platform::socketHostName(here);
    // State 2 counts as online and 3 does not. Owners are compared and printed without their
    // domain, so "othernode.example.com" is logged as "othernode", while this host's name with a
    // domain added is still this host. The first resource fails both checks and gets two lines,
    // but no database line.
    writeCluster({{"SQL Server (CLU)", "CLU", "VNNCLU", 3, "othernode.example.com"},
                  {"SQL Server (HERE)", "HERE", "VNNHERE", 2, here + ".example.com"}});
    EXPECT_EQ(diagnose(kDiscoveryFailed, {item("Sales", "vnnclu"), item("Sales", "VNNHERE")}),
              "DIAG: Windows Cluster Resource group SQL Server (CLU) with Network Name VNNCLU(Instance name CLU) is "
              "not online(state:3)\n"
              "DIAG: Windows Cluster Resource group SQL Server (CLU) with Network Name VNNCLU(Instance name CLU) is "
              "owned by host othernode\n"
              // Online here: the database is asked of VNNHERE\HERE, which no instance of this host serves.
              "DIAG: Could not find SQL DB name Sales path VNNHERE in SQL Server\n");
}

TEST_F(SqlDiagnosticsTest, DependentPartitionsOfAHostWithoutClusteredInstances)
{
    core_testing::LogCapture log;
    SQLAppService service(nullptr, nullptr);
    // Stopped instances are listed too, and without a cluster the network name stays empty.
    service.printSQLDependentPartitions();
    EXPECT_EQ(diagnosticLines(log.text()),
              "DIAG - printSQLDependentPartitions - instanceName: MSSQLSERVER, networkname: \n"
              "DIAG - printSQLDependentPartitions - instanceName: STOPPED, networkname: \n");
}

// ---- Error logs ----

class SqlErrorLogTest : public SqlInventoryHost {
protected:
    std::string upperHost()
    {
        std::string name;
        platform::socketHostName(name);
        // Copies of the default instance's logs carry the host's first label in upper case:
        // "web01.example.com" gives "WEB01". Without a dot, find returns npos and the whole name
        // is kept.
        name = name.substr(0, name.find('.'));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
        return name;
    }
    std::string agentTemp()
    {
        // Callers add file names straight onto the result, so the folder has to end in a
        // separator.
        std::wstring folder;
        EXPECT_TRUE(platform::getTempPathW(folder));
        return platform::toUtf8(folder);
    }
    static std::string read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(SqlErrorLogTest, CopiesEachLogUpToTheFirstMissingGenerationNamedByItsInstance)
{
    auto local = served("MSSQLSERVER", "15.0.2000.5");
    local.errorLog = "C:\\Logs\\Default\\ERRORLOG";
    save(local);
    auto named = served("SALESDB", "15.0.2000.5");
    named.errorLog = "C:\\Logs\\Named\\ERRORLOG";
    save(named);
    auto silent = served("NOLOG", "15.0.2000.5"); // SQL Server names no error log: nothing to copy
    save(silent);
    // The default instance has no ERRORLOG.2, so its ERRORLOG.3 lies beyond the gap and must not
    // be copied. Each text names its source, which tells the copies apart.
    for (const char* file : {"Default\\ERRORLOG", "Default\\ERRORLOG.1", "Default\\ERRORLOG.3", "Named\\ERRORLOG"})
        makeFile(std::string("C:\\Logs\\") + file, std::string("log of ") + file + std::string(3000, 'x'));
    // An earlier copy is replaced; a link at a copy's name is replaced, never written through.
    const std::string temp = agentTemp();
    makeFile(temp + upperHost() + "_ERRORLOG", "old copy");
    makeFile("C:\\Elsewhere\\victim", "untouched");
    fs::create_symlink(platform::hostPath("C:\\Elsewhere\\victim"), platform::hostPath(temp + "SALESDB_ERRORLOG"));

    SQLAppService service(nullptr, nullptr);
    // An entry already in the list must survive, as the gathered names are appended.
    std::vector<std::string> files = {"kept"};
    EXPECT_EQ(service.gatherAppLogs(files), 0);
    const std::vector<std::string> expected = {"kept", temp + upperHost() + "_ERRORLOG",
                                               temp + upperHost() + "_ERRORLOG.1", temp + "SALESDB_ERRORLOG"};
    EXPECT_EQ(files, expected);
    const std::pair<const char*, std::string> copies[] = {
        {"Default\\ERRORLOG", expected[1]}, {"Default\\ERRORLOG.1", expected[2]}, {"Named\\ERRORLOG", expected[3]}};
    for (const auto& [source, copy] : copies) {
        // Reading follows links, so the content check below could pass through a surviving link;
        // is_symlink looks at the entry itself.
        EXPECT_FALSE(fs::is_symlink(platform::hostPath(copy))) << copy;
        EXPECT_EQ(read(platform::hostPath(copy)), read(platform::hostPath(std::string("C:\\Logs\\") + source))) << copy;
    }
    EXPECT_EQ(read(platform::hostPath("C:\\Elsewhere\\victim")), "untouched");
    EXPECT_FALSE(fs::exists(platform::hostPath(temp + upperHost() + "_ERRORLOG.3")));
    // The folder is the agent's own.
    EXPECT_EQ(fs::status(platform::hostPath(temp)).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(SqlErrorLogTest, AClusteredInstanceIsNamedByItsNetworkName)
{
    auto clustered = served("CLU", "15.0.2000.5");
    clustered.errorLog = "C:\\Logs\\ERRORLOG";
    clustered.networkName = "VNNCLU";
    save(clustered);
    writeCluster({{"SQL Server (CLU)", "CLU", "VNNCLU", 2, "node1"}});
    makeFile("C:\\Logs\\ERRORLOG", "clustered");
    SQLAppService service(nullptr, nullptr);
    std::vector<std::string> files;
    service.gatherAppLogs(files);
    // The prefix is the network name VNNCLU, neither the instance name CLU nor the host name.
    EXPECT_EQ(files, std::vector<std::string>{agentTemp() + "VNNCLU_ERRORLOG"});
    // at() throws on an empty list, where [] would read past its end.
    EXPECT_EQ(read(platform::hostPath(files.at(0))), "clustered");
}

} // namespace
