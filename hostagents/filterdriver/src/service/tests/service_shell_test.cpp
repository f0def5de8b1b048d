#include "hostagents/filterdriver/src/service/service_shell.h"

#include "hostagents/filterdriver/src/service/tests/service_fixture.h"
#include "hostagents/platform/activity_monitor_client.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/module_file.h"
#include "hostagents/platform/registry.h"
#include "hostagents/platform/signal_relay.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace service_shell_test {

using namespace std::chrono_literals;
using ebr_testing::EbrServiceTest;

uint32_t driverStart()
{
    platform::RegistryValueData value;
    if (platform::registry().queryValue(platform::RegistryRoot::LocalMachine, ebr::kDriverServiceKey, L"Start",
                                        value) != 0 ||
        value.type != platform::REG_DWORD || value.data.size() != 4)
        return 0xFFFFFFFF;
    return value.data[0] | value.data[1] << 8 | value.data[2] << 16 | static_cast<uint32_t>(value.data[3]) << 24;
}

void setDriverStart(uint32_t start)
{
    ASSERT_EQ(platform::registry().setValue(platform::RegistryRoot::LocalMachine, ebr::kDriverServiceKey, L"Start",
                                            platform::REG_DWORD,
                                            {static_cast<uint8_t>(start), 0, 0, 0}),
              0u);
}

TEST_F(EbrServiceTest, StartReportsPendingStepsThenRunningAndStopsEverythingBeforeStopped)
{
    // What had stopped when STOPPED was reported.
    bool portClosed = false, socketGone = false, listEmpty = false;
    scm_.onStopped = [&] {
        portClosed = ebr::RunningServiceThreads() == 0;
        socketGone = !fs::exists(root_.path() / "activity_monitor" / "rpc.sock");
        listEmpty = ebr::ListTrackedFiles().empty();
    };
    ASSERT_EQ(platform::registry().createKey(platform::RegistryRoot::LocalMachine, ebr::kObsoleteTrackedFilesKey), 0u);
    startService();
    bool changed = false;
    ASSERT_EQ(ebr::AddTrackedFile(L"C:\\data\\file", GUID{1}, 5, changed), 0u);
    ASSERT_TRUE(changed);
    // The receiving threads count themselves in once they run; the service does not wait for that.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ebr::RunningServiceThreads() != ebr::kServiceThreadCount && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ebr::RunningServiceThreads(), ebr::kServiceThreadCount);
    platform::ServiceStatus driver;
    ASSERT_EQ(real_.queryServiceStatus(ebr::kDriverServiceName, driver), 0u);
    EXPECT_EQ(driver.currentState, platform::SERVICE_RUNNING);
    EXPECT_NE(platform::registry().openKey(platform::RegistryRoot::LocalMachine, ebr::kObsoleteTrackedFilesKey), 0u);
    stopService();

    const std::vector<platform::ServiceStatus> statuses = scm_.statuses();
    ASSERT_EQ(statuses.size(), 8u) << log_;
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(statuses[i].currentState, platform::SERVICE_START_PENDING) << i;
        EXPECT_EQ(statuses[i].checkPoint, i + 1);
        EXPECT_EQ(statuses[i].waitHint, 3000u);
        EXPECT_EQ(statuses[i].controlsAccepted, 0u);
    }
    EXPECT_EQ(statuses[6].currentState, platform::SERVICE_RUNNING);
    EXPECT_EQ(statuses[6].controlsAccepted, 5u);
    EXPECT_EQ(statuses[6].checkPoint, 0u);
    EXPECT_EQ(statuses[7].currentState, platform::SERVICE_STOPPED);
    EXPECT_EQ(statuses[7].win32ExitCode, 0u);
    EXPECT_TRUE(portClosed && socketGone && listEmpty);

    // The port, then the store, then the list; the service says it stopped last.
    const size_t port = log_.find("Service thread shutdown"), store = log_.find("Bitmap idle scanner thread exiting"),
                 stopped = log_.find("Service stopped");
    EXPECT_NE(log_.find("Deleted obsolete registry key: SYSTEM\\CurrentControlSet\\Services\\TalvoroActivityMonitor"
                        "\\Parameters\\TrackedFiles\n"),
              std::string::npos);
    ASSERT_NE(port, std::string::npos) << log_;
    EXPECT_LT(port, store);
    EXPECT_LT(store, stopped);
}

TEST_F(EbrServiceTest, AMissingDriverServiceEndsTheStart)
{
    ASSERT_EQ(real_.deleteService(ebr::kDriverServiceName), 0u);
    startService();
    service_.join();
    const std::vector<platform::ServiceStatus> statuses = scm_.statuses();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].currentState, platform::SERVICE_START_PENDING);
    EXPECT_EQ(statuses[1].currentState, platform::SERVICE_STOPPED);
    EXPECT_EQ(statuses[1].win32ExitCode, platform::ERROR_SERVICE_DOES_NOT_EXIST);
    stopService();
    EXPECT_NE(log_.find("Cannot start Talvoro Activity Monitor Driver, aborting service start (1060)\n"),
              std::string::npos)
        << log_;
    EXPECT_FALSE(fs::exists(root_.path() / "activity_monitor" / "rpc.sock"));
}

