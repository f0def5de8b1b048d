/*
 * Exercises the operations that take cluster resources offline and online, move them between
 * groups, and change their dependencies and possible owners. The fixture describes a small cluster
 * in text files; a test rewrites a resource's file, often with an outcome line that sets how a
 * method call answers, runs the operation and then reads the state, the associations, the log and
 * the recorded pauses. The thread through it is the generic failure 0x80041001, after which the
 * cluster is looked at again before success or failure is reported. Two helper classes stand in
 * for the bus-rescan lock and the clock.
 */
#include "hostagents/zurozira/cluster/cluster_resource_operations.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/wmi_types.h"
#include "hostagents/zurozira/cluster/bus_rescan_lock.h"
#include "hostagents/zurozira/cluster/cluster_sql_resources.h"
#include "hostagents/zurozira/cluster/tests/cluster_files_host.h"
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A cluster of NODE1 and NODE2 with the group "SQL Server (INST)" holding its SQL Server resource (online) and the
// group "Available Storage" (GroupType 2) holding the disk "Cluster Disk 2" (online); the test adds resources.
class ClusterResourceOperationsTest : public cluster_testing::ClusterFilesHost {
protected:
    void SetUp() override
    {
        ClusterFilesHost::SetUp();
        write("cluster/cluster.conf", "name=CL01\n");
        write("cluster/nodes/1.conf", "name=NODE1\n");
        write("cluster/nodes/2.conf", "name=NODE2\n");
        write("cluster/groups/sql.conf", "name=SQL Server (INST)\ntype=9999\nowner=NODE1\n");
        write("cluster/groups/storage.conf", "name=Available Storage\ntype=2\nowner=NODE2\n");
        write("cluster/resources/sql.conf",
              "name=SQL Server (INST)\ntype=SQL Server\ngroup=SQL Server (INST)\nowner=NODE1\n");
        write("cluster/resources/disk2.conf",
              "name=Cluster Disk 2\ntype=Physical Disk\ngroup=Available Storage\nowner=NODE2\n");
        // The requestor is built with the fixture, before SetUp has written anything, and connects
        // only once the files are there. A fatal failure at this point keeps the test body from
        // running without a connection.
        ASSERT_TRUE(requestor_.connect());
    }
    void TearDown() override
    {
        // Faults belong to the platform and not to the fixture, so one left by a test that ended
        // early would reach the next test.
        platform::clearFaults();
        ClusterFilesHost::TearDown();
    }

