/*
 * Checks which node of a cluster may run a backup or restore of a given SQL Server or Exchange
 * database. A fixture writes one set of cluster, availability-group and DAG files; tables of cases
 * then go through expectValidation, which builds a validator, asks isAvailableForBackup and
 * compares the answer, the node-state text and the messages. One test renames the local computer
 * so that the same files are judged from the second node, and another takes the cluster's own file
 * away. The last test needs no files and looks only at how a validator collects its messages.
 */
#include "hostagents/zurozira/cluster/cluster_node_validator.h"

#include "hostagents/zurozira/cluster/tests/cluster_files_host.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// The validators on NODE1 of the cluster of ClusterFilesHost. The cluster runs the failover instances SQLVS\INST
// (owned here) and OTHERVS\INST (owned by NODE2), and availability groups: AG1 (listener AGL) whose primary is
// here, AG2 (no listener) whose primary is NODE2, AG3 whose replica here is resolving, AG5 that names this host
// twice, resolving and primary. Its DAG databases: MailDB mounted here, CopyDB healthy here and mounted on NODE2,
// BrokenDB failed here.
class ClusterNodeValidatorTest : public cluster_testing::ClusterFilesHost {
protected:
    void SetUp() override
    {
        // This override hides the base's SetUp from the framework, so it is called by hand, and
        // first, ahead of the helpers and writes that fill the host.
        ClusterFilesHost::SetUp();
        twoNodes();
        installAgent();
        withAccessName("sql1",
                       "name=SQL Server (INST)\ntype=SQL Server\nowner=NODE1\nprivate.VirtualServerName=SQLVS\n"
                       "private.InstanceName=INST\n",
                       "SQLVS", {"10.0.0.50"});
        // Owned by NODE2, so the request that succeeds here for SQLVS must be refused for OTHERVS,
        // and must succeed once the computer is NODE2.
        write("cluster/resources/sql2.conf", "name=SQL Server (OTHER)\ntype=SQL Server\nowner=NODE2\n"
                                             "private.VirtualServerName=OTHERVS\nprivate.InstanceName=INST\n");
        write("cluster/resources/ag.conf", "name=AG1\ntype=SQL Server Availability Group\nowner=NODE1\n");
        // Replica names come in short and fully qualified form and in different letter case:
        // node1.corp.example in AG1 and NODE1 in AG2 must both be taken for this host, or SalesDB
        // would not answer "active" and HrDB "failover". In AG5 the resolving entry stands ahead
        // of the primary one, and the LogDB case expects traces of both.
        write("ag.xml", "<AvailabilityGroups>"
                        "<AvailabilityGroup name=\"AG1\" instanceName=\"DEFAULT\">"
                        "<Databases><Database name=\"SalesDB\"/></Databases>"
                        "<Replicas><Replica name=\"node1.corp.example\" status=\"ACTIVE\"/>"
                        "<Replica name=\"NODE2.corp.example\" status=\"FAILOVER\"/></Replicas>"
                        "<Listeners><Listener name=\"AGL\" ip=\"10.0.0.70\"/></Listeners></AvailabilityGroup>"
                        "<AvailabilityGroup name=\"AG2\" instanceName=\"DEFAULT\">"
                        "<Databases><Database name=\"HrDB\"/></Databases>"
                        "<Replicas><Replica name=\"NODE1\" status=\"FAILOVER\"/>"
                        "<Replica name=\"NODE2\" status=\"ACTIVE\"/></Replicas></AvailabilityGroup>"
                        "<AvailabilityGroup name=\"AG3\" instanceName=\"DEFAULT\">"
                        "<Databases><Database name=\"OpsDB\"/></Databases>"
                        "<Replicas><Replica name=\"NODE1\" status=\"RESOLVING\"/>"
                        "<Replica name=\"NODE2\" status=\"ACTIVE\"/></Replicas></AvailabilityGroup>"
                        "<AvailabilityGroup name=\"AG5\" instanceName=\"DEFAULT\">"
                        "<Databases><Database name=\"LogDB\"/></Databases>"
                        "<Replicas><Replica name=\"NODE1\" status=\"RESOLVING\"/>"
                        "<Replica name=\"NODE1.CORP.EXAMPLE\" status=\"ACTIVE\"/></Replicas></AvailabilityGroup>"
                        "</AvailabilityGroups>");
        // The status of the copy on this host decides the node state: Mounted gives "active",
        // Healthy gives "failover" and FailedAndSuspended gives "failed". CopyDB names its server
        // as node1.corp.example, so its cases also need the qualified name to match NODE1.
        write("dag.xml", "<DAGInfo><DAG name=\"DAG1\"><Databases>"
                         "<Database name=\"MailDB\" copies=\"2\"/><Database name=\"CopyDB\" copies=\"2\"/>"
                         "<Database name=\"BrokenDB\" copies=\"2\"/></Databases><DatabasesCopy>"
                         "<Database copy=\"MailDB\\NODE1\" server=\"NODE1\" status=\"Mounted\"/>"
                         "<Database copy=\"MailDB\\NODE2\" server=\"NODE2\" status=\"Healthy\"/>"
                         "<Database copy=\"CopyDB\\NODE1\" server=\"node1.corp.example\" status=\"Healthy\"/>"
                         "<Database copy=\"CopyDB\\NODE2\" server=\"NODE2\" status=\"Mounted\"/>"
                         "<Database copy=\"BrokenDB\\NODE1\" server=\"NODE1\" status=\"FailedAndSuspended\"/>"
                         "<Database copy=\"BrokenDB\\NODE2\" server=\"NODE2\" status=\"Mounted\"/>"
                         "</DatabasesCopy></DAG></DAGInfo>");
    }
};

