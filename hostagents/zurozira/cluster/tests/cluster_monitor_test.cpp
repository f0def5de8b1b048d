/*
 * Tests the cluster monitor over a scripted WMI repository: the application records of its state
 * file and the lines of its resource move log. Building a monitor reads the state file, or makes
 * the records from the cluster picture, and compares the two; start() then logs where each
 * resource runs and listens for events, which add lines and, on this node, change records. One
 * fixture runs the monitor on cluster files; a second, derived from it, uses a monitor that is
 * never started. Clock, time zone, faults and change tracker are replaced for each test and must
 * be put back after it.
 */
#include "hostagents/zurozira/cluster/cluster_monitor.h"

#include "hostagents/platform/cluster_wmi.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/wmi_service_impl.h"
#include "hostagents/zurozira/cluster/cluster_change_tracking.h"
#include "hostagents/zurozira/cluster/cluster_resource_operations.h"
#include "hostagents/zurozira/cluster/tests/cluster_files_host.h"
#include "hostagents/zurozira/cluster/testing/fixed_cluster.h"
#include "hostagents/zurozira/common/file_time_text.h"
#include "hostagents/zurozira/common/wmi_requestor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 1970-01-01 as a Windows file time, which counts 100 ns units from 1601-01-01. Adding it turns a
// Unix time, scaled to those units, into a file time.
constexpr uint64_t kFileTimeOfUnixEpoch = 116444736000000000ULL;
// 2026-12-17 10:00:00 UTC.
constexpr int64_t kStartUnixSeconds = 1797501600;
// A second is 10,000,000 units, so this is 17975016000000000 + 116444736000000000 =
// 134419752000000000.
constexpr uint64_t kStartFileTime = kFileTimeOfUnixEpoch + uint64_t(kStartUnixSeconds) * 10000000;

// The full names stand in records made from the cluster picture. Records changed by an event or a
// reset carry the short name the monitor was given, "NODE1", so expected texts mix both forms.
const std::string kNode1 = "NODE1.CORP.EXAMPLE";
const std::string kNode2 = "NODE2.CORP.EXAMPLE";
// A virtual machine is recorded and logged under this id, not under its resource's name.
const std::string kVmId = "11111111-0000-0000-0000-000000000001";

// Binary mode keeps the "\r\n" line ends that the tests compare. A file that does not exist yet
// reads as an empty text, so a polling test may call this before the monitor has written anything.
std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The state file's text for one application, with one "Previous Active Nodes" line per earlier
// node and none when there are none. Whole files are compared with such records joined, so their
// order counts too.
std::string record(const std::string& name, bool failover, const std::string& active,
                   const std::vector<std::string>& previous = {})
{
    std::string text = "Service Name: " + name + "\r\nFailover State: " + (failover ? "True" : "False") +
                       "\r\nActive Node: " + active + "\r\n";
    for (const std::string& node : previous)
        text += "Previous Active Nodes: " + node + "\r\n";
    return text + "End Of Record\r\n";
}

// A move as the monitor takes it, for tests that record one directly instead of raising a cluster
// event.
ResourceInfo observation(int32_t type, int32_t state, const std::string& appName, const std::string& node,
                         uint64_t time)
{
    ResourceInfo info;
    info.type = type;
    info.state = state;
    info.appName = appName;
    info.node = node;
    info.time = time;
    return info;
}

// The discovery and change tracker the start-up installs, as a test scripts them: the applications found, the
// files taken as tracked, and each file whose tracking was stopped.
class ScriptedChangeTracking : public ClusterChangeTracking {
public:
    std::vector<ClusterDiscoveredApplication> applications;
    std::set<std::wstring> tracked;
    std::vector<std::wstring> stopped;

    std::vector<ClusterDiscoveredApplication> discoverApplications() override { return applications; }
    // Each tracker refers back to this object, so what any of them stops ends up in the one list
    // the test reads. The object has to outlive the trackers it makes.
    std::unique_ptr<ClusterFileTracking> makeTracker() override { return std::make_unique<Tracker>(*this); }

private:
    class Tracker : public ClusterFileTracking {
    public:
        explicit Tracker(ScriptedChangeTracking& owner) : owner_(owner) {}
        bool isTracked(const std::wstring& path) override { return owner_.tracked.count(path) != 0; }
        // The path is noted but stays in the tracked set, so stopping a file twice would show as
        // two entries.
        bool stopTracking(const std::wstring& path) override
        {
            owner_.stopped.push_back(path);
            return true;
        }

    private:
        ScriptedChangeTracking& owner_;
    };
};

