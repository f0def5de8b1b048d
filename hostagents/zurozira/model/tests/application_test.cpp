/*
 * Checks the documents an application writes about itself, mostly by comparing saveAsXml's text
 * with a kept golden file. The tests fill an application with components, volume sets, a cluster,
 * Hyper-V details or a source application, then save it through the saved helper, which also
 * demands the result 0. The cluster tests share three nodes and one cluster, to which they add
 * hosted-application records; which record matches, and whether its nodes belong to the cluster,
 * decides what the cluster element says. The last tests cover toXml's shorter entity element and
 * the name and property lists.
 */
#include "hostagents/zurozira/model/application.h"

#include "hostagents/platform/testing/test_data.h"
#include "hostagents/zurozira/cluster/testing/fixed_cluster.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/hyperv/hypervisor.h"
#include "hostagents/zurozira/hyperv/testing/hyperv_fixture.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/logical_component.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/model/records/virtual_disk.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"
#include "hostagents/zurozira/model/testing/fake_backup_volume_set.h"
#include "hostagents/zurozira/model/vss_application.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

const char* const kHyperV = "Microsoft Hyper-V VSS Writer";

// The document kept in tests/data/application/<name>.xml (one line; a final line feed is not part of it).
std::string golden(const std::string& name)
{
    // A file that cannot be opened gives an empty string, so the comparison with the saved
    // document fails and a missing golden file does not go unnoticed.
    std::ifstream file(testDataDir() + "/application/" + name + ".xml");
    std::stringstream text;
    text << file.rdbuf();
    std::string document = text.str();
    while (!document.empty() && document.back() == '\n')
        document.pop_back();
    return document;
}

std::string saved(Application& application)
{
    std::string out;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns a string.
    EXPECT_EQ(application.saveAsXml(out), 0);
    return out;
}

TEST(ApplicationTest, NameAndTypeOnly)
{
    Application application("D:\\", "D drive", "FileSystem", "", "not written");
    EXPECT_EQ(saved(application), golden("name_and_type"));
}

TEST(ApplicationTest, BootVolumeFlagOnlyForFileSystems)
{
    Application fileSystem("C:\\", "", "FileSystem", "File System", "");
    fileSystem.setPath("C:\\");
    fileSystem.setFullPath("\\\\?\\Volume{c}\\");
    fileSystem.setBootVolume();
    fileSystem.setCustomApp(true);
    EXPECT_EQ(saved(fileSystem), golden("boot_file_system"));

    // The same call on another type must leave no trace: the flag depends on the type as well as
    // on setBootVolume.
    Application other("C:\\", "", "CustomApp", "", "");
    other.setBootVolume();
    EXPECT_EQ(saved(other).find("isbootvolume"), std::string::npos);
}

TEST(ApplicationTest, ComponentsAndVolumeSets)
{
    Application application("db1", "", "SqlServerWriter", "SQL Server", "");
    auto logical = std::make_shared<LogicalComponent>("db1", "", "SqlServerWriter", "database", 10, 2);
    application.addLogicalComponent(logical);
    application.addPhysicalComponent(std::make_shared<PhysicalComponent>(
        "E", "", "volume", "data", 5, 1, std::make_shared<FilesetDesc>("E:\\", "*", true, true)));

    auto log = std::make_shared<CallLog>();
    auto first = std::make_shared<FakeBackupVolumeSet>(log, "set1");
    // The two sets overlap in LUN 600a, at offsets 0 and 5, and the first lists 600b before 600a,
    // so the golden file fixes how repeated and unsorted LUNs across sets are written.
    first->lunExtents = {LunExtent("600b", 0, 1), LunExtent("600a", 0, 1)};
    StagingVolumeDetails staging;
    staging.setUuid("s1");
    staging.setDataSize(100);
    staging.setStagingSize(200);
    staging.setMultipleDisks(true);
    first->stagingDetails = {staging};
    auto second = std::make_shared<FakeBackupVolumeSet>(log, "set2");
    second->lunExtents = {LunExtent("600a", 5, 1), LunExtent("600c", 0, 1)};
    // The details object is reused: the second staging volume keeps the sizes 100 and 200 and
    // differs from the first in its uuid and its multiple-disks flag.
    staging.setUuid("s2");
    staging.setMultipleDisks(false);
    second->stagingDetails = {staging};
    // Assigning through getVolumeSets replaces the application's list; the order given here is the
    // order of the sets.
    application.getVolumeSets() = {first, second};
    EXPECT_EQ(saved(application), golden("components_and_volume_sets"));
}

