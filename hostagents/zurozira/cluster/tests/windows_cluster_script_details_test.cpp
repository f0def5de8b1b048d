/*
 * Checks which records a cluster picture holds for SQL Server availability groups and Exchange DAG
 * databases, both of which it learns from PowerShell scripts. Each test writes the scripts'
 * answers (ag.xml, dag.xml), the cluster's resources and the computer's name as files, calls
 * build(), then compares the records and the recorded script calls. The files must be in place
 * before build(), as the scripts run while the picture is being made. Each record is flattened
 * into one string, so that one comparison covers its fields, its nodes and their order.
 */
#include "hostagents/zurozira/cluster/windows_cluster.h"

#include "hostagents/zurozira/cluster/tests/cluster_files_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The space in this path matters: the logged command line has to put quotes around the paths under
// it, while the recorded arguments hold the bare path.
const std::string kInstall = "C:\\Program Files\\Talvoro";

// Availability groups and DAG databases as the agent's scripts report them, on the cluster of ClusterFilesHost.
class ClusterScriptDetailsTest : public cluster_testing::ClusterFilesHost {
protected:
    // GoogleTest calls only the most derived SetUp, so the base's must be called here, and first.
    // Without the installed agent no script would run, as the end of
    // AvailabilityGroupRunsThatGiveNoRecords shows.
    void SetUp() override
    {
        ClusterFilesHost::SetUp();
        twoNodes();
        installAgent();
    }
    // The two files go together: the group script runs only if the cluster has an
    // availability-group resource, and ag.xml is what it then writes. The groups in the records
    // come from the XML, so it may name more of them than the one resource AG1.
    void withAvailabilityGroups(const std::string& xml)
    {
        write("cluster/resources/ag.conf", "name=AG1\ntype=SQL Server Availability Group\nowner=NODE1\n");
        write("ag.xml", xml);
    }

    // The nodes come last, each as name=state/address/hostType. An empty field still leaves its
    // separator, so a value that lands in the wrong field changes the text.
    static std::string describeItem(const Cluster::HostedApplication& record)
    {
        std::string text = record.type + "|" + std::to_string(record.kind) + "|" + record.name + "|" +
                           record.databaseName + "|" + record.groupName + "|" + record.networkName + "|" +
                           record.ipAddress + "|" + record.dagName + "|" + std::to_string(record.copyCount) + "|";
        for (const Cluster::ApplicationNode& node : record.nodes)
            text += node.name + "=" + std::to_string(node.state) + "/" + node.ipAddress + "/" + node.hostType + ";";
        return text;
    }
    // Keeps the cluster's own order, so that the comparisons also check in which order the records
    // were loaded.
    static std::vector<std::string> itemsOfKind(const Cluster& cluster, int32_t kind)
    {
        std::vector<std::string> items;
        for (const Cluster::HostedApplication& record : cluster.getHostedApplications())
            if (record.kind == kind)
                items.push_back(describeItem(record));
        return items;
    }
};

