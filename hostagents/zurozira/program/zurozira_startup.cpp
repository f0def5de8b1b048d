// The agent's start-up, main loop and shut-down, and the installation paths it answers for every subsystem.
#include "hostagents/zurozira/program/zurozira.h"

// Before the reactor framework, whose headers define some of the file calls' constant names as macros.
#include "hostagents/platform/files.h"
#include "hostagents/platform/file_system.h"

#include "hostagents/platform/child_guard.h"
#include "hostagents/platform/clock.h"
#include "hostagents/platform/com.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/process_token.h"
#include "hostagents/platform/thread_signals.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/cluster/cluster_change_tracking.h"
#include "hostagents/zurozira/cluster/cluster_monitor.h"
#include "hostagents/zurozira/common/crypto_keys.h"
#include "hostagents/zurozira/common/running_children.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/c_runtime_hooks.h"
#include "hostagents/zurozira/core/config_numbers.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/output_capture.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/program/win_process_daemonizer.h"
#include "hostagents/zurozira/program/xml_configurator.h"
#include "hostagents/zurozira/disk/disk_vss_services.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/disk/stale_device_cleanup.h"
#include "hostagents/zurozira/disk/stale_device_thread.h"
#include "hostagents/zurozira/hyperv/mount/hypervisor_mount_controller.h"
#include "hostagents/zurozira/jobs/aux/cbt_ops_controller.h"
#include "hostagents/zurozira/jobs/aux/cluster_change_tracking_access.h"
#include "hostagents/zurozira/jobs/aux/cluster_mgmt_controller.h"
#include "hostagents/zurozira/jobs/aux/cluster_node_validate_controller.h"
#include "hostagents/zurozira/jobs/aux/discovery_job_registration.h"
#include "hostagents/zurozira/jobs/aux/log_transfer_job_registration.h"
#include "hostagents/zurozira/jobs/aux/log_truncate_controller.h"
#include "hostagents/zurozira/jobs/aux/package_mgmt_controller.h"
#include "hostagents/zurozira/oracle/oracle_clone_reconcile.h"
#include "hostagents/zurozira/oracle/oracle_hot_backup_recovery.h"
#include "hostagents/zurozira/oracle/oracle_job_record.h"
#include "hostagents/zurozira/jobs/aux/preflight_check_controller.h"
#include "hostagents/zurozira/jobs/aux/upload_controller.h"
#include "hostagents/zurozira/jobs/backup/backup_job_registration.h"
#include "hostagents/zurozira/cluster/remote/cluster_remote_calls.h"
#include "hostagents/zurozira/flr/catalog_file_scanner.h"
#include "hostagents/zurozira/jobs/restore/restore_job_registration.h"
#include "hostagents/zurozira/jobs/restore/restore_background_threads.h"
#include "hostagents/zurozira/model/backup_volume_set_factory.h"
#include "hostagents/zurozira/model/backup_volume_set_impl.h"
#include "hostagents/zurozira/model/host.h"
#include "hostagents/zurozira/vss/applications/application_vss_requestor.h"
#include "hostagents/zurozira/services/connectors/compiled_connector_table.h"
#include "hostagents/zurozira/services/service_provider_manager.h"
#include "hostagents/zurozira/session/agent_acceptor.h"
#include "hostagents/zurozira/session/job_folder.h"
#include "hostagents/zurozira/session/tal_ssl_context.h"
#include "hostagents/zurozira/storage/storage_mgmt_controller.h"
#include "hostagents/zurozira/vss/com_initializer.h"
#include "hostagents/zurozira/virtualization/hyperv_mount_service.h"
#include "hostagents/zurozira/vss/vss_provider_initializer.h"

#include <ace/INET_Addr.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/Reactor.h>
#include <ace/Reactor_Impl.h>
#include <ace/Thread.h>
#include <ace/Thread_Manager.h>

#include <libxml/parser.h>
#include <libxml/xmlversion.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

// What the agent owns from start-up to the end of the process. Members are destroyed in reverse order: the VSS
// provider registration, then COM, then the legacy listener, then the main one.
struct ZurOzira::Runtime {
    AgentAcceptor mainAcceptor;
    AgentAcceptor legacyAcceptor;
    ComInitializer com;
    VssProviderInitializer vssProvider;
};

