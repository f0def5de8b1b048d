/*
 * Checks how SQL Server instances are discovered on a simulated Windows host, and how a job's
 * databases are then matched to instances, versions and file paths. A test writes its instances
 * with save(), may add management classes or cluster resources, and then asks through
 * getSqlInstanceDetails or SQLAppService. What discovery finds is kept for the whole process, so
 * the host has to be prepared before the first question. The later tests build application lists
 * in memory and compare the returned paths, pointers and error texts.
 */
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/jobs/backup/records/backup_item.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/sql_names.h"
#include "hostagents/zurozira/sqlserver/tests/sql_applications.h"
#include "hostagents/zurozira/sqlserver/tests/sql_inventory_host.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using sqlserver_testing::SqlInventoryHost;

class SqlInstanceDiscoveryTest : public SqlInventoryHost {
protected:
    // Flattens the details to one line per instance, name|executable|network name|version, so that
    // a single comparison also catches extra or missing instances. The expected texts rely on name
    // order, which puts an empty instance name before CLU and FAR.
    std::string entries()
    {
        std::string text;
        for (const auto& [name, details] : getSqlInstanceDetails())
            text += name + "|" + details.executablePath + "|" + details.networkName + "|" + details.version + "\n";
        return text;
    }
};

TEST_F(SqlInstanceDiscoveryTest, EachInstanceWithItsExecutableAndVersionOneInfoLineEach)
{
    // The capture has to be in place before entries() is called, because that first question runs
    // the discovery that writes the log lines.
    core_testing::LogCapture log;
    save(served("MSSQLSERVER", "SQL Server 2019 (15.0.2000.5)"));
    save(served("OLDONE", "10.50.1600.1"));
    EXPECT_EQ(entries(), "MSSQLSERVER|" + binaryOf("MSSQLSERVER") + "||SQL Server 2019 (15.0.2000.5)\n" + "OLDONE|" +
                             binaryOf("OLDONE") + "||SQL Server 2008 R2 (10.50.1600.1)\n");
    const std::string text = log.text();
    EXPECT_NE(text.find("SQLAppService::getInstanceDetails - instanceName: MSSQLSERVER, networkname: , version: SQL "
                        "Server 2019 (15.0.2000.5)"),
              std::string::npos);
    EXPECT_NE(text.find("instanceName: OLDONE"), std::string::npos);
    // Equal first and last positions mean one occurrence; the check before it is needed because
    // both searches would also agree on npos.
    EXPECT_EQ(text.find("instanceName: OLDONE"), text.rfind("instanceName: OLDONE"));
}

// Several management namespaces list one instance: the one whose name sorts last is the one kept.
TEST_F(SqlInstanceDiscoveryTest, AnInstanceInTwoNamespacesKeepsTheLastOnesPathAndVersion)
{
    save(served("SQLEXPRESS", "15.0.2000.5"));
    // KEEPER does not appear in the expected text, as the class written below for
    // computermanagement14 lists just SQLEXPRESS.
    save(served("KEEPER", "14.0.1000.169"));
    makeFile("C:\\Old\\sqlservr.exe", "MZ");
    std::ofstream(root_.path() / "file_versions.txt") << "C:\\Old\\sqlservr.exe=14.0.1000.169\n";
    // ComputerManagement14 says SQLEXPRESS is an older executable; ComputerManagement15 (the stand-in's) sorts last.
    writeClass("root\\microsoft\\sqlserver\\computermanagement14", "SqlService",
               "class SqlService\nproperty ServiceName string key\nproperty SQLServiceType uint32 key\n"
               "property BinaryPath string\ninstance\n  ServiceName = \"MSSQL$SQLEXPRESS\"\n  SQLServiceType = 1\n"
               "  BinaryPath = \"\\\"C:\\\\Old\\\\sqlservr.exe\\\" -sSQLEXPRESS\"\n");
    EXPECT_EQ(entries(), "SQLEXPRESS|" + binaryOf("SQLEXPRESS") + "||SQL Server 2019 (15.0.2000.5)\n");
}