// Adds to the host a fake clock, a fixed time zone and the scripted change tracker. The cluster
// files are left to each test, since one of them needs a host without a cluster.
class ClusterMonitorTest : public cluster_testing::ClusterFilesHost {
protected:
    void SetUp() override
    {
        ClusterFilesHost::SetUp();
        // The zone is copied before setenv(), which may invalidate the pointer getenv() returned.
        // hadZone_ tells an unset variable from an empty one, so that tear-down can restore
        // either. UTC is set because move lines contain local time and would otherwise depend on
        // the machine.
        const char* zone = std::getenv("TZ");
        savedZone_ = zone ? zone : "";
        hadZone_ = zone != nullptr;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        // Set before any monitor exists, so every stamp taken from the clock is at or after
        // kStartFileTime.
        clock_.setNow(std::chrono::system_clock::time_point(std::chrono::seconds(kStartUnixSeconds)));
        installAgent();
        // Registers a pointer to a member of this fixture; TearDown() has to take it back before
        // the member is destroyed.
        setClusterChangeTracking(&tracking_);
    }
    void TearDown() override
    {
        setClusterChangeTracking(nullptr);
        // A test that ends early on a failed ASSERT may leave its fault set; clearing it here
        // keeps it from the next test.
        platform::clearFaults();
        if (hadZone_)
            ::setenv("TZ", savedZone_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
        ClusterFilesHost::TearDown();
    }

    // NODE1 runs the default SQL Server instance of DEFVS; NODE2 the instance INST1 of SQLVS and a virtual
    // machine. Each runs in a group of its own.
    void applications()
    {
        twoNodes();
        write("cluster/groups/def.conf", "name=DEF Group\ntype=100\nowner=NODE1\n");
        write("cluster/groups/sql.conf", "name=SQL Group\ntype=100\nowner=NODE2\n");
        write("cluster/groups/sql1.conf", "name=SQL Group On 1\ntype=100\nowner=NODE1\n");
        write("cluster/groups/vm.conf", "name=VM Group\ntype=111\nowner=NODE2\n");
        // The default instance has two spellings in the monitor's files: the state file says
        // "DEFVS", the move log "DEFVS\MSSQLSERVER".
        write("cluster/resources/sqldef.conf", "name=SQL Server\ntype=SQL Server\nowner=NODE1\ngroup=DEF Group\n"
                                               "private.VirtualServerName=DEFVS\nprivate.InstanceName=MSSQLSERVER\n");
        write("cluster/resources/sql.conf", "name=SQL Server (INST1)\ntype=SQL Server\nowner=NODE2\ngroup=SQL Group\n"
                                            "private.VirtualServerName=SQLVS\nprivate.InstanceName=INST1\n");
        write("cluster/resources/vm.conf", "name=Virtual Machine vm1\ntype=Virtual Machine\nowner=NODE2\n"
                                           "group=VM Group\nprivate.VmID=" +
                                               kVmId + "\n");
        // The machine's second resource, with the same VmID. This is the one whose state the
        // monitor follows, so the two resources together give one line at the start, not two.
        write("cluster/resources/vmconf.conf", "name=Virtual Machine Configuration vm1\n"
                                               "type=Virtual Machine Configuration\nowner=NODE2\ngroup=VM Group\n"
                                               "private.VmID=" +
                                                   kVmId + "\n");
    }

    // A failed EXPECT does not end the test, and null is still returned; callers therefore assert
    // the pointer before they use it.
    std::shared_ptr<Cluster> picture()
    {
        std::shared_ptr<Cluster> cluster = Cluster::getInstance(true);
        EXPECT_TRUE(cluster) << log_.text();
        return cluster;
    }

    fs::path stateFile() const { return installed("config/clusterState.txt"); }
    fs::path movesFile() const { return installed("config/ResourceState.txt"); }

    // One line of the move log, seven fields when split at spaces: the file time, the bracketed
    // local date and time as two, then type, state, application and node. The local text is worked
    // out from the same number, so the two cannot disagree.
    std::string line(const std::string& type, const std::string& state, const std::string& app, const std::string& node,
                     uint64_t time)
    {
        return std::to_string(time) + " [" + fileTimeToLocalString(time) + "]: " + type + " " + state + " " + app +
               " " + node + "\r\n";
    }

    // Waits (in real time) until the condition holds.
    static bool eventually(const std::function<bool()>& condition)
    {
        // steady_clock goes on in real time whatever the fake clock does, so a condition that
        // never holds ends the wait after 20 seconds.
        for (auto limit = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < limit;) {
            if (condition())
                return true;
            std::this_thread::sleep_for(10ms);
        }
        // One last look, for a condition that came true during the final sleep.
        return condition();
    }
    // Counts line ends, so a line still being written is not taken for a finished one. More lines
    // than asked for also satisfy it; a test that needs the exact number counts again after
    // stop().
    bool movesHaveLines(size_t lines)
    {
        return eventually([&] {
            const std::string text = readText(movesFile());
            return size_t(std::count(text.begin(), text.end(), '\n')) >= lines;
        });
    }
    // The start's lines are written before the monitor asks for events, and an event raised before that reaches
    // no one: a test changes the cluster only once both are done.
    bool watching()
    {
        // Three is the number of start lines for the cluster of applications(): two SQL Server
        // instances and one machine. With another set of resources this number has to change.
        return movesHaveLines(3) &&
               eventually([] { return platform::repositoryEventQueries(platform::kClusterNamespace) > 0; });
    }
    // Tells that the text was logged at some time, not that it was logged just now: a text that an
    // earlier step already produced satisfies it at once.
    bool logged(const std::string& text)
    {
        return eventually([&] { return log_.text().find(text) != std::string::npos; });
    }

    // A resource's state changed by the program's own resource operations.
    void operate(const std::string& name, const std::function<int(WmiRequestor&, std::shared_ptr<WmiInstance>&)>& op)
    {
        WmiRequestor requestor("root\\mscluster", "", "");
        ASSERT_TRUE(requestor.connect());
        // Looked up anew for each operation, so that the operation starts from the resource's
        // present owner and state. A failed ASSERT leaves this helper but not the calling test,
        // which then fails at its next wait.
        std::shared_ptr<WmiInstance> resource = getClusterResourceByName(name);
        ASSERT_TRUE(resource) << name;
        ASSERT_EQ(op(requestor, resource), 0) << name << "\n" << log_.text();
    }
    void offline(const std::string& name)
    {
        operate(name, [](WmiRequestor& r, std::shared_ptr<WmiInstance>& s) { return offlineClusterResource(r, s); });
    }
    void online(const std::string& name)
    {
        operate(name, [](WmiRequestor& r, std::shared_ptr<WmiInstance>& s) { return onlineClusterResource(r, s); });
    }

    // Pauses the program takes move this clock forward and are listed in sleeps(), so tests can
    // check their length.
    platform::testing::FakeClock clock_;
    ScriptedChangeTracking tracking_;
    std::string savedZone_;
    bool hadZone_ = false;
};

// No cluster files are written here, so there is no cluster to find. The missing config folder
// shows that the monitor stopped before touching its files.
TEST_F(ClusterMonitorTest, OutsideAClusterNothingRunsAndNothingIsWritten)
{
    EXPECT_FALSE(startClusterMonitor());
    EXPECT_EQ(count("This host is not part of cluster\n"), 1u) << log_.text();
    EXPECT_EQ(WindowsClusterMonitor::getInstance(), nullptr);
    EXPECT_FALSE(fs::exists(installed("config")));
}

// Follows a first start in two steps: the constructor writes the state file but no move log, and
// start() adds the move lines.
TEST_F(ClusterMonitorTest, FirstStartRecordsEachApplicationAndWhereEachResourceRuns)
{
    applications();
    std::shared_ptr<Cluster> cluster = picture();
    ASSERT_TRUE(cluster);
    uint64_t started = 0;
    {
        WindowsClusterMonitor monitor(*cluster, "NODE1");
        // There is no state file yet, so the constructor reports that once and takes its records
        // from the cluster picture.
        EXPECT_EQ(count("Failed to open cluster state stream\n"), 1u) << log_.text();
        // One record per clustered application, active where the cluster runs it.
        EXPECT_EQ(readText(stateFile()), record("SQLVS\\INST1", false, kNode2) + record("DEFVS", false, kNode1) +
                                             record(kVmId, false, kNode2));
        EXPECT_FALSE(fs::exists(movesFile()));
        // Reading the picture took its pauses on the clock.
        started =
            kFileTimeOfUnixEpoch +
            uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count()) *
                10000;
        // The expected stamp was taken just before this call, in milliseconds times 10,000 to get
        // 100 ns units. Anything that moved the clock in between would break the exact comparison
        // below.
        monitor.start();
        ASSERT_TRUE(movesHaveLines(3));
        monitor.stop();
        EXPECT_TRUE(monitor.isRunning());
    }
    // The SQL Server and virtual-machine configuration resources, all stamped with the start time.
    EXPECT_EQ(readText(movesFile()), line("SQL", "online", "SQLVS\\INST1", "NODE2", started) +
                                         line("SQL", "online", "DEFVS\\MSSQLSERVER", "NODE1", started) +
                                         line("VM", "online", kVmId, "NODE2", started));
}