TEST_F(EbrServiceTest, InstallRegistersTheServiceAndSetsTheDriverToBootStartEvenWhenItExists)
{
    setDriverStart(3);
    ::testing::internal::CaptureStdout();
    ebr::InstallService("/opt/talvoro agent/ebrservice");
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Talvoro Activity Monitoring Service installed.\n"), std::string::npos) << log;
    platform::ServiceConfig config;
    ASSERT_EQ(real_.queryServiceConfig(ebr::kServiceName, config), 0u);
    EXPECT_EQ(config.displayName, "Talvoro Activity Monitoring Service");
    EXPECT_EQ(config.binaryPath, "\"/opt/talvoro agent/ebrservice\"");
    EXPECT_EQ(config.serviceType, platform::SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(config.startType, platform::SERVICE_AUTO_START);
    EXPECT_EQ(config.errorControl, platform::SERVICE_ERROR_NORMAL);
    EXPECT_EQ(config.dependencies, std::vector<std::string>{"RPCSS"});
    EXPECT_TRUE(config.account.empty());
    EXPECT_EQ(driverStart(), 0u);

    setDriverStart(3);
    ::testing::internal::CaptureStdout();
    ebr::InstallService("/opt/other/ebrservice");
    log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("CreateService failed: "), std::string::npos) << log;
    EXPECT_EQ(driverStart(), 0u);
    ASSERT_EQ(real_.queryServiceConfig(ebr::kServiceName, config), 0u);
    EXPECT_EQ(config.binaryPath, "\"/opt/talvoro agent/ebrservice\"");
}

TEST_F(EbrServiceTest, RemoveStopsTheRunningServiceAndRemovesItAndTheDriver)
{
    startService();
    ::testing::internal::GetCapturedStdout();
    capturing_ = false;
    ::testing::internal::CaptureStdout();
    ebr::RemoveService();
    const std::string log = ::testing::internal::GetCapturedStdout();
    service_.join();
    EXPECT_NE(log.find("Stopping Talvoro Activity Monitoring Service\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Talvoro Activity Monitoring Service stopped\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Talvoro Activity Monitoring Service removed\n"), std::string::npos) << log;
    EXPECT_EQ(scm_.queries(), 1u);
    EXPECT_TRUE(scm_.deleted());
    // The driver's service still runs: it goes once it stops.
    EXPECT_EQ(real_.deleteService(ebr::kDriverServiceName), platform::ERROR_SERVICE_MARKED_FOR_DELETE);
}

TEST_F(EbrServiceTest, OptionWordsAreExactAndAWordWithoutDashRunsTheDispatcher)
{
    for (const char* word : {"-Install", "-installx", "/debugx", "-"}) {
        char program[] = "ebrservice";
        std::string option = word;
        char* argv[] = {program, option.data(), nullptr};
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(ebr::EbrServiceMain(2, argv), 0);
        const std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(log, "EBRService -install          to install the service\n"
                       "EBRService -remove           to remove the service\n"
                       "EBRService -debug <params>   to run as a console app for debugging\n")
            << word;
    }
    EXPECT_EQ(real_.openService(ebr::kServiceName), platform::ERROR_SERVICE_DOES_NOT_EXIST);

    // Not started by the manager: the dispatcher fails, into the service's log.
    platform::setServiceControlManager(nullptr);
    writeFile(install() / "config" / "connector.conf", "ebrservicelog=trace\n");
    char program[] = "ebrservice";
    char option[] = "install";
    char* argv[] = {program, option, nullptr};
    EXPECT_EQ(ebr::EbrServiceMain(2, argv), 0);
    const std::string log = readFile(install() / "log" / "ebrservice.log");
    EXPECT_NE(log.find("StartServiceCtrlDispatcher failed: "), std::string::npos) << log;
    EXPECT_EQ(real_.openService(ebr::kServiceName), platform::ERROR_SERVICE_DOES_NOT_EXIST);
}

