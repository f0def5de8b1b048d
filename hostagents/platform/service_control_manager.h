#pragma once
// The service control manager: the database of installed services, starting and stopping their processes, and the
// service process's side (the control dispatcher, the control handler and the status it reports). Every call
// returns 0 or a Win32 code (ERROR_SERVICE_EXISTS, ERROR_SERVICE_DOES_NOT_EXIST, ...); service names are compared
// without regard to case.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

constexpr uint32_t SERVICE_KERNEL_DRIVER = 0x1;
constexpr uint32_t SERVICE_FILE_SYSTEM_DRIVER = 0x2;
constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr uint32_t SERVICE_AUTO_START = 2;
constexpr uint32_t SERVICE_DEMAND_START = 3;
constexpr uint32_t SERVICE_ERROR_IGNORE = 0;
constexpr uint32_t SERVICE_ERROR_NORMAL = 1;

constexpr uint32_t SERVICE_STOPPED = 1;
constexpr uint32_t SERVICE_START_PENDING = 2;
constexpr uint32_t SERVICE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_RUNNING = 4;
constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
constexpr uint32_t SERVICE_PAUSED = 7;

constexpr uint32_t SERVICE_CONTROL_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;

constexpr uint32_t SERVICE_ACCEPT_STOP = 0x1;
constexpr uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x4;

constexpr uint32_t SC_ACTION_NONE = 0;
constexpr uint32_t SC_ACTION_RESTART = 1;
constexpr uint32_t SC_ACTION_REBOOT = 2;
constexpr uint32_t SC_ACTION_RUN_COMMAND = 3;
constexpr uint32_t INFINITE_DURATION = 0xFFFFFFFFu;

struct ServiceFailureAction {
    uint32_t type = SC_ACTION_NONE;
    uint32_t delayMs = 0;
};

struct ServiceConfig {
    std::string name;
    std::string displayName;
    std::string description;
    // The command line of the service process: the program (quoted when it holds blanks) and optional arguments.
    // The program is a Linux path of this machine, or a Windows path that the platform maps.
    std::string binaryPath;
    uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
    uint32_t startType = SERVICE_DEMAND_START;
    uint32_t errorControl = SERVICE_ERROR_NORMAL;
    std::string account; // empty: LocalSystem
    uint32_t failureResetPeriod = 0;
    std::vector<ServiceFailureAction> failureActions;
    // The services that must run before this one starts (names only; the manager records them).
    std::vector<std::string> dependencies;
};

struct ServiceStatus {
    uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
    uint32_t currentState = SERVICE_STOPPED;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
    int processId = 0; // 0 while no service process runs
};

// The service's main function, run on a thread of its own by the dispatcher; argv[0] is the service name.
using ServiceMainFunction = void (*)(int argc, char** argv);
// The control handler; returns 0 (NO_ERROR) or a Win32 code.
using ServiceControlHandler = std::function<uint32_t(uint32_t control)>;

// One service of an enumeration.
struct ServiceEntry {
    ServiceConfig config;
    ServiceStatus status;
};

class ServiceControlManager {
public:
    virtual ~ServiceControlManager() = default;

    // --- The controller's side (install, start, stop, remove) ---
    // ERROR_SERVICE_EXISTS when a service of that name is installed, ERROR_SERVICE_MARKED_FOR_DELETE when one still
    // waits for its deletion.
    virtual uint32_t createService(const ServiceConfig& config) = 0;
    // 0 when the service is installed (also while it waits for deletion), else ERROR_SERVICE_DOES_NOT_EXIST.
    virtual uint32_t openService(const std::string& name) = 0;
    virtual uint32_t queryServiceConfig(const std::string& name, ServiceConfig& config) = 0;
    virtual uint32_t changeServiceDescription(const std::string& name, const std::string& description) = 0;
    virtual uint32_t changeServiceFailureActions(const std::string& name, uint32_t resetPeriod,
                                                 const std::vector<ServiceFailureAction>& actions) = 0;
    // Starts the service process and returns once it has connected its control dispatcher and its main function
    // runs. ERROR_SERVICE_ALREADY_RUNNING, ERROR_FILE_NOT_FOUND (no program), ERROR_SERVICE_REQUEST_TIMEOUT (the
    // process ended or never connected), ERROR_SERVICE_MARKED_FOR_DELETE.
    virtual uint32_t startService(const std::string& name, const std::vector<std::string>& arguments) = 0;
    // Hands a control to the service's handler and waits until the handler has returned; the status afterwards.
    // ERROR_SERVICE_NOT_ACTIVE when stopped, ERROR_SERVICE_CANNOT_ACCEPT_CTRL when the service does not accept it now.
    virtual uint32_t controlService(const std::string& name, uint32_t control, ServiceStatus& status) = 0;
    virtual uint32_t queryServiceStatus(const std::string& name, ServiceStatus& status) = 0;
    // Deletes a stopped service at once; a running one is marked and deleted when it stops.
    // ERROR_SERVICE_MARKED_FOR_DELETE when it is marked already.
    virtual uint32_t deleteService(const std::string& name) = 0;
    // Every installed service (one waiting for its deletion too) with its registration and status, by name in
    // byte order of the lower-case names, as EnumServicesStatusEx lists them. 0 or a Win32 code.
    virtual uint32_t enumServicesStatus(std::vector<ServiceEntry>& services) = 0;

    // --- The service process's side ---
    // Connects the process to the manager and runs the service's main function on a new thread; returns when that
    // function has returned. ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the process was not started as this
    // service by the manager.
    virtual uint32_t startServiceCtrlDispatcher(const std::string& name, ServiceMainFunction serviceMain) = 0;
    // Valid only inside a dispatcher; ERROR_INVALID_HANDLE otherwise. The name of an own-process service is ignored.
    virtual uint32_t registerServiceCtrlHandler(const std::string& name, ServiceControlHandler handler) = 0;
    virtual uint32_t setServiceStatus(const ServiceStatus& status) = 0;
};

// The process-wide manager: the file-backed one under <platform root>/services/ unless a test installed another.
ServiceControlManager& serviceControlManager();
// Installs a manager (nullptr restores the file-backed one). The caller keeps ownership.
void setServiceControlManager(ServiceControlManager* replacement);

// The environment variable through which the manager tells a service process which service it runs.
inline constexpr const char* kServiceNameEnvironment = "ZUROZIRA_SERVICE_NAME";

} // namespace platform