namespace {

constexpr int kDefaultPort = 5106;
// Listened on beside the default port, for appliances of earlier releases.
constexpr int kLegacyPort = 56789;

// Privileges the agent enables on its token, in this order.
const wchar_t* const kPrivileges[] = {L"SeRestorePrivilege", L"SeBackupPrivilege", L"SeDebugPrivilege",
                                      L"SeTakeOwnershipPrivilege"};

// Buffers of the account look-up: the domain buffer holds names of up to 15 characters.
constexpr size_t kAccountNameChars = 1024;
constexpr size_t kAccountDomainChars = 16;

// COM security of the process: packet privacy, identify.
constexpr uint32_t kAuthenticationLevelPacketPrivacy = 6;
constexpr uint32_t kImpersonationLevelIdentify = 2;

// Decimal or octal digits only; anything else leaves the fallback.
bool parseDigits(const std::string& text, int base, int64_t& value)
{
    if (text.empty() || text.size() > 18)
        return false;
    int64_t result = 0;
    for (char c : text) {
        if (c < '0' || c >= '0' + base)
            return false;
        result = result * base + (c - '0');
    }
    value = result;
    return true;
}

// A key's value as a number of the given base, else its default (the fallback is logged once the log is open,
// which is why the caller collects the complaints).
int64_t configNumber(int keyId, const char* keyName, int base, int64_t fallback, std::string& complaints)
{
    std::string text = ConnectorConfig::instance()->getValue(keyId);
    int64_t value = 0;
    if (parseDigits(text, base, value))
        return value;
    complaints += formatString("ZurOzira::initLogger - %s \"%s\" is not a %s number, using %lld\n", keyName, text,
                               base == 8 ? "octal" : "decimal", static_cast<long long>(fallback));
    return fallback;
}

bool logFileExists(const std::string& path)
{
    return platform::getFileAttributesW(platform::fromUtf8(path)) != platform::INVALID_FILE_ATTRIBUTES;
}

void logRotated() { LOG_INFO("Log has been rotated: %s version %s", ZurOzira::kProgramName, ZurOzira::versionText()); }

// Ends the capture of standard output and error when the agent's run ends, however it ends: each capture thread
// hands on the last text it holds (a line without its line feed) and is joined while the logger and what it writes
// with (the clock, the file layer) are all still there. Left to the captures' own destructors at exit, that last
// line would be logged after the clock is gone.
struct OutputCaptureEnd {
    ~OutputCaptureEnd()
    {
        stopCapture(stdoutStreamInfo);
        stopCapture(stderrStreamInfo);
    }
};

} // namespace

ZurOzira::Runtime& ZurOzira::runtime()
{
    if (!runtime_)
        runtime_ = std::make_shared<Runtime>();
    return *runtime_;
}

