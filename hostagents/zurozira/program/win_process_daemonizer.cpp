/*
 * Registers, starts, stops and deletes a Windows service, and runs the process as that service.
 * The command-line side calls the service control manager by name and, after a start or stop,
 * polls until the state is reached or progress ends. The service side begins in runDispatcher,
 * which publishes the object for serviceMain; that installs the control handler, runs svc and
 * turns its result into an exit code. Both the service's main thread and control handling change
 * status_, so it is guarded by statusMutex_ and goes out through reportStatus.
 */
#include "hostagents/zurozira/program/win_process_daemonizer.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/module_file.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <ace/Mutex.h>
#include <ace/Singleton.h>

#include <atomic>
#include <cerrno>
#include <memory>

namespace {

// The dispatcher is given a plain function, serviceMain, which finds its object through this
// pointer. It does not own the object.
std::atomic<WinProcessDaemonizer*> gServiceObject{nullptr};

// How often the command line looks at a service that is starting or stopping; the wait hint only bounds how long
// an unchanged state is waited for.
constexpr int64_t kStatePollMs = 50;

// Turns a Win32 code into the 0 or -1 that the command methods return, leaving the code itself in
// the last error for the caller.
int resultOf(uint32_t code)
{
    if (code == 0)
        return 0;
    platform::setLastError(code);
    return -1;
}

} // namespace

WinProcessDaemonizer::WinProcessDaemonizer()
{
    status_.serviceType = platform::SERVICE_WIN32_OWN_PROCESS;
    status_.currentState = platform::SERVICE_STOPPED;
    status_.controlsAccepted = platform::SERVICE_ACCEPT_STOP;
}

WinProcessDaemonizer::~WinProcessDaemonizer()
{
    WinProcessDaemonizer* self = this;
    // Clears the registration only if it still names this object, so destroying another instance,
    // such as the one serviceMain may create, leaves it alone.
    gServiceObject.compare_exchange_strong(self, nullptr);
}

WinProcessDaemonizer* WinProcessDaemonizer::instance()
{
    return ACE_Singleton<WinProcessDaemonizer, ACE_Mutex>::instance();
}

void WinProcessDaemonizer::setNames(const std::string& name, const std::string& displayName,
                                    const std::string& description)
{
    ProcessDaemonizer::setNames(name, displayName, description);
}

int WinProcessDaemonizer::checkAccess() { return resultOf(platform::serviceControlManager().openService(name_)); }

int WinProcessDaemonizer::install()
{
    auto& scm = platform::serviceControlManager();
    int result = 0;
    // Any failure to open the service leads to the create branch, not only a missing registration;
    // the code of createService then decides the result.
    if (checkAccess() != 0) {
        platform::ServiceConfig config;
        config.name = name_;
        config.displayName = displayName_;
        config.serviceType = platform::SERVICE_WIN32_OWN_PROCESS;
        config.startType = platform::SERVICE_AUTO_START;
        config.errorControl = platform::SERVICE_ERROR_IGNORE;
        std::string program = binaryPath_;
        if (program.empty()) {
            std::string module = platform::moduleFileName();
            if (module.empty())
                return -1;
            // The quotes keep a path with spaces together as one program name. A path set through
            // setBinaryPath is recorded as it stands, so its caller must supply any quotes.
            program = "\"" + module + "\"";
        }
        config.binaryPath = program;
        if (int rc = resultOf(scm.createService(config)))
            return rc;
    } else {
        // An existing registration keeps its settings but gets the current description and recovery actions.
        platform::setLastError(platform::ERROR_SERVICE_EXISTS);
        result = -1;
    }
    // The results of the two calls below are ignored, and their errors must not replace
    // ERROR_SERVICE_EXISTS, which explains a -1 to the caller.
    platform::ErrorPreserver keep;
    if (!description_.empty())
        scm.changeServiceDescription(name_, description_);
    // A failed service is restarted after 60000 ms, one minute. Windows repeats the last action of
    // the list for further failures, and the infinite reset period keeps the failure count from
    // being cleared.
    scm.changeServiceFailureActions(name_, platform::INFINITE_DURATION,
                                    {{platform::SC_ACTION_RESTART, kRestartDelayMs}});
    return result;
}