// The second monitor gets the same cluster picture as the first, so the test needs a record that
// differs from that picture to tell which source was used.
TEST_F(ClusterMonitorTest, ARestartReadsTheStateFileBackToTheSameRecords)
{
    applications();
    std::shared_ptr<Cluster> cluster = picture();
    ASSERT_TRUE(cluster);
    std::vector<MonitoredResource> first;
    {
        WindowsClusterMonitor monitor(*cluster, "NODE1");
        // The reset puts NODE1 into the record while the cluster runs the instance on NODE2. If
        // the second monitor rebuilt its records from the picture, it would show NODE2 here.
        ASSERT_TRUE(monitor.resetResource("SQLVS\\INST1"));
        first = monitor.getResources();
    }
    const std::string written = readText(stateFile());
    WindowsClusterMonitor again(*cluster, "NODE1");
    // The log capture covers both monitors, so a count still at one means the second found the
    // file.
    EXPECT_EQ(count("Failed to open cluster state stream\n"), 1u) << "only the first start misses the file";
    ASSERT_EQ(again.getResources().size(), first.size());
    for (size_t n = 0; n < first.size(); ++n) {
        EXPECT_EQ(again.getResources()[n].name, first[n].name);
        EXPECT_EQ(again.getResources()[n].activeNode, first[n].activeNode);
        EXPECT_EQ(again.getResources()[n].failoverState, first[n].failoverState);
        EXPECT_EQ(again.getResources()[n].previousActiveNodes, first[n].previousActiveNodes);
    }
    // Reading the file back and comparing it with the cluster left its text the same, byte for
    // byte.
    EXPECT_EQ(readText(stateFile()), written);
}