// Gives the cluster tests a named cluster of three nodes, a maker of records that name two of
// them, and a save that attaches a cluster first. The fixture is made anew for each test, so
// records added to cluster_ pile up within one test but never reach the next.
class ApplicationClusterTest : public ::testing::Test {
protected:
    ApplicationClusterTest()
        : node1_(cluster_testing::fixedNode("node1", "node1.example.com", {"10.0.0.1", "10.0.1.1"})),
          node2_(cluster_testing::fixedNode("node2", "node2.example.com", {"10.0.0.2"})),
          node3_(cluster_testing::fixedNode("node3", "node3.example.com", {"10.0.0.3"})),
          cluster_(std::make_shared<cluster_testing::FixedCluster>("cluster1", "cluster1.example.com", "10.0.0.100",
                                                                   Cluster::NodeList{node1_, node2_, node3_}))
    {}

    // A record of the given kind with two node entries: one by full name (active), one by its first label.
    static Cluster::HostedApplication record(int32_t kind, const std::string& type, const std::string& name)
    {
        Cluster::HostedApplication record;
        record.kind = kind;
        record.type = type;
        record.name = name;
        record.networkName = "appvnn";
        record.ipAddress = "10.0.0.50";
        // The second value is the node's state: 1 is the active node and 0 is written as FAILOVER.
        // NODE2 differs from node2.example.com in case and lacks the domain, so it is found only
        // by comparing first labels without regard to case.
        record.nodes = {{"node1.example.com", 1, "10.0.0.1"}, {"NODE2", 0, "10.0.0.2"}};
        return record;
    }

    std::string savedWith(Application& application, const std::shared_ptr<Cluster>& cluster)
    {
        // Replaces the cluster of an earlier call, so one application can be saved against several
        // clusters.
        application.setCluster(cluster);
        return saved(application);
    }

    // Members are initialised in the order they are declared, and cluster_'s initialiser reads the
    // three nodes, so they must stay above it.
    std::shared_ptr<ClusterNode> node1_;
    std::shared_ptr<ClusterNode> node2_;
    std::shared_ptr<ClusterNode> node3_;
    std::shared_ptr<cluster_testing::FixedCluster> cluster_;
};

TEST_F(ApplicationClusterTest, SqlFailoverInstanceNamesItsOwnerNodes)
{
    // A record of another type is passed over though its name matches.
    cluster_->addHostedApplication(record(1, "Exchange", "SQLINST"));
    // The record's type and name differ from the application's SQLServer and SQLINST in case
    // alone, so the match must ignore case.
    cluster_->addHostedApplication(record(1, "sqlserver", "sqlinst"));
    Application application("SQLINST", "", "SQLServer", "SQL Server", "");
    application.setPath("HOST\\SQLINST");
    core_testing::LogCapture log;
    TalvoroLogger* logger = TalvoroLogger::instance();
    // The logger is shared by the whole program, so its level is remembered and put back. At DEBUG
    // a line about appnodename would not be filtered out, which gives the check on the captured
    // text its meaning. The comparison in between is an EXPECT, so a mismatch still reaches the
    // restoring call.
    int threshold = logger->threshold(LogChannel::GENERIC);
    logger->setLevel(LogChannel::GENERIC, LogLevel::DEBUG, true);
    EXPECT_EQ(savedWith(application, cluster_), golden("cluster_kind1"));
    logger->setLevel(LogChannel::GENERIC, threshold, true);
    // The cluster nodes the record names, by full name or by first label, with the cluster's addresses of each;
    // the third node is not one of them.
    EXPECT_EQ(log.text().find("appnodename"), std::string::npos) << log.text();
}

TEST_F(ApplicationClusterTest, AvailabilityGroupNeedsItsQualifiedNameAndPath)
{
    // Matches by its path, but its instance gives another qualified name.
    Cluster::HostedApplication other = record(2, "SQLServer", "AG1");
    // With this network name and database the record's qualified name is \AGL\OTHER, while the
    // application is called \AGL\INST1.
    other.networkName = "AGL";
    other.databaseName = "OTHER";
    other.groupName = "group";
    cluster_->addHostedApplication(other);
    Cluster::HostedApplication taken = other;
    taken.databaseName = "INST1";
    taken.ipAddress = "10.0.0.60";
    cluster_->addHostedApplication(taken);
    // The cluster's nodes are not used for an availability group: its own entries are written.
    Application application("\\AGL\\INST1", "", "SqlServerWriter", "SQLServer", "");
    application.setPath("ag1");
    EXPECT_EQ(savedWith(application, cluster_), golden("cluster_kind2"));

    // Without the leading backslash the qualified name is the instance name alone.
    Application plain("INST1", "", "SqlServerWriter", "SQLServer", "");
    plain.setPath("AG1");
    EXPECT_NE(savedWith(plain, cluster_).find("appipaddress=\"10.0.0.60\""), std::string::npos);
}

