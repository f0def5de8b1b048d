/*
 * Checks the picture of a Windows failover cluster as read through WMI: its names and addresses,
 * its nodes and which one is active, its clustered applications and the log lines written on the
 * way. The tests describe a cluster in .conf files, or in WMI class files, and get a picture in
 * one of two ways: build() makes one directly, while Cluster::getInstance() hands out a shared one
 * that, once it exists, is read again only when true is passed. A picture is a snapshot, so files
 * must be changed before the build or refresh that is to see them. The last two tests need no such
 * files.
 */
#include "hostagents/zurozira/cluster/windows_cluster.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/com.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/testing/wmi_repository_fixture.h"
#include "hostagents/zurozira/cluster/cluster_sql_resources.h"
#include "hostagents/zurozira/cluster/tests/cluster_files_host.h"
#include "hostagents/zurozira/cluster/testing/fixed_cluster.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/core/testing/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

class WindowsClusterTest : public cluster_testing::ClusterFilesHost {
protected:
    platform::testing::FakeClock clock_;
};

// The computer's DNS domain qualifies the names of the cluster and its nodes, and the result is in
// upper case. NODE1 is active because it owns the core network name, not because it is the local
// computer; the next test moves that ownership.
TEST_F(WindowsClusterTest, TwoNodesWithTheirClientAddressesAndTheActiveOne)
{
    twoNodes();
    std::shared_ptr<WindowsCluster> cluster = build();
    ASSERT_TRUE(cluster) << log_.text();
    EXPECT_EQ(cluster->getName(), "CL01");
    EXPECT_EQ(cluster->getFqdn(), "CL01.CORP.EXAMPLE");
    EXPECT_EQ(cluster->getIpAddress(), "10.0.0.100");
    EXPECT_EQ(cluster->getLocalNodeName(), "NODE1");
    EXPECT_EQ(describeNodes(*cluster), (std::vector<std::string>{"NODE1 NODE1.CORP.EXAMPLE ACTIVE 10.0.0.1",
                                                                 "NODE2 NODE2.CORP.EXAMPLE FAILOVER 10.0.0.2"}));
    EXPECT_TRUE(cluster->getHostedApplications().empty());
    // The counts of exactly 1 also show that a single build does not query or log a node twice.
    EXPECT_EQ(count("queryNodeName::NodeName: NODE1 NodeFQDN: NODE1.CORP.EXAMPLE\n"), 1u) << log_.text();
    EXPECT_EQ(count("Cluster Details: CL01.CORP.EXAMPLE, Active Node: NODE1, IP: 10.0.0.100\n"), 1u) << log_.text();
    EXPECT_EQ(count("Cluster Node 0: NODE1, State: ACTIVE, FQDN: NODE1.CORP.EXAMPLE, IP: 10.0.0.1\n"), 1u);
    EXPECT_EQ(count("Cluster Node 1: NODE2, State: FAILOVER, FQDN: NODE2.CORP.EXAMPLE, IP: 10.0.0.2\n"), 1u);
}

