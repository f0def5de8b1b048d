#include "hostagents/filterdriver/src/service/service_shell.h"

#include "hostagents/filterdriver/src/service/bitmap_store.h"
#include "hostagents/filterdriver/src/service/cbt_folders.h"
#include "hostagents/filterdriver/src/service/change_recording.h"
#include "hostagents/filterdriver/src/service/driver_port.h"
#include "hostagents/filterdriver/src/service/rpc_server.h"
#include "hostagents/filterdriver/src/service/service_config.h"
#include "hostagents/filterdriver/src/service/service_log.h"
#include "hostagents/filterdriver/src/service/tracked_file_list.h"
#include "hostagents/filterdriver/src/service/tracking_control.h"
#include "hostagents/platform/clock.h"
#include "hostagents/platform/module_file.h"
#include "hostagents/platform/registry.h"
#include "hostagents/platform/service_control_manager.h"
#include "hostagents/platform/signal_relay.h"
#include "hostagents/platform/system_time.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/system_error.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>

namespace ebr {

const wchar_t* const kDriverServiceKey = L"SYSTEM\\CurrentControlSet\\Services\\TalvoroActivityMonitor";
const wchar_t* const kObsoleteTrackedFilesKey =
    L"SYSTEM\\CurrentControlSet\\Services\\TalvoroActivityMonitor\\Parameters\\TrackedFiles";
const wchar_t* const kObsoleteFileReliabilityKey =
    L"SYSTEM\\CurrentControlSet\\Services\\TalvoroActivityMonitor\\Parameters\\FileReliability";

namespace {

constexpr uint32_t kAcceptStopAndShutdown = platform::SERVICE_ACCEPT_STOP | platform::SERVICE_ACCEPT_SHUTDOWN;

std::atomic<bool> gDebugMode{false};
std::atomic<uint32_t> gCheckpoint{1};

// Held by the start sequence until it hands over to the RPC server, and by the stop sequence while it tears down: a
// stop that comes during the start (a Ctrl-C at once) waits for it, and then tears down all that it made. The start
// gives up at its next step once a stop was requested.
std::mutex gLifecycle;

// Stops in progress, and the event that is set exactly when there are none.
struct StopTracker {
    std::mutex lock;
    std::condition_variable complete;
    int running = 0;
};

StopTracker& Stops()
{
    static StopTracker stops;
    return stops;
}

// The stop sequence's count, given back also when the sequence is left by an exception.
class StopInProgress {
public:
    StopInProgress()
    {
        std::lock_guard<std::mutex> hold(Stops().lock);
        ++Stops().running;
    }
    ~StopInProgress()
    {
        std::lock_guard<std::mutex> hold(Stops().lock);
        if (--Stops().running == 0)
            Stops().complete.notify_all();
    }
    StopInProgress(const StopInProgress&) = delete;
    StopInProgress& operator=(const StopInProgress&) = delete;
};

uint32_t ServiceCtrlHandler(uint32_t control)
{
    if (control == platform::SERVICE_CONTROL_STOP || control == platform::SERVICE_CONTROL_SHUTDOWN)
        StopService();
    return 0;
}

void ConsoleCtrlHandler(int)
{
    LogMessage(kGeneralInfo, "Stopping %s\n", kServiceDisplayName);
    StopService();
}

bool IsDriverIgnoreArgument(const char* argument)
{
    return (argument[0] == '-' || argument[0] == '/') && std::strcmp(argument + 1, "nodriver") == 0;
}

void DeleteObsoleteKey(const wchar_t* key)
{
    if (platform::registry().deleteKey(platform::RegistryRoot::LocalMachine, key, false) == 0)
        LogMessage(kGeneralInfo, "Deleted obsolete registry key: %s\n", std::wstring(key));
}

void ShutdownStoreAndList()
{
    ShutdownBitmapManager();
    ShutdownTrackedFileList();
}

void ConsoleRun(int argc, char** argv)
{
    GetCbtRoot();
    gDebugMode = true;
    LogMessage(kGeneralInfo, "Debugging %s\n", kServiceName);
    platform::relaySignal(SIGINT, ConsoleCtrlHandler);
    platform::relaySignal(SIGTERM, ConsoleCtrlHandler);
    const uint32_t result = EbrServiceStart(argc, argv);
    if (result != 0)
        LogMessage(kGeneralError, "EbrServiceStart failed %d\n", result);
    // The stop runs on the signal's relay thread, and may not have begun yet: a Ctrl-C ends the driver's waits on
    // this thread at once, so the start can give up before the relay thread hands the signal on. The program ends
    // only after the stop of every signal caught by now has torn everything down, and a later one starts no stop that
    // the program's end would pull the state from under.
    platform::endSignalRelay();
    WaitForStopComplete();
}

void ServiceRun()
{
    GetCbtRoot();
    OpenServiceLog(GetLogFilePath(platform::fromUtf8(platform::moduleFileName())));
    const uint32_t result =
        platform::serviceControlManager().startServiceCtrlDispatcher(kServiceName, TalvoroServiceMain);
    if (result != 0)
        LogMessage(kGeneralError, "StartServiceCtrlDispatcher failed: %hs\n", SystemError(static_cast<int32_t>(result)));
    // The log's threads end before the program does (the service's main function closed it already after a run).
    CloseServiceLog();
}

} // namespace

int EbrServiceMain(int argc, char** argv)
{
    if (argc < 2 || (argv[1][0] != '-' && argv[1][0] != '/')) {
        ServiceRun();
        return 0;
    }
    const std::string option = argv[1] + 1;
    if (option == "install") {
        InstallService(platform::moduleFileName());
    } else if (option == "remove") {
        RemoveService();
    } else if (option == "debug") {
        ConsoleRun(argc, argv);
    } else {
        LogMessage(kGeneralInfo, "%s -install          to install the service\n", kServiceName);
        LogMessage(kGeneralInfo, "%s -remove           to remove the service\n", kServiceName);
        LogMessage(kGeneralInfo, "%s -debug <params>   to run as a console app for debugging\n", kServiceName);
    }
    return 0;
}

void TalvoroServiceMain(int argc, char** argv)
{
    const uint32_t registered = platform::serviceControlManager().registerServiceCtrlHandler(kServiceName,
                                                                                               ServiceCtrlHandler);
    if (registered != 0) {
        LogMessage(kGeneralError, "TalvoroServiceMain call to RegisterServiceCtrlHandler failed: %hs\n",
                   SystemError(static_cast<int32_t>(registered)));
        return;
    }
    ReportServiceStatus(platform::SERVICE_START_PENDING, 0, kStartPendingWaitHint);
    LogMessage(kGeneralInfo, "Service started\n");
    const uint32_t result = EbrServiceStart(argc, argv);
    WaitForStopComplete();
    ReportServiceStatus(platform::SERVICE_STOPPED, result, 0);
    LogMessage(kGeneralInfo, "Service stopped\n");
    CloseServiceLog();
}

uint32_t EbrServiceStart(int argc, char** argv)
{
    std::unique_lock<std::mutex> starting(gLifecycle);
    if (RpcServerStopRequested())
        return 0;
    const bool ignoreDriver = gDebugMode && argc == 3 && IsDriverIgnoreArgument(argv[2]);
    if (ignoreDriver)
        LogMessage(kGeneralInfo, "service running in driver ignore mode\n");
    if (uint32_t result = TalvoroStartDriver()) {
        LogMessage(kGeneralError, "Cannot start Talvoro Activity Monitor Driver, aborting service start (%d)\n",
                   result);
        return result;
    }
    DeleteObsoleteKey(kObsoleteTrackedFilesKey);
    DeleteObsoleteKey(kObsoleteFileReliabilityKey);
    const uint32_t listed = InitTrackedFileList();
    InitBitmapManager();
    // Without the whole list the service cannot tell which files the driver kept tracking: their bitmaps may have
    // missed changes, and the next backup of each must copy it whole.
    if (listed != 0)
        MarkEveryFileUntracked();
    // A stop that came since the start began (a Ctrl-C while it started the driver or the store) is honoured before
    // each wait for the driver, which the stop's interruption does not end: the stop tears down what the start made.
    if (!ignoreDriver) {
        if (RpcServerStopRequested())
            return 0;
        if (uint32_t result = ConnectToDriver()) {
            ShutdownStoreAndList();
            return result;
        }
        // The connection forgot any earlier stop request: one made since the start began is honoured here.
        if (RpcServerStopRequested())
            return 0;
        if (int32_t result = DumpDriverInfo()) {
            DisconnectFromDriver();
            ShutdownStoreAndList();
            return static_cast<uint32_t>(result);
        }
    }
    if (RpcServerStopRequested())
        return 0;
    LogMessage(kGeneralInfo, "Synchronizing tracked files during startup\n");
    SynchronizeWithDriver(platform::getSystemTimeAsFileTime());
    LogMessage(kGeneralInfo, "Completed synchronizing tracked files\n");
    starting.unlock();
    StartRpcServer();
    // A server that never listened leaves nothing running behind the service's back.
    if (!RpcServerStopRequested())
        StopService();
    return 0;
}

void StopService()
{
    StopInProgress counted;
    // A start still under way, and the calls in progress (a start's verification, a sync), may be waiting for the
    // driver for up to the sync time-out: their waits end before the server's stop waits for the calls. The stop is
    // marked first, so that a start that connects after the interruption (which resets the waits) sees it.
    RequestRpcServerStop();
    InterruptDriverWaits();
    StopRpcServer();
    std::lock_guard<std::mutex> stopping(gLifecycle);
    DisconnectFromDriver();
    ShutdownBitmapManager();
    ShutdownTrackedFileList();
}

void WaitForStopComplete()
{
    std::unique_lock<std::mutex> hold(Stops().lock);
    Stops().complete.wait(hold, [] { return Stops().running == 0; });
}

bool ReportServiceStatus(uint32_t state, uint32_t exitCode, uint32_t waitHint)
{
    if (gDebugMode)
        return true;
    platform::ServiceStatus status;
    status.serviceType = platform::SERVICE_WIN32_OWN_PROCESS;
    status.currentState = state;
    status.controlsAccepted = state == platform::SERVICE_START_PENDING ? 0 : kAcceptStopAndShutdown;
    status.win32ExitCode = exitCode;
    status.serviceSpecificExitCode = 0;
    status.checkPoint =
        state == platform::SERVICE_RUNNING || state == platform::SERVICE_STOPPED ? 0 : gCheckpoint.fetch_add(1);
    status.waitHint = waitHint;
    if (uint32_t failed = platform::serviceControlManager().setServiceStatus(status)) {
        LogMessage(kGeneralError, "SetServiceStatus(%lu, %lu, %lu) failed: %hs\n", state, exitCode, waitHint,
                   SystemError(static_cast<int32_t>(failed)));
        return false;
    }
    return true;
}

uint32_t TalvoroStartDriver()
{
    platform::ServiceControlManager& manager = platform::serviceControlManager();
    if (uint32_t opened = manager.openService(kDriverServiceName)) {
        LogMessage(kGeneralError, "TalvoroStartDriver: OpenService failed: %hs\n",
                   SystemError(static_cast<int32_t>(opened)));
        return opened;
    }
    uint32_t result = manager.startService(kDriverServiceName, {});
    if (result == platform::ERROR_SERVICE_ALREADY_RUNNING)
        return 0;
    if (result != 0)
        LogMessage(kGeneralError, "TalvoroStartDriver: StartService failed: %hs\n",
                   SystemError(static_cast<int32_t>(result)));
    return result;
}

uint32_t TalvoroUpdateDriverinstallation()
{
    platform::Registry& registry = platform::registry();
    if (uint32_t opened = registry.openKey(platform::RegistryRoot::LocalMachine, kDriverServiceKey)) {
        LogMessage(kGeneralError, "TalvoroUpdateDriverinstallation: unable to open driver service key (%d)\n",
                   opened);
        return opened;
    }
    const uint32_t result = registry.setValue(platform::RegistryRoot::LocalMachine, kDriverServiceKey, L"Start",
                                              platform::REG_DWORD, {0, 0, 0, 0});
    if (result != 0)
        LogMessage(kGeneralError, "TalvoroUpdateDriverinstallation: unable to update driver start value (%d)\n",
                   result);
    return result;
}

void InstallService(const std::string& programPath)
{
    if (programPath.empty()) {
        LogMessage(kGeneralError, "Unable to install %s: %hs\n", kServiceName,
                   SystemError(static_cast<int32_t>(platform::ERROR_FILE_NOT_FOUND)));
    } else {
        platform::ServiceConfig config;
        config.name = kServiceName;
        config.displayName = kServiceDisplayName;
        config.binaryPath =
            programPath.find(' ') == std::string::npos ? programPath : "\"" + programPath + "\"";
        config.serviceType = platform::SERVICE_WIN32_OWN_PROCESS;
        config.startType = platform::SERVICE_AUTO_START;
        config.errorControl = platform::SERVICE_ERROR_NORMAL;
        config.dependencies = {kServiceDependency};
        if (uint32_t created = platform::serviceControlManager().createService(config))
            LogMessage(kGeneralError, "CreateService failed: %hs\n", SystemError(static_cast<int32_t>(created)));
        else
            LogMessage(kGeneralInfo, "%s installed.\n", kServiceDisplayName);
    }
    TalvoroUpdateDriverinstallation();
}

void RemoveService()
{
    platform::ServiceControlManager& manager = platform::serviceControlManager();
    if (uint32_t opened = manager.openService(kServiceName)) {
        LogMessage(kGeneralError, "OpenService(%s) failed: %hs\n", kServiceName,
                   SystemError(static_cast<int32_t>(opened)));
    } else {
        platform::ServiceStatus status;
        if (manager.controlService(kServiceName, platform::SERVICE_CONTROL_STOP, status) == 0) {
            LogMessage(kGeneralInfo, "Stopping %s\n", kServiceDisplayName);
            do {
                platform::sleepMs(1000);
            } while (manager.queryServiceStatus(kServiceName, status) == 0 &&
                     status.currentState == platform::SERVICE_STOP_PENDING);
            if (status.currentState == platform::SERVICE_STOPPED)
                LogMessage(kGeneralInfo, "%s stopped\n", kServiceDisplayName);
            else
                LogMessage(kGeneralError, "%s failed to stop\n", kServiceDisplayName);
        }
        if (uint32_t deleted = manager.deleteService(kServiceName))
            LogMessage(kGeneralError, "DeleteService(%s) failed: %hs\n", kServiceDisplayName,
                       SystemError(static_cast<int32_t>(deleted)));
        else
            LogMessage(kGeneralInfo, "%s removed\n", kServiceDisplayName);
    }
    DeleteDriverService();
}

void DeleteDriverService()
{
    platform::ServiceControlManager& manager = platform::serviceControlManager();
    if (uint32_t opened = manager.openService(kDriverServiceName)) {
        LogMessage(kGeneralError, "OpenService(%s) failed: %hs\n", kDriverServiceName,
                   SystemError(static_cast<int32_t>(opened)));
        return;
    }
    if (uint32_t deleted = manager.deleteService(kDriverServiceName))
        LogMessage(kGeneralError, "DeleteService(%s) failed: %hs\n", kDriverServiceName,
                   SystemError(static_cast<int32_t>(deleted)));
}

void SetDebugMode(bool debug) { gDebugMode = debug; }

void ResetServiceShellForTesting()
{
    ResetRpcServer();
    gDebugMode = false;
    gCheckpoint = 1;
}

} // namespace ebr
