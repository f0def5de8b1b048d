/*
 * Tests the Windows service side of the agent, and its SIGTERM handling, without a real service
 * manager. The install test works on the file-based manager under a temporary platform root and
 * reads back what was registered. The status tests put in a manager that records each reported
 * state, then call the service body or the control handler directly. The current manager and the
 * registered service object are process-wide pointers, so they must be reset before what they
 * point to is used again by another test.
 */
#include "hostagents/zurozira/program/win_process_daemonizer.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/platform/service_control_manager_impl.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/program/signal_handler.h"
#include "hostagents/zurozira/program/zurozira.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace platform;

// Records what the service reports; only the service process's side is used.
class RecordingManager : public FileServiceControlManager {
public:
    uint32_t registerServiceCtrlHandler(const std::string&, ServiceControlHandler handler) override
    {
        handler_ = std::move(handler);
        return 0;
    }
    // Keeps a copy of every report in order, so that a test can check the sequence of states and
    // not just the last one.
    uint32_t setServiceStatus(const ServiceStatus& status) override
    {
        reports.push_back(status);
        return 0;
    }
    std::vector<ServiceStatus> reports;
    ServiceControlHandler handler_;
};

class WinProcessDaemonizerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a literal.
        char pattern[] = "/tmp/daemonizer_test.XXXXXX";
        root_ = mkdtemp(pattern);
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        service_.setNames("ZurOzira", "Talvoro Zor Host Agent", "Talvoro Data Protection Service");
        service_.setBinaryPath("\"/opt/zurozira/ZurOzira\"");
    }
    void TearDown() override
    {
        // A test's own manager is a local object that is already gone when this runs, so the
        // pointer to it must be dropped before anything uses the manager again.
        setServiceControlManager(nullptr);
        WinProcessDaemonizer::registerServiceObject(nullptr);
        fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }

    fs::path root_;
    WinProcessDaemonizer service_;
};

TEST_F(WinProcessDaemonizerTest, InstallRegistersOnceAndRefreshesSettings)
{
    // The access check depends on the registration: it fails before the service is installed and
    // passes afterwards.
    ASSERT_EQ(service_.checkAccess(), -1);
    ASSERT_EQ(service_.install(), 0);
    EXPECT_EQ(service_.checkAccess(), 0);
    ServiceConfig config;
    ASSERT_EQ(serviceControlManager().queryServiceConfig("ZurOzira", config), 0u);
    EXPECT_EQ(config.displayName, "Talvoro Zor Host Agent");
    EXPECT_EQ(config.description, "Talvoro Data Protection Service");
    EXPECT_EQ(config.binaryPath, "\"/opt/zurozira/ZurOzira\"");
    EXPECT_EQ(config.startType, SERVICE_AUTO_START);
    EXPECT_EQ(config.errorControl, SERVICE_ERROR_IGNORE);

    // Spoils two settings on purpose to show that a second install, although it reports failure,
    // writes them again.
    serviceControlManager().changeServiceFailureActions("ZurOzira", 0, {});
    serviceControlManager().changeServiceDescription("ZurOzira", "stale");
    EXPECT_EQ(service_.install(), -1);
    // Read straight after install, before another manager call can replace the last error.
    EXPECT_EQ(getLastError(), ERROR_SERVICE_EXISTS);
    ASSERT_EQ(serviceControlManager().queryServiceConfig("ZurOzira", config), 0u);
    EXPECT_EQ(config.description, "Talvoro Data Protection Service");
    EXPECT_EQ(config.failureResetPeriod, INFINITE_DURATION);
    ASSERT_EQ(config.failureActions.size(), 1u);
    EXPECT_EQ(config.failureActions[0].type, SC_ACTION_RESTART);
    // One restart after 60000 ms, that is one minute.
    EXPECT_EQ(config.failureActions[0].delayMs, 60000u);

    EXPECT_EQ(service_.stop(), -1); // not running
    EXPECT_EQ(service_.remove(), 0);
    // The registration is gone after the first removal, so removing again and starting both fail.
    EXPECT_EQ(service_.remove(), -1);
    EXPECT_EQ(service_.start(), -1);
}

int gStartResult = 0;
int gStartErrno = 0;
uint32_t gStartLastError = 0;
int gStops = 0;

// Sets both error sources just before returning, because the service reads them after the callback
// to explain a failure.
int fakeStart(void*)
{
    errno = gStartErrno;
    setLastError(gStartLastError);
    return gStartResult;
}
int fakeStop(void*)
{
    ++gStops;
    return 0;
}