// Takes one running monitor through a change on the other node, one on this node, a move between
// them, and events posted by hand. The expected line count grows by one with each online event,
// from 3 to 7.
TEST_F(ClusterMonitorTest, OnlineEventsAddALineAndEventsOnThisNodeChangeTheRecord)
{
    applications();
    // An empty group owned by NODE1, the target for moving the machine later. It holds no
    // resource, so the three start lines stay three.
    write("cluster/groups/vm1.conf", "name=VM Group On 1\ntype=111\nowner=NODE1\n");
    std::shared_ptr<Cluster> cluster = picture();
    ASSERT_TRUE(cluster);
    WindowsClusterMonitor monitor(*cluster, "NODE1");
    monitor.start();
    ASSERT_TRUE(watching());
    const std::string initialState = readText(stateFile());
    // Cuts out the last line without its "\r\n" and parses it. In "a\r\nbc\r\n" the last "\r\n" is
    // at 5 and the line feed before it at 2, so substr(3, 2) gives "bc". The log must hold at
    // least one finished line, hence the wait before each call.
    auto lastMove = [&] {
        const std::string text = readText(movesFile());
        const size_t end = text.rfind("\r\n");
        return ResourceInfo::read(text.substr(text.rfind('\n', end - 1) + 1, end - text.rfind('\n', end - 1) - 1));
    };

    // NODE2's instance goes offline and comes back: only coming online leaves a line; NODE2 is not this node.
    offline("SQL Server (INST1)");
    // Waiting for the offline message before going on keeps the two changes apart, so the monitor
    // sees each state while it lasts.
    ASSERT_TRUE(logged("SQL Server instance SQLVS\\INST1 (SQL Server (INST1)) is offline on node NODE2\n"));
    clock_.advance(60s);
    online("SQL Server (INST1)");
    ASSERT_TRUE(logged("SQL Server instance SQLVS\\INST1 (SQL Server (INST1)) is online on node NODE2\n"));
    ASSERT_TRUE(movesHaveLines(4));
    ResourceInfo added = lastMove();
    EXPECT_EQ(added.type, ResourceInfo::kSqlServerResource);
    EXPECT_EQ(added.state, ResourceInfo::kOnline);
    EXPECT_EQ(added.appName, "SQLVS\\INST1");
    EXPECT_EQ(added.node, "NODE2");
    // 60 seconds are 600000000 units. The comparison is not exact because the program's own pauses
    // may have moved the clock further.
    EXPECT_GE(added.time, kStartFileTime + 600000000);
    EXPECT_EQ(readText(stateFile()), initialState);

    // This node's default instance goes offline, then comes back.
    offline("SQL Server");
    ASSERT_TRUE(logged("SQL Server instance DEFVS\\MSSQLSERVER (SQL Server) is offline on node NODE1\n"));
    // The message and the file are written at different moments, so the file is polled as well.
    // Going offline here sets the failover state, empties the active node and moves its full name
    // to the previous nodes.
    EXPECT_TRUE(eventually([&] {
        return readText(stateFile()) == record("SQLVS\\INST1", false, kNode2) + record("DEFVS", true, "", {kNode1}) +
                                            record(kVmId, false, kNode2);
    })) << readText(stateFile());
    online("SQL Server");
    // Coming back online here undoes all of that: no failover, no previous nodes, and this node as
    // the active one, now under its short name.
    EXPECT_TRUE(eventually([&] {
        return readText(stateFile()) ==
               record("SQLVS\\INST1", false, kNode2) + record("DEFVS", false, "NODE1") + record(kVmId, false, kNode2);
    })) << readText(stateFile());
    ASSERT_TRUE(movesHaveLines(5));

    // The machine moves to this node with a group: offline on NODE2, online here.
    operate("Virtual Machine Configuration vm1", [](WmiRequestor& r, std::shared_ptr<WmiInstance>& s) {
        return changeResourceGroup(r, s, "VM Group On 1", true);
    });
    ASSERT_TRUE(logged("Hyper-V VM " + kVmId + " (Virtual Machine Configuration vm1) is offline on node NODE2\n"));
    ASSERT_TRUE(logged("Hyper-V VM " + kVmId + " (Virtual Machine Configuration vm1) is online on node NODE1\n"));
    // The move raised two events but adds one line, since going offline leaves none.
    ASSERT_TRUE(movesHaveLines(6));
    added = lastMove();
    EXPECT_EQ(added.type, ResourceInfo::kVirtualMachineResource);
    EXPECT_EQ(added.appName, kVmId);
    EXPECT_EQ(added.node, "NODE1");
    // The record said NODE2 until now. The offline event there left it alone; the online event on
    // this node is what changes it.
    EXPECT_TRUE(eventually([&] {
        return readText(stateFile()) ==
               record("SQLVS\\INST1", false, kNode2) + record("DEFVS", false, "NODE1") + record(kVmId, false, "NODE1");
    })) << readText(stateFile());

    // A pending or failed state adds nothing: the line after it is the next online event's.
    for (const wchar_t* state : {L"129", L"4", L"3", L"2"})
        ASSERT_TRUE(platform::postRepositoryEvent(platform::kClusterNamespace, L"MSCluster_EventResourceStateChange",
                                                  {{L"EventObjectName", L"SQL Server (INST1)"},
                                                   {L"EventNode", L"NODE2"},
                                                   {L"EventNewState", state},
                                                   {L"TIME_CREATED", std::to_wstring(kStartFileTime + 7)}}));
    // State 2 is posted last, so its line also shows that the three events before it were dealt
    // with.
    ASSERT_TRUE(movesHaveLines(7));
    // Stopped before the exact count, so that no line can arrive between reading the file and
    // checking it.
    monitor.stop();
    const std::string moves = readText(movesFile());
    EXPECT_EQ(std::count(moves.begin(), moves.end(), '\n'), 7) << moves;
    EXPECT_TRUE(moves.size() > 2 && moves.substr(moves.size() - 2) == "\r\n");
    // The search starts at size - 2 to skip the file's closing line feed and find the one before
    // the last line. The stamp is the event's own TIME_CREATED, earlier than the lines above it:
    // the log is in order of arrival, not of time.
    EXPECT_EQ(moves.substr(moves.rfind('\n', moves.size() - 2) + 1),
              line("SQL", "online", "SQLVS\\INST1", "NODE2", kStartFileTime + 7));
}

