/*
 * Runs the requestor against the writers of a simulated host and compares what it finds, as one
 * line of text per application, with fixed lists. Extra writers and forced gathering failures are
 * written below root_, while the cluster and the boot volume are set in memory, so a test has to
 * arrange them before the call that reads them. A requestor keeps the writers it gathered and any
 * narrowing of them, which is why most cases build a fresh one. Some tests turn this round and
 * make the service fail after a first success, to show that the kept answer is used.
 */
#include "hostagents/zurozira/vss/applications/application_vss_requestor.h"

#include "hostagents/platform/computer_name.h"
#include "hostagents/platform/testing/vss_writer_files.h"
#include "hostagents/zurozira/cluster/testing/fixed_cluster.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/jobs/backup/records/backup_item.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/vss/applications/tests/discovery_host.h"
#include "hostagents/zurozira/vss/unavailable_vss_requestor.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <string>
#include <vector>

namespace {

using discovery_testing::componentNames;
using discovery_testing::describeAll;
using discovery_testing::kExchangeLogicalPath;
using discovery_testing::kVmOne;
using discovery_testing::kVmTwo;

// A std::string, because the lists below join it to literals with +, which two character pointers
// do not allow. It must stay above them: objects at namespace scope are initialised in the order
// they are written.
const std::string kLogicalPath = kExchangeLogicalPath;

// The writers' applications in writer-name order, without the system writer's.
const std::vector<std::string> kUserApplications = {
    "xc||Dep Writer|Dep Writer||\\xc|E,C",
    "Mailbox Database|Mailbox Database|Microsoft Exchange Writer|Exchange|" + kLogicalPath + "|\\" + kLogicalPath +
        "\\DB1|E",
    "VM One|Backup Using Saved State\\VM One|Microsoft Hyper-V VSS Writer|Microsoft Hyper-V VSS Writer|" +
        std::string(kVmOne) + "|" + kVmOne + "|E",
    "VM Two|Online\\VM Two|Microsoft Hyper-V VSS Writer|Microsoft Hyper-V VSS Writer|" + std::string(kVmTwo) + "|" +
        kVmTwo + "|C",
    "Parent|Parent|Nested Writer|Nested Writer||\\parent|C,E",
    "Picked|Picked|Nested Writer|Nested Writer|parent|\\parent\\picked|E",
    "master|master|SqlServerWriter|SQLServer|HOST1|\\HOST1\\master|C",
    "db1||SqlServerWriter|SQLServer|HOST1|\\HOST1\\db1|C,E",
    "db2||SqlServerWriter|SQLServer|HOST1|\\HOST1\\db2|E",
    "master|master|SqlServerWriter|SQLServer|HOST2|\\HOST2\\master|E",
    "sales||SqlServerWriter|SQLServer|HOST2|\\HOST2\\sales|E",
};
// The first six fields follow the order of VssApplication's constructor arguments, and the seventh
// lists the volumes in short form. Marks such as system or cluster come last and appear just where
// they apply.
const std::string kSystemApplication = "System Files||System Writer|System Writer||\\System Files|C|system";

// Asks the same platform call that names the system state application, so the expected text
// follows the machine the tests run on.
std::string dnsName()
{
    std::string name;
    platform::computerNameDnsFullyQualified(name);
    return name;
}

class ApplicationVssRequestorTest : public discovery_testing::DiscoveryHost {
protected:
    // Has to be declared before diskManager_, which takes it in its initialiser; members are built
    // in the order of declaration.
    core_testing::CallJournal journal_;
    // Stands in for the disk manager that the boot volume is read from. A test that leaves its
    // bootVolume alone gets a system state without a volume.
    disk_testing::RecordingVdsManager diskManager_{journal_};
};

// Covers the plain listing of the writers' applications, with and without system writers, and the
// components they hold.
TEST_F(ApplicationVssRequestorTest, EveryProtectableComponentBecomesAnApplication)
{
    struct Case {
        const char* label;
        bool includeSysWriters;
        std::vector<std::string> expected;
    } cases[] = {
        {"user writers only", false, kUserApplications},
        {"system writers too, flagged", true, [] {
             // The system writer's application comes after the user applications, so the expected
             // list is the same one with a line added at the end.
             std::vector<std::string> all = kUserApplications;
             all.push_back(kSystemApplication);
             return all;
         }()},
    };
    for (const Case& c : cases) {
        ApplicationVssRequestor requestor;
        VssRequestor::ApplicationList applications;
        // The last argument is false, which leaves out the SQL instances, the availability groups
        // and the system state. Tests that pass true find them after the writers' applications.
        ASSERT_EQ(requestor.discoverApplications(applications, 0, c.includeSysWriters, false), 0) << c.label;
        EXPECT_EQ(describeAll(applications), c.expected) << c.label;
    }
    // Each application holds its component, named by its label (the full path where captions repeat).
    ApplicationVssRequestor requestor;
    VssRequestor::ApplicationList applications;
    ASSERT_EQ(requestor.discoverApplications(applications, 0, false, false), 0);
    // Entries 6 and 7 are master and db1 of HOST1. The caption master occurs under HOST2 as well,
    // so the full path is used for it; db1 has no caption and goes by its name.
    EXPECT_EQ(componentNames(applications[6]), std::vector<std::string>{"\\HOST1\\master"});
    EXPECT_EQ(componentNames(applications[7]), std::vector<std::string>{"db1"});
    // A second pass over the same list appends the applications again.
    ASSERT_EQ(requestor.discoverApplications(applications, 0, false, false), 0);
    // The list is not cleared between the calls, so 11 applications become 22.
    EXPECT_EQ(applications.size(), 2 * kUserApplications.size());
}

TEST_F(ApplicationVssRequestorTest, ExcludedWritersAndTheirComponentsGiveNothing)
{
    // Both added writers carry a selectable component, yet the expected list is the one found
    // without them. Their names also differ in form: one has an instance name at its end, the
    // other is in small letters.
    ASSERT_TRUE(platform::testing::writeVssWriterFile(root_.path(), "70-oracle",
                                                      "name=Oracle VSS Writer - ORCL\ncomponent=db\nselectable=true\n"));
    ASSERT_TRUE(platform::testing::writeVssWriterFile(
        root_.path(), "80-center", "name=microsoft system center 2012\ncomponent=db\nselectable=true\n"));
    ApplicationVssRequestor requestor;
    VssRequestor::ApplicationList applications;
    // System writers are asked for here, so the two writers are not missing merely because that
    // switch is off.
    ASSERT_EQ(requestor.discoverApplications(applications, 0, true, false), 0);
    std::vector<std::string> expected = kUserApplications;
    expected.push_back(kSystemApplication);
    EXPECT_EQ(describeAll(applications), expected);
}

// Gives the cluster one record for each way of matching and checks which applications take it up
// and which stay as they were.
TEST_F(ApplicationVssRequestorTest, ClusteredRecordsGoToTheApplicationsTheyStandFor)
{
    auto cluster =
        std::make_shared<cluster_testing::FixedCluster>("CL01", "cl01.example", "10.0.0.9", Cluster::NodeList{});
    // Fills just the fields a record needs; the arguments left out stay empty, as they would for a
    // record without a database, group or network name.
    auto record = [&](const std::string& type, const std::string& name, int32_t kind, const std::string& database = "",
                      const std::string& group = "", const std::string& networkName = "") {
        Cluster::HostedApplication hosted;
        hosted.type = type;
        hosted.name = name;
        hosted.kind = kind;
        hosted.databaseName = database;
        hosted.groupName = group;
        hosted.networkName = networkName;
        cluster->addHostedApplication(hosted);
    };
    // A clustered instance (by path, in another case), a database of an availability group (renamed after it), a
    // clustered machine, an Exchange database (by name), and a record of another type that names an instance.
    record("sqlserver", "host1", Cluster::kSqlFailoverInstance, "", "", "SQLNET1");
    // This one record acts in three places: the database sales is renamed SALES and gets the path
    // AG1, the instance HOST2 is marked as clustered, and the group AG1 comes into being. The
    // master database of HOST2 is not named by it and stays unclustered.
    record("SQLServer", "HOST2", Cluster::kSqlAvailabilityGroup, "SALES", "AG1");
    // Names the first machine by its identifier. The second machine has no record, so its expected
    // line is the unclustered one.
    record("Microsoft Hyper-V VSS Writer", "{11111111-0000-0000-0000-000000000001}", 0);
    record("Exchange", "MAILBOX DATABASE", Cluster::kExchangeDag);
    // Shares its name with a SQL instance but has another type, so no line of HOST2 may show this
    // record.
    record("Exchange", "HOST2", Cluster::kExchangeCcr);
    // Has to come before the discovery, which fetches the cluster through Cluster::getInstance.
    Cluster::setInstance(cluster);

    ApplicationVssRequestor requestor;
    VssRequestor::ApplicationList applications;
    ASSERT_EQ(requestor.discoverApplications(applications, 0, false, true), 0);
    std::vector<std::string> expected = {
        "xc||Dep Writer|Dep Writer||\\xc|E,C",
        "Mailbox Database|Mailbox Database|Microsoft Exchange Writer|Exchange|" + kLogicalPath + "|\\" +
            kLogicalPath + "\\DB1|E|cluster MAILBOX DATABASE kind 4",
        "VM One|Backup Using Saved State\\VM One|Microsoft Hyper-V VSS Writer|Microsoft Hyper-V VSS Writer|" +
            std::string(kVmOne) + "|" + kVmOne + "|E|cluster {11111111-0000-0000-0000-000000000001} kind 0",
        kUserApplications[3],
        kUserApplications[4],
        kUserApplications[5],
        "master|master|SqlServerWriter|SQLServer|HOST1|\\HOST1\\master|C|cluster host1 kind 1",
        "db1||SqlServerWriter|SQLServer|HOST1|\\HOST1\\db1|C,E|cluster host1 kind 1",
        "db2||SqlServerWriter|SQLServer|HOST1|\\HOST1\\db2|E|cluster host1 kind 1",
        kUserApplications[9],
        "SALES||SqlServerWriter|SQLServer|AG1|\\HOST2\\sales|E|cluster HOST2 kind 2",
        // The instances, both in the cluster, the failover instance named by its network name; then the
        // availability group.
        "HOST1|HOST1|SqlInstance|SQLServer|SQLNET1||C,E|cluster",
        "HOST2|HOST2|SqlInstance|SQLServer|HOST2||E|cluster",
        "AG1|AG1|SQLServerAvailabilityGroup|SQLServerAvailabilityGroup|AG1|HOST2|E|cluster",
        dnsName() + "||SystemState|SystemState|||",
    };
    // The order matters as well: 11 writer applications at 0 to 10, the instances at 11 and 12,
    // the group at 13 and the system state at 14.
    EXPECT_EQ(describeAll(applications), expected);
    // The group holds the database under the name the cluster gives it.
    EXPECT_EQ(componentNames(applications[13]), std::vector<std::string>{"SALES"});
}

// Checks the additional applications on a host without a cluster, then the system state once more
// without a boot volume.
TEST_F(ApplicationVssRequestorTest, InstancesAvailabilityGroupsAndTheSystemState)
{
    // Set before the discovery, since the disk manager is asked for the boot volume while the
    // system state application is being built.
    diskManager_.bootVolume = discovery_testing::kVolumeC;
    ApplicationVssRequestor requestor;
    VssRequestor::ApplicationList applications;
    ASSERT_EQ(requestor.discoverApplications(applications, 0, false, true), 0);
    // The three extra entries are the two instances and the system state. Stopping here on a wrong
    // count keeps the indexing below within the list.
    ASSERT_EQ(applications.size(), kUserApplications.size() + 3);
    // Two instances, each holding the volumes and components of all its databases; no cluster, no group.
    const auto& hostOne = applications[kUserApplications.size()];
    const auto& hostTwo = applications[kUserApplications.size() + 1];
    const auto& systemState = applications[kUserApplications.size() + 2];
    EXPECT_EQ(discovery_testing::describe(hostOne), "HOST1|HOST1|SqlInstance|SQLServer|HOST1||C,E");
    EXPECT_EQ(componentNames(hostOne), (std::vector<std::string>{"\\HOST1\\master", "db1", "db2"}));
    EXPECT_EQ(discovery_testing::describe(hostTwo), "HOST2|HOST2|SqlInstance|SQLServer|HOST2||E");
    EXPECT_EQ(componentNames(hostTwo), (std::vector<std::string>{"\\HOST2\\master", "sales"}));
    // The system state is named by the host's DNS name and holds the boot volume.
    EXPECT_EQ(discovery_testing::describe(systemState), dnsName() + "||SystemState|SystemState|||C");
    // The component carries the full volume name, while the description above shows the same
    // volume as C.
    EXPECT_EQ(componentNames(systemState), std::vector<std::string>{discovery_testing::kVolumeC});

    // Without a boot volume the system state's component has no name and it holds no volume.
    diskManager_.bootVolume.clear();
    VssRequestor::ApplicationList again;
    // Called directly on a new requestor: building the system state needs the computer name and
    // the disk manager, not the writers.
    ASSERT_EQ(ApplicationVssRequestor().discoverSystemStateApplication(again), 0);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(discovery_testing::describe(again[0]), dnsName() + "||SystemState|SystemState|||");
    // The component is added even when the boot volume is empty, so there is one component with an
    // empty name rather than none.
    EXPECT_EQ(componentNames(again[0]), std::vector<std::string>{""});
}

// Narrowing needs a filter with the Hyper-V writer as its single key, spelled exactly. The other
// filters leave the full list, even the one that names just the SQL writer.
TEST_F(ApplicationVssRequestorTest, OnlyAFilterOfTheHyperVWriterAloneNarrowsTheWriters)
{
    // Entries 2 and 3 are the two virtual machines. An empty value under the Hyper-V key leaves
    // both in.
    const std::vector<std::string> onlyMachines = {kUserApplications[2], kUserApplications[3]};
    using Filter = ApplicationVssRequestor::WriterFilter;
    struct Case {
        const char* label;
        Filter filter;
        std::vector<std::string> expected;
    } cases[] = {
        {"the Hyper-V writer alone", Filter{{"Microsoft Hyper-V VSS Writer", {}}}, onlyMachines},
        {"two keys", Filter{{"Microsoft Hyper-V VSS Writer", {}}, {"SqlServerWriter", {}}}, kUserApplications},
        {"another writer alone", Filter{{"SqlServerWriter", {}}}, kUserApplications},
        {"the Hyper-V writer in other letters", Filter{{"microsoft hyper-v vss writer", {}}}, kUserApplications},
        {"none", Filter{}, kUserApplications},
    };
    for (const Case& c : cases) {
        // A new requestor for each case, because a narrowing outlives the call that made it, as
        // the check after the loop shows.
        ApplicationVssRequestor requestor;
        VssRequestor::ApplicationList applications;
        ASSERT_EQ(requestor.discoverApplications(applications, false, false, c.filter), 0) << c.label;
        EXPECT_EQ(describeAll(applications), c.expected) << c.label;
    }

    // A filter that changes nothing leaves an earlier narrowing in place.
    ApplicationVssRequestor narrowed;
    // Two lists, so that the second holds the result of the second call alone.
    VssRequestor::ApplicationList first, second;
    ASSERT_EQ(narrowed.discoverApplications(first, false, false, cases[0].filter), 0);
    ASSERT_EQ(narrowed.discoverApplications(second, false, false, cases[1].filter), 0);
    // The two-key filter gives the full list on a new requestor; here it still finds just the
    // machines, because the first call narrowed this one.
    EXPECT_EQ(describeAll(second), onlyMachines);

    // A job's one Hyper-V item narrows the writers to its machine; two items leave them alone.
    BackupItem machine;
    machine.setType("Microsoft Hyper-V VSS Writer");
    // The item's path holds the machine's identifier, and that picks VM Two out of the two
    // machines.
    machine.setPath(kVmTwo);
    BackupItem database;
    database.setType("SqlServerWriter");
    struct ItemCase {
        std::vector<BackupItem> items;
        std::vector<std::string> expected;
    } itemCases[] = {
        {{machine}, {kUserApplications[3]}},
        {{machine, database}, kUserApplications},
    };
    for (const ItemCase& c : itemCases) {
        ApplicationVssRequestor requestor;
        VssRequestor::ApplicationList applications;
        // Passes backup items instead of a filter. The single machine item leaves one application,
        // and adding the SQL item brings back the full list.
        ASSERT_EQ(requestor.discoverApplications(applications, false, false, c.items), 0);
        EXPECT_EQ(describeAll(applications), c.expected);
    }
}

// Forces the gathering of the writers to fail and checks the return code, the list and the error
// text.
TEST_F(ApplicationVssRequestorTest, AFailedGatheringAppendsNothingAndSaysWhy)
{
    ASSERT_TRUE(platform::testing::writeVssAsyncOutcomes(root_.path(), "GatherWriterMetadata=0x80042318\n"));
    ApplicationVssRequestor requestor;
    VssRequestor::ApplicationList applications;
    // The literal is too large for a signed int, so it is cast to the negative value that the same
    // bits have as an HRESULT.
    EXPECT_EQ(requestor.discoverApplications(applications, 0, false, true), static_cast<int>(0x80042318u));
    // Empty although the last argument asks for the system state too, which could be built without
    // writers: the failure ends the discovery before anything is appended.
    EXPECT_TRUE(applications.empty());
    EXPECT_EQ(requestor.getErrorMsg(), "VSS Error: VSS_E_WRITER_INFRASTRUCTURE");

    std::vector<std::string> names;
    // A second call on the same requestor reports the code again, rather than success with no
    // names.
    EXPECT_EQ(requestor.getWriterNames(names), static_cast<int32_t>(0x80042318u));
    EXPECT_TRUE(names.empty());
    // The same text is kept once.
    EXPECT_EQ(requestor.getErrorMsg(), "VSS Error: VSS_E_WRITER_INFRASTRUCTURE");
}

// Shows that a successful gathering is kept for the lifetime of the requestor.
TEST_F(ApplicationVssRequestorTest, WriterNamesAreGatheredOnce)
{
    ApplicationVssRequestor requestor;
    std::vector<std::string> names;
    ASSERT_EQ(requestor.getWriterNames(names), 0);
    // The names come in alphabetical order, and System Writer is not among them.
    EXPECT_EQ(names, (std::vector<std::string>{"Dep Writer", "Microsoft Exchange Writer", "Microsoft Hyper-V VSS Writer",
                                               "Nested Writer", "SqlServerWriter"}));
    // Gathered already: a failing service is not asked again.
    ASSERT_TRUE(platform::testing::writeVssAsyncOutcomes(root_.path(), "GatherWriterMetadata=0x80042318\n"));
    // Emptied so that the count of five below can come from the second call alone.
    names.clear();
    ASSERT_EQ(requestor.getWriterNames(names), 0);
    EXPECT_EQ(names.size(), 5u);
}

// Checks the lookup by application type, and that one discovery serves the later questions.
TEST_F(ApplicationVssRequestorTest, HasApplicationAnswersFromItsFirstDiscovery)
{
    ApplicationVssRequestor requestor;
    // Found although the type is spelled Exchange, so case does not matter here. The next line
    // shows that the discovery behind the answer includes the system state.
    EXPECT_TRUE(requestor.hasApplication("exchange"));
    EXPECT_TRUE(requestor.hasApplication("SystemState"));
    EXPECT_FALSE(requestor.hasApplication("Sharepoint"));
    // The writers are not asked again: the first answer stands.
    ASSERT_TRUE(platform::testing::writeVssAsyncOutcomes(root_.path(), "GatherWriterMetadata=0x80042318\n"));
    // This type was not asked for before the service began to fail, so the answer comes from the
    // kept list and not from a remembered reply.
    EXPECT_TRUE(requestor.hasApplication("SQLServer"));

    // A requestor whose discovery fails finds nothing, and says so.
    ApplicationVssRequestor failing;
    // The failure outcome is still in place for this new requestor. The result false looks the
    // same as a type that is not there; the log line checked next tells the two apart.
    EXPECT_FALSE(failing.hasApplication("Exchange"));
    EXPECT_TRUE(logged("VssApplication: unable to query the VSS writers"));
}

// Needs no fixture, because getSQLInstanceName depends on its text and the current cluster alone.
TEST(SqlInstanceNameTest, TrimmedCapitalsWithoutTheDefaultInstanceOrAsTheClusterSpellsIt)
{
    auto cluster = std::make_shared<cluster_testing::FixedCluster>("CL01", "cl01", "10.0.0.9", Cluster::NodeList{});
    Cluster::HostedApplication instance;
    instance.type = "SQLServer";
    instance.name = "SqlNet\\Sales";
    // With the network name set, the instance can be found by SqlNet\Sales or by SqlNet.
    instance.networkName = "SqlNet";
    instance.kind = Cluster::kSqlFailoverInstance;
    cluster->addHostedApplication(instance);
    Cluster::HostedApplication group;
    group.type = "SQLServer";
    group.name = "AgNode\\Inst";
    // The network name is left empty on purpose, so the lookup has to fall back on the group's
    // name.
    group.groupName = "AgListener";
    group.kind = Cluster::kSqlAvailabilityGroup;
    cluster->addHostedApplication(group);
    Cluster::HostedApplication exchange;
    // Not a SQL Server record: the text mail\db equals its name but comes back in plain capitals,
    // not in the record's spelling.
    exchange.type = "Exchange";
    exchange.name = "Mail\\Db";
    cluster->addHostedApplication(exchange);

    // The texts cover blanks and tabs at both ends, the default instance with and without a
    // cluster, and MSSQLSERVER2, which must stay whole because the default name is merely its
    // beginning.
    struct Case {
        const char* text;
        bool clustered;
        const char* expected;
    } cases[] = {
        {" host1\\mssqlserver ", false, "HOST1"},
        {"\thost1\\inst\n", false, "HOST1\\INST"},
        {"host1\\MSSQLSERVER2", false, "HOST1\\MSSQLSERVER2"},
        {"sqlnet\\sales", true, "SqlNet\\Sales"},
        {"sqlnet", true, "SqlNet\\Sales"},
        // Without a network name, the record's availability group names the instance.
        {"aglistener", true, "AgNode\\Inst"},
        {"mail\\db", true, "MAIL\\DB"},
        {" host1\\mssqlserver ", true, "HOST1"},
    };
    for (const Case& c : cases) {
        // The cluster is shared by the whole process, so it is set for every case, to null where
        // the case has none; otherwise a case would see the one before it.
        Cluster::setInstance(c.clustered ? cluster : nullptr);
        EXPECT_EQ(getSQLInstanceName(c.text), c.expected) << c.text;
    }
    // Keeps the cluster from reaching later tests. The checks above are EXPECTs, which do not
    // leave the function, so this line is reached even when one fails.
    Cluster::setInstance(nullptr);
}

// Checks which component, if there is one, supplies the path for an application that is described
// only by a few fields.
TEST_F(ApplicationVssRequestorTest, ApplicationPathsComeFromTheComponentThatStandsForTheApplication)
{
    // The name is passed for the first two arguments, and the fourth stays empty, so the lookup
    // has to work from name, type, path and full path.
    auto application = [](const std::string& name, const std::string& type, const std::string& path,
                           const std::string& fullPath) {
        return std::make_shared<VssApplication>(name, name, type, "", path, fullPath);
    };
    // The order of the cases matters: they share a requestor, and those that may not query rely on
    // writers gathered by an earlier case. Two cases ask for the same application gone on HOST2
    // and differ in queryIfNeeded alone: true gives HOST2 through master, false gives an empty
    // path.
    struct Case {
        const char* label;
        std::shared_ptr<Application> application;
        bool queryIfNeeded;
        const char* expected;
    } cases[] = {
        {"a file system by its name", application("C:\\", "FileSystem", "", ""), true, "C:\\"},
        {"a database its instance's master answers for", application("gone", "SqlServerWriter", "HOST2", ""), true,
         "HOST2"},
        {"a database by its full path", application("db2", "SqlServerWriter", "HOST1", "\\HOST1\\db2"), false,
         "HOST1"},
        {"without master's help, a database no component stands for",
         application("gone", "SqlServerWriter", "HOST2", ""), false, ""},
        {"a database by its caption, ignoring case",
         application("mailbox DATABASE", "Microsoft Exchange Writer", "", ""), false, kExchangeLogicalPath},
        {"a writer nobody has", application("x", "Other Writer", "", ""), true, ""},
    };
    // Kept for all the cases, so the check before the loop has to come first, while no writers are
    // gathered yet. The same application gives HOST1 inside the loop.
    ApplicationVssRequestor requestor;
    // Nothing gathered and not asked to: no writer answers.
    EXPECT_EQ(requestor.getApplicationPath(cases[2].application, false), "");
    for (const Case& c : cases)
        EXPECT_EQ(requestor.getApplicationPath(c.application, c.queryIfNeeded), c.expected) << c.label;

    // A file system needs no writer; anything else that cannot gather them has no path.
    ASSERT_TRUE(platform::testing::writeVssAsyncOutcomes(root_.path(), "GatherWriterMetadata=0x80042318\n"));
    // A new requestor, because the one above holds its writers already and would not notice the
    // failing service.
    ApplicationVssRequestor failing;
    EXPECT_EQ(failing.getApplicationPath(cases[0].application, true), "C:\\");
    EXPECT_EQ(failing.getApplicationPath(cases[1].application, true), "");
    EXPECT_TRUE(logged("getApplicationPath: Failed to query writer metadata"));
}

// The name matches in any case but as a whole, while the type must be spelled exactly: MSDB
// passes, and masters or the type sqlserverwriter do not.
TEST(SqlSystemDatabaseTest, OnlySqlServerWritersSystemDatabasesInAnyLetters)
{
    struct Case {
        const char* name;
        const char* type;
        bool expected;
    } cases[] = {
        {"MSDB", "SqlServerWriter", true},          {"master", "SqlServerWriter", true},
        {"Model", "SqlServerWriter", true},         {"distribution", "SqlServerWriter", true},
        {"ReportServer", "SqlServerWriter", true},  {"master", "SqlInstance", false},
        {"master", "sqlserverwriter", false},       {"masters", "SqlServerWriter", false},
        {"reportservertempdb", "SqlServerWriter", false},
    };
    // No writers are gathered here: the answer depends on the application's own name and type.
    ApplicationVssRequestor requestor;
    for (const Case& c : cases)
        EXPECT_EQ(requestor.isSqlSystemDatabase(std::make_shared<VssApplication>(c.name, "", c.type, "", "", "")),
                  c.expected)
            << c.name << " " << c.type;
    // A null application is a valid question with the answer false.
    EXPECT_FALSE(requestor.isSqlSystemDatabase(nullptr));
}

// Looks up the files that a database's dependencies bring in, by name and type.
TEST_F(ApplicationVssRequestorTest, DependencyFilesAreTheFileListsOfTheComponentsDependedOn)
{
    ApplicationVssRequestor requestor;
    VssRequestor::ApplicationList applications;
    ASSERT_EQ(requestor.discoverApplications(applications, 0, false, false), 0);
    // Builds an application from name and type alone and turns the file sets into text: path, file
    // pattern, then a digit each for recursive and whole partition. The EXPECT inside also checks
    // that finding no files still returns 0.
    auto fileSets = [&](const std::string& name, const std::string& type) {
        std::vector<std::shared_ptr<FilesetDesc>> sets;
        EXPECT_EQ(requestor.addDependencyFiles(sets, std::make_shared<VssApplication>(name, "", type, "", "", "")), 0);
        std::vector<std::string> lines;
        for (const auto& set : sets)
            lines.push_back(set->getFullPath() + "|" + set->getSpec() + "|" + std::to_string(set->isRecursive()) +
                            std::to_string(set->isWholePartition()));
        return lines;
    };
    // The ending 11 means that both flags are set. The two lines lie on different volumes and must
    // come in this order.
    EXPECT_EQ(fileSets("db1", "SqlServerWriter"), (std::vector<std::string>{"E:\\x\\|x.dat|11", "C:\\y\\|*.log|11"}));
    EXPECT_TRUE(fileSets("db2", "SqlServerWriter").empty());
    // Names and types compare exactly.
    EXPECT_TRUE(fileSets("DB1", "SqlServerWriter").empty());
    EXPECT_TRUE(fileSets("db1", "sqlserverwriter").empty());
}

// Discovers with one requestor and initialises the backup with another, so the second has to
// manage with the applications it is handed.
TEST_F(ApplicationVssRequestorTest, InitialisingABackupOfTheModelsApplicationsGivesThemTheirVolumes)
{
    ApplicationVssRequestor requestor;
    VssRequestor::ApplicationList found;
    ASSERT_EQ(requestor.discoverApplications(found, 0, false, false), 0);
    VssRequestor::ApplicationList chosen;
    for (const auto& entity : found)
        if (entity->getName() == "db1" || entity->getName() == "Mailbox Database")
            chosen.push_back(entity);
    // Guards the selection by name: a changed host model stops the test here instead of leaving
    // the loop below with little or nothing to check.
    ASSERT_EQ(chosen.size(), 2u);
    const GUID talProvider = {0xc78003cb, 0xc172, 0x4e22, {0x8e, 0xba, 0x69, 0x61, 0xb4, 0x5f, 0xf7, 0x55}};
    // The list holds shared pointers, so the volumes read below belong to the same objects that
    // this call was given.
    ASSERT_EQ(ApplicationVssRequestor().initializeComponentsForBackup(chosen, talProvider, true, 0), 0);
    for (const auto& entity : chosen) {
        SCOPED_TRACE(entity->getName());
        auto application = std::dynamic_pointer_cast<Application>(entity);
        std::vector<std::string> volumes;
        for (const std::string& volume : application->getVolumes())
            volumes.push_back(discovery_testing::shortVolume(volume));
        // Sorted because the check is about which volumes there are, not their order.
        std::sort(volumes.begin(), volumes.end());
        const std::vector<std::string> expected =
            entity->getName() == "db1" ? std::vector<std::string>{"C", "E"} : std::vector<std::string>{"E"};
        EXPECT_EQ(volumes, expected);
    }
}

} // namespace
