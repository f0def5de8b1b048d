#pragma once
// The service run in-process on a seeded root, as the service control manager runs it: a recording manager hands
// its status reports and controls to the test and passes everything else to the root's own manager, which starts
// the minifilter stand-in as the driver's service. The service's log lines (standard output, as no log file is
// open) are gathered for the test to read. Real time: the tracking control's waits are the driver's own.
#include "hostagents/filterdriver/src/service/bitmap_store.h"
#include "hostagents/filterdriver/src/service/driver_port.h"
#include "hostagents/filterdriver/src/service/rpc_server.h"
#include "hostagents/filterdriver/src/service/service_log.h"
#include "hostagents/filterdriver/src/service/service_shell.h"
#include "hostagents/filterdriver/src/service/tests/ebr_test_root.h"
#include "hostagents/filterdriver/src/service/tracked_file_list.h"
#include "hostagents/platform/service_control_manager.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <signal.h>
#include <thread>
#include <vector>

namespace ebr_testing {

class RecordingServiceControlManager final : public platform::ServiceControlManager {
public:
    explicit RecordingServiceControlManager(platform::ServiceControlManager& real) : real_(real) {}

    uint32_t createService(const platform::ServiceConfig& config) override { return real_.createService(config); }
    uint32_t openService(const std::string& name) override
    {
        return isOwn(name) ? (deleted_ ? platform::ERROR_SERVICE_DOES_NOT_EXIST : 0) : real_.openService(name);
    }
    uint32_t queryServiceConfig(const std::string& name, platform::ServiceConfig& config) override
    {
        return real_.queryServiceConfig(name, config);
    }
    uint32_t changeServiceDescription(const std::string& name, const std::string& description) override
    {
        return real_.changeServiceDescription(name, description);
    }
    uint32_t changeServiceFailureActions(const std::string& name, uint32_t resetPeriod,
                                         const std::vector<platform::ServiceFailureAction>& actions) override
    {
        return real_.changeServiceFailureActions(name, resetPeriod, actions);
    }
    uint32_t startService(const std::string& name, const std::vector<std::string>& arguments) override
    {
        const uint32_t result = real_.startService(name, arguments);
        if (name == ebr::kDriverServiceName && onDriverStarted)
            onDriverStarted();
        return result;
    }
    // The in-process service takes its controls from here; the rest go to the root's manager.
    uint32_t controlService(const std::string& name, uint32_t control, platform::ServiceStatus& status) override
    {
        if (!isOwn(name))
            return real_.controlService(name, control, status);
        platform::ServiceControlHandler handler;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (!handler_ || statuses_.empty() || statuses_.back().currentState == platform::SERVICE_STOPPED)
                return platform::ERROR_SERVICE_NOT_ACTIVE;
            if ((statuses_.back().controlsAccepted & platform::SERVICE_ACCEPT_STOP) == 0)
                return platform::ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
            handler = handler_;
        }
        handler(control);
        std::lock_guard<std::mutex> hold(lock_);
        stopSent_ = stopSent_ || control == platform::SERVICE_CONTROL_STOP;
        status = statuses_.back();
        return 0;
    }
    uint32_t queryServiceStatus(const std::string& name, platform::ServiceStatus& status) override
    {
        if (!isOwn(name))
            return real_.queryServiceStatus(name, status);
        // After a stop the service's main function reports STOPPED on its own thread: the query sees that report
        // (a real manager's caller would poll again).
        std::unique_lock<std::mutex> hold(lock_);
        reported_.wait_for(hold, std::chrono::seconds(30), [this] {
            return !stopSent_ || statuses_.back().currentState == platform::SERVICE_STOPPED;
        });
        status = statuses_.empty() ? platform::ServiceStatus{} : statuses_.back();
        ++queries_;
        return 0;
    }
    uint32_t deleteService(const std::string& name) override
    {
        if (!isOwn(name))
            return real_.deleteService(name);
        deleted_ = true;
        return 0;
    }
    uint32_t enumServicesStatus(std::vector<platform::ServiceEntry>& services) override
    {
        return real_.enumServicesStatus(services);
    }
    uint32_t startServiceCtrlDispatcher(const std::string& name, platform::ServiceMainFunction serviceMain) override
    {
        if (!isOwn(name))
            return platform::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
        std::string argument = name;
        char* argv[2] = {argument.data(), nullptr};
        std::thread main([&] { serviceMain(1, argv); });
        main.join();
        return 0;
    }
    uint32_t registerServiceCtrlHandler(const std::string&, platform::ServiceControlHandler handler) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        handler_ = std::move(handler);
        return 0;
    }
    uint32_t setServiceStatus(const platform::ServiceStatus& status) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        statuses_.push_back(status);
        if (status.currentState == platform::SERVICE_STOPPED && onStopped)
            onStopped();
        reported_.notify_all();
        return 0;
    }

    // Waits (30 s at most) for a report of RUNNING or STOPPED.
    bool awaitStartEnded()
    {
        std::unique_lock<std::mutex> hold(lock_);
        return reported_.wait_for(hold, std::chrono::seconds(30), [this] {
            return !statuses_.empty() && statuses_.back().currentState != platform::SERVICE_START_PENDING;
        });
    }
    std::vector<platform::ServiceStatus> statuses()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return statuses_;
    }
    size_t queries()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return queries_;
    }
    bool deleted() const { return deleted_; }

    // Run, with the lock held, when STOPPED is reported.
    std::function<void()> onStopped;
    // Run when the service has started the driver's service (on the start's thread).
    std::function<void()> onDriverStarted;

