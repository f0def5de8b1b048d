/*
 * Runs change tracking end to end: the SQL Server service and a tracker talk to an activity
 * monitor served in the same process, over a temporary volume, and the results are read back from
 * its tracked.txt and bitmap files. Calls to other cluster nodes go to a scripted object that
 * records them and returns the codes a test sets. A check of the cluster protocol starts tracking
 * and adds a bitmap, so the tests call it before they delete anything. Trackers are swapped
 * through setChangeTracker, which takes just an address.
 */
#include "hostagents/zurozira/vss/restore/app_service.h"

#include "hostagents/platform/activity_monitor_server.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/cluster/testing/fixed_cluster.h"
#include "hostagents/zurozira/cluster/testing/scripted_cluster_comm.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/jobs/aux/file_change_tracker_impl.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/logical_component.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "zurozira/version.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The size from which a file is tracked: exact.mdf has just that, 1,073,741,824 bytes, and
// short.mdf one byte less.
constexpr uint64_t kGiB = 1ull << 30;

// A SQL Server database whose files are the given names in E:\sql.
std::shared_ptr<Application> database(const std::string& name, const std::vector<std::string>& files)
{
    auto application = std::make_shared<VssApplication>(name, "", "SqlServerWriter", "SQLServer", "HOST1", "");
    // The service reaches a file's path through four levels: application, logical component,
    // physical component and file set, which is given the folder and the name apart.
    auto logical = std::make_shared<LogicalComponent>(name, name, "SqlServerWriter", "", 0, 0);
    for (const std::string& file : files) {
        auto fileSet = std::make_shared<FilesetDesc>("E:\\sql", file.c_str(), false, false);
        logical->addPhysicalComponent(std::make_shared<PhysicalComponent>(file, file, "", "", 0, 0, fileSet));
    }
    application->addLogicalComponent(logical);
    return application;
}

// The database as an instance of a failover cluster hosts it, on two nodes.
void cluster(const std::shared_ptr<Application>& application, const std::string& type)
{
    // The picture's own node list is empty, so the hosts a test expects can come only from the
    // record's nodes below.
    auto picture = std::make_shared<cluster_testing::FixedCluster>("CL01", "cl01", "10.0.0.1", Cluster::NodeList());
    auto record = std::make_shared<Cluster::HostedApplication>();
    record->type = type;
    record->kind = Cluster::kSqlFailoverInstance;
    record->nodes = {{"node1.corp.example", 1, ""}, {"node2.corp.example", 0, ""}};
    application->setCluster(picture, record);
}

class AppServiceTrackingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_.path()));
        fs::create_directories(root_.path() / "activity_monitor");
        fs::create_directories(root_.path() / "drives/E/sql");
        sparse("exact.mdf", kGiB);
        sparse("short.mdf", kGiB - 1);
        // Large enough to be tracked; it and big.bak are left out for their extensions, and the
        // capitals show that case does not matter.
        sparse("LOG.TRN", 2 * kGiB);
        sparse("big.bak", 2 * kGiB);
        // The tracker reaches the activity monitor over its socket, served here in-process.
        ASSERT_EQ(server_.start(), 0u);
        service_->setChangeTracker(&tracker_);
    }
    void TearDown() override { server_.stop(); }

    void sparse(const std::string& name, uint64_t size)
    {
        fs::path file = root_.path() / "drives/E/sql" / name;
        std::ofstream(file).put('x');
        // Growing the file this way sets its size without writing the bytes, so on a file system
        // with sparse files the four take almost no space.
        fs::resize_file(file, size);
    }

    // tracked.txt's lines.
    std::vector<std::string> tracked()
    {
        std::ifstream in(root_.path() / "activity_monitor/tracked.txt");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Declared first, so it is made before the members that follow and destroyed after them.
    core_testing::TempPlatformRoot root_{"appsvc-tracking"};
    core_testing::LogCapture log_;
    cluster_testing::ScriptedClusterComm clusterCalls_;
    platform::ActivityMonitorServer server_;
    FileChangeTrackerImpl tracker_;
    std::shared_ptr<SQLAppService> service_{createSQLAppService(nullptr, nullptr)};
    std::shared_ptr<Application> database_ = database("db1", {"exact.mdf", "short.mdf", "LOG.TRN", "big.bak"});
};

