// The cluster monitor's access to the VSS discovery and the change tracker, over a scripted discovery and the
// activity monitor's side of the local socket run in this process.
#include "hostagents/zurozira/jobs/aux/cluster_change_tracking_access.h"

#include "hostagents/platform/activity_monitor_server.h"
#include "hostagents/platform/testing/activity_monitor_files.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/zurozira/cluster/cluster_monitor.h"
#include "hostagents/zurozira/cluster/testing/fixed_cluster.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/logical_component.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/vss/unavailable_vss_requestor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A discovery that finds the applications a test made, each with the path the test gave it.
class ScriptedDiscovery : public UnavailableVssRequestor {
public:
    // Receives copies of the fixture's lists, so what a test adds later does not reach a discovery
    // that is already built.
    ScriptedDiscovery(std::vector<std::shared_ptr<ManagedEntity>> found,
                      std::map<const ManagedEntity*, std::string> paths, int result)
        : found_(std::move(found)), paths_(std::move(paths)), result_(result)
    {}
    int discoverApplications(ApplicationList& applications, int, bool, bool) override
    {
        // A negative result leaves the list untouched, like a discovery that fails before it finds
        // anything. Zero or more appends the scripted entities after whatever the caller already
        // had in it.
        if (result_ >= 0)
            applications.insert(applications.end(), found_.begin(), found_.end());
        return result_;
    }
    std::string getApplicationPath(const std::shared_ptr<Application>& application, bool queryIfNeeded) override
    {
        EXPECT_FALSE(queryIfNeeded) << "the writers are not gathered again";
        // An application without an entry gets an empty path, because operator[] adds one.
        return paths_[application.get()];
    }

private:
    std::vector<std::shared_ptr<ManagedEntity>> found_;
    // Keyed by address. The shared pointers in found_ keep these objects alive, so an address
    // cannot be reused by another entity.
    std::map<const ManagedEntity*, std::string> paths_;
    int result_;
};

// Offers a temporary platform root with volumes, an activity monitor server and a scripted
// discovery. A test calls application() for each application it wants found, then install(), and
// then uses the tracker. The server is not running until a test starts it.
class ClusterChangeTrackingAccessTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(platform::testing::writeVolumeFixture(root_.path())); }
    void TearDown() override
    {
        server_.stop();
        // The installed factory captures this fixture, so it must be gone before the fixture is
        // destroyed. The change tracking hook is cleared as well, so that it does not carry over
        // into another test.
        setVssRequestorFactory(nullptr);
        setClusterChangeTracking(nullptr);
    }

    // An application with one logical component holding a physical component per file set (path, spec).
    std::shared_ptr<Application> application(const std::string& name, const std::string& writer,
                                             const std::string& type, const std::string& path,
                                             const std::vector<std::pair<std::string, std::string>>& fileSets)
    {
        auto made = std::make_shared<Application>(name, name, writer, type, "");
        auto component = std::make_shared<LogicalComponent>(name, name, writer, "", 0, 0);
        for (const auto& [folder, spec] : fileSets)
            component->addPhysicalComponent(std::make_shared<PhysicalComponent>(
                folder, folder, "File", "", 0, 0, std::make_shared<FilesetDesc>(folder, spec.c_str(), false, false)));
        made->addLogicalComponent(component);
        // Registered in both places: found_ is what the discovery returns, paths_ is what it
        // answers when asked for the path.
        found_.push_back(made);
        paths_[made.get()] = path;
        return made;
    }
    void install(int result = 0)
    {
        // The factory reads found_ and paths_ when it is called, not when it is installed, while
        // the result is fixed here. Calling install again replaces the result.
        setVssRequestorFactory([this, result]() -> std::unique_ptr<VssRequestor> {
            return std::make_unique<ScriptedDiscovery>(found_, paths_, result);
        });
    }
    std::string tracked()
    {
        // A file that cannot be opened reads as an empty string, so a test that only looks for
        // absent names would pass without it.
        std::ifstream in(root_.path() / "activity_monitor/tracked.txt", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Declared first, so the root is set up before the log capture and the server and is destroyed
    // after them.
    core_testing::TempPlatformRoot root_{"cluster-change-tracking"};
    core_testing::LogCapture log_;
    platform::ActivityMonitorServer server_;
    std::vector<std::shared_ptr<ManagedEntity>> found_;
    std::map<const ManagedEntity*, std::string> paths_;
};

TEST_F(ClusterChangeTrackingAccessTest, TheDiscoveredApplicationsWithTheirPathsAndFiles)
{
    application("master", "SqlServerWriter", "SQLServer", "NODE1\\SQLVS\\INST1",
                {{"E:\\data", "a.mdf"}, {"E:\\logs\\b.ldf", ""}});
    found_.push_back(std::make_shared<ManagedEntity>()); // an entity that is no application is passed over
    install();
    std::vector<ClusterDiscoveredApplication> found = applicationChangeTracking().discoverApplications();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "master");
    EXPECT_EQ(found[0].writerName, "SqlServerWriter");
    EXPECT_EQ(found[0].type, "SQLServer");
    EXPECT_EQ(found[0].path, "NODE1\\SQLVS\\INST1");
    // With a file spec the name is folder, backslash and spec: E:\data and a.mdf give
    // E:\data\a.mdf. With an empty spec the path is itself the file, so E:\logs\b.ldf stays as it
    // is.
    EXPECT_EQ(found[0].files, (std::vector<std::wstring>{L"E:\\data\\a.mdf", L"E:\\logs\\b.ldf"}));

    install(-1);
    EXPECT_TRUE(applicationChangeTracking().discoverApplications().empty()) << "a failed discovery finds none";
}

