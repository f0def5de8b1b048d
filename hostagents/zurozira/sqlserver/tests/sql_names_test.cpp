/*
 * Checks the helpers that turn SQL Server names into script text, sqlcmd arguments and the server
 * or instance to connect to. Most checks are tables of inputs and expected results run through one
 * loop, with the input or a row title shown on failure. Two groups depend on shared state that the
 * helpers consult: the instance details behind useMultiSubnetFailover, and the current cluster
 * behind the application lookups. That state must be set before the helpers are called and is
 * emptied afterwards, so that it does not reach other tests.
 */
#include "hostagents/zurozira/sqlserver/sql_names.h"

#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/cluster/testing/fixed_cluster.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/sql_instance_map.h"

#include <gtest/gtest.h>

namespace {

// Each form doubles only its own closing character: brackets double "]" and leave quotes alone,
// literals double the single quote and leave brackets alone. So "[x]]" escapes to "[x]]]]", the
// opening bracket untouched, and the identifier adds one more pair around that.
TEST(SqlNames, QuotedForms)
{
    struct Case {
        std::string name, escaped, identifier, literal;
    } cases[] = {
        {"Sales", "Sales", "[Sales]", "N'Sales'"},
        {"a]b", "a]]b", "[a]]b]", "N'a]b'"},
        {"O'Brien", "O'Brien", "[O'Brien]", "N'O''Brien'"},
        {"a\"b", "a\"b", "[a\"b]", "N'a\"b'"},
        {"a\\b", "a\\b", "[a\\b]", "N'a\\b'"},
        {"[x]]", "[x]]]]", "[[x]]]]]", "N'[x]]'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escapeSqlName(c.name), c.escaped);
        EXPECT_EQ(quoteSqlIdentifier(c.name), c.identifier);
        EXPECT_EQ(quoteSqlLiteral(c.name), c.literal);
    }
    // Quotes, brackets and $(x) are accepted; only line breaks are refused here. With "a\nGO" the
    // GO would stand on its own line, where sqlcmd takes it as the end of the batch.
    EXPECT_TRUE(fitsSqlScriptLine("a b]'\"\\$(x)"));
    EXPECT_FALSE(fitsSqlScriptLine("a\nGO"));
    EXPECT_FALSE(fitsSqlScriptLine("a\rb"));
}

TEST(SqlNames, ServersDatabasesAndInstances)
{
    struct Case {
        std::string instance, server;
    } servers[] = {
        {"HOST\\MSSQLSERVER", "HOST"},      {"host\\mssqlserver", "host"},
        {"HOST\\SQL2016", "HOST\\SQL2016"}, {"VNN", "VNN"},
        {"MSSQLSERVER", "MSSQLSERVER"},     {"\\MSSQLSERVER", ""},
    };
    // The default instance's name is dropped in any case, but only after a backslash: a bare
    // "MSSQLSERVER" is kept as a server name, and "\MSSQLSERVER" leaves an empty string.
    for (const Case& c : servers)
        EXPECT_EQ(getServerName(c.instance), c.server) << c.instance;

    // Only a leading backslash marks a path whose last part is the database. "Sa\les" has none, so
    // its backslash belongs to the name.
    EXPECT_EQ(getDatabaseName("\\LISTENER\\Sales"), "Sales");
    EXPECT_EQ(getDatabaseName("\\Sales"), "Sales");
    EXPECT_EQ(getDatabaseName("Sa\\les"), "Sa\\les");
    EXPECT_EQ(getDatabaseName(""), "");

    struct Split {
        std::string path, server, instance;
    } splits[] = {
        {"HOST", "HOST", "MSSQLSERVER"},
        {"HOST\\INST", "HOST", "INST"},
        {"A\\B\\C", "unchanged", "unchanged"},
    };
    // The result is true even for the three-part path, which leaves both outputs as they were; the
    // preset "unchanged" makes that visible.
    for (const Split& c : splits) {
        std::string server = "unchanged", instance = "unchanged";
        EXPECT_TRUE(splitServerInstance(c.path, server, instance));
        EXPECT_EQ(server + "|" + instance, c.server + "|" + c.instance) << c.path;
    }
}

TEST(SqlNames, MultiSubnetFailoverFromTheInstanceMap)
{
    // VNN2008 is listed by both B (10.50) and C (13.0), and the newer one is enough for true. D
    // has an empty name, which is what the empty text matches.
    setSqlInstanceDetails({{"A", {"", "VNN2012", "SQL Server 2012 (11.0.2100.60)"}},
                           {"B", {"", "VNN2008", "SQL Server 2008 R2 (10.50.1600.1)"}},
                           {"C", {"", "VNN2008", "SQL Server 2016 (13.0.1601.5)"}},
                           {"D", {"", "", "SQL Server 2014 (12.0.2000.8)"}},
                           {"E", {"", "OLD", "no version"}}});
    struct Case {
        std::string text;
        bool multiSubnet;
    } cases[] = {
        {"VNN2012", true}, {"vnn2012\\A", true}, {"VNN2008", true}, {"", true}, {"OLD", false}, {"OTHER", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(useMultiSubnetFailover(c.text), c.multiSubnet) << c.text;
    // -M appears when a server is passed as the last argument and qualifies, and is left out for
    // nullopt. -x turns off sqlcmd's variable substitution, so $(x) in a name stays text.
    EXPECT_EQ(SqlCommand::query("VNN2012", "SELECT 1", {"-h", "-1"}, std::string("VNN2012")).text(),
              "sqlcmd -S VNN2012 -Q \"SELECT 1\" -h -1 -x -M");
    EXPECT_EQ(SqlCommand::query("VNN2012", "SELECT 1", {}, std::nullopt).text(),
              "sqlcmd -S VNN2012 -Q \"SELECT 1\" -x");
    EXPECT_EQ(SqlCommand::script("OLD", "C:\\t\\a b.sql").text(), "sqlcmd -S OLD -i \"C:\\t\\a b.sql\" -h -1 -x");
    // With the details cleared the empty name no longer matches, so the earlier true came from
    // entry D.
    setSqlInstanceDetails({});
    EXPECT_FALSE(useMultiSubnetFailover(""));
}

// Installs a cluster with one failover instance and the group AG1 as hosted applications, while
// AG2 is known only through the group-to-instance map.
class ClusterNames : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto cluster = std::make_shared<cluster_testing::FixedCluster>("CL", "CLNET", "10.0.0.1", Cluster::NodeList());
        Cluster::HostedApplication instance;
        instance.type = "SQLServer";
        instance.name = "VNN1\\INST1";
        instance.networkName = "VNN1";
        instance.kind = Cluster::kSqlFailoverInstance;
        cluster->addHostedApplication(instance);
        Cluster::HostedApplication group;
        group.type = "SQLServer";
        group.name = "NODE2\\AGINST";
        group.networkName = "LISTENER";
        group.groupName = "AG1";
        group.databaseName = "Sales";
        group.kind = Cluster::kSqlAvailabilityGroup;
        cluster->addHostedApplication(group);
        cluster->setAvailabilityGroupInstance("AG2", "NODE3\\INST3");
        Cluster::setInstance(cluster);
    }
    void TearDown() override { Cluster::setInstance(nullptr); }

    static std::shared_ptr<Application> app(const std::string& name, const std::string& logicalPath,
                                            const std::string& fullPath)
    {
        return std::make_shared<VssApplication>(name, name, "SqlServerWriter", "SQLServer", logicalPath, fullPath);
    }
};

// The three lookups may disagree for one application. For "Sales" in "ag1" with the path
// "\X\Y\Sales", the cluster name and instance come from the path as "X\Y", while the server is AG1
// in the cluster's own spelling.
TEST_F(ClusterNames, NamesOfClusteredApplications)
{
    struct Case {
        const char* what;
        std::shared_ptr<Application> application;
        std::string clusterName, serverName, instanceName;
    } cases[] = {
        {"a clustered instance's database", app("Db", "VNN1\\INST1", "\\VNN1\\INST1\\Db"), "VNN1\\INST1", "VNN1",
         "VNN1\\INST1"},
        {"keyed by network name", app("Db", "vnn1", "VNN1"), "VNN1\\INST1", "vnn1", "VNN1\\INST1"},
        {"a group's database by listener", app("\\LISTENER\\Sales", "AG1", "\\AG1\\Sales"), "NODE2\\AGINST", "AG1",
         "AG1"},
        {"a group's database by name", app("Sales", "ag1", "\\X\\Y\\Sales"), "X\\Y", "AG1", "X\\Y"},
        {"a group of the group map", app("Db", "AG2", "\\SRV\\INST\\Db"), "NODE3\\INST3", "AG2", "SRV\\INST"},
        {"not clustered", app("Db", "SRV\\INST", "\\SRV\\INST\\Db"), "SRV\\INST", "SRV\\INST", "SRV\\INST"},
        {"a full path without backslash", app("Db", "LOGICAL", "WHOLE"), "WHOLE", "LOGICAL", ""},
        {"no full path", app("Db", "LOGICAL", ""), "", "LOGICAL", "LOGICAL"},
    };
    SQLAppService service(nullptr, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(getClusterNameForApplication(c.application), c.clusterName);
        EXPECT_EQ(getClusterServerName(c.application), c.serverName);
        EXPECT_EQ(service.getInstanceNameFromPath(c.application), c.instanceName);
    }
    // Without a cluster the path and logical path are used as they stand: "VNN1\INST1" is no
    // longer shortened to its network name VNN1.
    Cluster::setInstance(nullptr);
    EXPECT_EQ(getClusterNameForApplication(app("Db", "VNN1", "\\VNN1\\INST1\\Db")), "VNN1\\INST1");
    EXPECT_EQ(getClusterServerName(app("Db", "VNN1\\INST1", "")), "VNN1\\INST1");
    EXPECT_EQ(service.getInstanceNameFromPath(app("Db", "VNN1", "\\SRV\\I\\Db")), "SRV\\I");
}

} // namespace