// One request and its expected outcome. With exchange set, path and jobType are not read, so those
// rows leave them empty. The messages are compared whole: an empty error means that no message at
// all may be left behind.
struct ValidationCase {
    const char* what;
    bool exchange;
    const char* name;
    const char* path;
    const char* nodeState; // the request's wish
    const char* jobType;
    bool available;
    const char* answeredState; // the node-state text afterwards; it starts as "(untouched)"
    const char* error;
};

// Runs one row against a validator of its own. Messages pile up inside a validator, so sharing one
// between rows would carry the error of one row into the next.
void expectValidation(const ValidationCase& c)
{
    SCOPED_TRACE(c.what);
    std::unique_ptr<ClusterNodeValidator> validator;
    if (c.exchange)
        validator = std::make_unique<ExchangeClusterNodeValidator>(c.name, "Microsoft Exchange Writer", c.nodeState);
    else
        validator = std::make_unique<SqlClusterNodeValidator>(c.name, c.path, "SqlServerWriter", c.nodeState, c.jobType);
    // Still finding this marker afterwards shows that the argument was not written, which an empty
    // start could not tell from an empty answer. It has to stay the same text as kUntouched.
    std::string nodeState = "(untouched)";
    EXPECT_EQ(validator->isAvailableForBackup(nodeState), c.available);
    EXPECT_EQ(nodeState, c.answeredState);
    EXPECT_EQ(validator->getErrorMsg(), c.error);
    // Holds for refused rows too: a refusal shows as an error or as a plain false, not as a
    // warning.
    EXPECT_EQ(validator->getWarningMsg(), "");
}

constexpr const char* kUntouched = "(untouched)";

TEST_F(ClusterNodeValidatorTest, SqlServerInstancesAndAvailabilityGroupItems)
{
    // A failover instance is judged by its owner: asking for "failover" changes nothing and the
    // node state stays untouched. An availability-group item is served only where the replica is
    // primary, so "failover" is refused on the primary and on the secondary alike, with the state
    // reported and no error. The one way past a missing database is a job type of exactly
    // "restore" into a group whose primary is here, as with NewDB in AG1.
    const ValidationCase cases[] = {
        {"failover instance owned here", false, "SQLVS\\INST\\Sales", "SQLVS", "", "backup", true, kUntouched, ""},
        {"failover instance owned here, failover asked", false, "SQLVS\\INST\\Sales", "SQLVS", "failover", "backup",
         true, kUntouched, ""},
        {"failover instance owned by the other node", false, "OTHERVS\\INST\\Sales", "OTHERVS", "", "backup", false,
         kUntouched, ""},
        {"a path in other letter case", false, "sqlvs\\INST\\Sales", "sqlvs", "", "backup", false, kUntouched,
         "Application:sqlvs\\INST\\Sales not found"},
        {"database through the listener", false, "\\AGL\\SalesDB", "AG1", "", "backup", true, "active", ""},
        {"database through a listener the group lacks", false, "\\AGL\\HrDB", "AG2", "", "backup", false, kUntouched,
         "Application:\\AGL\\HrDB not found"},
        {"database in its other group", false, "SalesDB", "AG2", "", "backup", false, kUntouched,
         "Application:SalesDB not found"},
        {"active mode on the primary", false, "SalesDB", "AG1", "active", "backup", true, "active", ""},
        {"active mode on a secondary", false, "HrDB", "AG2", "", "backup", false, "failover", ""},
        {"failover mode on the primary", false, "SalesDB", "AG1", "failover", "backup", false, "active", ""},
        {"failover mode on a secondary", false, "HrDB", "AG2", "FailOver", "backup", false, "failover", ""},
        {"the group itself", false, "AG1", "AG1", "", "backup", true, "active", ""},
        {"a resolving replica here", false, "OpsDB", "AG3", "", "backup", false, "failed",
         "Application:OpsDB is in failed state"},
        {"a resolving replica here, then the primary", false, "LogDB", "AG5", "", "backup", true, "active",
         "Application:LogDB is in failed state"},
        {"restore into a group whose primary is here", false, "NewDB", "AG1", "", "restore", true, "active", ""},
        {"the same for a backup", false, "NewDB", "AG1", "", "backup", false, kUntouched,
         "Application:NewDB not found"},
        {"restore into a group whose primary is elsewhere", false, "NewDB", "AG2", "", "restore", false, kUntouched,
         "Application:NewDB not found"},
        {"restore in other letter case is no restore", false, "NewDB", "AG1", "", "Restore", false, kUntouched,
         "Application:NewDB not found"},
    };
    for (const ValidationCase& c : cases)
        expectValidation(c);
    // The log holds the lines of all rows, so a single hit proves that the restore of NewDB wrote
    // this line and that the backup row with the same name and path did not.
    EXPECT_EQ(count("SqlClusterNodeValidator::isAvailableForBackup - Application NewDB path AG1 not found. But we can "
                    "restore as this is active node"),
              1u)
        << log_.text();
    EXPECT_NE(log_.text().find("SQLClusterValidator: Application:OpsDB is in failed state\n"), std::string::npos);
    // The logged name ends at the instance: the request said SQLVS\INST\Sales, and the database
    // part is not in the line.
    EXPECT_NE(log_.text().find("SQLClusterValidator: FOC appname SQLVS\\INST apppath SQLVS"), std::string::npos);
}