TEST_F(ClusterChangeTrackingAccessTest, TheMonitorStopsTrackingTheFilesOfTheApplicationThatMovedHere)
{
    using platform::testing::writeTrackedFiles;
    // One tracked file for each application below. Two of them are to be stopped; F:\other\c.mdf
    // belongs to the one that must stay tracked.
    writeTrackedFiles({{"E:\\data\\a.mdf", {}}, {"F:\\other\\c.mdf", {}}, {"H:\\vm.vhdx", {}}});
    ASSERT_EQ(server_.start(), 0u);
    application("master", "SqlServerWriter", "SQLServer", "NODE1\\SQLVS\\INST1", {{"E:\\data", "a.mdf"}});
    application("other", "SqlServerWriter", "SQLServer", "NODE1\\OTHERVS\\INST1", {{"F:\\other", "c.mdf"}});
    application("VMID1", "Microsoft Hyper-V VSS Writer", "Microsoft Hyper-V VSS Writer", "", {{"H:\\vm.vhdx", ""}});
    install();
    setClusterChangeTracking(&applicationChangeTracking());
    cluster_testing::FixedCluster cluster("CL01", "CL01.CORP.EXAMPLE", "10.0.0.100", {});
    WindowsClusterMonitor monitor(cluster, "NODE1");
    // The argument lacks the node name and differs in case from NODE1\SQLVS\INST1, yet must match
    // it. NODE1\OTHERVS\INST1 ends in the same instance name and must not match.
    monitor.stopChangeTracking("sqlvs\\inst1");
    // VMID1 was scripted with an empty path, so here it is the name that has to match.
    monitor.stopChangeTracking("VMID1");
    const std::string left = tracked();
    EXPECT_EQ(left.find("a.mdf"), std::string::npos) << left;
    EXPECT_EQ(left.find("vm.vhdx"), std::string::npos) << left;
    // Backs up the two checks above as well: a list that is empty or cannot be read would satisfy
    // them but fails here.
    EXPECT_NE(left.find("F:\\other\\c.mdf"), std::string::npos) << left;
    EXPECT_NE(log_.text().find("Stop tracking file: E:\\data\\a.mdf"), std::string::npos) << log_.text();
}

} // namespace
