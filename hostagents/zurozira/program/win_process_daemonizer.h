#pragma once
// The agent's Windows service: registration with its identity and recovery settings, start and stop from the
// command line, and the service's running phase (status reports and control handling) under the service control
// manager of the platform layer.
#include "hostagents/platform/service_control_manager.h"
#include "hostagents/zurozira/program/process_daemonizer.h"

#include <cstdint>
#include <mutex>
#include <string>

class WinProcessDaemonizer : public ProcessDaemonizer {
public:
    static constexpr uint32_t kWaitHintMs = 5000;
    static constexpr uint32_t kRestartDelayMs = 60000;

    WinProcessDaemonizer();
    ~WinProcessDaemonizer() override;

    // The process-wide service object, created on first use and destroyed when the reactor framework finalises.
    static WinProcessDaemonizer* instance();

    int install() override;
    int start() override;
    int stop() override;
    int remove() override;
    void setNames(const std::string& name, const std::string& displayName, const std::string& description) override;
    void reportStopped() override;
    int runService() override;
    int checkAccess() override;

    // The service body: reports running, then runs the start callback; its result (-1 without a callback).
    virtual int svc();
    // A control from the service control manager; 0 or a Win32 code.
    virtual int handle_control(uint32_t control);

    // Reports a state to the service control manager; pending states advance the check point.
    void reportStatus(uint32_t state, uint32_t waitHint = 0);
    platform::ServiceStatus currentStatus() const;

    // The object that serviceMain and the control handler use while the process is a service.
    static void registerServiceObject(WinProcessDaemonizer* service);
    static WinProcessDaemonizer* registeredServiceObject();
    // The service's main function, run by the control dispatcher on a thread of its own.
    static void serviceMain(int argc, char** argv);
    // Hands the process to the service control manager; returns when the service has stopped. 0, or the Win32
    // code of a dispatcher that could not start (the process was not started as the service).
    uint32_t runDispatcher();

    // The command line recorded at install; empty means the running program, quoted.
    void setBinaryPath(const std::string& binaryPath) { binaryPath_ = binaryPath; }

protected:
    // Polls until the service reaches `desired` or its state and check point stop changing for a wait hint.
    void waitForState(uint32_t desired);

    mutable std::mutex statusMutex_;
    platform::ServiceStatus status_;
    std::string binaryPath_;
};