int ZurOzira::start()
{
    // SIGTERM is held back from here until its handler is in place; every thread that start-up starts holds it back
    // too. So a SIGTERM that comes early waits for the handler and stops the agent in order.
    platform::holdSignalOnThread(SIGTERM);
    runtime();

    int32_t fopenResult = PatchFopen();
    int32_t statResult = PatchStat();

    initInstallPath();

    // Only a log whose status can be read counts as existing: a missing one, or one whose status query fails,
    // gets the host's description at its top.
    bool logExisted = logFileExists(logFilePath());

    int result = initLogger();
    if (result != 0) {
        LOG_WARN("Failed initializing logger: %d\n", result);
        return result;
    }
    OutputCaptureEnd captureEnd;
    LOG_DEBUG("%s starting up ...\n", kProgramName);

    if (std::setlocale(LC_ALL, "C")) {
        ::unsetenv("LANG");
        LOG_INFO("Locale is initialized to C \n");
    } else {
        const char* current = std::setlocale(LC_ALL, nullptr);
        LOG_INFO("Failed to initialize Locale to C, current Locale is %s \n", current ? current : "");
    }

    // What of the volume table the platform cannot use is said once, with its line, before anything uses it.
    for (const std::string& problem : platform::volumesFileProblems())
        LOG_WARN("%s\n", problem);

    enablePrivileges();
    setupSignalHandler();
    platform::releaseSignalOnThread(SIGTERM);

    // What the jobs of an earlier run left running ends before this run starts any; this run's children end with
    // it, however it ends.
    for (const std::string& ended : platform::endChildrenOfEndedRuns())
        LOG_WARN("ZurOzira::start - ended process %s, left running by a job of an earlier run\n", ended);
    if (!platform::startChildGuard())
        LOG_WARN("ZurOzira::start - the guard that ends this run's children with it did not start: %s\n",
                 SystemError(static_cast<int32_t>(platform::getLastError())));

    initVss();

    result = initConnectors();
    if (result != 0) {
        LOG_WARN("Failed initializing connectors, exiting %d ...\n", result);
        return settleStopRequests(result);
    }
    // No job runs yet: whatever folder a job left in tmpdata belongs to a job that ended with the agent (killed,
    // power lost) and is of no use to anyone.
    JobFolder::removeLeftovers();
    // Job subsystems register their controllers with the dispatcher from here on, once the connectors their
    // controllers ask for services are listed, and before the listeners let the first request in.
    registerBackupJob();
    registerRestoreJob();
    registerCatalogFileScanner();
    registerClusterRemoteCalls();
    registerDiscoveryJob();
    registerUploadJob();
    registerLogTransferJob();
    registerPackageMgmtJob();
    registerClusterMgmtJob();
    registerClusterNodeValidateJob();
    registerCbtOpsJob();
    registerLogTruncateJob();
    registerPreflightCheckJob();
    registerHypervisorMountJob();
    registerStorageMgmtJob();
    initXml();
    readXmlConfig();

    if (fopenResult != 0)
        LOG_WARN("PatchFopen failed: %d\n", fopenResult);
    if (statResult != 0)
        LOG_WARN("PatchStat failed: %d\n", statResult);

    configuredHook();

    if (!logExisted) {
        auto host = std::make_shared<Host>();
        host->initialize();
        std::string xml;
        host->toXml(xml);
        LOG_INFO("%s\n", xml);
        getVdsManager()->queryHbaAttributes();
    }

    startVdsRefresh();
    startRebootRemount();
    installStaleDeviceCleanup();
    if (ACE_Thread_Manager::instance()->spawn(reinterpret_cast<ACE_THR_FUNC>(&staleDeviceThread), nullptr,
                                              THR_NEW_LWP | THR_DETACHED) == -1)
        LOG_WARN("ZurOzira::start - failed to start the stale-device thread\n");

    if (!TAL_SSL_Context::instance()->ready)
        LOG_INFO("SSL Context is not setup yet...\n");

    // Who holds what is rebuilt from the jobs' records before anything acts on them (the disk manager is up by now):
    // what every job of an earlier run mounted, its LUN claims and its machines; what was reported is held again for
    // the job that will unmount it.
    OsdepVdsManager* disks = getVdsManager();
    if (disks)
        disks->holdRecordedJobs();
    // The clones of app-aware mounts run on the images' volumes: one whose mount goes below is torn down first.
    OracleCloneReconcile::atStart(OracleCloneReconcile::recordedImageMounts());
    // What a job of an earlier run made and never reported goes before a job of this run may mount the same volume
    // or folder: its machines first, then the volumes they ran on.
    HypervMountService::undoMachinesOfUnreportedMounts();
    if (disks)
        disks->undoUnreportedMounts();
    // Then the Oracle jobs' locks and credentials go, once their staging volumes are off.
    OracleJobRecord::endLeftBehind();
    // A database that a job of an earlier run left in hot-backup mode leaves it on a thread of its own (its record's
    // password is read with the configured keys, loaded by now): a hung database must keep neither the listeners
    // from opening nor a stop from ending the agent. Its backups are refused until then.
    OracleHotBackupRecovery::start();
    // Only once the records are dealt with does the clean-up of old tmpdata folders make its first pass.
    startRemountCleanup();

    result = listen();
    if (result != 0) {
        LOG_WARN("Failed listening for connections, exiting %d ...\n", result);
        OracleHotBackupRecovery::stop();
        return settleStopRequests(result);
    }

    recordVersion();
    logAccount();

    LOG_INFO("%s(version %s) is open for business!\n", kProgramName, versionText());

    // The reactor serves the thread that runs its loop, whichever thread first asked for it.
    ACE_Reactor* reactor = ACE_Reactor::instance();
    reactor->owner(ACE_Thread::self());
    bool loopFailureLogged = false;
    while (!isStopping()) {
        // A signal that interrupts the wait (SIGTERM lands on this thread) is no failure.
        if (reactor->implementation()->handle_events() == -1 && errno != EINTR && !isStopping() && !loopFailureLogged) {
            LOG_ERROR("ZurOzira::start - the reactor's event loop failed: %s\n",
                      SystemError(static_cast<int32_t>(platform::win32FromErrno(errno))));
            loopFailureLogged = true;
        }
    }

    loopEnded_.store(true);
    // The listeners close first: closing one ends the live sessions, whose threads still use the XML parser and
    // the connectors that are finalised below.
    if (runtime().mainAcceptor.isListening())
        runtime().mainAcceptor.close();
    if (runtime().legacyAcceptor.isListening())
        runtime().legacyAcceptor.close();
    OracleHotBackupRecovery::stop();
    killChildProcesses();
    finiConnectors();
    finiVss();
    finiXml();
    WinProcessDaemonizer::instance()->reportStopped();
    LOG_INFO("%s(version %s) stopped, exiting gracefully.\n", kProgramName, versionText());
    return settleStopRequests(0);
}