TEST_F(WindowsClusterTest, NodeNamesAreUpperCasedAndNodesOffTheClientNetworksHaveNoAddress)
{
    twoNodes();
    // NODE2 now owns the core name; node3 is named in lower case and lies on networks of Role 0 and 1 only; a node
    // named with a domain is its own FQDN.
    write("cluster/resources/core-name.conf", "name=Cluster Name\ntype=Network Name\nowner=node2\ncore=true\n"
                                              "private.Name=CL01\ndependson=Cluster IP Address\n");
    // Storage needs a file of its own: an interface on an unknown network would make the cluster's
    // files unreadable, and there would be no picture to check.
    write("cluster/networks/none.conf", "name=Storage\nrole=0\n");
    write("cluster/nodes/3.conf", "name=node3\ninterface=10.9.0.3 Storage\ninterface=192.168.0.3 Private\n");
    write("cluster/nodes/4.conf", "name=node4.other.example\ninterface=10.0.0.4 Client\n");
    std::shared_ptr<WindowsCluster> cluster = build();
    ASSERT_TRUE(cluster) << log_.text();
    // The owner "node2" finds NODE2, so letter case does not matter when the active node is looked
    // up. For NODE3 the text ends after the state, as it has no address to show.
    EXPECT_EQ(describeNodes(*cluster),
              (std::vector<std::string>{"NODE1 NODE1.CORP.EXAMPLE FAILOVER 10.0.0.1",
                                        "NODE2 NODE2.CORP.EXAMPLE ACTIVE 10.0.0.2", "NODE3 NODE3.CORP.EXAMPLE FAILOVER",
                                        "NODE4.OTHER.EXAMPLE NODE4.OTHER.EXAMPLE FAILOVER 10.0.0.4"}));
    EXPECT_EQ(count("Cluster Node 2: NODE3, State: FAILOVER, FQDN: NODE3.CORP.EXAMPLE, IP: \n"), 1u) << log_.text();
}

// The cluster's FQDN, its address and the active node are all reached through the core network
// name. Removing that one resource empties both strings and leaves both nodes FAILOVER, but the
// picture is still built and the nodes keep their own addresses.
TEST_F(WindowsClusterTest, WithoutTheCoreNetworkNameNoNodeIsActive)
{
    twoNodes();
    remove("cluster/resources/core-name.conf");
    write("computer.conf", "name=NODE2\n");
    std::shared_ptr<WindowsCluster> cluster = build();
    ASSERT_TRUE(cluster);
    EXPECT_EQ(cluster->getFqdn(), "");
    EXPECT_EQ(cluster->getIpAddress(), "");
    EXPECT_EQ(cluster->getLocalNodeName(), "NODE2");
    // Without a DNS domain the names are not qualified.
    EXPECT_EQ(describeNodes(*cluster),
              (std::vector<std::string>{"NODE1 NODE1 FAILOVER 10.0.0.1", "NODE2 NODE2 FAILOVER 10.0.0.2"}));
}

// The limit is on attempts to connect, whether or not a refresh is asked for: five calls, with
// true and false in turn, log only three failures.
TEST_F(WindowsClusterTest, WithoutTheNamespaceThreeCallsTryAndLaterOnesDoNot)
{
    for (int call = 0; call < 5; ++call)
        EXPECT_FALSE(Cluster::getInstance(call % 2 == 0)) << call;
    EXPECT_EQ(count("Couldn't connect to namespace: root\\mscluster\n"), 3u) << log_.text();
    // Even a cluster that appears now is not looked for any more.
    twoNodes();
    // Passing true does not lift the limit, and the unchanged count shows that no connection was
    // even tried.
    EXPECT_FALSE(Cluster::getInstance(true));
    EXPECT_EQ(count("Couldn't connect to namespace: root\\mscluster\n"), 3u);
}

// A namespace that answers but holds no cluster does not use up the three attempts. Five calls
// fail here, more than that limit, and the sixth still finds CL01.
TEST_F(WindowsClusterTest, WithTheNamespaceButNoClusterEveryCallLooksAgain)
{
    twoNodes();
    remove("cluster/cluster.conf");
    for (int call = 0; call < 4; ++call)
        EXPECT_FALSE(Cluster::getInstance(false)) << call;
    // A namespace of class files without the cluster class answers the same.
    fs::remove_all(fs::path(wmi_.root()) / "cluster");
    wmi_.writeClass("root\\mscluster", "MSCluster_Node", "class MSCluster_Node\nproperty Name string key\n");
    EXPECT_FALSE(Cluster::getInstance(false));
    EXPECT_EQ(count("Couldn't connect to namespace"), 0u) << log_.text();
    // The class files go before the cluster's files come back, so that the namespace is described
    // in one way only.
    fs::remove_all(fs::path(wmi_.root()) / "wmi");
    twoNodes();
    std::shared_ptr<Cluster> cluster = Cluster::getInstance(false);
    ASSERT_TRUE(cluster);
    EXPECT_EQ(cluster->getName(), "CL01");
}