    // Writes a resource of the test, "Disk", online in the group with the further lines.
    void disk(const std::string& lines, const std::string& group = "Available Storage")
    {
        // Each call replaces the whole file, so the state and outcomes of an earlier case are
        // gone. The text in lines has to bring its own line ends. No owner is written here, which
        // lets a later check see the owner node come from the group.
        write("cluster/resources/disk.conf", "name=Disk\ntype=Physical Disk\ngroup=" + group + "\n" + lines);
    }
    std::shared_ptr<WmiInstance> resource(const std::string& name)
    {
        std::shared_ptr<WmiInstance> found = getClusterResourceByName(name);
        // A miss is recorded and null is handed back, so callers that go on to use the instance
        // check it themselves. The fatal form of the check would not compile in a function that
        // returns a value.
        EXPECT_TRUE(found) << name;
        return found;
    }
    // The names of the resources associated with the resource through the association class.
    std::vector<std::string> associated(const std::string& name, const std::string& assocClass)
    {
        std::vector<std::string> names;
        std::shared_ptr<WmiEnumerator> found =
            requestor_.associatorsOf(clusterResourcePath(name), assocClass, "", "", "", "", "");
        // The walk ends at the first null instance. A null enumerator gives an empty list, just as
        // one without entries does.
        while (std::shared_ptr<WmiInstance> each = found ? found->next(-1) : nullptr)
            names.push_back(each->getStringProperty("Name"));
        return names;
    }
    int64_t sleptMs() const
    {
        // The total runs from the start of the test, so a test that has waited before must
        // subtract an earlier reading.
        int64_t total = 0;
        for (milliseconds each : clock_.sleeps())
            total += each.count();
        return total;
    }
    // Whether a line holds the text; "WARN ", "INFO " or "DEBUG " before it asks for that level too.
    bool logged(std::string text)
    {
        std::string level;
        for (const char* each : {"WARN ", "INFO ", "DEBUG "})
            if (text.rfind(each, 0) == 0) {
                // For "WARN offlineClusterResource" the level becomes "WARN", without its blank,
                // and five characters are erased, so that the search starts from
                // "offlineClusterResource".
                level = std::string(each, std::strlen(each) - 1);
                text.erase(0, level.size() + 1);
            }
        const std::string all = log_.text();
        // Every place where the text occurs is tried, since the first may stand in a line of
        // another level. An empty text is found at position 0 and passes at once, which is how
        // table rows with no expected line get through.
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            const size_t line = all.rfind('\n', at);
            // The part of the line between its start and the match must hold "-WARN" when WARN was
            // asked for, and just a "-" when no level was. A match at the very beginning of the
            // log has nothing before it and passes without this check.
            const size_t start = line == std::string::npos || line + 1 > at ? 0 : line + 1;
            if (at == 0 || all.substr(start, at - start).find("-" + level) != std::string::npos)
                return true;
        }
        return false;
    }
    // Takes seconds and gives the milliseconds a clock records, so pauses({1, 3}) compares
    // directly with recorded sleeps of 1000 and 3000 ms.
    static std::vector<milliseconds> pauses(std::initializer_list<int> seconds)
    {
        std::vector<milliseconds> out;
        for (int each : seconds)
            out.push_back(milliseconds(each * 1000));
        return out;
    }

    // Members are built in the order declared and destroyed in reverse, so the clock is there
    // before the requestor and goes after it.
    platform::testing::FakeClock clock_;
    WmiRequestor requestor_{"root\\mscluster", "", ""};
};