int ZurOzira::settleStopRequests(int result)
{
    loopEnded_.store(true);
    while (stopRequestsInFlight_.load() > 0)
        platform::sleepMs(1);
    return result;
}

int ZurOzira::requestStop()
{
    stopRequestsInFlight_.fetch_add(1);
    // The flag is written before the reactor is woken, so the woken loop always sees it.
    stopFlag_.store(true);
    if (!loopEnded_.load())
        ACE_Reactor::instance()->implementation()->deactivate(1);
    stopRequestsInFlight_.fetch_sub(1);
    return 0;
}

timeval ZurOzira::startTime() const
{
    long long micros = std::chrono::duration_cast<std::chrono::microseconds>(startTime_.time_since_epoch()).count();
    long long seconds = micros / 1000000;
    timeval value{};
    value.tv_sec = static_cast<time_t>(seconds > 2147483647LL ? 2147483647LL : seconds);
    value.tv_usec = static_cast<suseconds_t>(micros % 1000000);
    return value;
}

timeval ZurOzira::uptime() const
{
    timeval start = startTime();
    ACE_Time_Value elapsed = ACE_OS::gettimeofday() - ACE_Time_Value(start);
    timeval value{};
    value.tv_sec = elapsed.sec();
    value.tv_usec = elapsed.usec();
    return value;
}

std::string ZurOzira::installDir() const { return InstallationPaths::instance()->installDir; }
std::string ZurOzira::installDirSecond() const { return InstallationPaths::instance()->installDirSecond; }
std::string ZurOzira::installDirThird() const { return InstallationPaths::instance()->installDirThird; }
std::string ZurOzira::configDir() const { return InstallationPaths::instance()->configDir; }
std::string ZurOzira::logDir() const { return InstallationPaths::instance()->logDir; }
std::string ZurOzira::tmpDataDir() const { return InstallationPaths::instance()->tmpDataDir; }
std::string ZurOzira::uploadDir() const { return InstallationPaths::instance()->uploadDir; }
std::string ZurOzira::packagesDir() const { return InstallationPaths::instance()->packagesDir; }
std::string ZurOzira::logFilePath() const { return InstallationPaths::instance()->logFilePath; }

int ZurOzira::initInstallPath() { return InstallationPaths::instance()->initFromRegistry(); }

int ZurOzira::initLogger()
{
    std::string path = logFilePath();
    size_t separator = path.find_last_of("\\/");
    std::string directory = separator == std::string::npos ? std::string() : path.substr(0, separator);
    std::string fileName = separator == std::string::npos ? path : path.substr(separator + 1);

    // The store is not yet pointed at connector.conf (readXmlConfig does that), so these are the keys' defaults;
    // the configuration watch brings the file's values into force on its first pass.
    std::string complaints;
    int64_t count = configNumber(kConfigLogCount, "LogCount", 10, 20, complaints);
    int64_t sizeMb = configNumber(kConfigLogSize, "LogSize", 10, 25, complaints);
    int64_t permissions = configNumber(kConfigLogPermissions, "LogPermissions", 8, 0644, complaints);

    TalvoroLogger* logger = TalvoroLogger::instance();
    logger->rotationHook = &logRotated;
    int result = logger->openLog(platform::fromUtf8(directory), fileName, static_cast<int32_t>(count), sizeMb * 1048576,
                                 static_cast<int32_t>(permissions));
    if (result != 0)
        return result;
    if (!complaints.empty())
        LOG_WARN("%s", complaints);

    result = startCapture(stdoutStreamInfo, &logStdoutLine);
    if (result != 0)
        LOG_WARN("Capturing stdout failed: %d", result);
    result = startCapture(stderrStreamInfo, &logStderrLine);
    if (result != 0)
        LOG_WARN("Capturing stderr failed: %d", result);

    logger->watchConfigFile(platform::fromUtf8(configDir()), "LogCount", "LogSize", "LogPermissions");
    return 0;
}