// A refresh replaces the shared picture instead of changing it. A caller that holds the old
// pointer therefore goes on reading consistent values: CL01 with NODE1 active, while new callers
// get CL02 with NODE2 active.
TEST_F(WindowsClusterTest, ARefreshBuildsANewPictureAndTheOldOneStaysAsItWas)
{
    twoNodes();
    std::shared_ptr<Cluster> first = Cluster::getInstance(false);
    ASSERT_TRUE(first);
    write("cluster/resources/core-name.conf", "name=Cluster Name\ntype=Network Name\nowner=NODE2\ncore=true\n"
                                              "private.Name=CL02\ndependson=Cluster IP Address\n");
    // The file has already changed, yet without a refresh the very same object comes back.
    EXPECT_EQ(Cluster::getInstance(false), first);
    std::shared_ptr<Cluster> second = Cluster::getInstance(true);
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(Cluster::getInstance(false), second);
    EXPECT_EQ(first->getFqdn(), "CL01.CORP.EXAMPLE");
    EXPECT_EQ(describeNodes(*first)[0], "NODE1 NODE1.CORP.EXAMPLE ACTIVE 10.0.0.1");
    EXPECT_EQ(second->getFqdn(), "CL02.CORP.EXAMPLE");
    EXPECT_EQ(describeNodes(*second)[1], "NODE2 NODE2.CORP.EXAMPLE ACTIVE 10.0.0.2");
}