// The program itself in a console: -debug -nodriver starts the driver's service, connects no port, serves the
// socket, and ends on Ctrl-C.
TEST_F(EbrServiceTest, ConsoleRunWithoutTheDriverServesUntilCtrlC)
{
    const fs::path program = fs::path(platform::moduleFileName()).parent_path() / "ebrservice";
    const fs::path output = root_.path() / "console.out";
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execl(program.c_str(), program.c_str(), "-debug", "-nodriver", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    platform::ActivityMonitorClient client;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::wstring binding;
    ASSERT_EQ(platform::ActivityMonitorClient::composeBinding(binding), 0u);
    while (client.bind(binding) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    uint32_t pinged = client.bound() ? client.setAuthInfo() : 1;
    if (pinged == 0)
        pinged = client.ping();
    client.close();
    ::kill(child, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string log = readFile(output);
    EXPECT_EQ(pinged, 0u) << log;
    ASSERT_TRUE(WIFEXITED(status)) << log;
    EXPECT_EQ(WEXITSTATUS(status), 0) << log;
    EXPECT_NE(log.find("Debugging EBRService\nservice running in driver ignore mode\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Service thread started"), std::string::npos) << log;
    const size_t stopping = log.find("Stopping Talvoro Activity Monitoring Service\n");
    ASSERT_NE(stopping, std::string::npos) << log;
    EXPECT_NE(log.find("Bitmap idle scanner thread exiting", stopping), std::string::npos) << log;
    platform::ServiceStatus driver;
    ASSERT_EQ(real_.queryServiceStatus(ebr::kDriverServiceName, driver), 0u);
    EXPECT_EQ(driver.currentState, platform::SERVICE_RUNNING);
    EXPECT_FALSE(fs::exists(root_.path() / "activity_monitor" / "rpc.sock"));
}

// A stop that comes while the start is under way (here as the driver's service has started) ends the start before
// it waits for the driver: a driver that does not answer would hold the start, and the stop with it, for the
// answer's whole time-out. The connection would fail, so that an attempt shows.
TEST_F(EbrServiceTest, AStopDuringTheStartEndsItBeforeItWaitsForTheDriver)
{
    std::thread stop;
    scm_.onDriverStarted = [&] {
        stop = std::thread([] { ebr::StopService(); });
        // The stop waits for the start to give up once it has marked itself.
        while (!ebr::RpcServerStopRequested())
            std::this_thread::sleep_for(1ms);
    };
    platform::setFault("FilterConnectCommunicationPort", 0x80070005u);
    startService();
    service_.join();
    stop.join();
    const std::vector<platform::ServiceStatus> statuses = scm_.statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().currentState, platform::SERVICE_STOPPED);
    EXPECT_EQ(statuses.back().win32ExitCode, 0u);
    stopService();
    EXPECT_EQ(log_.find("FilterConnectCommunications Port failed"), std::string::npos) << log_;
    // What the start made, the stop tore down.
    EXPECT_NE(log_.find("Bitmap idle scanner thread exiting"), std::string::npos) << log_;
    EXPECT_EQ(ebr::RunningServiceThreads(), 0);
    EXPECT_FALSE(fs::exists(root_.path() / "activity_monitor" / "rpc.sock"));
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Ctrl-Cs that the start's failure overtakes: the start gives up (its connection to the driver fails, after it made
// the store and the list) while the relay thread has not yet handed the signals to their stops. The console run ends
// only after those stops have run: the program's end would otherwise free what they still use.
TEST_F(EbrServiceTest, AConsoleRunEndsOnlyAfterTheStopsOfTheCtrlCsItCaught)
{
    std::mutex lock;
    std::condition_variable returnedEvent;
    bool returned = false;
    // The relay thread is held in a callback of the test's own until the run has returned or waits for it, and two
    // Ctrl-Cs wait behind it; the run puts its own callback in place before the relay thread gets to them.
    ASSERT_TRUE(platform::relaySignal(SIGINT, [](int) {}));
    ASSERT_TRUE(platform::relaySignal(SIGUSR1, [&](int) {
        std::unique_lock<std::mutex> hold(lock);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!returned && !platform::signalRelayEndPending() && std::chrono::steady_clock::now() < deadline)
            returnedEvent.wait_for(hold, 1ms);
    }));
    ASSERT_EQ(::raise(SIGUSR1), 0);
    ASSERT_EQ(::raise(SIGINT), 0);
    ASSERT_EQ(::raise(SIGINT), 0);
    platform::setFault("FilterConnectCommunicationPort", 0x80070002u);

    char program[] = "ebrservice";
    char option[] = "-debug";
    char* argv[] = {program, option, nullptr};
    ::testing::internal::CaptureStdout();
    const int code = ebr::EbrServiceMain(2, argv);
    const std::string log = ::testing::internal::GetCapturedStdout();
    {
        std::lock_guard<std::mutex> hold(lock);
        returned = true;
    }
    returnedEvent.notify_all();
    // Stops that the run did not wait for end before the test goes on.
    platform::endSignalRelay();
    ebr::WaitForStopComplete();
    for (int number : {SIGINT, SIGTERM, SIGUSR1})
        std::signal(number, SIG_DFL);

    EXPECT_EQ(code, 0);
    const size_t failed = log.find("FilterConnectCommunications Port failed\n");
    ASSERT_NE(failed, std::string::npos) << log;
    EXPECT_NE(log.find("Bitmap idle scanner thread exiting", failed), std::string::npos) << log;
    EXPECT_NE(log.find("EbrServiceStart failed 2147942402\n"), std::string::npos) << log;
    EXPECT_EQ(occurrences(log, "Stopping Talvoro Activity Monitoring Service\n"), 2u) << log;
    EXPECT_EQ(ebr::RunningServiceThreads(), 0);
    EXPECT_TRUE(ebr::ListTrackedFiles().empty());
    EXPECT_FALSE(fs::exists(root_.path() / "activity_monitor" / "rpc.sock"));
}

} // namespace service_shell_test