int ZurOzira::enablePrivileges()
{
    if (!platform::openProcessToken()) {
        LOG_WARN("enablePrivileges: OpenProcessToken failed: %s\n", SystemError());
        return -1;
    }
    std::vector<std::string> names;
    for (const wchar_t* privilege : kPrivileges) {
        std::string name = platform::toUtf8(privilege);
        if (!platform::lookupPrivilegeValue(name)) {
            SystemError error;
            LOG_WARN("enablePrivileges: LookupPrivilegeValue(%W) failed: %s\n", std::wstring(privilege), error);
            return -1;
        }
        names.push_back(name);
    }
    if (!platform::adjustTokenPrivileges(names)) {
        LOG_WARN("enablePrivileges: AdjustTokenPrivileges failed: %s\n", SystemError());
        return -1;
    }
    if (platform::getLastError() == platform::ERROR_NOT_ALL_ASSIGNED) {
        LOG_WARN("enablePrivileges: Not all privileges were assigned\n");
        return -1;
    }
    return 0;
}

int ZurOzira::initVss()
{
    Runtime& parts = runtime();
    parts.com.initialize();
    // Every COM call into the agent must come with packet privacy; a later call cannot change it.
    platform::coInitializeSecurity(-1, kAuthenticationLevelPacketPrivacy, kImpersonationLevelIdentify, 0);
    // A provider that cannot be registered does not stop the agent: snapshots then use the system's providers.
    parts.vssProvider.registerProvider();
    // Every caller of createVssRequestor (the log services, the disk manager's clean-up of stale snapshot sets)
    // gets the requestor over the application model, which asks the disk manager about volumes.
    setVssRequestorFactory([]() -> std::unique_ptr<VssRequestor> {
        std::unique_ptr<ApplicationVssRequestor> requestor = createApplicationVssRequestor();
        requestor->setDiskServices(diskManagerVssServices());
        return requestor;
    });
    return 0;
}

int ZurOzira::finiVss()
{
    Runtime& parts = runtime();
    setVssRequestorFactory(nullptr);
    parts.vssProvider.unregisterProvider();
    parts.com.uninitialize();
    return 0;
}

int ZurOzira::initConnectors()
{
    // The connectors' backup services make their volume sets through the factory.
    setBackupVolumeSetMaker([] { return std::make_shared<BackupVolumeSetImpl>(); });
    installCompiledConnectors();
    int result = ServiceProviderManager::instance()->init(std::string());
    // The monitor reaches the discovery and the change tracker, which lie above it, through this.
    setClusterChangeTracking(&applicationChangeTracking());
    startClusterMonitor();
    return result;
}

int ZurOzira::finiConnectors()
{
    // The monitor's thread must not outlive what it uses while the process ends.
    if (WindowsClusterMonitor* monitor = WindowsClusterMonitor::getInstance())
        monitor->stop();
    ServiceProviderManager::instance()->fini();
    return 0;
}

int ZurOzira::initXml()
{
    xmlInitParser();
    // Warns on standard error (captured into the log) when the library in use is older than the headers.
    xmlCheckVersion(LIBXML_VERSION);
    return 0;
}

int ZurOzira::finiXml()
{
    xmlCleanupParser();
    return 0;
}

