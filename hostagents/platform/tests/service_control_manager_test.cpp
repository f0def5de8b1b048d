/*
 * Checks the file-backed service manager: its records, the status it derives from reports and live
 * processes, deletion while a service runs, and real starts and stops. Some tests write a status
 * file themselves and name a forked child or the test process in it. For real starts the manager
 * runs this same program with a filter for ServiceChildProcess.Run, which enters the dispatcher;
 * childServiceMain then reports its states, and the test reads them through its own manager. Every
 * fixture test gets a fresh platform root.
 */
#include "hostagents/platform/service_control_manager_impl.h"

#include "hostagents/platform/command_line.h"
#include "hostagents/platform/process_identity.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace platform;

class ServiceControlManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/scm_test.XXXXXX";
        root_ = mkdtemp(pattern);
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
    }
    void TearDown() override
    {
        fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }

    // The description holds a newline and a backslash to show that both survive being stored and
    // read back.
    ServiceConfig config(const std::string& name, const std::string& binary = "/bin/true")
    {
        ServiceConfig c;
        c.name = name;
        c.displayName = "Display " + name;
        c.description = "line one\nline two \\ end";
        c.binaryPath = binary;
        c.startType = SERVICE_AUTO_START;
        c.errorControl = SERVICE_ERROR_IGNORE;
        return c;
    }

    // Leaves the report a service process would leave, so a test can choose state and process id
    // freely. The stream is a temporary, so the file is complete and closed when the function
    // returns.
    void writeStatus(FileServiceControlManager& scm, const std::string& name, uint32_t state, int pid)
    {
        std::ofstream(scm.statusPath(name)) << "state=" << state << "\ncontrolsAccepted=1\nprocessId=" << pid << "\n";
    }

    fs::path root_;
};