void WinProcessDaemonizer::waitForState(uint32_t desired)
{
    auto& scm = platform::serviceControlManager();
    platform::ServiceStatus last;
    // A failed query ends the wait without an error, so start and stop return 0 once the manager
    // has accepted the request, whether or not the state was reached.
    if (scm.queryServiceStatus(name_, last) != 0)
        return;
    int64_t lastChange = platform::steadyMs();
    while (last.currentState != desired) {
        platform::sleepMs(kStatePollMs);
        platform::ServiceStatus now;
        if (scm.queryServiceStatus(name_, now) != 0)
            return;
        // Each change of state or check point restarts the clock. With a wait hint of 5000, a
        // service that keeps advancing its check point is waited for without limit, while one that
        // stands still is given up after about five seconds. A hint of 0 ends the wait at the
        // first unchanged poll.
        if (now.currentState != last.currentState || now.checkPoint != last.checkPoint) {
            lastChange = platform::steadyMs();
        } else if (platform::steadyMs() - lastChange >= static_cast<int64_t>(now.waitHint)) {
            return; // the service has stopped making progress
        }
        last = now;
    }
}

int WinProcessDaemonizer::start()
{
    auto& scm = platform::serviceControlManager();
    if (checkAccess() != 0)
        return -1;
    if (int rc = resultOf(scm.startService(name_, {})))
        return rc;
    waitForState(platform::SERVICE_RUNNING);
    return 0;
}

int WinProcessDaemonizer::stop()
{
    auto& scm = platform::serviceControlManager();
    if (checkAccess() != 0)
        return -1;
    platform::ServiceStatus status;
    if (int rc = resultOf(scm.controlService(name_, platform::SERVICE_CONTROL_STOP, status)))
        return rc;
    waitForState(platform::SERVICE_STOPPED);
    return 0;
}

// Deletes the registration without stopping the service first.
int WinProcessDaemonizer::remove()
{
    uint32_t rc = platform::serviceControlManager().deleteService(name_);
    // A service already marked for deletion goes away when it stops; for the caller it is removed.
    if (rc == platform::ERROR_SERVICE_MARKED_FOR_DELETE)
        return 0;
    return resultOf(rc);
}

void WinProcessDaemonizer::reportStatus(uint32_t state, uint32_t waitHint)
{
    platform::ServiceStatus copy;
    {
        std::lock_guard<std::mutex> lock(statusMutex_);
        status_.currentState = state;
        status_.waitHint = waitHint;
        bool pending = state == platform::SERVICE_START_PENDING || state == platform::SERVICE_STOP_PENDING ||
                       state == platform::SERVICE_CONTINUE_PENDING || state == platform::SERVICE_PAUSE_PENDING;
        // Counts up over successive pending reports and falls back to 0 otherwise: from 0, two
        // pending reports give 1 and 2, then running gives 0. waitForState relies on this to see
        // progress within one state.
        status_.checkPoint = pending ? status_.checkPoint + 1 : 0;
        // No control is taken while the service is starting.
        status_.controlsAccepted = state == platform::SERVICE_START_PENDING ? 0 : platform::SERVICE_ACCEPT_STOP;
        copy = status_;
    }
    // Sends the copy after the lock is released, so the mutex is not held during the call into the
    // platform layer.
    platform::serviceControlManager().setServiceStatus(copy);
}

platform::ServiceStatus WinProcessDaemonizer::currentStatus() const
{
    std::lock_guard<std::mutex> lock(statusMutex_);
    return status_;
}

void WinProcessDaemonizer::reportStopped() { reportStatus(platform::SERVICE_STOPPED); }

int WinProcessDaemonizer::runService() { return svc(); }

int WinProcessDaemonizer::svc()
{
    // Running is reported before the callback is entered, because the callback's return marks the
    // end of the service's work, not the end of its start-up.
    reportStatus(platform::SERVICE_RUNNING);
    if (!startCallback_)
        return -1;
    return startCallback_(startContext_);
}