TEST_F(ApplicationClusterTest, ExchangeKinds)
{
    // The record's type equals the application's fourth constructor argument here, while the third
    // holds the writer's name; in the SQL failover test it is the third that agrees with the
    // record.
    cluster_->addHostedApplication(record(3, "Exchange", "DB1"));
    Application ccr("DB1", "", "Microsoft Exchange Writer", "Exchange", "");
    EXPECT_EQ(savedWith(ccr, cluster_), golden("cluster_kind3"));

    // A database availability group names the cluster only when the cluster has no name of its own.
    auto unnamed =
        std::make_shared<cluster_testing::FixedCluster>("dagcluster", "", "", Cluster::NodeList{node1_, node2_});
    Cluster::HostedApplication dag = record(4, "Exchange", "DB2");
    // The cluster above has an empty network name, so this name is what can stand in for it in the
    // golden file.
    dag.dagName = "dag1.example.com";
    unnamed->addHostedApplication(dag);
    Application member("DB2", "", "Microsoft Exchange Writer", "Exchange", "");
    EXPECT_EQ(savedWith(member, unnamed), golden("cluster_kind4"));
    // The same record now sits in a cluster that has a network name, and cluster1.example.com is
    // written instead of dag1.example.com. The DB1 record already in cluster_ is passed over,
    // since the application is called DB2.
    cluster_->addHostedApplication(dag);
    EXPECT_NE(savedWith(member, cluster_).find("networkname=\"cluster1.example.com\" type=\"Exchange DAG\""),
              std::string::npos);
}

TEST_F(ApplicationClusterTest, ClusterElementWithoutNodesIsDiscarded)
{
    Application application("SQLINST", "", "SQLServer", "", "");
    // No record matches.
    cluster_->addHostedApplication(record(1, "SQLServer", "OTHER"));
    EXPECT_EQ(savedWith(application, cluster_).find("<cluster"), std::string::npos);
    // A matching record without owners and without entries.
    Cluster::HostedApplication bare = record(1, "SQLServer", "SQLINST");
    // The record now matches by type and name but lists no nodes, so there is nothing to put in
    // the element and it is dropped whole. The record for OTHER is still in the cluster and still
    // does not match.
    bare.nodes.clear();
    cluster_->addHostedApplication(bare);
    EXPECT_EQ(savedWith(application, cluster_).find("<cluster"), std::string::npos);
    // Entries that name no cluster node give no owner; the record's own entries are then written.
    auto group = std::make_shared<cluster_testing::FixedCluster>("c", "c.example.com", "", Cluster::NodeList{node3_});
    // This cluster holds node3 alone, while the record names node1 and NODE2. The output keeps the
    // record's own spelling NODE2, which shows that the entry came from the record and not from a
    // cluster node.
    group->addHostedApplication(record(1, "SQLServer", "SQLINST"));
    EXPECT_NE(savedWith(application, group).find("<node networkname=\"NODE2\" state=\"FAILOVER\">"), std::string::npos);
}

TEST(ApplicationHypervTest, HypervisorAndVirtualMachine)
{
    Application host("hv1", "", "Hypervisor", "", "");
    auto hypervisor = std::make_shared<Hypervisor>();
    hypervisor->ipAddress = "10.0.0.9";
    hypervisor->dnsName = "hv1.example.com";
    hypervisor->clusterName = "hvcluster";
    // Three entries are made by default and none is filled in, so the length of the list is all
    // the test says about the machines.
    hypervisor->virtualMachines.resize(3);
    host.setHypervisor(hypervisor);
    EXPECT_EQ(saved(host), golden("hypervisor"));

    Application vm("vm1", "", "VirtualMachine", "", "");
    auto machine = std::make_shared<VirtualMachine>();
    machine->uuid = "B2C0-11";
    machine->osName = "Windows Server 2019";
    machine->ipAddresses = {"10.0.0.21", "10.0.0.22"};
    machine->dnsName = "vm1.example.com";
    machine->hostName = "hv1";
    machine->hostAddress = "10.0.0.9";
    machine->location = "C:\\VMs\\vm1";
    machine->processorCount = 4;
    machine->memorySize = 8192;
    vm.setVMDetails(machine);
    EXPECT_EQ(saved(vm), golden("virtual_machine"));
}