// A group gives one record per database and then one for itself, with an empty database name. AG1
// with two databases gives three records, AG2 with one gives two and AG3 with none gives just its
// own: six in all.
TEST_F(ClusterScriptDetailsTest, AvailabilityGroupsWithTheirDatabasesReplicasAndListener)
{
    // A failover instance before the groups and an Exchange instance after them keep the loading order.
    write("cluster/resources/sql.conf", "name=SQL Server (INST)\ntype=SQL Server\nowner=NODE1\n"
                                        "private.VirtualServerName=SQLVS\nprivate.InstanceName=INST\n");
    write("cluster/resources/exch.conf", "name=EXCH/SG1/DB1\ntype=Microsoft Exchange Database Instance\nowner=NODE1\n");
    // The letter case of instanceName counts: "DEFAULT" leaves the server name alone (NODE1),
    // while "default" is taken for a named instance and gives NODE1\default. The Note element
    // between the groups is passed over.
    withAvailabilityGroups(
        "<?xml version=\"1.0\"?>\n<AvailabilityGroups>\n"
        "  <AvailabilityGroup name=\"AG1\" instanceName=\"DEFAULT\">\n"
        "    <Databases><Database name=\"SalesDB\"/><Database name=\"HrDB\"/></Databases>\n"
        "    <Replicas><Replica name=\"NODE1.CORP.EXAMPLE\" ip=\"10.0.0.1\" status=\"ACTIVE\"/>\n"
        "      <Replica name=\"node2.corp.example\" ip=\"10.0.0.2\" status=\"FAILOVER\"/></Replicas>\n"
        "    <Listeners><Listener name=\"AGL1\" ip=\"10.0.0.70\"/></Listeners>\n"
        "  </AvailabilityGroup>\n"
        "  <Note name=\"not a group\"/>\n"
        // The listener may come first; a replica that is neither primary nor secondary leaves the primary as it is.
        "  <AvailabilityGroup name=\"AG2\" instanceName=\"default\">\n"
        "    <Listeners><Listener name=\"AGL2\" ip=\"10.0.0.71\"/></Listeners>\n"
        "    <Replicas><Replica name=\"SQLEXT\" ip=\"10.9.0.1\" status=\"ACTIVE\"/>\n"
        "      <Replica name=\"NODE1\" ip=\"10.0.0.1\" status=\"RESOLVING\"/></Replicas>\n"
        "    <Databases><Database name=\"OpsDB\"/></Databases>\n"
        "  </AvailabilityGroup>\n"
        "  <AvailabilityGroup name=\"AG3\" instanceName=\"INST\">\n"
        "    <Replicas><Replica name=\"NODE2\" status=\"RESOLVING\"/></Replicas>\n"
        "  </AvailabilityGroup>\n"
        "</AvailabilityGroups>\n");
    std::shared_ptr<WindowsCluster> cluster = build();
    ASSERT_TRUE(cluster) << log_.text();

    // The group script runs before the DAG script, and just once although its XML holds three
    // groups. The comparison is exact, down to the letter case of tmpData and tmpdata.
    const std::vector<std::vector<std::string>> expectedCalls = {
        {"-ExecutionPolicy", "Bypass", "-File", kInstall + "\\tal_scripts\\Get-SqlAvailabilityGroupDetails.ps1",
         "-serverName", "NODE1", "-outFile", kInstall + "\\tmpData\\SqlAGDetails.xml", "-logFile",
         kInstall + "\\tmpData\\SqlAGDetails.log"},
        {"-ExecutionPolicy", "Bypass", "-File", kInstall + "\\tal_scripts\\Get-DAGInfo.ps1", "-XmlFileName",
         kInstall + "\\tmpdata\\DAGInfo.xml", "-LogFileName", kInstall + "\\tmpdata\\DAGInfo.log"}};
    EXPECT_EQ(calls(), expectedCalls);
    EXPECT_NE(log_.text().find("Running Powershell command: powershell.exe -ExecutionPolicy Bypass -File \"" +
                               kInstall + "\\tal_scripts\\Get-SqlAvailabilityGroupDetails.ps1\" -serverName NODE1 "
                                          "-outFile \"" +
                               kInstall + "\\tmpData\\SqlAGDetails.xml\" -logFile \"" + kInstall +
                               "\\tmpData\\SqlAGDetails.log\"\n"),
              std::string::npos)
        << log_.text();

    // State 1 comes from ACTIVE, 2 from FAILOVER and 0 from RESOLVING. Replica names keep the
    // letter case of the XML.
    const std::string ag1Nodes = "NODE1.CORP.EXAMPLE=1/10.0.0.1/;node2.corp.example=2/10.0.0.2/;";
    // Replicas of a group on a named instance carry the host type "virtual"; those of AG1, on the
    // default instance, leave it empty.
    const std::string ag2Nodes = "SQLEXT=1/10.9.0.1/virtual;NODE1=0/10.0.0.1/virtual;";
    EXPECT_EQ(itemsOfKind(*cluster, Cluster::kSqlAvailabilityGroup),
              (std::vector<std::string>{
                  "SQLServer|2|NODE1|SalesDB|AG1|AGL1|10.0.0.70||0|" + ag1Nodes,
                  "SQLServer|2|NODE1|HrDB|AG1|AGL1|10.0.0.70||0|" + ag1Nodes,
                  "SQLServerAvailabilityGroup|2|NODE1||AG1|AGL1|10.0.0.70||0|" + ag1Nodes,
                  "SQLServer|2|NODE1\\default|OpsDB|AG2|AGL2|10.0.0.71||0|" + ag2Nodes,
                  "SQLServerAvailabilityGroup|2|NODE1\\default||AG2|AGL2|10.0.0.71||0|" + ag2Nodes,
                  "SQLServerAvailabilityGroup|2|NODE1\\INST||AG3||||0|NODE2=0//virtual;",
              }));
    // Over all records the kinds show the loading order: the failover instance (1), the six group
    // records (2), the Exchange instance (3).
    std::vector<int32_t> kinds;
    for (const Cluster::HostedApplication& record : cluster->getHostedApplications())
        kinds.push_back(record.kind);
    EXPECT_EQ(kinds, (std::vector<int32_t>{1, 2, 2, 2, 2, 2, 2, 3}));
    EXPECT_EQ(cluster->getAvailabilityGroupInstances(),
              (std::map<std::string, std::string>{{"AG1", "NODE1"}, {"AG2", "NODE1\\default"}, {"AG3", "NODE1\\INST"}}));
    // The primary is the replica reported ACTIVE. AG3, whose one replica is RESOLVING, has no
    // entry at all rather than an empty one.
    EXPECT_EQ(cluster->getAvailabilityGroupPrimaries(),
              (std::map<std::string, std::string>{{"AG1", "NODE1.CORP.EXAMPLE"}, {"AG2", "SQLEXT"}}));
}