TEST_F(AppServiceTrackingTest, FilesFromTheThresholdOnAreTrackedButNotBackups)
{
    EXPECT_EQ(service_->checkClusterProtocol({database_}), 0);
    // One line per file, its bitmaps after it, separated by tabs. The other three files are
    // absent: one is too small, two are backups by extension.
    EXPECT_EQ(tracked(), std::vector<std::string>{"E:\\sql\\exact.mdf\t0000000000000001.bitmap"});
    // 1 GiB in blocks of 8 KiB: 131,072 bits after the 512-byte header.
    EXPECT_EQ(fs::file_size(root_.path() / "activity_monitor/0000000000000001.bitmap"), 512u + 16384u);
    // Not clustered: the other nodes are not asked.
    EXPECT_TRUE(clusterCalls_.calls.empty());
    EXPECT_EQ(service_->getErrorMsg(), "");
}

TEST_F(AppServiceTrackingTest, AClusteredInstancesRecordsGoToItsHosts)
{
    cluster(database_, "sqlserver");
    // Not clustered, but it shares exact.mdf with the first database: the file gets a second
    // bitmap, while only the clustered one's record goes to the nodes.
    auto other = database("db2", {"exact.mdf"});
    EXPECT_EQ(service_->checkClusterProtocol({database_, other}), 0);
    EXPECT_EQ(tracked(),
              std::vector<std::string>{"E:\\sql\\exact.mdf\t0000000000000001.bitmap\t0000000000000002.bitmap"});
    ASSERT_EQ(clusterCalls_.calls.size(), 1u);
    const cluster_testing::ScriptedClusterComm::Call& call = clusterCalls_.calls[0];
    EXPECT_EQ(call.name, "startTracking");
    // The record's node1.corp.example is cut to its first label before the call.
    EXPECT_EQ(call.hosts, (std::set<std::string>{"node1", "node2"}));
    ASSERT_EQ(call.records.size(), 1u);
    const ClusterTrackingRecord& record = call.records[0];
    EXPECT_EQ(record.fileName, "E:\\sql\\exact.mdf");
    EXPECT_EQ(record.volumeGuid, "{0e0e0e0e-0000-0000-0000-00000000000e}");
    EXPECT_EQ(record.volumeName, "\\\\?\\Volume{0e0e0e0e-0000-0000-0000-00000000000e}");
    struct stat st {};
    ASSERT_EQ(::stat((root_.path() / "drives/E/sql/exact.mdf").c_str(), &st), 0);
    EXPECT_EQ(record.fileId, static_cast<uint64_t>(st.st_ino));
    EXPECT_EQ(record.fileSize, kGiB);
    EXPECT_EQ(record.blockSize, 8192u);
}

TEST_F(AppServiceTrackingTest, ANodeOfAnotherProtocolFailsTheCheck)
{
    cluster(database_, "SQLServer");
    // A status other than kProtocolNotSupported does not get a node named: the message and the log
    // speak of node2 alone.
    clusterCalls_.statuses["node1"] = 1722;
    clusterCalls_.statuses["node2"] = ClusterComm::kProtocolNotSupported;
    EXPECT_EQ(service_->checkClusterProtocol({database_}), 5664);
    // The text starts with a space of its own because setErrorMsg joins texts without adding one.
    EXPECT_EQ(service_->getErrorMsg(),
              std::string(" This host is running version ") + ZUROZIRA_VERSION +
                  " but the following cluster hosts are running a version that is not compatible: node2");
    EXPECT_NE(log_.text().find("Cluster host node2 is running a connector version that does not support the same "
                               "connector-to-connector protocol.  Please upgrade all cluster hosts to the same "
                               "connector version."),
              std::string::npos);
    EXPECT_EQ(log_.text().find("Cluster host node1 is running"), std::string::npos);
}

TEST_F(AppServiceTrackingTest, AHyperVMachineOfTheClusterGoesToTheOtherNodes)
{
    cluster(database_, "Microsoft Hyper-V VSS Writer");
    clusterCalls_.otherNodes = {"node2.corp.example"};
    EXPECT_EQ(service_->checkClusterProtocol({database_}), 0);
    ASSERT_EQ(clusterCalls_.calls.size(), 1u);
    // The record still lists two nodes, yet for this type the call names none of them.
    EXPECT_TRUE(clusterCalls_.calls[0].hosts.empty());
}