TEST(ApplicationHypervTest, HypervWriterListsItsDisksInOrder)
{
    core_testing::CallJournal journal;
    // The fixture is given the journal, so the journal is declared first and outlives it.
    hyperv_testing::HypervFixture hyperv(journal);
    // The machine is not handed to the application; it is found through what the fixture sets up.
    // That is why vm2, which is never added, fails below.
    std::shared_ptr<VirtualMachine> machine = hyperv.addMachine("vm1", "B2C0-11");
    machine->dnsName = "vm1.example.com";
    machine->osName = "Windows Server 2019";
    machine->ipAddresses = {"10.0.0.21"};
    VssApplication application("vm1", "", kHyperV, "Hyper-V", "Online\\vm1", "");
    auto boot = std::make_shared<VirtualDisk>();
    boot->name = "boot.vhdx";
    boot->fileName = "C:\\VMs\\boot.vhdx";
    boot->boot = true;
    boot->maximumCapacity = 4096;
    boot->fileSize = 1024;
    // Unlike the boot disk, the pass-through disk has no maximum capacity set, and its file name
    // is a device path; the golden file fixes how both kinds look and that the boot disk stays
    // first.
    auto passThrough = std::make_shared<VirtualDisk>();
    passThrough->name = "Disk 3";
    passThrough->fileName = "\\\\.\\PhysicalDrive3";
    passThrough->passThrough = true;
    passThrough->fileSize = 2048;
    application.setVirtualDisks({boot, passThrough});
    EXPECT_EQ(saved(application), golden("hyperv_writer"));

    // Without the machine the element cannot be written and the caller's text stays.
    VssApplication missing("vm2", "", kHyperV, "Hyper-V", "Online\\vm2", "");
    std::string out = "untouched";
    EXPECT_EQ(missing.saveAsXml(out), -1);
    EXPECT_EQ(out, "untouched");
}

TEST(ApplicationTest, OriginalApplication)
{
    Application mounted("db1_mnt", "", "SqlServerWriter", "SQL Server", "");
    // The mounted copy has its own name and no path; the path SRV\INST is set on the source alone,
    // so it can enter the document only through the source application.
    auto source = std::make_shared<Application>("db1", "", "SqlServerWriter", "SQL Server", "");
    source->setPath("SRV\\INST");
    mounted.setSourceApplication(source);
    EXPECT_EQ(saved(mounted), golden("original_application"));
}

TEST(ApplicationTest, EntityElementFromTheBackupItem)
{
    Application application("db1", "Database 1", "SqlServerWriter", "SQL Server", "desc");
    // The index is written while no backup item is set.
    application.setIndex("3");
    std::string out;
    application.toXml(out);
    EXPECT_EQ(out, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><entity entityDescription=\"desc\" "
                   "entityDisplayName=\"Database 1\" entityIndex=\"3\" entityName=\"db1\" "
                   "entityType=\"SqlServerWriter\"/>");
    BackupItem item;
    item.setName("item1");
    item.setPath("P");
    item.setType("SQLServer");
    application.setBackupItem(item);
    // Once an item is set, its name, path and type replace the application's and entityIndex
    // disappears, while the display name and description still come from the application. The
    // string still holds the first document, so the exact match also shows that toXml overwrites
    // its argument instead of appending.
    application.toXml(out);
    EXPECT_EQ(out, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><entity entityDescription=\"desc\" "
                   "entityDisplayName=\"Database 1\" entityName=\"item1\" entityPath=\"P\" entityType=\"SQLServer\"/>");
}

TEST(ApplicationTest, NamesAndProperties)
{
    Application application;
    // Child names refuse empty and repeated entries; unique names refuse repeats but accept one
    // empty name.
    application.addChildName("");
    application.addChildName("a");
    application.addChildName("a");
    EXPECT_EQ(application.getChildNames(), std::vector<std::string>{"a"});
    application.addUniqueName("");
    application.addUniqueName("");
    application.addUniqueName("b");
    EXPECT_EQ(application.getUniqueNames(), (std::vector<std::string>{"", "b"}));
    EXPECT_EQ(application.getProperty("missing"), "");
    // A missing number reads as -1 and a missing text as empty, so a caller cannot tell these from
    // stored values of -1 or an empty string.
    EXPECT_EQ(application.getIntProperty("missing"), -1);
    application.setProperty("k", "v");
    application.setIntProperty("n", 0);
    EXPECT_EQ(application.getProperty("k"), "v");
    EXPECT_EQ(application.getIntProperty("n"), 0);
    // The map is fed back to its own setter and must keep its entry. The size of 1 also shows that
    // asking for the missing number earlier did not insert it.
    application.setIntProperties(application.getIntProperties());
    EXPECT_EQ(application.getIntProperties().size(), 1u);
    EXPECT_FALSE(application.isProtectable());
}

} // namespace