TEST_F(ClusterNodeValidatorTest, ExchangeDatabaseCopies)
{
    // An empty wish accepts a mounted or a healthy copy, while a given one must fit, letter case
    // aside: "failover" is refused for the mounted MailDB and "Failover" accepted for the healthy
    // CopyDB. The node state is reported even with a refusal, except for an unknown database,
    // which leaves it untouched.
    const ValidationCase cases[] = {
        {"mounted copy here, no wish", true, "MailDB", "", "", "", true, "active", ""},
        {"mounted copy here, name in other letter case", true, "maildb", "", "active", "", true, "active", ""},
        {"mounted copy here, failover asked", true, "MailDB", "", "failover", "", false, "active", ""},
        {"healthy copy here, failover asked", true, "CopyDB", "", "Failover", "", true, "failover", ""},
        {"healthy copy here, another wish", true, "CopyDB", "", "active", "", false, "failover", ""},
        {"healthy copy here, no wish", true, "CopyDB", "", "", "", true, "failover", ""},
        {"failed copy here", true, "BrokenDB", "", "", "", false, "failed", "Application:BrokenDB is in failed state"},
        {"no such database", true, "Gone", "", "", "", false, kUntouched, "Application:Gone is not found"},
    };
    for (const ValidationCase& c : cases)
        expectValidation(c);
    EXPECT_NE(log_.text().find("ExchangeValidator: Application:BrokenDB is in failed state\n"), std::string::npos);
}

TEST_F(ClusterNodeValidatorTest, SeenFromTheOtherNode)
{
    // Only the local computer's name changes; owners, replicas and copies stay as SetUp wrote
    // them. The answers therefore turn round: SalesDB goes from "active" to "failover" and HrDB
    // from "failover" to "active".
    write("computer.conf", "name=NODE2\ndomain=corp.example\n");
    const ValidationCase cases[] = {
        {"failover instance owned here", false, "OTHERVS\\INST\\Sales", "OTHERVS", "", "backup", true, kUntouched, ""},
        {"secondary here", false, "SalesDB", "AG1", "", "backup", false, "failover", ""},
        {"primary here", false, "HrDB", "AG2", "", "backup", true, "active", ""},
        {"restore into a group whose primary is here", false, "NewDB", "AG2", "", "restore", true, "active", ""},
        {"mounted copy here", true, "CopyDB", "", "", "", true, "active", ""},
    };
    for (const ValidationCase& c : cases)
        expectValidation(c);
}

TEST_F(ClusterNodeValidatorTest, WithoutAClusterPicture)
{
    // Both validators must refuse without this file, although ag.xml and dag.xml still list the
    // databases. They differ in what they tell: the SQL Server one leaves a message, the Exchange
    // one just answers false.
    remove("cluster/cluster.conf");
    const ValidationCase cases[] = {
        {"SQL Server", false, "SalesDB", "AG1", "", "backup", false, kUntouched, "Cluster details are not found"},
        {"Exchange", true, "MailDB", "", "", "", false, kUntouched, ""},
    };
    for (const ValidationCase& c : cases)
        expectValidation(c);
}

TEST(ClusterNodeValidatorMessagesTest, ARepeatedMessageIsLoggedNotAdded)
{
    // The capture has to exist before the setters run, or the skip lines checked at the end would
    // not be in it.
    core_testing::LogCapture log;
    ExchangeClusterNodeValidator validator("db", "Microsoft Exchange Writer", "");
    validator.setErrorMsg("first.");
    validator.setErrorMsg("second.");
    // Repeats an earlier message, not the latest one, so comparing with the last message alone
    // would not catch it.
    validator.setErrorMsg("first.");
    validator.setWarningMsg("careful.");
    validator.setWarningMsg("careful.");
    // Messages are joined without a separator, so each has to bring its own full stop.
    EXPECT_EQ(validator.getErrorMsg(), "first.second.");
    EXPECT_EQ(validator.getWarningMsg(), "careful.");
    // Of the two dots at the end, one belongs to the message and one to the log line.
    EXPECT_NE(log.text().find("setErrorMsg: Skipping repeated error message first.."), std::string::npos);
    EXPECT_NE(log.text().find("setWarningMsg: Skipping repeated warning message careful.."), std::string::npos);
}

} // namespace