// An event that arrives while the lookup connection fails must not be lost: the monitor keeps
// trying and logs the move once it gets through.
TEST_F(ClusterMonitorTest, AProbingConnectionThatFailsIsTriedAgainAfterAPauseWithOneWarningEach)
{
    applications();
    std::shared_ptr<Cluster> cluster = picture();
    ASSERT_TRUE(cluster);
    WindowsClusterMonitor monitor(*cluster, "NODE1");
    monitor.start();
    ASSERT_TRUE(watching());
    // Reading the cluster picture has already slept on this clock; those pauses are left out of
    // the count below.
    const size_t sleepsBefore = clock_.sleeps().size();
    // Set after watching(), when the event query is already running, so the fault hits the
    // connection used to look the resource up and not the subscription.
    platform::setFault("ConnectServer", 0x80041003);
    ASSERT_TRUE(platform::postRepositoryEvent(platform::kClusterNamespace, L"MSCluster_EventResourceStateChange",
                                              {{L"EventObjectName", L"SQL Server (INST1)"},
                                               {L"EventNode", L"NODE2"},
                                               {L"EventNewState", L"2"},
                                               {L"TIME_CREATED", std::to_wstring(kStartFileTime + 5)}}));
    // Three warnings for a single event show that the attempt is repeated, not given up after the
    // first failure.
    ASSERT_TRUE(eventually([&] { return count("Couldn't connect to namespace root\\mscluster: ") >= 3; }));
    EXPECT_EQ(readText(movesFile()).find(std::to_string(kStartFileTime + 5)), std::string::npos)
        << "the event waits for the connection";
    platform::clearFaults();
    ASSERT_TRUE(movesHaveLines(4));
    EXPECT_TRUE(logged("WindowsClusterMonitor: Creating new WmiRequestor for probing cluster resource events\n"));
    // After the stop neither warnings nor pauses can be added, so the two numbers can be compared
    // exactly.
    monitor.stop();
    const size_t warnings = count("Couldn't connect to namespace root\\mscluster: ");
    const std::vector<std::chrono::milliseconds> sleeps = clock_.sleeps();
    std::vector<std::chrono::milliseconds> pauses(sleeps.begin() + long(sleepsBefore), sleeps.end());
    EXPECT_EQ(pauses.size(), warnings) << "a pause after each failed attempt";
    for (std::chrono::milliseconds pause : pauses)
        EXPECT_EQ(pause, 10s);
    // The line carries the time of the event, not the later time at which the connection
    // succeeded.
    EXPECT_NE(readText(movesFile()).find(line("SQL", "online", "SQLVS\\INST1", "NODE2", kStartFileTime + 5)),
              std::string::npos);
}

TEST_F(ClusterMonitorTest, TheLookupQuotesTheResourceNameSoThatNoNameChangesTheQuery)
{
    applications();
    // The apostrophe is in both the resource name and the instance name: the first tests the
    // query, the second shows that the value read back is unchanged.
    write("cluster/resources/quoted.conf", "name=SQL Server (IT'S)\ntype=SQL Server\nowner=NODE2\ngroup=SQL Group\n"
                                           "private.VirtualServerName=QVS\nprivate.InstanceName=IT'S\n");
    std::shared_ptr<Cluster> cluster = picture();
    ASSERT_TRUE(cluster);
    // Not started: lookUpResource() is called directly with a connection of the test's own.
    WindowsClusterMonitor monitor(*cluster, "NODE1");
    WmiRequestor requestor("root\\mscluster", "", "");
    ASSERT_TRUE(requestor.connect());
    ResourceInfo info;
    ASSERT_TRUE(monitor.lookUpResource(requestor, "SQL Server (IT'S)", info)) << log_.text();
    EXPECT_EQ(info.appName, "QVS\\IT'S");
    EXPECT_EQ(info.node, "NODE2");
    EXPECT_EQ(info.type, ResourceInfo::kSqlServerResource);
    EXPECT_EQ(info.state, ResourceInfo::kOnline);
    // A name that would end the literal early and ask for another resource finds nothing.
    ResourceInfo other;
    // Pasted between single quotes as it stands, this text would read 'x' OR Name='SQL Server
    // (INST1)' and match an existing resource. Treated as one name it matches nothing, and the
    // result object keeps its empty application name.
    EXPECT_FALSE(monitor.lookUpResource(requestor, "x' OR Name='SQL Server (INST1)", other));
    EXPECT_EQ(other.appName, "");
    EXPECT_EQ(count("Could not find resource x' OR Name='SQL Server (INST1): "), 1u) << log_.text();
}

// A monitor over a picture written by hand, never started: its files and records are what the test looks at.
class ClusterMonitorFilesTest : public ClusterMonitorTest {
protected:
    // Holds no applications unless a test adds some, so the monitor's records come from the state
    // file alone. It is declared in the fixture so that it outlives each test's monitor, which
    // refers to it.
    cluster_testing::FixedCluster cluster_{"CL01", "CL01.CORP.EXAMPLE", "10.0.0.100", {}};

    // Puts raw text at the end of the move log, for lines the monitor would not write itself. The
    // config folder must exist, so tests record a move first. The stream closes on return, before
    // the monitor reads the file.
    void append(const std::string& text)
    {
        std::ofstream out(movesFile(), std::ios::binary | std::ios::app);
        out << text;
    }
    void writeState(const std::string& text)
    {
        // The monitor reads the state file in its constructor, so this has to run before one is
        // built, when the config folder may not exist yet.
        fs::create_directories(stateFile().parent_path());
        std::ofstream(stateFile(), std::ios::binary) << text;
    }
};