private:
    static bool isOwn(const std::string& name) { return name == ebr::kServiceName; }

    platform::ServiceControlManager& real_;
    std::mutex lock_;
    std::condition_variable reported_;
    std::vector<platform::ServiceStatus> statuses_;
    platform::ServiceControlHandler handler_;
    size_t queries_ = 0;
    bool stopSent_ = false;
    bool deleted_ = false;
};

class EbrServiceTest : public EbrTestRoot {
protected:
    void SetUp() override
    {
        EbrTestRoot::SetUp();
        ebr::ResetServiceShellForTesting();
        ebr::SetLevelMask((1u << ebr::kMessageIndexes) - 1);
        platform::setServiceControlManager(&scm_);
    }
    void TearDown() override
    {
        stopService();
        if (HasFailure())
            std::printf("The service's log:\n%s", log_.c_str());
        stopDriverService();
        platform::setServiceControlManager(nullptr);
        ::testing::internal::CaptureStdout();
        ebr::ResetDriverPortForTesting();
        ebr::ShutdownTrackedFileList();
        ebr::ShutdownBitmapManager();
        ::testing::internal::GetCapturedStdout();
        ebr::ResetServiceShellForTesting();
        EbrTestRoot::TearDown();
    }

    // Stops the minifilter stand-in that the service started, and waits until its process has gone: it writes its
    // last status into the root as it ends. One that does not stop is killed, so that no test leaves it running.
    void stopDriverService()
    {
        platform::ServiceStatus status;
        if (real_.queryServiceStatus(ebr::kDriverServiceName, status) != 0 || status.processId <= 0)
            return;
        const int pid = status.processId;
        real_.controlService(ebr::kDriverServiceName, platform::SERVICE_CONTROL_STOP, status);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (running(pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (running(pid)) {
            ADD_FAILURE() << "the minifilter stand-in " << pid << " did not stop";
            ::kill(pid, SIGKILL);
        }
    }

    // Alive and not a zombie: a service's process is init's child, and init reaps it when it will.
    static bool running(int pid)
    {
        if (::kill(pid, 0) != 0)
            return false;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
    }

    // Runs the service's main function as the dispatcher does until it reported RUNNING or STOPPED.
    void startService()
    {
        ::testing::internal::CaptureStdout();
        capturing_ = true;
        service_ = std::thread([this] { scm_.startServiceCtrlDispatcher(ebr::kServiceName, ebr::TalvoroServiceMain); });
        ASSERT_TRUE(scm_.awaitStartEnded());
    }
    // Sends the stop control and waits for the service's main function to end; the log lines so far into log_.
    void stopService()
    {
        if (service_.joinable()) {
            platform::ServiceStatus status;
            scm_.controlService(ebr::kServiceName, platform::SERVICE_CONTROL_STOP, status);
            service_.join();
        }
        if (capturing_)
            log_ += ::testing::internal::GetCapturedStdout();
        capturing_ = false;
    }

    // The log lines of one call made while the service runs.
    std::string logOf(const std::function<void()>& call)
    {
        log_ += ::testing::internal::GetCapturedStdout();
        ::testing::internal::CaptureStdout();
        call();
        std::string lines = ::testing::internal::GetCapturedStdout();
        log_ += lines;
        ::testing::internal::CaptureStdout();
        return lines;
    }

    platform::ServiceControlManager& real_ = platform::serviceControlManager();
    RecordingServiceControlManager scm_{real_};
    std::thread service_;
    bool capturing_ = false;
    std::string log_;
};

} // namespace ebr_testing