TEST_F(SqlInstanceDiscoveryTest, BinaryPathsAreReadAsTheServiceWritesThem)
{
    save(served("HOLDER", "15.0.2000.5"));   // makes ComputerManagement15, whose services the class file gives
    makeFile("C:\\A B\\sqlservr.exe", "MZ"); // no version record
    // Service a shows that leading blanks and quotes are stripped and that the instance name comes
    // from the -s switch, not from ServiceName. Service b has no -s, c has -s with no name after
    // it, and d has another SQLServiceType, so these three yield no entry.
    writeClass("root\\microsoft\\sqlserver\\computermanagement15", "SqlService",
               "class SqlService\nproperty ServiceName string key\nproperty SQLServiceType uint32 key\n"
               "property BinaryPath string\n"
               "instance\n  ServiceName = \"a\"\n  SQLServiceType = 1\n"
               "  BinaryPath = \"  \\\"C:\\\\A B\\\\sqlservr.exe\\\" -sSQLEXPRESS\"\n"
               "instance\n  ServiceName = \"b\"\n  SQLServiceType = 1\n  BinaryPath = \"C:\\\\x\\\\sqlservr.exe\"\n"
               "instance\n  ServiceName = \"c\"\n  SQLServiceType = 1\n  BinaryPath = \"C:\\\\y\\\\sqlservr.exe -s\"\n"
               "instance\n  ServiceName = \"d\"\n  SQLServiceType = 2\n"
               "  BinaryPath = \"C:\\\\z\\\\SQLAGENT.EXE -sAGENT\"\n");
    // With no version record the text is built from an empty number: the product is Unknown and
    // the parentheses stay empty.
    EXPECT_EQ(entries(), "SQLEXPRESS|C:\\A B\\sqlservr.exe||Unknown ()\n");
}

TEST_F(SqlInstanceDiscoveryTest, ClusterResourcesGiveNetworkNames)
{
    save(served("CLU", "15.0.2000.5"));
    // CLU exists both as a service and as a cluster resource, so its entry combines the two. FAR
    // and BARE come from the cluster alone and have neither path nor version; BARE also has no
    // instance name and is filed under the empty key.
    writeCluster({{"SQL Server (CLU)", "CLU", "VNNCLU", 2, "node1"},
                  {"SQL Server (FAR)", "FAR", "VNNFAR", 2, "node2"},
                  {"SQL Server (BARE)", "", "VNNBARE", 2, "node2"}});
    EXPECT_EQ(entries(), "||VNNBARE|\n"
                         "CLU|" +
                             binaryOf("CLU") +
                             "|VNNCLU|SQL Server 2019 (15.0.2000.5)\n"
                             "FAR||VNNFAR|\n");
}

TEST_F(SqlInstanceDiscoveryTest, FoundOnceKeptForTheProcessNothingFoundAsksAgain)
{
    // An empty result is not kept, which is why the next call sees FIRST. Once FIRST is found the
    // answer stays, so LATER remains hidden although it has been saved.
    EXPECT_EQ(entries(), "");
    save(served("FIRST", "15.0.2000.5"));
    EXPECT_EQ(entries(), "FIRST|" + binaryOf("FIRST") + "||SQL Server 2019 (15.0.2000.5)\n");
    save(served("LATER", "15.0.2000.5"));
    EXPECT_EQ(entries(), "FIRST|" + binaryOf("FIRST") + "||SQL Server 2019 (15.0.2000.5)\n");
}

TEST(SqlVersionNames, ProductNamesByPrefix)
{
    // The match is on the text of the version, not its numeric value: 10.00.1600.22 is 2008 while
    // 10.0.1600.22 is Unknown. A prefix with no product, such as 16.0, or an empty text gives
    // Unknown as well.
    const std::pair<const char*, const char*> cases[] = {
        {"10.50.1600.1", "SQL Server 2008 R2"},
        {"15.0.2000.5", "SQL Server 2019"},
        {"10.0.1600.22", "Unknown"},
        {"12.0.2000.8", "SQL Server 2014"},
        {"11.0.2100.60", "SQL Server 2012"},
        {"13.0.4001.0", "SQL Server 2016"},
        {"14.0.1000.169", "SQL Server 2017"},
        {"10.00.1600.22", "SQL Server 2008"},
        {"", "Unknown"},
        {"16.0.1000.6", "Unknown"},
    };
    for (const auto& [version, product] : cases)
        EXPECT_EQ(versionToProductName(version), product) << version;
}

