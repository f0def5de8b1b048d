/*
 * Exercises start-up calls of neighbouring subsystems: the cluster monitor, fibre channel adapter
 * logging, stale-device passes, restore threads, and COM and VSS provider initialisation. The
 * fixture gives each test a temporary platform root and a log capture; some tests then change the
 * host by writing files under that root and calling again. The Cluster instance and the installed
 * work outlive a fixture, so the tests that set them put them back before they end.
 */
#include "hostagents/zurozira/services/service_provider_manager.h"

#include "hostagents/platform/com.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/registry.h"
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/cluster/cluster_monitor.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/disk/stale_device_thread.h"
#include "hostagents/zurozira/jobs/restore/restore_background_threads.h"
#include "hostagents/zurozira/vss/com_initializer.h"
#include "hostagents/zurozira/vss/vss_provider_initializer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace {

namespace fs = std::filesystem;

// What start-up calls in the neighbouring subsystems, on a fixture host.
class StartupServicesTest : public ::testing::Test {
protected:
    // The order matters: the platform root must stand before initFromRegistry() reads the paths,
    // and configDir must be known before it can be mapped to a host folder and created.
    void SetUp() override
    {
        platformRoot_.emplace("startup-services");
        root_ = platformRoot_->path();
        InstallationPaths::instance()->initFromRegistry();
        configFolder_ = platform::hostPath(InstallationPaths::instance()->configDir);
        fs::create_directories(configFolder_);
        log_.emplace();
    }
    // Undoes SetUp() in reverse, so the log capture ends while the platform root is still there.
    void TearDown() override
    {
        log_.reset();
        platformRoot_.reset();
    }
    std::string logged() { return log_->text(); }

    std::optional<core_testing::TempPlatformRoot> platformRoot_;
    fs::path root_;
    std::optional<core_testing::LogCapture> log_;
    std::string configFolder_;
};

TEST_F(StartupServicesTest, ClusterMonitorFollowsTheClusterFolder)
{
    platform::coInitializeEx(platform::COINIT_MULTITHREADED); // start-up has COM ready before the monitor starts
    EXPECT_FALSE(startClusterMonitor());
    EXPECT_NE(logged().find("This host is not part of cluster"), std::string::npos);
    EXPECT_EQ(WindowsClusterMonitor::getInstance(), nullptr);
    EXPECT_FALSE(fs::exists(fs::path(configFolder_) / "clusterState.txt"));
    fs::create_directories(root_ / "cluster");
    std::ofstream(root_ / "cluster" / "cluster.conf") << "name=CL01\n";
    // Drops the Cluster instance, so that the second start judges the host by the folder just
    // written and not by an earlier finding.
    Cluster::setInstance(nullptr);
    EXPECT_TRUE(startClusterMonitor());
    WindowsClusterMonitor* monitor = WindowsClusterMonitor::getInstance();
    ASSERT_NE(monitor, nullptr);
    monitor->stop();
    EXPECT_TRUE(monitor->isRunning());
    EXPECT_TRUE(fs::exists(fs::path(configFolder_) / "clusterState.txt"));
    // The instance outlives the fixture; later tests must not find this cluster.
    Cluster::setInstance(nullptr);
}

TEST_F(StartupServicesTest, FibreChannelAdaptersAreLogged)
{
    platform::coInitializeEx(platform::COINIT_MULTITHREADED); // start-up has COM ready before it asks WMI
    EXPECT_EQ(getVdsManager()->queryHbaAttributes(), -1);     // without adapters there is no root\WMI here
    fs::create_directories(root_ / "fc");
    std::ofstream(root_ / "fc" / "hba0") << "Manufacturer=Maker\nNodeWWN=20:00:00:00:c9:00:00:01\n";
    // The same manager now succeeds, so the earlier -1 was not kept: the query looked at the
    // adapters again.
    EXPECT_EQ(getVdsManager()->queryHbaAttributes(), 0);
    EXPECT_NE(logged().find("queryHbaAttributes - Manufacturer=Maker, Model="), std::string::npos);
    platform::coUninitialize();
}

TEST_F(StartupServicesTest, StaleDevicePassRunsTheInstalledWork)
{
    long long last = 0;
    EXPECT_FALSE(staleDevicePass(last));
    int cleanups = 0;
    int keyCleanups = 0;
    // The pass hands the clean-up's result to the key clean-up. The first pass gives 1, which is
    // above zero, so keyCleanups becomes 1.
    setStaleDeviceWork({[&] { return ++cleanups; }, [&](int result) { keyCleanups += result > 0; }});
    EXPECT_TRUE(staleDevicePass(last));
    EXPECT_NE(last, 0);
    EXPECT_TRUE(staleDevicePass(last)); // within the interval: the key clean-up waits
    EXPECT_EQ(cleanups, 2);
    EXPECT_EQ(keyCleanups, 1);
    // The lambdas hold references to this test's locals and must be gone before it returns.
    setStaleDeviceWork({});
}

TEST_F(StartupServicesTest, RestoreThreadsStartOncePerProcess)
{
    std::atomic<int> runs{0};
    setRestoreBackgroundWork({[&] { ++runs; }, nullptr, nullptr});
    EXPECT_TRUE(startVdsRefreshThread());
    EXPECT_FALSE(startVdsRefreshThread());
    EXPECT_FALSE(startRebootRemountThread()); // nothing installed
    EXPECT_NE(logged().find("startRebootRemountThread - not carried by this agent"), std::string::npos);
    // The work runs on another thread, so wait for it: at most 500 polls of 10 ms, about 5
    // seconds.
    for (int i = 0; i < 500 && runs.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(runs.load(), 1);
    setRestoreBackgroundWork({});
}

TEST_F(StartupServicesTest, ComAndVssProviderInitialisation)
{
    // COM initialisation is counted per thread; a new thread starts from zero whatever earlier
    // tests did on theirs.
    std::thread([] {
        ComInitializer com;
        EXPECT_EQ(com.uninitialize(), 1);
        EXPECT_EQ(com.initialize(), platform::S_OK);
        EXPECT_TRUE(com.isInitialized());
        EXPECT_EQ(com.initialize(), platform::S_OK); // already done by this object: nothing
        EXPECT_EQ(platform::comInitializationCount(), 1u);
        {
            VssProviderInitializer provider;
            EXPECT_EQ(provider.registerProvider(), platform::S_OK);
            EXPECT_TRUE(provider.isRegistered());
            // The provider adds an initialisation of its own, 1 to 2, and the end of its scope
            // gives back just that one.
            EXPECT_EQ(platform::comInitializationCount(), 2u);
        }
        EXPECT_EQ(platform::comInitializationCount(), 1u);
        EXPECT_EQ(com.uninitialize(), 0);
        EXPECT_EQ(platform::comInitializationCount(), 0u);
    }).join();
}

} // namespace