// Each case has its own reason for giving no group records. The picture is still built every time,
// so a failed script run does not cost the caller the cluster.
TEST_F(ClusterScriptDetailsTest, AvailabilityGroupRunsThatGiveNoRecords)
{
    // Serves both as the script's answer and as the stale file of an earlier run, which must not
    // be read as a new result.
    const std::string good = "<AvailabilityGroups><AvailabilityGroup name=\"AG1\" instanceName=\"DEFAULT\">"
                             "<Databases><Database name=\"SalesDB\"/></Databases></AvailabilityGroup>"
                             "</AvailabilityGroups>";
    const fs::path output = installed("tmpData/SqlAGDetails.xml");
    // One way for a run to go wrong. The field runs is 1 where only the DAG script starts and 2
    // where the group script starts as well, whatever becomes of its result.
    struct Case {
        const char* name;
        std::string written; // what the script writes (empty: nothing)
        int exitCode;
        bool earlierOutput; // an output of an earlier run lies in the folder
        bool groupResource;
        size_t runs; // script runs, the DAG script's included
    } cases[] = {
        {"no availability-group resource", good, 0, false, false, 1},
        {"another root", "<Groups><AvailabilityGroup name=\"AG1\" instanceName=\"DEFAULT\"/></Groups>", 0, false,
         true, 2},
        {"an output, then exit code 1", good, 1, false, true, 2},
        {"nothing written over an earlier output", "", 0, true, true, 2},
        {"text that is no XML", "AvailabilityGroups", 0, false, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Files outlive a case, so those of the one before go first. Otherwise the recorded calls
        // would add up, and the case that writes nothing would still find an ag.xml.
        remove("calls.txt");
        remove("ag.xml");
        remove("cluster/resources/ag.conf");
        if (c.groupResource)
            write("cluster/resources/ag.conf", "name=AG1\ntype=SQL Server Availability Group\nowner=NODE1\n");
        if (!c.written.empty())
            write("ag.xml", c.written);
        write("ps.exit", std::to_string(c.exitCode));
        if (c.earlierOutput) {
            // The folder may not exist yet, and a stream does not create it. The unnamed stream
            // closes at the end of its statement, so the file is complete before build().
            fs::create_directories(output.parent_path());
            std::ofstream(output) << good;
        }
        std::shared_ptr<WindowsCluster> cluster = build();
        ASSERT_TRUE(cluster) << log_.text();
        EXPECT_EQ(itemsOfKind(*cluster, Cluster::kSqlAvailabilityGroup), std::vector<std::string>{});
        EXPECT_TRUE(cluster->getAvailabilityGroupInstances().empty());
        EXPECT_EQ(calls().size(), c.runs);
        // The old output has to be gone, not merely unread: a script that exits with 0 but writes
        // nothing would otherwise seem to have produced it.
        if (c.earlierOutput)
            EXPECT_FALSE(fs::exists(output));
    }
    // Without the installation folder no script runs at all.
    remove("ps.exit");
    remove("calls.txt");
    write("ag.xml", good);
    write("cluster/resources/ag.conf", "name=AG1\ntype=SQL Server Availability Group\nowner=NODE1\n");
    // A return of 0 means the value was deleted. The group resource and a good answer are in
    // place, so the missing folder is the one reason left for no script to run.
    ASSERT_EQ(platform::registry().deleteValue(platform::RegistryRoot::LocalMachine, InstallationPaths::kRegistryKey,
                                               InstallationPaths::kRegistryValue),
              0u);
    std::shared_ptr<WindowsCluster> cluster = build();
    ASSERT_TRUE(cluster);
    EXPECT_TRUE(cluster->getHostedApplications().empty());
    EXPECT_TRUE(calls().empty());
}

// A database with several copies is kept wherever they lie, even OUT2 with none on a cluster node.
// One with a single copy is kept only if that copy is on this computer: SOLO1 stays, SOLO2 and
// OUT1 go. A copy count of 0 or "x" gives no record, although DB0 and DBX have a copy here.
TEST_F(ClusterScriptDetailsTest, DagDatabasesThatConcernThisNode)
{
    // This computer is NODE1.corp.example; MBX8 and MBX9 are no nodes of the cluster.
    write("dag.xml",
          "<DAGInfo>\n"
          " <DAG name=\"DAG1\">\n"
          "  <Databases>\n"
          "   <Database name=\"DB1\" copies=\"2\"/><Database name=\"DB0\" copies=\"0\"/>\n"
          "   <Database name=\"DBX\" copies=\"x\"/><Database name=\"SOLO1\" copies=\"1\"/>\n"
          "   <Database name=\"SOLO2\" copies=\"1\"/><Database name=\"OUT1\" copies=\"1\"/>\n"
          "   <Database name=\"OUT2\" copies=\"2\"/>\n"
          "  </Databases>\n"
          "  <DatabasesCopy>\n"
          "   <Database copy=\"DB1\\NODE1\" server=\"node1\" status=\"Mounted\" ip=\"10.0.0.1\"/>\n"
          "   <Database copy=\"DB1\\NODE2\" server=\"node2.corp.example\" status=\"Failed\" ip=\"10.0.0.2\"/>\n"
          "   <Database copy=\"DB0\\NODE1\" server=\"NODE1\" status=\"Mounted\"/>\n"
          "   <Database copy=\"DBX\\NODE1\" server=\"NODE1\" status=\"Healthy\"/>\n"
          "   <Database copy=\"SOLO1\\NODE1\" server=\"node1.corp.example\" status=\"Healthy\"/>\n"
          "   <Database copy=\"SOLO2\\NODE2\" server=\"NODE2.corp.example\" status=\"Mounted\"/>\n"
          "   <Database copy=\"OUT1\\MBX9\" server=\"mbx9.corp.example\" status=\"Mounted\"/>\n"
          "   <Database copy=\"OUT2\\MBX8\" server=\"MBX8\" status=\"Mounted\"/>\n"
          "   <Database copy=\"OUT2\\MBX9\" server=\"MBX9\" status=\"Healthy\"/>\n"
          "  </DatabasesCopy>\n"
          " </DAG>\n"
          " <Other name=\"DAG9\"/>\n"
          // A database of another DAG does not take the copies of the first one's.
          " <DAG name=\"DAG2\">\n"
          "  <Databases><Database name=\"DB1\" copies=\"1\"/></Databases>\n"
          "  <DatabasesCopy><Database copy=\"DB1\" server=\"NODE1.CORP.EXAMPLE\" status=\"Healthy\"/></DatabasesCopy>\n"
          " </DAG>\n"
          "</DAGInfo>\n");
    std::shared_ptr<WindowsCluster> cluster = build();
    ASSERT_TRUE(cluster) << log_.text();
    // Server names are upper-cased but not qualified: "node1" becomes NODE1, "node2.corp.example"
    // NODE2.CORP.EXAMPLE. Mounted gives state 1, Healthy 2 and Failed 3. In DAG2 the copy is named
    // "DB1" without a server part and still finds its database.
    EXPECT_EQ(itemsOfKind(*cluster, Cluster::kExchangeDag),
              (std::vector<std::string>{
                  "Exchange|4|DB1|||||DAG1|2|NODE1=1/10.0.0.1/;NODE2.CORP.EXAMPLE=3/10.0.0.2/;",
                  "Exchange|4|SOLO1|||||DAG1|1|NODE1.CORP.EXAMPLE=2//;",
                  "Exchange|4|OUT2|||||DAG1|2|MBX8=1//;MBX9=2//;",
                  "Exchange|4|DB1|||||DAG2|1|NODE1.CORP.EXAMPLE=2//;",
              }));
    EXPECT_EQ(count("App: DB1 is in Failed state\n"), 1u) << log_.text();
    // Counting the bare prefix shows that no copy but the failed one was reported.
    EXPECT_EQ(count("App: "), 1u);

    // Seen from NODE2, the one-copy databases change places.
    write("computer.conf", "name=NODE2\ndomain=corp.example\n");
    cluster = build();
    ASSERT_TRUE(cluster);
    std::vector<std::string> names;
    for (const Cluster::HostedApplication& record : cluster->getHostedApplications())
        names.push_back(record.name + "@" + record.dagName);
    // DB1 and OUT2 have two copies and stay, SOLO2 replaces SOLO1, and the DB1 of DAG2 drops out
    // because its single copy is on NODE1.
    EXPECT_EQ(names, (std::vector<std::string>{"DB1@DAG1", "SOLO2@DAG1", "OUT2@DAG1"}));
}

// The computer's name becomes a script argument. A space would split it and bring in a second
// -outFile, and a quote would upset the quoting, so the script is not started at all. The resource
// and the answer are valid, which leaves the name as the only obstacle.
TEST_F(ClusterScriptDetailsTest, ServerNamesThatWouldNotStayOneWordRunNoScript)
{
    withAvailabilityGroups("<AvailabilityGroups><AvailabilityGroup name=\"AG1\" instanceName=\"DEFAULT\">"
                           "<Databases><Database name=\"SalesDB\"/></Databases></AvailabilityGroup>"
                           "</AvailabilityGroups>");
    for (const char* name : {"NODE1 -outFile x", "NODE1\"x"}) {
        SCOPED_TRACE(name);
        remove("calls.txt");
        write("computer.conf", std::string("name=") + name + "\n");
        std::shared_ptr<WindowsCluster> cluster = build();
        ASSERT_TRUE(cluster);
        EXPECT_TRUE(itemsOfKind(*cluster, Cluster::kSqlAvailabilityGroup).empty());
        // Only the DAG script, which takes no server name, ran.
        ASSERT_EQ(calls().size(), 1u);
        // Index 3 is the script's path, after -ExecutionPolicy, Bypass and -File.
        EXPECT_EQ(calls()[0][3], kInstall + "\\tal_scripts\\Get-DAGInfo.ps1");
    }
}

} // namespace