// Three moments one second apart, all after the start time, which leaves room for stamps just
// before and after each.
constexpr uint64_t T1 = kStartFileTime + 10000000, T2 = T1 + 10000000, T3 = T2 + 10000000;

// The answer is each host with an online line at or after the given time, plus the host of the
// newest online line before it, because the application was still running there when the period
// began.
TEST_F(ClusterMonitorFilesTest, FindResourceHostsTellsWhereTheApplicationRanSinceATime)
{
    WindowsClusterMonitor monitor(cluster_, "NODE1");
    const int32_t sql = ResourceInfo::kSqlServerResource, vm = ResourceInfo::kVirtualMachineResource;
    monitor.recordResourceMove(observation(sql, ResourceInfo::kOnline, "DEFVS\\MSSQLSERVER", "A", T1));
    monitor.recordResourceMove(observation(sql, ResourceInfo::kOnline, "DEFVS\\MSSQLSERVER", "B", T2));
    // Of two lines with one time the first counts.
    monitor.recordResourceMove(observation(sql, ResourceInfo::kOnline, "DEFVS\\MSSQLSERVER", "D", T2));
    // Later than C's line but offline, so E is never a host, nor does it displace C as the newest
    // line before T3 + 6 or later.
    monitor.recordResourceMove(observation(sql, ResourceInfo::kOffline, "DEFVS\\MSSQLSERVER", "E", T3 + 5));
    monitor.recordResourceMove(observation(sql, ResourceInfo::kOnline, "DEFVS\\MSSQLSERVER", "C", T3));
    // The same name under another type, which keeps F out of the SQL Server answers and is what
    // the machine query below finds.
    monitor.recordResourceMove(observation(vm, ResourceInfo::kOnline, "DEFVS\\MSSQLSERVER", "F", T3 + 9));
    monitor.recordResourceMove(observation(sql, ResourceInfo::kOnline, "OTHER\\MSSQLSERVER", "G", T3 + 9));
    // Lines of six and eight fields, one whose time is no number, an empty one: none matches, reading goes on.
    append(std::to_string(T3 + 9) + " [x y]: SQL online DEFVS\\MSSQLSERVER\r\n" + std::to_string(T3 + 9) +
           " [x y]: SQL online DEFVS\\MSSQLSERVER H extra\r\n12x [x y]: SQL online DEFVS\\MSSQLSERVER I\r\n\r\n");
    // The oldest time on the last line: lines are chosen by time, not by their place in the file.
    // The lower-case name must match as well.
    monitor.recordResourceMove(observation(sql, ResourceInfo::kOnline, "defvs\\mssqlserver", "J", T1 - 7));

    // Since T1 + 1, B and C are later and A at T1 is the newest before, so J at T1 - 7 is too old.
    // Since T1, A itself is in the period and J becomes the newest before it. Since T3 + 1 nothing
    // is later and C alone remains. "DEFVS" without an instance stands for the default instance.
    struct Case {
        uint64_t since;
        std::string name;
        std::set<std::string> hosts;
    } cases[] = {
        {T1 + 1, "DEFVS", {"A", "B", "C"}},
        {T3 + 1, "DEFVS", {"C"}},
        {T3 + 1, "defvs\\MSSQLSERVER", {"C"}},
        {T1 - 100, "DEFVS", {"A", "B", "C", "J"}},
        {T1, "DEFVS", {"A", "B", "C", "J"}},
        {T2, "DEFVS", {"A", "B", "C"}},
        {T1, "NOSUCH", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(monitor.findResourceHosts(sql, c.name, c.since), c.hosts) << c.name << " since " << c.since;
    EXPECT_EQ(monitor.findResourceHosts(vm, "DEFVS\\MSSQLSERVER", T1), (std::set<std::string>{"F"}));
    EXPECT_EQ(monitor.findResourceHosts(vm, "DEFVS", T1), (std::set<std::string>{})) << "a machine has no instance";
}

// Lines are pruned per type and application. The newest one before the cut-off has to stay, as it
// tells where the resource was when the kept period began.
TEST_F(ClusterMonitorFilesTest, PruningKeepsTheNewestObservationBeforeTheCutoffAndAllLaterOnes)
{
    WindowsClusterMonitor monitor(cluster_, "NODE1");
    const int32_t sql = ResourceInfo::kSqlServerResource, vm = ResourceInfo::kVirtualMachineResource;
    const std::string a = line("SQL", "online", "SQLVS\\INST1", "A", T1);
    const std::string b = line("SQL", "offline", "SQLVS\\INST1", "B", T2);
    const std::string c = line("SQL", "online", "SQLVS\\INST1", "C", T3);
    const std::string other = line("SQL", "online", "OTHER\\INST1", "A", T1);
    const std::string machine = line("VM", "online", "SQLVS\\INST1", "A", T1);
    monitor.recordResourceMove(observation(sql, ResourceInfo::kOnline, "SQLVS\\INST1", "A", T1));
    monitor.recordResourceMove(observation(sql, ResourceInfo::kOnline, "OTHER\\INST1", "A", T1));
    append("\r\n");
    monitor.recordResourceMove(observation(sql, ResourceInfo::kOffline, "SQLVS\\INST1", "B", T2));
    monitor.recordResourceMove(observation(vm, ResourceInfo::kOnline, "SQLVS\\INST1", "A", T1));
    monitor.recordResourceMove(observation(sql, ResourceInfo::kOnline, "SQLVS\\INST1", "C", T3));
    const std::string written = readText(movesFile());
    // Fixes the starting text, including the empty line, which the failed prune must keep and the
    // first successful one drops.
    ASSERT_EQ(written, a + other + "\r\n" + b + machine + c);

    // A failed rename leaves the log as it was, and no ".new" file behind.
    platform::setFault("RenameFile", 5);
    monitor.pruneOldResourceMoves(sql, "sqlvs\\inst1", T2 + 1);
    EXPECT_EQ(readText(movesFile()), written);
    EXPECT_FALSE(fs::exists(installed("config/ResourceState.txt.new")));
    EXPECT_EQ(count("pruneOldResourceMoves: Failed to rename "), 1u) << log_.text();
    platform::clearFaults();

    // No observation before the cut-off: every line stays, the empty one goes.
    monitor.pruneOldResourceMoves(sql, "SQLVS\\INST1", T1);
    // "Before" is strict: the line at T1 is not before a cut-off of T1, so nothing is old enough
    // to go.
    EXPECT_EQ(readText(movesFile()), a + other + b + machine + c);
    monitor.pruneOldResourceMoves(sql, "SQLVS\\INST1", T2 + 1);
    // With the cut-off at T2 + 1, b at T2 is the newest line before it and a at T1 goes. An
    // offline line counts here, unlike in the search for hosts.
    EXPECT_EQ(readText(movesFile()), other + b + machine + c);
    EXPECT_FALSE(fs::exists(installed("config/ResourceState.txt.new")));
    // Past the newest: only the newest stays of that resource.
    monitor.pruneOldResourceMoves(sql, "SQLVS\\INST1", T3 + 1);
    // The lines of the other application and of the machine are as old as a was, yet stay, because
    // name or type differs.
    EXPECT_EQ(readText(movesFile()), other + machine + c);
}

TEST_F(ClusterMonitorFilesTest, TheStateFileIsReadAsWrittenAndOddLinesAsTheFormatSays)
{
    // A value that begins with "True" counts as true, in that spelling: "Truex" does, "true" does
    // not. An unknown line is skipped without ending its record, and an empty active node is
    // allowed.
    writeState("Service Name: A\r\nFailover State: Truex\r\nActive Node: N1\r\nPrevious Active Nodes: P1\r\n"
               "Previous Active Nodes: P2\r\nEnd Of Record\r\n"
               "Service Name: B\r\nFailover State: true\r\nActive Node: \r\nsomething else\r\nEnd Of Record\r\n"
               "Service Name: C\r\nFailover State: True\r\nActive Node: N3\r\n");
    WindowsClusterMonitor monitor(cluster_, "NODE1");
    EXPECT_EQ(count("Failed to open cluster state stream\n"), 0u);
    const std::vector<MonitoredResource> records = monitor.getResources();
    ASSERT_EQ(records.size(), 2u) << "a record that no End Of Record closes is dropped";
    EXPECT_EQ(records[0].name, "A");
    EXPECT_TRUE(records[0].failoverState);
    EXPECT_EQ(records[0].activeNode, "N1");
    EXPECT_EQ(records[0].previousActiveNodes, (std::vector<std::string>{"P1", "P2"}));
    EXPECT_EQ(records[1].name, "B");
    EXPECT_FALSE(records[1].failoverState);
    EXPECT_EQ(records[1].activeNode, "");
    EXPECT_TRUE(records[1].previousActiveNodes.empty()) << "each record's earlier nodes are its own";
    // The constructor writes back what it understood, so "Truex" becomes "True", and the stray
    // line and the unfinished record are gone from the file.
    EXPECT_EQ(readText(stateFile()), record("A", true, "N1", {"P1", "P2"}) + record("B", false, ""));
}

// A file that exists but cannot be read may hold failovers that memory does not know of. Writing
// the empty records over it would lose them.
TEST_F(ClusterMonitorFilesTest, AStateFileThatCannotBeReadIsNotReplaced)
{
    const std::string state = record("SQLVS\\INST1", true, "", {kNode2});
    writeState(state);
    platform::clearFaults();
    platform::setFault("ReadWholeFile", 5);
    WindowsClusterMonitor monitor(cluster_, "NODE1");
    // Cleared right after the constructor, so that the reset below could write the file; that it
    // stays as it was is the monitor's doing, not the fault's.
    platform::clearFaults();
    EXPECT_EQ(count("Failed to open cluster state stream\n"), 1u);
    EXPECT_TRUE(monitor.getResources().empty());
    // Without records there is nothing to reset, which still counts as success.
    EXPECT_TRUE(monitor.resetResource("SQLVS\\INST1"));
    EXPECT_EQ(readText(stateFile()), state);
}

// Resetting sets the failover state to false, makes this node the active one and drops the
// previous nodes. The other record, also failed over, has to come through unchanged.
TEST_F(ClusterMonitorFilesTest, ResetForgetsTheFailoversOfOneRecordAndLeavesOthersAlone)
{
    writeState(record("SQLVS\\INST1", true, "", {"NODE2.CORP.EXAMPLE", "NODE3"}) + record("B", true, "X", {"Y"}));
    WindowsClusterMonitor monitor(cluster_, "NODE1");
    const std::string before = readText(stateFile());
    // An unknown name is no error and leaves the file alone.
    EXPECT_TRUE(monitor.resetResource("NOSUCH"));
    EXPECT_EQ(readText(stateFile()), before);
    // The name is matched without regard to case, and the record keeps the spelling it had.
    EXPECT_TRUE(monitor.resetResource("sqlvs\\inst1"));
    EXPECT_EQ(readText(stateFile()), record("SQLVS\\INST1", false, "NODE1") + record("B", true, "X", {"Y"}));
}

// Each thread resets a record of its own, so the final text is the same in whatever order they
// run. If one thread wrote back an older state, another's record would still show its failover.
TEST_F(ClusterMonitorFilesTest, ResetsFromManyThreadsNeverTearTheStateFile)
{
    std::string state;
    for (int n = 0; n < 20; ++n)
        state += record("APP" + std::to_string(n), true, "", {"NODE2"});
    writeState(state);
    WindowsClusterMonitor monitor(cluster_, "NODE1");
    std::vector<std::thread> threads;
    // The number is captured by value because the loop changes it while the threads run; the
    // monitor is captured by reference and outlives them, as all are joined below.
    for (int n = 0; n < 20; ++n)
        threads.emplace_back([&monitor, n] { monitor.resetResource("APP" + std::to_string(n)); });
    for (std::thread& thread : threads)
        thread.join();
    std::string expected;
    for (int n = 0; n < 20; ++n)
        expected += record("APP" + std::to_string(n), false, "NODE1");
    EXPECT_EQ(readText(stateFile()), expected);
}

// The constructor compares each application active on this node with its record. A difference
// means that it moved here, so its files' tracking is stopped and its record reset.
TEST_F(ClusterMonitorFilesTest, AnApplicationFoundActiveHereThatTheFileSaysRunsElsewhereStopsItsTracking)
{
    Cluster::HostedApplication sql;
    sql.type = "SQLServer";
    sql.name = "SQLVS\\INST1";
    // Active here, while the file below says it failed over from NODE2 and has no active node: the
    // one real difference in this test.
    sql.nodes = {{kNode2, kClusterNodeFailover, "", ""}, {kNode1, kClusterNodeActive, "", ""}};
    // Recorded as "samevs\inst2" on "node1", which must count as equal to the cluster's spelling
    // and to the node's full name.
    Cluster::HostedApplication same = sql;
    same.name = "SAMEVS\\INST2";
    // Its record differs from the cluster too, but it is active on NODE2, so this node has nothing
    // to stop.
    Cluster::HostedApplication elsewhere = sql;
    elsewhere.name = "FARVS\\INST3";
    elsewhere.nodes = {{kNode2, kClusterNodeActive, "", ""}};
    // Active here but without a record. There is nothing to compare it with, and it is not added
    // to the existing state file either.
    Cluster::HostedApplication unrecorded = sql;
    unrecorded.name = "NEWVS\\INST4";
    for (const auto& application : {sql, same, elsewhere, unrecorded})
        cluster_.addHostedApplication(application);
    writeState(record("SQLVS\\INST1", true, "", {kNode2}) + record("samevs\\inst2", false, "node1") +
               record("FARVS\\INST3", true, "", {kNode1}));

    auto app = [](const std::string& name, const std::string& writer, const std::string& type, const std::string& path,
                  std::vector<std::wstring> files) {
        return ClusterDiscoveredApplication{name, writer, type, path, std::move(files)};
    };
    // A SQL Server entry is matched by the server and instance in its path, since its name is that
    // of a database; a Hyper-V entry is matched by its name. An entry from another writer is
    // skipped even though its path fits.
    tracking_.applications = {
        app("master", "SqlServerWriter", "SQLServer", "NODE1\\SQLVS\\INST1", {L"E:\\data\\a.mdf", L"E:\\data\\b.ldf"}),
        app("other", "SqlServerWriter", "SQLServer", "NODE1\\OTHERVS\\INST1", {L"F:\\c.mdf"}),
        app("strange", "Some Writer", "SQLServer", "NODE1\\SQLVS\\INST1", {L"G:\\d.mdf"}),
        app("SQLVS\\INST1", "Microsoft Hyper-V VSS Writer", "Microsoft Hyper-V VSS Writer", "", {L"H:\\vm.vhdx"}),
    };
    // b.ldf is left out to show that an untracked file is not stopped. The files of the entries
    // that must not match are in, so a wrong match would show up in the stopped list.
    tracking_.tracked = {L"E:\\data\\a.mdf", L"F:\\c.mdf", L"G:\\d.mdf", L"H:\\vm.vhdx"};
    WindowsClusterMonitor monitor(cluster_, "NODE1");
    EXPECT_EQ(count("Cluster status is different from on disk status for SQLVS\\INST1. Stopping change tracking for "
                    "the app\n"),
              1u)
        << log_.text();
    // The shorter text counts the message for any application, where the check above names one.
    EXPECT_EQ(count("Cluster status is different from on disk status"), 1u) << "only the application moved here";
    EXPECT_EQ(count("Skipping app type Some Writer\n"), 1u);
    // The matching SQL Server application's tracked file and the machine of that id; nothing else.
    EXPECT_EQ(tracking_.stopped, (std::vector<std::wstring>{L"E:\\data\\a.mdf", L"H:\\vm.vhdx"}));
    EXPECT_EQ(readText(stateFile()), record("SQLVS\\INST1", false, "NODE1") + record("samevs\\inst2", false, "node1") +
                                         record("FARVS\\INST3", true, "", {kNode1}));

    tracking_.stopped.clear();
    // Called directly, as for a failover of an application that the discovery does not list: it is
    // logged and no file is touched.
    monitor.stopChangeTracking("NOSUCH\\X");
    EXPECT_TRUE(tracking_.stopped.empty());
    EXPECT_EQ(count("No affected applications found for NOSUCH\\X. Ignoring failover notification\n"), 1u);
}

} // namespace