TEST_F(ServiceControlManagerTest, DatabaseRecordsAndRefusesDuplicates)
{
    FileServiceControlManager scm;
    EXPECT_EQ(scm.openService("Svc"), ERROR_SERVICE_DOES_NOT_EXIST);
    ASSERT_EQ(scm.createService(config("Svc")), 0u);
    // Names are compared without case: SVC collides with Svc, and svc opens it.
    EXPECT_EQ(scm.createService(config("SVC")), ERROR_SERVICE_EXISTS);
    EXPECT_EQ(scm.openService("svc"), 0u);
    EXPECT_EQ(fs::status(scm.configPath("Svc")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    ASSERT_EQ(scm.changeServiceFailureActions("Svc", INFINITE_DURATION, {{SC_ACTION_RESTART, 60000}}), 0u);
    ServiceConfig read;
    ASSERT_EQ(scm.queryServiceConfig("Svc", read), 0u);
    EXPECT_EQ(read.name, "Svc");
    EXPECT_EQ(read.description, "line one\nline two \\ end");
    EXPECT_EQ(read.startType, SERVICE_AUTO_START);
    EXPECT_EQ(read.failureResetPeriod, INFINITE_DURATION);
    ASSERT_EQ(read.failureActions.size(), 1u);
    EXPECT_EQ(read.failureActions[0].delayMs, 60000u);

    EXPECT_EQ(scm.createService(config("bad/name")), ERROR_INVALID_NAME);
    // The dependencies are kept in their order; a name that cannot be a service is refused.
    ServiceConfig dependent = config("Dependent");
    // Neither of these services has been created here: creation checks the form of a dependency's
    // name, not its existence.
    dependent.dependencies = {"RPCSS", "Other Service"};
    ASSERT_EQ(scm.createService(dependent), 0u);
    ASSERT_EQ(scm.queryServiceConfig("Dependent", read), 0u);
    EXPECT_EQ(read.dependencies, dependent.dependencies);
    dependent.name = "Dependent2";
    // One bad name refuses the whole creation; no record with just RPCSS is left behind.
    dependent.dependencies = {"RPCSS", "bad/name"};
    EXPECT_EQ(scm.createService(dependent), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(scm.openService("Dependent2"), ERROR_SERVICE_DOES_NOT_EXIST);
    ServiceStatus status;
    // A service that was never started counts as stopped, so the stop control below finds nothing
    // active.
    EXPECT_EQ(scm.queryServiceStatus("Svc", status), 0u);
    EXPECT_EQ(status.currentState, SERVICE_STOPPED);
    EXPECT_EQ(scm.controlService("Svc", SERVICE_CONTROL_STOP, status), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(scm.deleteService("Svc"), 0u);
    EXPECT_EQ(scm.deleteService("Svc"), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_FALSE(fs::exists(scm.configPath("Svc")));
}

TEST_F(ServiceControlManagerTest, EnumerationListsEveryServiceWithItsRegistrationAndStatus)
{
    FileServiceControlManager scm;
    // The vector starts with one entry to show that the call replaces its contents even when there
    // is no service to list.
    std::vector<ServiceEntry> services(1);
    EXPECT_EQ(scm.enumServicesStatus(services), 0u);
    EXPECT_TRUE(services.empty());
    ASSERT_EQ(scm.createService(config("Zeta", "/bin/zeta")), 0u);
    ASSERT_EQ(scm.createService(config("alpha", "/bin/alpha -x")), 0u);
    // The test's own process id is sure to belong to a live process, so the RUNNING report is
    // believed.
    writeStatus(scm, "Zeta", SERVICE_RUNNING, getpid());
    ASSERT_EQ(scm.enumServicesStatus(services), 0u);
    ASSERT_EQ(services.size(), 2u);
    // The order ignores both creation and case: alpha was created second, and by character codes
    // the capital Z (90) would come before a (97).
    EXPECT_EQ(services[0].config.name, "alpha");
    EXPECT_EQ(services[0].config.binaryPath, "/bin/alpha -x");
    EXPECT_EQ(services[0].status.currentState, SERVICE_STOPPED);
    EXPECT_EQ(services[1].config.name, "Zeta");
    EXPECT_EQ(services[1].status.currentState, SERVICE_RUNNING);
}

TEST_F(ServiceControlManagerTest, DeletingARunningServiceWaitsForItsEnd)
{
    FileServiceControlManager scm;
    ASSERT_EQ(scm.createService(config("Svc")), 0u);
    // The child waits in pause() as the service's live process. It must leave through a signal or
    // _exit, never by returning into the test code it shares with its parent.
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    writeStatus(scm, "Svc", SERVICE_RUNNING, child);
    EXPECT_EQ(scm.deleteService("Svc"), 0u);
    // The first deletion returned 0 but only marked the service. Until its process ends the name
    // stays taken, and deleting, creating and starting it are all refused.
    EXPECT_EQ(scm.deleteService("Svc"), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_EQ(scm.createService(config("Svc")), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_EQ(scm.startService("Svc", {}), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_TRUE(fs::exists(scm.configPath("Svc")));

    // The process goes away without reporting: the service counts as aborted, and its deletion completes.
    kill(child, SIGKILL);
    // The kill takes effect at its own pace; waitpid makes sure that the process has ended before
    // its status is asked for.
    waitpid(child, nullptr, 0);
    ServiceStatus status;
    EXPECT_EQ(scm.queryServiceStatus("Svc", status), 0u);
    EXPECT_EQ(status.currentState, SERVICE_STOPPED);
    EXPECT_EQ(scm.openService("Svc"), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_FALSE(fs::exists(scm.configPath("Svc")));
}

TEST_F(ServiceControlManagerTest, AVanishedProcessIsStoppedAborted)
{
    FileServiceControlManager scm;
    ASSERT_EQ(scm.createService(config("Svc")), 0u);
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    // Reaped first, the child no longer exists when the report names it. The manager must trust
    // the process table over the report: STOPPED with ERROR_PROCESS_ABORTED, although the file
    // says RUNNING.
    waitpid(child, nullptr, 0);
    writeStatus(scm, "Svc", SERVICE_RUNNING, child);
    ServiceStatus status;
    ASSERT_EQ(scm.queryServiceStatus("Svc", status), 0u);
    EXPECT_EQ(status.currentState, SERVICE_STOPPED);
    EXPECT_EQ(status.win32ExitCode, ERROR_PROCESS_ABORTED);
}

// The state letter of a process's first thread, or 0 once it is gone.
char firstThreadState(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself hold blanks and parentheses, so the
    // last one is searched for; the state letter comes two characters after it. For "42 (a) b) S
    // 1" that gives S. A process that is gone has no such file, so the text stays empty and the
    // result is 0.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

TEST_F(ServiceControlManagerTest, AProcessRunsWhileAnyOfItsThreadsDoes)
{
    FileServiceControlManager scm;
    ASSERT_EQ(scm.createService(config("Svc")), 0u);
    // Through this pipe the parent decides when the child's last thread ends: that thread blocks
    // in read until the write end is closed. The child closes its own copy of the write end, as
    // otherwise read would never see the end of the pipe.
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    if (child == 0) {
        ::close(release[1]);
        std::thread([fd = release[0]] {
            char c;
            (void)!::read(fd, &c, 1);
            _exit(0);
        }).detach();
        // The first thread alone ends (no unwinding, which the test's handlers would catch) and turns zombie, as a
        // killed process's does while its other threads still end.
        syscall(SYS_exit, 0);
    }
    ::close(release[0]);
    // A failed assertion leaves no child behind.
    struct Reaper {
        pid_t pid;
        ~Reaper()
        {
            // A failed fork gives -1, and kill(-1) would signal every process it may reach; 0
            // would signal the test's own process group.
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reaper{child};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The first thread ends at its own pace, so its state is polled for up to 30 seconds. Z shows
    // that this thread has ended, although the process still has another one.
    while (firstThreadState(child) != 'Z' && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(firstThreadState(child), 'Z');
    writeStatus(scm, "Svc", SERVICE_RUNNING, child);
    ServiceStatus status;
    ASSERT_EQ(scm.queryServiceStatus("Svc", status), 0u);
    EXPECT_EQ(status.currentState, SERVICE_RUNNING);
    EXPECT_EQ(status.processId, child);
    // Nor is what the process owns (its snapshots, its children) taken for an ended process's.
    EXPECT_FALSE(processEnded(child));
    // The identity has to be read while the process exists; the same string is asked about again
    // after its end.
    const std::string identity = processIdentity(child);
    EXPECT_FALSE(identity.empty());
    EXPECT_FALSE(processIdentityIsGone(identity));

    // Its last thread ends: a zombie nobody has reaped yet is gone as far as the service is concerned.
    ::close(release[1]);
    siginfo_t ended{};
    // WNOWAIT waits for the end but leaves the zombie in place, which is the state to be checked
    // next; a plain waitpid would remove it.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT), 0);
    ASSERT_EQ(scm.queryServiceStatus("Svc", status), 0u);
    EXPECT_EQ(status.currentState, SERVICE_STOPPED);
    EXPECT_EQ(status.win32ExitCode, ERROR_PROCESS_ABORTED);
    EXPECT_TRUE(processEnded(child));
    EXPECT_TRUE(processIdentityIsGone(identity));
    waitpid(child, nullptr, 0);
    // Once reaped, the process id may be given to another process, so Reaper must not kill it any
    // more.
    reaper.pid = 0;
    EXPECT_TRUE(processEnded(child));
}

TEST_F(ServiceControlManagerTest, StartFailures)
{
    FileServiceControlManager scm;
    scm.setTimeouts(5000, 5000);
    EXPECT_EQ(scm.startService("Svc", {}), ERROR_SERVICE_DOES_NOT_EXIST);
    ASSERT_EQ(scm.createService(config("Missing", "\"/nonexistent/prog\" -x")), 0u);
    EXPECT_EQ(scm.startService("Missing", {}), ERROR_FILE_NOT_FOUND);
    // A program that never connects to the manager.
    ASSERT_EQ(scm.createService(config("Quitter", "/bin/true")), 0u);
    // This program is found and runs, unlike the missing one above, but exits without entering the
    // dispatcher, so the start ends with the timeout error.
    EXPECT_EQ(scm.startService("Quitter", {}), ERROR_SERVICE_REQUEST_TIMEOUT);
    ServiceStatus status;
    ASSERT_EQ(scm.queryServiceStatus("Quitter", status), 0u);
    EXPECT_EQ(status.currentState, SERVICE_STOPPED);
}

TEST_F(ServiceControlManagerTest, DispatcherNeedsTheManager)
{
    FileServiceControlManager scm;
    // A process started by the manager finds its service name in this variable. Without it the
    // dispatcher refuses, and with no dispatcher running there is no service to take a handler or
    // a status.
    unsetenv(kServiceNameEnvironment);
    EXPECT_EQ(scm.startServiceCtrlDispatcher("Svc", [](int, char**) {}), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    EXPECT_EQ(scm.registerServiceCtrlHandler("Svc", [](uint32_t) { return 0u; }), ERROR_INVALID_HANDLE);
    EXPECT_EQ(scm.setServiceStatus(ServiceStatus{}), ERROR_INVALID_HANDLE);
}

TEST(ServiceCommandLine, Split)
{
    // Quotes hold words with blanks together and are dropped themselves; a line of blanks gives no
    // words rather than an empty one.
    EXPECT_EQ(splitCommandLine("\"/a b/prog\" -x \"y z\""), (std::vector<std::string>{"/a b/prog", "-x", "y z"}));
    EXPECT_EQ(splitCommandLine("/prog"), (std::vector<std::string>{"/prog"}));
    EXPECT_TRUE(splitCommandLine("  ").empty());
}

// The body of the service process that the next test starts: this test program, run by the manager.
std::atomic<bool> gStopRequested{false};

// As "Driver" it loads slowly, as "BrokenDriver" its load fails.
void childServiceMain(int, char** argv)
{
    // The service name arrives as argv[0], which lets one function play several services.
    const std::string name = argv[0];
    auto& scm = serviceControlManager();
    if (name == "BrokenDriver") {
        // The state keeps its default here, as in the last report below, so the exit code is what
        // tells a failed load from an orderly stop.
        ServiceStatus failed;
        failed.win32ExitCode = ERROR_FILE_NOT_FOUND;
        scm.setServiceStatus(failed);
        return;
    }
    // The half second exposes a start that returns too early: the driver test would then find a
    // state other than RUNNING.
    if (name == "Driver")
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The handler is registered before RUNNING is reported, so a stop sent as soon as the service
    // is seen running already finds it.
    scm.registerServiceCtrlHandler(name, [](uint32_t control) {
        if (control == SERVICE_CONTROL_STOP) {
            ServiceStatus pending;
            pending.currentState = SERVICE_STOP_PENDING;
            pending.waitHint = 5000;
            pending.checkPoint = 1;
            serviceControlManager().setServiceStatus(pending);
            // The flag is raised after the pending report. The other way round, childServiceMain
            // could report its end first and have it overwritten by STOP_PENDING.
            gStopRequested = true;
        }
        return 0u;
    });
    ServiceStatus running;
    running.currentState = SERVICE_RUNNING;
    running.controlsAccepted = SERVICE_ACCEPT_STOP;
    scm.setServiceStatus(running);
    while (!gStopRequested)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ServiceStatus stopped;
    stopped.win32ExitCode = 0;
    scm.setServiceStatus(stopped);
}

TEST(ServiceChildProcess, Run)
{
    // An ordinary run of all tests comes through here too, without the variable, and must not turn
    // into a service.
    if (!std::getenv(kServiceNameEnvironment))
        GTEST_SKIP() << "runs only as the service process of StartsAndStopsARealServiceProcess";
    const std::string name = std::getenv(kServiceNameEnvironment);
    serviceControlManager().startServiceCtrlDispatcher(name, childServiceMain);
}

// This test program as the service of that name.
std::string selfAsService()
{
    char self[PATH_MAX];
    // readlink writes no terminator, so one byte of the buffer is kept free for the NUL set below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "";
    self[n] = '\0';
    // The quotes keep a path with blanks in one piece when the command line is split. The filter
    // confines the child to one test; without it the child would run the whole suite and start
    // services itself.
    return "\"" + std::string(self) + "\" --gtest_filter=ServiceChildProcess.Run";
}

TEST_F(ServiceControlManagerTest, StartsAndStopsARealServiceProcess)
{
    FileServiceControlManager scm;
    ASSERT_EQ(scm.createService(config("Child", selfAsService())), 0u);
    ASSERT_EQ(scm.startService("Child", {}), 0u);
    EXPECT_EQ(scm.startService("Child", {}), ERROR_SERVICE_ALREADY_RUNNING);

    ServiceStatus status;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The start of an ordinary service may return before childServiceMain has reported RUNNING, so
    // the state is polled.
    do {
        ASSERT_EQ(scm.queryServiceStatus("Child", status), 0u);
        if (status.currentState == SERVICE_RUNNING)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(status.currentState, SERVICE_RUNNING);
    EXPECT_GT(status.processId, 0);
    EXPECT_NE(status.processId, getpid());
    std::vector<ServiceEntry> services;
    ASSERT_EQ(scm.enumServicesStatus(services), 0u);
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].config.name, "Child");
    EXPECT_EQ(services[0].status.currentState, SERVICE_RUNNING);
    EXPECT_EQ(services[0].status.processId, status.processId);

    // Deleting while it runs only marks it; the stop then completes the deletion.
    EXPECT_EQ(scm.deleteService("Child"), 0u);
    ASSERT_EQ(scm.controlService("Child", SERVICE_CONTROL_STOP, status), 0u);
    // Either state is right: the child may still be ending or be done by the time the control
    // returns.
    EXPECT_TRUE(status.currentState == SERVICE_STOP_PENDING || status.currentState == SERVICE_STOPPED);
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The loop makes no call to the manager and only watches the file, so the deletion has to
    // complete without being asked for again.
    while (fs::exists(scm.configPath("Child")) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(fs::exists(scm.configPath("Child")));
}

// A driver's start returns once it has loaded (what it serves exists then), or with its load's failure.
TEST_F(ServiceControlManagerTest, ADriverIsStartedOnceItHasLoaded)
{
    FileServiceControlManager scm;
    for (const char* name : {"Driver", "BrokenDriver"}) {
        ServiceConfig driver = config(name, selfAsService());
        // The type makes the difference to Child above: for a driver, startService waits for the
        // outcome of the load.
        driver.serviceType = SERVICE_FILE_SYSTEM_DRIVER;
        ASSERT_EQ(scm.createService(driver), 0u);
    }
    ASSERT_EQ(scm.startService("Driver", {}), 0u);
    ServiceStatus status;
    // There is no polling here, since RUNNING must already be reported when startService returns.
    ASSERT_EQ(scm.queryServiceStatus("Driver", status), 0u);
    EXPECT_EQ(status.currentState, SERVICE_RUNNING);
    ASSERT_EQ(scm.controlService("Driver", SERVICE_CONTROL_STOP, status), 0u);

    // The program itself is found; the error is the exit code that childServiceMain reports,
    // handed on by startService.
    EXPECT_EQ(scm.startService("BrokenDriver", {}), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(scm.queryServiceStatus("BrokenDriver", status), 0u);
    EXPECT_EQ(status.currentState, SERVICE_STOPPED);
}

} // namespace