TEST_F(WinProcessDaemonizerTest, ServiceMainReportsStatesAndExitCodes)
{
    // A result of 0 hides both error values, even when they are set. On failure a non-zero errno
    // such as 38 is reported as a service-specific code. With errno at 0 the last error becomes
    // the Windows exit code, and with both at 0 the callback's own result, 7, is the specific
    // code.
    struct {
        int result;
        int err;
        uint32_t lastError;
        uint32_t win32ExitCode;
        uint32_t specificExitCode;
    } cases[] = {
        {0, 5, 5, 0, 0},
        {-1, 38, 0, ERROR_SERVICE_SPECIFIC_ERROR, 38},
        {-1, 0, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, 0},
        {7, 0, 0, ERROR_SERVICE_SPECIFIC_ERROR, 7}, // a failure never reads as a clean stop
    };
    for (const auto& c : cases) {
        RecordingManager manager;
        setServiceControlManager(&manager);
        WinProcessDaemonizer service;
        service.setStartCallback(&fakeStart, nullptr);
        WinProcessDaemonizer::registerServiceObject(&service);
        gStartResult = c.result;
        gStartErrno = c.err;
        gStartLastError = c.lastError;
        // serviceMain is static and finds its object through registerServiceObject. The callback
        // returns at once, so the whole run from pending to stopped is over when this call
        // returns.
        WinProcessDaemonizer::serviceMain(1, nullptr);
        ASSERT_EQ(manager.reports.size(), 3u);
        EXPECT_EQ(manager.reports[0].currentState, SERVICE_START_PENDING);
        EXPECT_EQ(manager.reports[0].controlsAccepted, 0u);
        EXPECT_EQ(manager.reports[0].waitHint, 5000u);
        EXPECT_EQ(manager.reports[1].currentState, SERVICE_RUNNING);
        EXPECT_EQ(manager.reports[1].controlsAccepted, SERVICE_ACCEPT_STOP);
        EXPECT_EQ(manager.reports[2].currentState, SERVICE_STOPPED);
        EXPECT_EQ(manager.reports[2].win32ExitCode, c.win32ExitCode) << c.result;
        EXPECT_EQ(manager.reports[2].serviceSpecificExitCode, c.specificExitCode) << c.result;
        // Both pointers refer to locals of this loop pass, so they are cleared before those are
        // destroyed.
        setServiceControlManager(nullptr);
        WinProcessDaemonizer::registerServiceObject(nullptr);
    }
}

TEST_F(WinProcessDaemonizerTest, StopControlReportsPendingAndCallsTheStopCallback)
{
    RecordingManager manager;
    setServiceControlManager(&manager);
    gStops = 0;
    service_.setStopCallback(&fakeStop, nullptr);
    EXPECT_EQ(service_.handle_control(SERVICE_CONTROL_STOP), 0);
    EXPECT_EQ(gStops, 1);
    // The fake callback does not end the service, so the pending state is the only report.
    ASSERT_EQ(manager.reports.size(), 1u);
    EXPECT_EQ(manager.reports[0].currentState, SERVICE_STOP_PENDING);

    // Without a stop callback the service reports itself stopped.
    WinProcessDaemonizer bare;
    manager.reports.clear();
    // Shutdown is handled like stop. Having no callback to wait for, the service reports a second
    // state at once.
    bare.handle_control(SERVICE_CONTROL_SHUTDOWN);
    ASSERT_EQ(manager.reports.size(), 2u);
    EXPECT_EQ(manager.reports[1].currentState, SERVICE_STOPPED);

    // Without a start callback the body fails.
    EXPECT_EQ(bare.runService(), -1);
}

TEST(SignalHandler, FirstSigtermRequestsStopOnce)
{
    // With no agent to stop, the signal is not marked as handled.
    SignalHandler nobody(nullptr);
    EXPECT_EQ(nobody.handle_signal(SIGTERM), 0);
    EXPECT_FALSE(nobody.handled());

    ZurOzira agent;
    SignalHandler handler(&agent);
    // SIGINT must leave the agent running; only SIGTERM requests the stop.
    EXPECT_EQ(handler.handle_signal(SIGINT), 0);
    EXPECT_FALSE(agent.isStopping());
    EXPECT_EQ(handler.handle_signal(SIGTERM), 0);
    EXPECT_TRUE(handler.handled());
    EXPECT_TRUE(agent.isStopping());
    EXPECT_EQ(handler.handle_signal(SIGTERM), 0);
}

TEST(SignalHandler, SigtermReachesTheAgentThroughTheRelay)
{
    ZurOzira agent;
    ASSERT_EQ(agent.setupSignalHandler(), 0);
    ::raise(SIGTERM);
    // The stop request may arrive some time after raise returns, so the loop polls for up to 1000
    // * 5 ms = 5 seconds and leaves as soon as it is seen.
    for (int i = 0; i < 1000 && !agent.isStopping(); ++i)
        usleep(5000);
    EXPECT_TRUE(agent.isStopping());
}

} // namespace