// Mixes refreshes with plain reads: (n + t) % 2 is 0 three times for the threads with even t and
// twice for those with odd t, so 10 of the 20 calls refresh.
TEST_F(WindowsClusterTest, RefreshesAndReadsFromSeveralThreadsAtOnce)
{
    twoNodes();
    std::atomic<int> pictures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The loop variable t changes while the threads run, so it is copied; pictures is shared
        // by reference and outlives the threads because they are joined below.
        threads.emplace_back([&pictures, t] {
            // COM is initialised per thread, so each worker does it before its first call and
            // undoes it after its last. The pointer lives inside the loop and is released before
            // that.
            platform::coInitializeEx(platform::COINIT_MULTITHREADED);
            for (int n = 0; n < 5; ++n) {
                std::shared_ptr<Cluster> cluster = Cluster::getInstance((n + t) % 2 == 0);
                // Counts only complete pictures; a null pointer, or one seen before its name or
                // nodes were filled in, would be missing from the total.
                if (cluster && cluster->getName() == "CL01" && cluster->getNodes().size() == 2)
                    ++pictures;
            }
            platform::coUninitialize();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // 4 threads times 5 calls, so not one call may have failed. The joins come first, or calls
    // still running would be missed.
    EXPECT_EQ(pictures.load(), 20);
}

// Each record lists the nodes that may own the resource, in the cluster's node order: the current
// owner as ACTIVE, the others as FAILOVER. The expected texts read type, kind, name, network name,
// addresses, nodes.
TEST_F(WindowsClusterTest, ClusteredApplicationsWithTheirNodesAndAddresses)
{
    twoNodes();
    // The third node makes possible owners visible: it is absent from the record of INST1, which
    // does not list it, and present for resources that list no owners.
    write("cluster/nodes/3.conf", "name=NODE3\ninterface=10.0.0.3 Client\n");
    // A SQL Server instance on NODE2 that NODE1 may take over, NODE3 may not; two addresses behind its name.
    withAccessName("sql1",
                   "name=SQL Server (INST1)\ntype=SQL Server\nowner=NODE2\npossibleowner=NODE1\n"
                   "possibleowner=NODE2\nprivate.VirtualServerName=SQLVS\nprivate.InstanceName=INST1\n",
                   "SQLVS", {"10.0.0.50", "10.0.0.51"});
    // The default instance under its three names; with no possible owner listed every node may own it.
    const char* defaults[] = {"MSSQLSERVER", "mssqlserver", "DEFAULT"};
    // All three spellings leave the instance out of the name, so the records are called DEFVS0,
    // DEFVS1 and DEFVS2 without a backslash. These resources depend on no network name, hence the
    // empty network name and address.
    for (int n = 0; n < 3; ++n)
        write("cluster/resources/sqldefault" + std::to_string(n) + ".conf",
              "name=SQL Server (D" + std::to_string(n) +
                  ")\ntype=SQL Server\nowner=NODE1\n"
                  "private.VirtualServerName=DEFVS" +
                  std::to_string(n) + "\nprivate.InstanceName=" + defaults[n] + "\n");
    // Without private properties no record is made.
    write("cluster/resources/sqlbare.conf", "name=SQL Server (BARE)\ntype=SQL Server\nowner=NODE1\n");
    // An Exchange instance keeps its first address only; its name is cut at the last "/".
    withAccessName("exch", "name=EXCH/SG1/DB1\ntype=Microsoft Exchange Database Instance\nowner=NODE1\n", "MAILVS",
                   {"10.0.0.60", "10.0.0.61"});
    // Without a "/" the name stays whole, and with NODE3 as the only possible owner the record has
    // a single node.
    write("cluster/resources/exch2.conf", "name=PLAINDB\ntype=Microsoft Exchange Database Instance\nowner=NODE3\n"
                                          "possibleowner=NODE3\n");
    // Machines: one on NODE2, one whose owner is no node of the cluster.
    write("cluster/resources/vm1.conf", "name=Virtual Machine vm1\ntype=Virtual Machine\nowner=node2\n"
                                        "private.VmID=11111111-0000-0000-0000-000000000001\n");
    // An unknown owner does not drop the record; it only means that none of the three nodes is
    // ACTIVE.
    write("cluster/resources/vm2.conf", "name=Virtual Machine vm2\ntype=Virtual Machine\nowner=GONE\n"
                                        "private.VmID=11111111-0000-0000-0000-000000000002\n");
    // A resource that runs nowhere still has its name and addresses.
    withAccessName("sql9",
                   "name=SQL Server (OFF)\ntype=SQL Server\nprivate.VirtualServerName=OFFVS\n"
                   "private.InstanceName=OFF\n",
                   "OFFVS", {"10.0.0.90"});
    // The file sql9 was written last but its record comes second, because sql1, sql9 and
    // sqldefault0 follow the order of the file names. With no owner and no possible owner its node
    // list is empty, whereas the default instances, which have an owner, list every node.
    std::shared_ptr<WindowsCluster> cluster = build();
    ASSERT_TRUE(cluster) << log_.text();
    std::vector<std::string> records;
    for (const Cluster::HostedApplication& record : cluster->getHostedApplications())
        records.push_back(describe(record));
    // The nodes of a record go by their FQDN, not by the short name.
    const std::string n1 = "NODE1.CORP.EXAMPLE", n2 = "NODE2.CORP.EXAMPLE", n3 = "NODE3.CORP.EXAMPLE";
    // SQL Server instances first, then machines, then Exchange instances, each in WMI's order (the files').
    EXPECT_EQ(records,
              (std::vector<std::string>{
                  "SQLServer|1|SQLVS\\INST1|SQLVS|10.0.0.50,10.0.0.51|" + n1 + "=FAILOVER;" + n2 + "=ACTIVE;",
                  "SQLServer|1|OFFVS\\OFF|OFFVS|10.0.0.90|",
                  "SQLServer|1|DEFVS0|||" + n1 + "=ACTIVE;" + n2 + "=FAILOVER;" + n3 + "=FAILOVER;",
                  "SQLServer|1|DEFVS1|||" + n1 + "=ACTIVE;" + n2 + "=FAILOVER;" + n3 + "=FAILOVER;",
                  "SQLServer|1|DEFVS2|||" + n1 + "=ACTIVE;" + n2 + "=FAILOVER;" + n3 + "=FAILOVER;",
                  "Microsoft Hyper-V VSS Writer|0|11111111-0000-0000-0000-000000000001|||" + n1 + "=FAILOVER;" + n2 +
                      "=ACTIVE;" + n3 + "=FAILOVER;",
                  "Microsoft Hyper-V VSS Writer|0|11111111-0000-0000-0000-000000000002|||" + n1 + "=FAILOVER;" + n2 +
                      "=FAILOVER;" + n3 + "=FAILOVER;",
                  "Exchange|3|EXCH/SG1|MAILVS|10.0.0.60|" + n1 + "=ACTIVE;" + n2 + "=FAILOVER;" + n3 + "=FAILOVER;",
                  "Exchange|3|PLAINDB|||" + n3 + "=ACTIVE;",
              }));
    EXPECT_EQ(count("Found clustered SQL Server instance: Network Name: SQLVS, Instance Name: INST1, Full Path: "
                    "SQLVS\\INST1\n"),
              1u)
        << log_.text();
    // The default instance is logged with an empty instance name, which is why its full path is
    // the virtual server name alone.
    EXPECT_EQ(count("Found clustered SQL Server instance: Network Name: DEFVS0, Instance Name: , Full Path: DEFVS0\n"),
              1u);
    EXPECT_EQ(count("Failed to find an active node for app OFFVS\\OFF\n"), 1u);
    EXPECT_EQ(count("querySqlAppDetails::IPAddress: 10.0.0.50,10.0.0.51\n"), 1u);
    EXPECT_EQ(count("CCR ResourceName: EXCH/SG1/DB1\n"), 1u);
    EXPECT_EQ(count("Found clustered Hyper-V VM Virtual Machine vm2 [11111111-0000-0000-0000-000000000002]\n"), 1u);
}

// In a WMI object path a key value stands between double quotes, so a quote or backslash inside it
// has to be escaped with a backslash. The names here reach such paths as a node, a group, the core
// name, a resource and its access name.
TEST_F(WindowsClusterTest, NamesWithQuotesAndBackslashesStayWithinTheirObjectPaths)
{
    twoNodes();
    // Names that would end a quoted path value early, or name another object, if they were not escaped.
    write("cluster/nodes/1.conf", "name=NODE1\"\\x\ninterface=10.0.0.1 Client\n");
    write("cluster/groups/core.conf", "name=Cluster Group\ntype=1\nowner=NODE1\"\\x\n");
    // Node 1 has a new name, so the group, the core name and the core address name it as their
    // owner too. With the old owner in the core name no node would be ACTIVE.
    write("cluster/resources/core-name.conf", "name=Core \"Name\" \\ x\ntype=Network Name\nowner=NODE1\"\\x\n"
                                              "core=true\nprivate.Name=CL01\ndependson=Cluster IP Address\n");
    write("cluster/resources/core-ip.conf", "name=Cluster IP Address\ntype=IP Address\nowner=NODE1\"\\x\n"
                                            "private.Address=10.0.0.100\n");
    // Unescaped, the resource's name would end at its first quote, leaving "SQL " with its
    // trailing space, which is exactly the decoy's name. The access name ends in a backslash,
    // which would escape the closing quote of its own path.
    withAccessName("sql",
                   "name=SQL \"Server\" (A\\B)\ntype=SQL Server\nowner=NODE2\n"
                   "private.VirtualServerName=VS\nprivate.InstanceName=I\n",
                   "N\"1\\", {"10.0.0.7"});
    // Another resource whose name is the quoted one's first part must not be taken for it.
    write("cluster/resources/decoy.conf", "name=SQL \ntype=Generic Service\n");
    std::shared_ptr<WindowsCluster> cluster = build();
    ASSERT_TRUE(cluster) << log_.text();
    EXPECT_EQ(cluster->getIpAddress(), "10.0.0.100");
    // Upper-casing changes only the x; the quote and the backslash pass through untouched.
    EXPECT_EQ(describeNodes(*cluster), (std::vector<std::string>{"NODE1\"\\X NODE1\"\\X.CORP.EXAMPLE ACTIVE 10.0.0.1",
                                                                 "NODE2 NODE2.CORP.EXAMPLE FAILOVER 10.0.0.2"}));
    ASSERT_EQ(cluster->getHostedApplications().size(), 1u);
    EXPECT_EQ(describe(cluster->getHostedApplications()[0]),
              "SQLServer|1|VS\\I|N\"1\\|10.0.0.7|NODE1\"\\X.CORP.EXAMPLE=FAILOVER;NODE2.CORP.EXAMPLE=ACTIVE;");
}

TEST_F(WindowsClusterTest, ClusteredSqlInstanceByItsPathInAnyLetterCase)
{
    // A null result becomes "(none)", so that the table can hold plain strings and a miss does not
    // dereference a null pointer.
    auto resourceName = [](const std::shared_ptr<WmiInstance>& resource) {
        return resource ? resource->getStringProperty("Name") : std::string("(none)");
    };
    twoNodes();
    write("cluster/resources/sql.conf", "name=SQL Server (INST)\ntype=SQL Server\nowner=NODE1\n"
                                        "private.VirtualServerName=SQLVS\nprivate.InstanceName=INST\n");
    write("cluster/resources/sqldefault.conf", "name=SQL Server (MSSQLSERVER)\ntype=SQL Server\nowner=NODE1\n"
                                               "private.VirtualServerName=DEFVS\nprivate.InstanceName=MSSQLSERVER\n");
    // The path is the virtual server name, a backslash and the instance name. The default instance
    // answers to the virtual server name alone, so DEFVS\MSSQLSERVER finds nothing although the
    // resource's InstanceName is MSSQLSERVER. The right instance under another server, HOST1\INST,
    // is no match either.
    struct Case {
        const char* path;
        const char* resource;
    } cases[] = {{"SQLVS\\INST", "SQL Server (INST)"},
                 {"sqlvs\\inst", "SQL Server (INST)"},
                 {"defvs", "SQL Server (MSSQLSERVER)"},
                 {"DEFVS\\MSSQLSERVER", "(none)"},
                 {"HOST1\\INST", "(none)"}};
    for (const Case& c : cases)
        EXPECT_EQ(resourceName(getClusteredSqlInstance(c.path)), c.resource) << "computed: " << c.path;

    // The same over class files of the namespace, without the cluster's files.
    fs::remove_all(fs::path(wmi_.root()) / "cluster");
    // The type of the object embedded in each resource's PrivateProperties, which holds the two
    // names that the path is compared with.
    wmi_.writeClass("root\\mscluster", "MSCluster_Property",
                    "class MSCluster_Property\nproperty VirtualServerName string\nproperty InstanceName string\n");
    wmi_.writeClass("root\\mscluster", "MSCluster_Resource",
                    "class MSCluster_Resource\nproperty Name string key\nproperty Type string\n"
                    "property PrivateProperties object:MSCluster_Property\n"
                    "instance\n  Name = \"SQL Server (INST)\"\n  Type = \"SQL Server\"\n"
                    "  PrivateProperties = object MSCluster_Property { VirtualServerName = \"SQLVS\"; "
                    "InstanceName = \"INST\" }\n"
                    "instance\n  Name = \"SQL Server (MSSQLSERVER)\"\n  Type = \"SQL Server\"\n"
                    "  PrivateProperties = object MSCluster_Property { VirtualServerName = \"DEFVS\"; "
                    "InstanceName = \"MSSQLSERVER\" }\n");
    // The same table must hold here, so the lookup may not depend on where the namespace's
    // instances come from.
    for (const Case& c : cases)
        EXPECT_EQ(resourceName(getClusteredSqlInstance(c.path)), c.resource) << "class files: " << c.path;

    // Nothing without the namespace.
    fs::remove_all(fs::path(wmi_.root()) / "wmi");
    EXPECT_EQ(resourceName(getClusteredSqlInstance("SQLVS\\INST")), "(none)");
}

// One bad file costs the whole picture instead of being passed over. The four are an interface on
// an unknown network, an unknown key, a role that is no number and a dependency on a resource that
// does not exist.
TEST_F(WindowsClusterTest, UnreadableClusterFilesGiveNoPicture)
{
    twoNodes();
    const char* broken[][2] = {
        {"cluster/nodes/9.conf", "name=NODE9\ninterface=10.0.0.9 NoSuchNetwork\n"},
        {"cluster/nodes/9.conf", "name=NODE9\ncolour=blue\n"},
        {"cluster/networks/bad.conf", "name=Bad\nrole=three\n"},
        {"cluster/resources/bad.conf", "name=Bad\ndependson=Nothing\n"},
    };
    for (const auto& [file, text] : broken) {
        write(file, text);
        // Passing true forces a new reading. The file is removed afterwards, so that each failure
        // has a single cause.
        EXPECT_FALSE(Cluster::getInstance(true)) << file << ": " << text;
        remove(file);
    }
    // The four failures in a row do not block this call, unlike a missing namespace, which is
    // given up after three. Success also shows that the remaining files were good all along.
    EXPECT_TRUE(Cluster::getInstance(true));
}

// The result follows the cluster's node order, not that of the application, and holds a node once
// however many names lead to it.
TEST(ClusterApplicationNodesTest, ByFullOrShortNameEachNodeOnceInNodeOrder)
{
    using cluster_testing::fixedNode;
    cluster_testing::FixedCluster cluster("CL", "CL.CORP", "10.0.0.100",
                                          {fixedNode("NODE1", "NODE1.CORP.EXAMPLE"),
                                           fixedNode("NODE2", "NODE2.CORP.EXAMPLE"),
                                           fixedNode("NODE3", "NODE3.OTHER.EXAMPLE")});
    // A short name is enough for a match: Node2.elsewhere finds NODE2, and node3.corp.example
    // finds NODE3 although that node's domain is another. It must be the whole short name, though,
    // so NODE1X does not find NODE1, and an empty name finds nothing.
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> nodes;
    } cases[] = {
        {{"node2.corp.example", "NODE1"}, {"NODE1", "NODE2"}},
        {{"NODE2", "node2.corp.example", "Node2.elsewhere"}, {"NODE2"}},
        {{"node3.corp.example"}, {"NODE3"}},
        {{"NODE4", "NODE1X.CORP.EXAMPLE", ""}, {}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        Cluster::HostedApplication application;
        // Only the name differs between the entries; state, address and host type are the same for
        // each.
        for (const std::string& name : c.names)
            application.nodes.push_back({name, kClusterNodeActive, "", ""});
        std::vector<std::string> found;
        for (const std::shared_ptr<ClusterNode>& node : cluster.getApplicationNodes(application))
            found.push_back(node->getName());
        // The label is guarded because the last case has no names, and reading element 0 of an
        // empty vector is undefined.
        EXPECT_EQ(found, c.nodes) << (c.names.empty() ? "" : c.names[0]);
    }
}

// The texts are compared to the character, including the space at the end of the one for a failed
// node. The value 9 stands for a number that has no text of its own and falls back to UNKNOWN.
TEST(ClusterNodeStateTextTest, EveryState)
{
    EXPECT_STREQ(clusterNodeStateText(kClusterNodeActive), "ACTIVE");
    EXPECT_STREQ(clusterNodeStateText(kClusterNodeFailover), "FAILOVER");
    EXPECT_STREQ(clusterNodeStateText(kClusterNodeFailed), "FAILED ");
    EXPECT_STREQ(clusterNodeStateText(kClusterNodeStateNotSet), "UNKNOWN");
    EXPECT_STREQ(clusterNodeStateText(9), "UNKNOWN");
}

} // namespace