int ZurOzira::readXmlConfig()
{
    ConnectorConfig* config = ConnectorConfig::instance();
    config->setConfigDirectory(configDir());
    // A write cut short by a kill leaves its temporary file beside connector.conf; nothing else would remove it.
    if (int removed = platform::removeInterruptedWrites(configDir()))
        LOG_INFO("Removed %d temporary files of interrupted writes in %s\n", removed, configDir());
    // The cipher and HMAC keys may be replaced by the installation in keys.conf beside connector.conf; a refused
    // file is reported by the reader and leaves the built-in keys in force.
    setKeyFileDirectory(configDir());

    // The old file is looked for in the configuration folder, never in whatever folder the process started in.
    const std::string legacyPath = configDir() + "\\" + XmlConfigurator::kFileName;
    XmlConfigurator* reader = XmlConfigurator::instance();
    std::string path = reader->storedPath().empty() ? legacyPath : reader->storedPath();
    int loaded = reader->load(path.c_str());
    // Standard output is captured into the log line by line: end the loader's line so it is logged now.
    if (reader->lineOpen()) {
        std::fputs("\n", stdout);
        std::fflush(stdout);
    }
    if (loaded != 0)
        return 0;

    LOG_INFO("Old zor.xml found, moving settings into connector.conf\n");
    int port = reader->policyMgrPort();
    if (port >= 1 && port <= 65535)
        config->setInt(kConfigPort, port);
    else
        LOG_WARN("ZurOzira::readXmlConfig - the old port %d is no port number; port is left as it is\n", port);
    if (platform::removeEntry(legacyPath) != 0)
        LOG_WARN("Failed to delete obsolete XML config file '%s'\n", legacyPath);
    return 0;
}

int ZurOzira::startVdsRefresh()
{
    startVdsRefreshThread();
    return 0;
}

int ZurOzira::startRebootRemount()
{
    startRebootRemountThread();
    return 0;
}

int ZurOzira::startRemountCleanup()
{
    startRemountCleanupThread();
    return 0;
}

int ZurOzira::listen()
{
    ConnectorConfig* config = ConnectorConfig::instance();
    const std::string ip = config->getValue(kConfigIp);
    const int port = config->getPort();

    struct Pass {
        AgentAcceptor* acceptor;
        int port;
        bool legacy;
    };
    std::vector<Pass> passes = {{&runtime().mainAcceptor, port, false}};
    if (port == kDefaultPort)
        passes.push_back({&runtime().legacyAcceptor, kLegacyPort, true});

    for (const Pass& pass : passes) {
        std::string text = ip.empty() ? std::to_string(pass.port) : ip + ":" + std::to_string(pass.port);
        ACE_INET_Addr address;
        bool opened = false;
        uint32_t error = 0;
        if (pass.port == 0) {
            error = platform::ERROR_INVALID_PARAMETER; // a port the appliance could not know
        } else if (address.set(text.c_str()) != 0) {
            error = platform::wsaFromErrno(errno);
        } else if (pass.acceptor->listenOn(address, ACE_Reactor::instance()) != 0) {
            error = platform::wsaFromErrno(errno);
        } else {
            opened = true;
        }
        if (!opened || !pass.acceptor->isListening()) {
            if (pass.acceptor->isListening())
                pass.acceptor->close();
            // Only the extra listener may fail: the configured port is the appliance's way in, whatever its number.
            if (pass.legacy) {
                LOG_WARN("Failed to listen on legacy port %d, continuing", pass.port);
                continue;
            }
            if (!opened)
                LOG_ERROR("Failed to listen on port %d: %s\n", pass.port, SystemError(static_cast<int32_t>(error)));
            else
                LOG_ERROR("Failed to listen on port %d\n", pass.port);
            return -1;
        }
        LOG_DEBUG("Listening for connections at port %d\n", pass.port);
    }
    return 0;
}

int ZurOzira::killChildProcesses()
{
    endRunningChildren();
    return 0;
}

int ZurOzira::idleHook() { return 0; }

int ZurOzira::configuredHook() { return 0; }

void ZurOzira::recordVersion()
{
    ConnectorConfig* config = ConnectorConfig::instance();
    config->removeValue(kConfigUpgradeVersion);
    std::string recorded = config->getValue(kConfigCurrentVersion);
    if (recorded.empty() || recorded != versionText())
        config->setUpgradeDate(platform::unixSeconds());
    config->setCurrentVersion(versionText());
}

void ZurOzira::logAccount()
{
    if (!platform::openProcessToken()) {
        SystemError error;
        LOG_WARN("OpenProcessToken failed %d(%s)\n", error.code(), error);
        return;
    }
    std::string sid;
    if (!platform::processTokenUser(sid)) {
        SystemError error;
        LOG_WARN("GetTokenInformation failed %d(%s)\n", error.code(), error);
        return;
    }
    std::string name, domain;
    if (!platform::lookupAccountSid(sid, kAccountNameChars, kAccountDomainChars, name, domain)) {
        SystemError error;
        LOG_WARN("LookupAccountSidA failed %d(%s)\n", error.code(), error);
        return;
    }
    LOG_INFO("Running as %s\\%s\n", domain, name);
}