TEST_F(ClusterResourceOperationsTest, OfflineAndOnlineActOnTheStateAndCheckWhatAFailedCallDid)
{
    // Only the generic failure 0x80041001 leads to re-reads, the first after 1 s and the others 3
    // s apart: "after 5" expects 1 + 3 + 3 + 3 + 3 = 13 s and "after 2" expects 4 s. With
    // 0x80041003 the call fails without a pause, although the state has already become 130. A
    // failed resource, state 4, can be brought online but not taken offline.
    struct Case {
        const char* what;
        const char* lines;
        bool online;
        int result;
        const char* state; // State afterwards
        std::vector<milliseconds> sleeps;
        const char* line;
    } cases[] = {
        // A TakeOffline call would fail: success shows that none was made.
        {"already offline", "state=3\noutcome.TakeOffline=0x80041003\n", false, 0, "3", {},
         "WARN offlineClusterResource - Cluster resource MSCluster_Resource.Name=\"Disk\" is already offline\n"},
        {"failed, taken offline", "state=4\n", false, -1, "4", {},
         "WARN offlineClusterResource - Cluster resource MSCluster_Resource.Name=\"Disk\" is not in proper state 4\n"},
        {"failed, brought online", "state=4\n", true, 0, "2", {}, ""},
        {"already online", "outcome.BringOnline=0x80041003\n", true, 0, "2", {},
         "onlineClusterResource - Cluster resource MSCluster_Resource.Name=\"Disk\" is already online"},
        {"online at the fifth re-read", "state=3\noutcome.BringOnline=0x80041001 after 5\n", true, 0, "2",
         pauses({1, 3, 3, 3, 3}),
         "INFO onlineClusterResource - BringOnline for resource MSCluster_Resource.Name=\"Disk\" failed. Still it had "
         "came online\n"},
        {"online pending for ever", "state=3\noutcome.BringOnline=0x80041001 never\n", true, -1, "129",
         pauses({1, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}),
         "INFO onlineClusterResource - Cluster resource MSCluster_Resource.Name=\"Disk\" new state 129\n"},
        {"offline at the second re-read", "outcome.TakeOffline=0x80041001 after 2\n", false, 0, "3", pauses({1, 3}),
         "INFO offlineClusterResource - TakeOffline for resource MSCluster_Resource.Name=\"Disk\" failed. Still the "
         "resource has gone offline\n"},
        {"other failure, no re-read", "outcome.TakeOffline=0x80041003 after 1\n", false, -1, "130", {},
         "WARN offlineClusterResource - Could not execute TakeOffline for resource MSCluster_Resource.Name=\"Disk\". "
         "Error code = 0x80041003\n"},
        // Initializing until its third read: two pauses before TakeOffline is called.
        {"initializing first", "state=1\npending.state=2\npending.after=3\n", false, 0, "3", pauses({3, 3}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        disk(c.lines);
        // The rows log about the same resource, so a line left from an earlier row could otherwise
        // satisfy this one.
        ASSERT_TRUE(log_.clear());
        // The clock keeps its pauses through the whole loop. The reading is taken ahead of the
        // lookup, so a pause made while finding the resource would count against the row too.
        const std::vector<milliseconds> before = clock_.sleeps();
        std::shared_ptr<WmiInstance> found = resource("Disk");
        ASSERT_TRUE(found);
        const int result =
            c.online ? onlineClusterResource(requestor_, found) : offlineClusterResource(requestor_, found);
        EXPECT_EQ(result, c.result) << log_.text();
        // State and group are compared as one text, so this also proves that the resource stayed
        // in its group.
        EXPECT_EQ(shown("Disk"), std::string(c.state) + " Available Storage");
        const std::vector<milliseconds> all = clock_.sleeps();
        // Cuts off the pauses of earlier rows. When "online pending for ever" starts, five are
        // recorded already, so its own begin at index 5.
        EXPECT_EQ(std::vector<milliseconds>(all.begin() + before.size(), all.end()), c.sleeps);
        EXPECT_TRUE(logged(c.line)) << log_.text();
    }
}

TEST_F(ClusterResourceOperationsTest, OfflineAndOnlineRefuseAMissingResource)
{
    EXPECT_EQ(offlineClusterResource(requestor_, nullptr), -1);
    EXPECT_EQ(onlineClusterResource(requestor_, nullptr), -1);
    EXPECT_TRUE(logged("WARN offlineClusterResource - input is null\n"));
    EXPECT_TRUE(logged("WARN onlineClusterResource - input is null\n"));
    // A resource gone since it was read: six reads 3 s apart, then failure without a method call.
    disk("");
    std::shared_ptr<WmiInstance> found = resource("Disk");
    // Removed only after the read: the call gets an instance that still looks whole, and a fresh
    // read is what finds the resource gone.
    remove("cluster/resources/disk.conf");
    EXPECT_EQ(onlineClusterResource(requestor_, found), -1);
    // Six reads have five pauses between them; none follows the last.
    EXPECT_EQ(clock_.sleeps(), pauses({3, 3, 3, 3, 3}));
}

TEST_F(ClusterResourceOperationsTest, ChangeResourceGroupMovesOfflineAndLeavesItThereWithoutTheFlag)
{
    // The group it is in, named in other letter case: nothing happens, State included.
    EXPECT_EQ(changeResourceGroup(requestor_, resource("SQL Server (INST)"), "sql server (inst)", true), 0);
    EXPECT_EQ(shown("SQL Server (INST)"), "2 SQL Server (INST)");
    EXPECT_TRUE(logged("INFO changeResourceGroup - resource SQL Server (INST) is already is group sql server (inst)\n"));

    disk("");
    EXPECT_EQ(changeResourceGroup(requestor_, resource("Disk"), "SQL Server (INST)", false), 0) << log_.text();
    // The disk began online, so state 3 shows that it was taken offline for the move and that,
    // with the flag false, nothing brought it back.
    EXPECT_EQ(shown("Disk"), "3 SQL Server (INST)");
    // Reads the stored file itself, so the move is seen in the cluster's files and not just in
    // what the queries answer.
    std::ifstream file(fs::path(wmi_.root()) / "cluster/resources/disk.conf");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The line break in front ties the match to the whole key. In the state check below, a line
    // such as "pending.state=3" would not be accepted.
    EXPECT_NE(text.find("\ngroup=SQL Server (INST)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nstate=3\n"), std::string::npos) << text;
    std::shared_ptr<WmiEnumerator> groups = requestor_.associatorsOf(clusterResourcePath("Disk"), "MSCluster_ResourceGroup");
    std::shared_ptr<WmiInstance> group = groups ? groups->next(-1) : nullptr;
    ASSERT_TRUE(group);
    EXPECT_EQ(group->getStringProperty("Name"), "SQL Server (INST)");
    EXPECT_EQ(resource("Disk")->getStringProperty("OwnerNode"), "NODE1"); // the new group's node
    // Calls that succeed need no waiting. With the list known to be empty here, the next step can
    // compare all of it.
    EXPECT_TRUE(clock_.sleeps().empty());

    // MoveToNewGroup answering the generic failure while the move shows at the second re-read; brought online.
    disk("outcome.MoveToNewGroup=0x80041001 after 2\n");
    ASSERT_TRUE(log_.clear());
    EXPECT_EQ(changeResourceGroup(requestor_, resource("Disk"), "SQL Server (INST)", true), 0) << log_.text();
    EXPECT_EQ(shown("Disk"), "2 SQL Server (INST)");
    // Both pauses belong to the re-reads after MoveToNewGroup; taking the disk offline before and
    // bringing it online after add none.
    EXPECT_EQ(clock_.sleeps(), pauses({1, 3}));
    EXPECT_TRUE(logged("WARN changeResourceGroup - MoveToNewGroup for resource Disk to new group=SQL Server (INST) "
                       "failed. Still the resource has moved to new group\n"));
}

TEST_F(ClusterResourceOperationsTest, ChangeResourceGroupFailsWhereTheResourceOrItsGroupFails)
{
    // In no group: six lookups, 3 s after each.
    write("cluster/resources/disk.conf", "name=Disk\ntype=Physical Disk\n");
    // The file is written directly above because disk() puts in a group line each time.
    EXPECT_EQ(changeResourceGroup(requestor_, resource("Disk"), "SQL Server (INST)", true), -1);
    // This is 6 × 3000 ms. Unlike the re-reads of a missing resource, the last lookup is followed
    // by a pause as well.
    EXPECT_EQ(sleptMs(), 18000);
    EXPECT_TRUE(logged("WARN changeResourceGroup - Couldn't retrieve MSCluster_ResourceGroup for resource: Disk\n"));
    // State 2 shows that the group is looked up before the resource is taken offline, so a failure
    // here leaves the resource running. The text ends in a blank because the group is empty.
    EXPECT_EQ(shown("Disk"), "2 ");

    // The rows follow the steps of a move: take offline, move, wait for the move to show, bring
    // online. The expected state tells how far each one got: still online in the old group,
    // offline in the old group twice, and offline in the new group when only the last step failed.
    struct Case {
        const char* lines;
        const char* state;
        const char* line;
    } cases[] = {
        {"outcome.TakeOffline=0x80041003\n", "2 Available Storage",
         "WARN changeResourceGroup - Failed to offline resource Disk\n"},
        {"outcome.MoveToNewGroup=0x80041002\n", "3 Available Storage",
         "WARN changeResourceGroup - Could not execute MoveToNewGroup for resource Disk, new group=SQL Server (INST). "
         "Error code = 0x80041002\n"},
        {"outcome.MoveToNewGroup=0x80041001 never\n", "3 Available Storage",
         "WARN changeResourceGroup - Failed move resource Disk to new group SQL Server (INST)\n"},
        {"outcome.BringOnline=0x80041003\n", "3 SQL Server (INST)",
         "WARN changeResourceGroup - Failed to online resource Disk\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        disk(c.lines);
        ASSERT_TRUE(log_.clear());
        EXPECT_EQ(changeResourceGroup(requestor_, resource("Disk"), "SQL Server (INST)", true), -1);
        // Nothing is undone.
        EXPECT_EQ(shown("Disk"), c.state);
        EXPECT_TRUE(logged(c.line)) << log_.text();
    }
    // A group the cluster does not have is refused by it.
    disk("");
    // The log is not cleared for this call, but none of the rows sets the code 0x80071395, so the
    // line found must come from here.
    EXPECT_EQ(changeResourceGroup(requestor_, resource("Disk"), "No Such Group", false), -1);
    EXPECT_TRUE(logged("Error code = 0x80071395\n")) << log_.text();
}

// A bus-rescan lock over a shared mutex that counts its holds and releases.
class CountingBusRescanLock : public BusRescanLock {
public:
    int lockBusRescan() override
    {
        // A shared hold lets other shared holders in and keeps an exclusive one out. Counting
        // comes after it, so locks tells of holds obtained and not merely asked for.
        mutex.lock_shared();
        ++locks;
        return 0;
    }
    int unlockBusRescan() override
    {
        ++unlocks;
        mutex.unlock_shared();
        return 0;
    }
    // Public, so that a test can try for the mutex itself and need not rely on the counters.
    std::shared_mutex mutex;
    // Plain integers, meant for calls from one thread: shared holders do not exclude each other,
    // so the mutex would not guard the counting.
    int locks = 0;
    int unlocks = 0;
};

// A clock whose sleeps run a test's check first and pass at once.
class CheckingClock : public platform::Clock {
public:
    // The clock in use is read in the initializer list, ahead of setClock in the body. The other
    // way round before_ would point to this object, and the destructor would put back a clock that
    // is going away.
    explicit CheckingClock(std::function<void()> check) : check_(std::move(check)), before_(&platform::clock())
    {
        platform::setClock(this);
    }
    // Puts back whatever clock was set at construction, so clocks set on top of each other have to
    // go in reverse order.
    ~CheckingClock() override { platform::setClock(before_); }
    std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steadyNow() override { return std::chrono::steady_clock::now(); }
    // The length asked for is dropped and no other clock hears of the call, so these pauses do not
    // appear in clock_.sleeps().
    void sleepFor(milliseconds) override { check_(); }

private:
    std::function<void()> check_;
    platform::Clock* before_;
};

TEST_F(ClusterResourceOperationsTest, AddResourceDependencyMovesTheDependencyAndHoldsTheRescanLockShared)
{
    CountingBusRescanLock lock;
    // The operations reach the lock through this pointer while the lock itself is a local, so the
    // pointer must be reset before the function ends. The checks in this test are EXPECTs, which
    // go on after a failure and so do not skip the reset in the last line.
    setBusRescanLock(&lock);
    EXPECT_EQ(addResourceDependency(resource("SQL Server (INST)"), resource("Cluster Disk 2")), 0) << log_.text();
    // The disk began in Available Storage, and a dependency needs both resources in one group, so
    // it was moved first. State 2 shows that it was brought online again afterwards.
    EXPECT_EQ(shown("Cluster Disk 2"), "2 SQL Server (INST)");
    EXPECT_EQ(associated("Cluster Disk 2", "MSCluster_ResourceToDependentResource"),
              std::vector<std::string>{"SQL Server (INST)"});
    // One hold spans the move and the new dependency; a hold for each step would count two.
    EXPECT_EQ(lock.locks, 1);
    EXPECT_EQ(lock.unlocks, 1);

    // While the dependency is checked after the generic failure, no exclusive holder gets the lock.
    int pausesWhileHeld = 0;
    // Means something only together with pausesWhileHeld: had no pause occurred, this would stay 0
    // without having tested anything.
    int exclusiveTaken = 0;
    {
        // Lives only in this block. At its end the fixture's clock is back, and the failing rows
        // further down make their pauses on that one.
        CheckingClock clock([&] {
            ++pausesWhileHeld;
            if (lock.mutex.try_lock()) {
                ++exclusiveTaken;
                lock.mutex.unlock();
            }
        });
        disk("");
        // With "done" the dependency is made although the call reports the generic failure; with
        // "none", used below, the same code is reported and nothing is made. The first ends in
        // success, the second in -1.
        write("cluster/resources/sql.conf", "name=SQL Server (INST)\ntype=SQL Server\ngroup=SQL Server (INST)\n"
                                            "outcome.AddDependency=0x80041001 done\n");
        EXPECT_EQ(addResourceDependency(resource("SQL Server (INST)"), resource("Disk")), 0) << log_.text();
    }
    EXPECT_EQ(pausesWhileHeld, 1);
    EXPECT_EQ(exclusiveTaken, 0);
    EXPECT_TRUE(logged("INFO AddDependency for resource=MSCluster_Resource.Name=\"Disk\" on "
                       "resource=MSCluster_Resource.Name=\"SQL Server (INST)\" failed. Still the dependency is created\n"));

    // Released on every failure too.
    struct Case {
        // The first two rows fail when the dependency is added, the third earlier, in the move,
        // because the disk cannot be taken offline. The lock has to be given back on both paths.
        const char* sqlLines;
        const char* diskLines;
    } failures[] = {
        {"outcome.AddDependency=0x80041003\n", ""},
        {"outcome.AddDependency=0x80041001 none\n", ""},
        {"", "outcome.TakeOffline=0x80041003\n"},
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(std::string(c.sqlLines) + c.diskLines);
        write("cluster/resources/sql.conf",
              std::string("name=SQL Server (INST)\ntype=SQL Server\ngroup=SQL Server (INST)\n") + c.sqlLines);
        disk(c.diskLines);
        // The successful calls above have been counted too, so each row starts again from zero.
        lock.locks = lock.unlocks = 0;
        EXPECT_EQ(addResourceDependency(resource("SQL Server (INST)"), resource("Disk")), -1);
        EXPECT_EQ(lock.locks, 1);
        EXPECT_EQ(lock.unlocks, 1);
        // An exclusive hold can be had only when no shared one is left, which the counters alone
        // would not prove. It is given back at once so that the next row can take the lock again.
        EXPECT_TRUE(lock.mutex.try_lock());
        lock.mutex.unlock();
    }
    EXPECT_TRUE(logged("WARN addResourceDependency - failed to move resource Disk to group SQL Server (INST)\n"));
    EXPECT_EQ(addResourceDependency(nullptr, resource("Disk")), -1);
    setBusRescanLock(nullptr);
}

TEST_F(ClusterResourceOperationsTest, RemovingDependenciesChecksWhatAFailedCallDid)
{
    disk("", "SQL Server (INST)");
    write("cluster/resources/sql.conf", "name=SQL Server (INST)\ntype=SQL Server\ngroup=SQL Server (INST)\n"
                                        "dependson=Disk\noutcome.RemoveDependency=0x80041001 done\n");
    // The answer is 0 although the call failed, because the first check after 1 s finds the
    // dependency gone. The failed call still leaves a warning in the log.
    EXPECT_EQ(removeResourceDependency(requestor_, resource("SQL Server (INST)"), resource("Disk")), 0);
    EXPECT_TRUE(associated("Disk", "MSCluster_ResourceToDependentResource").empty());
    EXPECT_TRUE(logged("WARN removeResourceDependency - Could not execute RemoveDependency for "
                       "resource=MSCluster_Resource.Name=\"Disk\" on resource=MSCluster_Resource.Name=\"SQL Server "
                       "(INST)\". Error code = 0x80041001\n"));
    EXPECT_EQ(clock_.sleeps(), pauses({1}));

    // The dependency staying: 1 s and 21 checks 3 s apart, then failure.
    write("cluster/resources/sql.conf", "name=SQL Server (INST)\ntype=SQL Server\ngroup=SQL Server (INST)\n"
                                        "dependson=Disk\noutcome.RemoveDependency=0x80041001 none\n");
    // The clock already holds the 1 s of the first removal, hence the difference: 1000 + 21 × 3000
    // = 64000 ms.
    const int64_t before = sleptMs();
    EXPECT_EQ(removeResourceDependency(requestor_, resource("SQL Server (INST)"), resource("Disk")), -1);
    EXPECT_EQ(sleptMs() - before, 64000);
    EXPECT_EQ(associated("Disk", "MSCluster_ResourceToDependentResource"), std::vector<std::string>{"SQL Server (INST)"});
}

TEST_F(ClusterResourceOperationsTest, RemoveResourceDependenciesFreesOnlyWhatDependsOnTheResource)
{
    // Without related resources there is nothing to remove.
    EXPECT_EQ(removeResourceDependencies(requestor_, resource("Cluster Disk 2")), 0);

    // Disk depends on Cluster Disk 2 itself and the SQL Server resource depends on it: only the latter goes.
    disk("dependson=Cluster Disk 2\n", "SQL Server (INST)");
    // Puts the second disk into the SQL Server group as well, so that all three linked resources
    // share one group.
    write("cluster/resources/disk2.conf", "name=Cluster Disk 2\ntype=Physical Disk\ngroup=SQL Server (INST)\n");
    write("cluster/resources/sql.conf",
          "name=SQL Server (INST)\ntype=SQL Server\ngroup=SQL Server (INST)\ndependson=Disk\n");
    EXPECT_EQ(removeResourceDependencies(requestor_, resource("Disk")), 0) << log_.text();
    // The association yields the resources at both ends: those that depend on Disk and those Disk
    // depends on. That Cluster Disk 2 is still listed proves that the removal tells the two
    // directions apart and does not simply free everything the query returns.
    EXPECT_EQ(associated("Disk", "MSCluster_ResourceToDependentResource"), std::vector<std::string>{"Cluster Disk 2"});
    EXPECT_TRUE(logged("DEBUG found dependent resource MSCluster_Resource.Name=\"SQL Server (INST)\" of resource "
                       "MSCluster_Resource.Name=\"Disk\"\n"));

    // A dependent the cluster will not free stops the removal with its failure.
    write("cluster/resources/sql.conf", "name=SQL Server (INST)\ntype=SQL Server\ngroup=SQL Server (INST)\n"
                                        "dependson=Disk\noutcome.RemoveDependency=0x80041003\n");
    // The rewritten file above has put back the dependency that the first removal took away, so
    // there is something to fail on.
    EXPECT_EQ(removeResourceDependencies(requestor_, resource("Disk")), -1);
    EXPECT_TRUE(logged("WARN removeResourceDependencies - Failed to remove resource dependencies of "
                       "resource=MSCluster_Resource.Name=\"SQL Server (INST)\" on resource=MSCluster_Resource.Name="
                       "\"Disk\"\n"));
}

TEST_F(ClusterResourceOperationsTest, TheAvailableStorageGroupIsTheGroupOfType2)
{
    write("cluster/groups/storage.conf", "name=Shared Disks\ntype=2\n");
    // Drops the disk's group line, which named Available Storage, a name no group has after the
    // renaming.
    write("cluster/resources/disk2.conf", "name=Cluster Disk 2\ntype=Physical Disk\n");
    EXPECT_EQ(getAvailableStorageGroupName(requestor_), "Shared Disks");
    write("cluster/groups/storage.conf", "name=Shared Disks\ntype=4\n");
    // With no group of type 2 left, the fixed name comes back although no group is called that
    // here, so a returned name does not prove that the group exists.
    EXPECT_EQ(getAvailableStorageGroupName(requestor_), "Available Storage");
}

TEST_F(ClusterResourceOperationsTest, SetPossibleOwnersRemovesTheNodesLeftOutIgnoringCase)
{
    // Every node kept: a RemovePossibleOwner call would fail, so success shows none was made.
    disk("outcome.RemovePossibleOwner=0x80041003\n");
    EXPECT_EQ(setPossibleOwners(requestor_, resource("Disk"), {"NODE2", "NODE1"}), 0);
    // A file without owner lines makes both nodes possible owners, the state from which each step
    // here starts. The list passed in names the nodes to keep, and its order does not matter.
    EXPECT_EQ(associated("Disk", "MSCluster_ResourceToPossibleOwner"), (std::vector<std::string>{"NODE1", "NODE2"}));

    // The list names NODE1 in other letter case: only NODE2 goes.
    disk("");
    EXPECT_EQ(setPossibleOwners(requestor_, resource("Disk"), {"node1"}), 0) << log_.text();
    EXPECT_EQ(associated("Disk", "MSCluster_ResourceToPossibleOwner"), std::vector<std::string>{"NODE1"});

    // The generic failure with the owner removed all the same.
    disk("outcome.RemovePossibleOwner=0x80041001 done\n");
    EXPECT_EQ(setPossibleOwners(requestor_, resource("Disk"), {"NODE2"}), 0) << log_.text();
    EXPECT_EQ(associated("Disk", "MSCluster_ResourceToPossibleOwner"), std::vector<std::string>{"NODE2"});
    EXPECT_TRUE(logged("WARN setPossibleOwners - RemovePossibleOwner of Node NODE1 for resource Disk failed. Still "
                       "the owner has been removed\n"));

    // A failure the owner list does not contradict stops at once.
    disk("outcome.RemovePossibleOwner=0x80041001 none\n");
    EXPECT_EQ(setPossibleOwners(requestor_, resource("Disk"), {"NODE2"}), -1);
    // Both owners are still listed, so the failure is real; in the step before, the same code came
    // with NODE1 gone and counted as success.
    EXPECT_EQ(associated("Disk", "MSCluster_ResourceToPossibleOwner"), (std::vector<std::string>{"NODE1", "NODE2"}));

    // Without the node list nothing can be judged: a failure, not a success.
    disk("");
    platform::setFault("CreateInstanceEnum", 0x80041001);
    EXPECT_EQ(setPossibleOwners(requestor_, resource("Disk"), {"NODE2"}), -1);
    // Lifted before the owners are read again, so that this check does not run under the fault.
    platform::clearFaults();
    EXPECT_EQ(associated("Disk", "MSCluster_ResourceToPossibleOwner"), (std::vector<std::string>{"NODE1", "NODE2"}));
    EXPECT_EQ(setPossibleOwners(requestor_, nullptr, {}), -1);
}

// A name goes into a WQL literal, where quotes and backslashes have a meaning and must be escaped.
// Put in unescaped, the second name would make the condition read Name='x' OR Name='Cluster Disk
// 2' and bring back that disk.
TEST_F(ClusterResourceOperationsTest, ResourcesAreFoundByTheirExactName)
{
    write("cluster/resources/quoted.conf", "name=Disk 'A' \\ 1\ntype=Physical Disk\n");
    std::shared_ptr<WmiInstance> quoted = getClusterResourceByName("Disk 'A' \\ 1");
    ASSERT_TRUE(quoted);
    EXPECT_EQ(quoted->getStringProperty("Name"), "Disk 'A' \\ 1");
    // A name that would end the literal early finds nothing rather than another resource.
    EXPECT_FALSE(getClusterResourceByName("x' OR Name='Cluster Disk 2"));
    EXPECT_TRUE(logged("WARN getClusterResourceByName - Could not find resource x' OR Name='Cluster Disk 2"));

    // The resource of an object associated with it.
    std::shared_ptr<WmiInstance> group = requestor_.getInstance("MSCluster_ResourceGroup.Name=\"Available Storage\"", 0);
    // Goes from the group to a resource associated with it; Cluster Disk 2 is the only one in
    // Available Storage.
    std::shared_ptr<WmiInstance> member = getClusterResource(requestor_, group);
    ASSERT_TRUE(member);
    EXPECT_EQ(member->getStringProperty("Name"), "Cluster Disk 2");
    std::shared_ptr<WmiInstance> cluster = requestor_.getInstance("MSCluster_Cluster.Name=\"CL01\"", 0);
    EXPECT_FALSE(getClusterResource(requestor_, cluster));
    // The cluster object has no resource, which costs six lookups with 3 s after each. The total
    // covers the whole test, so the lookups that found something, and the one by an unknown name,
    // did not wait at all.
    EXPECT_EQ(sleptMs(), 18000);
    EXPECT_FALSE(refreshClusterResource(requestor_, nullptr));
}

} // namespace