int WinProcessDaemonizer::handle_control(uint32_t control)
{
    switch (control) {
    case platform::SERVICE_CONTROL_STOP:
    case platform::SERVICE_CONTROL_SHUTDOWN:
        reportStatus(platform::SERVICE_STOP_PENDING, kWaitHintMs);
        // With a stop callback, only the pending state is reported here; serviceMain reports
        // stopped once svc has returned. Without one, stopped is reported at once.
        if (stopCallback_)
            return stopCallback_(stopContext_);
        reportStatus(platform::SERVICE_STOPPED);
        return 0;
    case platform::SERVICE_CONTROL_PAUSE:
        reportStatus(platform::SERVICE_PAUSE_PENDING, kWaitHintMs);
        reportStatus(platform::SERVICE_PAUSED);
        return 0;
    case platform::SERVICE_CONTROL_CONTINUE:
        reportStatus(platform::SERVICE_CONTINUE_PENDING, kWaitHintMs);
        reportStatus(platform::SERVICE_RUNNING);
        return 0;
    default: // interrogate and anything else: the current status once more
        reportStatus(currentStatus().currentState, currentStatus().waitHint);
        return 0;
    }
}

void WinProcessDaemonizer::registerServiceObject(WinProcessDaemonizer* service) { gServiceObject.store(service); }

WinProcessDaemonizer* WinProcessDaemonizer::registeredServiceObject() { return gServiceObject.load(); }

void WinProcessDaemonizer::serviceMain(int argc, char** argv)
{
    (void)argc; // the service's arguments are not used
    (void)argv;
    std::unique_ptr<WinProcessDaemonizer> own;
    WinProcessDaemonizer* service = registeredServiceObject();
    if (!service) {
        own = std::make_unique<WinProcessDaemonizer>();
        service = own.get();
    }
    auto& scm = platform::serviceControlManager();
    // The handler must be registered before the first status report, since Windows ties reports to
    // the handle that registration yields. The lambda keeps a bare pointer to the service object.
    scm.registerServiceCtrlHandler(service->displayName_, [service](uint32_t control) {
        return static_cast<uint32_t>(service->handle_control(control));
    });
    service->reportStatus(platform::SERVICE_START_PENDING, kWaitHintMs);

    // Both error values are cleared so that what is found after svc was set during the run and is
    // not a leftover.
    errno = 0;
    platform::setLastError(0);
    int result = service->svc();
    {
        // The exit codes are stored in a scope of their own because reportStatus takes the same
        // non-recursive mutex below. errno wins over the last error: a result of -1 with errno 2
        // gives ERROR_SERVICE_SPECIFIC_ERROR with specific code 2. With neither set, -1 is passed
        // on as 4294967295.
        std::lock_guard<std::mutex> lock(service->statusMutex_);
        if (result == 0) {
            service->status_.win32ExitCode = 0;
            service->status_.serviceSpecificExitCode = 0;
        } else if (errno != 0) {
            service->status_.win32ExitCode = platform::ERROR_SERVICE_SPECIFIC_ERROR;
            service->status_.serviceSpecificExitCode = static_cast<uint32_t>(errno);
        } else if (uint32_t lastError = platform::getLastError()) {
            service->status_.win32ExitCode = lastError;
            service->status_.serviceSpecificExitCode = 0;
        } else {
            // A failed start-up that left no error behind must still not look like a clean stop to the manager,
            // which would then skip the recovery actions.
            service->status_.win32ExitCode = platform::ERROR_SERVICE_SPECIFIC_ERROR;
            service->status_.serviceSpecificExitCode = static_cast<uint32_t>(result);
        }
    }
    service->reportStatus(platform::SERVICE_STOPPED);
}

uint32_t WinProcessDaemonizer::runDispatcher()
{
    // Must come before the dispatcher starts; otherwise serviceMain would create a fresh object
    // without the names and callbacks set on this one.
    registerServiceObject(this);
    platform::setLastError(0);
    errno = 0;
    return platform::serviceControlManager().startServiceCtrlDispatcher(name_, &WinProcessDaemonizer::serviceMain);
}