// The multi-subnet switch follows the discovered instances: a local instance has no network name, so an empty
// server text matches it.
TEST_F(SqlInstanceDiscoveryTest, MultiSubnetSwitchForDiscoveredInstancesOf2012AndLater)
{
    struct Case {
        const char* version;
        bool switched;
    } cases[] = {{"11.0.2100.60", true}, {"15.0.2000.5", true}, {"10.50.1600.1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        // Emptying the kept details makes the next question discover again; otherwise the version
        // of the first case would answer for the later ones.
        setSqlInstanceDetails({});
        save(served("LOCAL", c.version));
        const SqlCommand command = SqlCommand::query("", "SELECT 1", {"-h", "-1"}, std::string());
        EXPECT_EQ(command.arguments.back() == "-M", c.switched) << command.text();
        // ELSEWHERE matches no discovered instance, so the switch is not appended and -x stays
        // last, even when the local instance is 2012 or later.
        EXPECT_EQ(SqlCommand::query("ELSEWHERE", "SELECT 1", {}, std::string("ELSEWHERE")).arguments.back(), "-x");
    }
}

// ---- Databases of a job ----

using sqlserver_testing::sqlApplication;

class SqlDatabaseDetailsTest : public SqlInventoryHost {
protected:
    SQLAppService service_{nullptr, nullptr};
};

TEST_F(SqlDatabaseDetailsTest, VersionOfTheInstanceInTheFullPathAndTheRecoveryModel)
{
    auto made = served("MSSQLSERVER", "15.0.2000.5");
    made.databases.push_back(database("Sales", "SIMPLE"));
    save(made);
    save(served("SQLEXPRESS", "14.0.1000.169"));
    // The part between host and database picks the instance. In \HOST\Sales that part is missing
    // and the default instance MSSQLSERVER answers, whereas a bare Sales gets an empty version.
    // Details are still returned when there is no version.
    struct Case {
        const char* fullPath;
        const char* version;
    } cases[] = {
        {"\\HOST\\MSSQLSERVER\\Sales", "SQL Server 2019 (15.0.2000.5)"},
        {"\\HOST\\Sales", "SQL Server 2019 (15.0.2000.5)"},
        {"\\HOST\\SQLEXPRESS\\Sales", "SQL Server 2017 (14.0.1000.169)"},
        {"\\HOST\\sqlexpress\\Sales", ""}, // instance names are keys compared exactly
        {"Sales", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fullPath);
        std::shared_ptr<AppService::Details> details =
            service_.getApplicationDetails(sqlApplication("Sales", host_, c.fullPath, {}), "", "");
        ASSERT_NE(details, nullptr);
        EXPECT_EQ(details->version, c.version);
        // The service has no requestor, so the recovery model is asked of the local default instance.
        EXPECT_EQ(details->logMode, "SIMPLE");
    }
}

TEST_F(SqlDatabaseDetailsTest, FileListsOfTheDatabasesOnOneVolume)
{
    std::filesystem::create_directories(drive("E"));
    // Folders come with and without a closing backslash, to show that joining adds one just where
    // it is missing. The entry of type FileSystem must be absent from the results.
    const AppService::ApplicationList applications = {
        sqlApplication("\\SRV\\Sales", "SRV", "\\SRV\\Sales",
                       {{"C:\\Data", "Sales.mdf"}, {"E:\\Logs\\", "Sales_log.ldf"}}),
        sqlApplication("master", "SRV", "\\SRV\\master", {{"C:\\Data\\", "master.mdf"}}),
        sqlApplication("Master", "SRV", "\\SRV\\Master", {{"C:\\Data\\", "Master2.mdf"}}),
        sqlApplication("Stream", "SRV", "\\SRV\\Stream", {{"C:\\Data\\fs", "*"}}),
        sqlApplication("C:\\", "", "", {{"C:\\Files", "a.txt"}}, "FileSystem"),
    };
    const std::vector<std::string> onC = {"D:\\restore\\Data\\Sales.mdf", "D:\\restore\\Data\\Master2.mdf",
                                          "D:\\restore\\Data\\fs\\*"};
    for (const char* root : {"D:\\restore", "D:\\restore\\"})
        for (const char* mountPoint : {"C:\\", "c:\\"}) {
            SCOPED_TRACE(std::string(root) + " " + mountPoint);
            EXPECT_EQ(service_.getRestoreFileListForApplications(applications, root, mountPoint, true), onC);
        }
    EXPECT_EQ(service_.getRestoreFileListForApplications(applications, "F:\\x", "E:\\", true),
              std::vector<std::string>{"F:\\x\\Logs\\Sales_log.ldf"});
    EXPECT_TRUE(service_.getRestoreFileListForApplications({}, "F:\\x", "E:\\", true).empty());

    EXPECT_EQ(service_.getOrginalFileListOfApplications(applications, false),
              (std::vector<std::string>{"C:\\Data\\Sales.mdf", "E:\\Logs\\Sales_log.ldf", "C:\\Data\\master.mdf",
                                        "C:\\Data\\Master2.mdf", "C:\\Data\\fs\\*"}));
    core_testing::LogCapture log;
    EXPECT_EQ(service_.getOrginalFileListOfApplications(applications, true).size(), 4u);
    EXPECT_NE(log.text().find("SQLAppService::getOrginalFileListOfApplications - skipping master database from "
                              "restore"),
              std::string::npos);
}

TEST_F(SqlDatabaseDetailsTest, FindsTheDatabaseAlsoUnderAnotherInstanceName)
{
    const AppService::ApplicationList applications = {
        sqlApplication("\\SRV\\INST\\Sales", "SRV\\INST", "\\SRV\\INST\\Sales", {}),
        sqlApplication("\\NEW\\INST2\\sales", "NEW\\INST2", "\\NEW\\INST2\\sales", {}),
        sqlApplication("Orders", "SRV\\INST", "\\SRV\\INST\\Orders", {}),
    };
    // A candidate is found by the last part of its name, ignoring case, and then checked against
    // the instance path. If the name fits but no instance does, nothing is returned and the error
    // names the last instance tried: for Sales under OTHER that is NEW\INST2, not SRV\INST. A name
    // that matches nowhere leaves the error empty.
    struct Case {
        const char* name;
        const char* path;
        const char* type;
        int found; // index, -1 none
        const char* error;
    } cases[] = {
        {"\\SRV\\INST\\Sales", "SRV\\INST", "SqlServerWriter", 0, ""}, // exact
        {"SALES", "", "SqlServerWriter", 0, ""},                       // no path: the first of the name
        {"Sales", "new\\inst2", "SqlServerWriter", 1, ""},
        {"Orders", "OTHER\\INST", "SqlServerWriter", -1,
         "Found SQL Server database Orders but instance names (old instance name: OTHER\\INST, discovered instance "
         "name: SRV\\INST) don't match."},
        {"Sales", "OTHER", "SqlServerWriter", -1,
         "Found SQL Server database Sales but instance names (old instance name: OTHER, discovered instance name: "
         "NEW\\INST2) don't match."},
        {"Nothing", "SRV\\INST", "SqlServerWriter", -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + std::string(" ") + c.path);
        SQLAppService service(nullptr, nullptr);
        BackupItem item;
        item.setName(c.name);
        item.setPath(c.path);
        item.setType(c.type);
        std::shared_ptr<Application> found = service.findApplication(applications, item);
        // Compares pointers: the returned object is the very one in the list, not a copy.
        EXPECT_EQ(found, c.found < 0 ? nullptr : applications[c.found]);
        EXPECT_EQ(service.getErrorMsg(), c.error);
    }
}

} // namespace