TEST_F(AppServiceTrackingTest, DeletingBitmapsByMode)
{
    // Three bitmaps of the tracked file, the newest last.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(service_->checkClusterProtocol({database_}), 0);
    // Each check adds one bitmap behind the earlier ones, so three checks leave numbers 1 to 3.
    const std::string all =
        "E:\\sql\\exact.mdf\t0000000000000001.bitmap\t0000000000000002.bitmap\t0000000000000003.bitmap";
    ASSERT_EQ(tracked(), std::vector<std::string>{all});

    // The steps build on each other: mode 0 drops all but the newest of the three, which leaves
    // number 3 as the only one for mode 1 to delete.
    struct Step {
        int mode;
        std::vector<std::string> expected;
    } steps[] = {
        {0, {"E:\\sql\\exact.mdf\t0000000000000003.bitmap"}},
        // One bitmap left: deleting the newest stops tracking the file.
        {1, {}},
    };
    for (const Step& step : steps) {
        // A new tracker, so that nothing the checks left in tracker_ can take part in the
        // deletion.
        FileChangeTrackerImpl tracker;
        service_->setChangeTracker(&tracker);
        service_->deleteTrackingBitmaps({database_}, step.mode);
        EXPECT_EQ(tracked(), step.expected) << step.mode;
    }
    EXPECT_FALSE(fs::exists(root_.path() / "activity_monitor/0000000000000001.bitmap"));
    EXPECT_FALSE(fs::exists(root_.path() / "activity_monitor/0000000000000002.bitmap"));
}

TEST_F(AppServiceTrackingTest, DeletingTheNewestOfTwoAndStoppingTracking)
{
    cluster(database_, "SQLServer");
    ASSERT_EQ(service_->checkClusterProtocol({database_}), 0);
    ASSERT_EQ(service_->checkClusterProtocol({database_}), 0);
    // Drops the startTracking calls of the two checks, so that the deletion is call 0 and the stop
    // is call 1.
    clusterCalls_.calls.clear();
    {
        FileChangeTrackerImpl tracker;
        service_->setChangeTracker(&tracker);
        service_->deleteTrackingBitmaps({database_}, 1);
    }
    EXPECT_EQ(tracked(), std::vector<std::string>{"E:\\sql\\exact.mdf\t0000000000000001.bitmap"});
    {
        FileChangeTrackerImpl tracker;
        service_->setChangeTracker(&tracker);
        // Mode -1 ends the tracking itself, so the file's line goes together with the bitmap that
        // was left.
        service_->deleteTrackingBitmaps({database_}, -1);
    }
    EXPECT_TRUE(tracked().empty());
    // The other nodes are asked the same, once per host set; their failures are not reported.
    ASSERT_EQ(clusterCalls_.calls.size(), 2u);
    EXPECT_EQ(clusterCalls_.calls[0].name, "deleteBitmap");
    EXPECT_EQ(clusterCalls_.calls[0].mode, 1);
    EXPECT_EQ(clusterCalls_.calls[0].files, std::vector<std::string>{"E:\\sql\\exact.mdf"});
    EXPECT_EQ(clusterCalls_.calls[0].hosts, (std::set<std::string>{"node1", "node2"}));
    EXPECT_EQ(clusterCalls_.calls[1].name, "stopTracking");
    EXPECT_EQ(clusterCalls_.calls[1].files, std::vector<std::string>{"E:\\sql\\exact.mdf"});
    service_->setChangeTracker(nullptr);
}

TEST_F(AppServiceTrackingTest, WithoutATrackerNothingIsTouched)
{
    // Leaves one bitmap behind, so that a deletion or a second check that did touch the file would
    // show in the list.
    ASSERT_EQ(service_->checkClusterProtocol({database_}), 0);
    service_->setChangeTracker(nullptr);
    for (int mode : {-1, 0, 1})
        service_->deleteTrackingBitmaps({database_}, mode);
    EXPECT_EQ(service_->checkClusterProtocol({database_}), 0);
    EXPECT_EQ(tracked(), std::vector<std::string>{"E:\\sql\\exact.mdf\t0000000000000001.bitmap"});
}

} // namespace
