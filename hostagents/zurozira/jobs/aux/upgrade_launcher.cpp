#include "hostagents/zurozira/jobs/aux/upgrade_launcher.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/module_file.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/system_handles.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/child_process_runner.h"
#include "hostagents/zurozira/common/file_copy.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/aux/upgrade_job.h"

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// The upgrader is the agent's own program: only the agent's user may run or change the copy.
constexpr uint32_t kUpgraderMode = 0700;

// The upgrade ends here: no upgrader will run the installer or delete itself, so both go now (a missing one is no
// failure), and the appliance reads why from connector.conf.
void abandonLaunch(const std::string& installerPath, const std::string& upgraderPath, const std::string& errorText)
{
    for (const std::string& path : {installerPath, upgraderPath})
        if (!path.empty())
            platform::deleteFileW(platform::fromUtf8(path));
    ConnectorConfig* config = ConnectorConfig::instance();
    config->removeValue(kConfigUpgradeVersion);
    config->setInt(kConfigUpgradeCode, kUpgradeFailedCode);
    config->setValue(kConfigUpgradeError, asOneLine(errorText));
}

std::string lastErrorText() { return SystemError(static_cast<int32_t>(platform::getLastError())).message(); }

std::string fileNameOf(const std::string& path)
{
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether a process runs from a program of the name (the system's snapshot names ".exe" programs by their whole
// file name, without regard to case).
bool programRuns(const std::string& name)
{
    std::wstring wanted = platform::fromUtf8(name);
    if (wanted.size() < 4 || wcscasecmp(wanted.c_str() + wanted.size() - 4, L".exe") != 0)
        wanted += L".exe";
    std::vector<platform::ProcessEntry> processes;
    // A system that shows no processes could be hiding a running upgrade: nothing of it is removed then.
    if (!platform::createProcessSnapshot(processes))
        return true;
    return std::any_of(processes.begin(), processes.end(), [&](const platform::ProcessEntry& process) {
        return wcscasecmp(process.exeFile.c_str(), wanted.c_str()) == 0;
    });
}

} // namespace

std::string upgraderPathFor(const std::string& executablePath)
{
    std::string path = executablePath;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    const size_t slash = path.rfind('\\');
    if (slash == std::string::npos)
        return "upgrader_" + path;
    return path.substr(0, slash + 1) + "upgrader_" + path.substr(slash + 1);
}

int launchUpgrader(const UpgraderLaunch& launch)
{
    LOG_INFO("Starting upgrade thread...\n");
    const std::string upgrader = upgraderPathFor(launch.executablePath);
    const std::wstring upgraderWide = platform::fromUtf8(upgrader);
    platform::deleteFileW(upgraderWide);
    if (!copyFile(platform::fromUtf8(launch.executablePath), upgraderWide, kCopyFileOverwrite) ||
        !platform::files().setMode(upgrader, kUpgraderMode)) {
        const std::string error = "Failed to copy " + launch.executablePath + " to " + upgrader + ": " + lastErrorText();
        LOG_WARN("%s\n", error);
        abandonLaunch(launch.installerPath, upgrader, error);
        return 0;
    }

    platform::clock().sleepFor(std::chrono::milliseconds(kUpgraderStartDelayMs));

    ChildProcessRunner child({upgrader, "upgrade", launch.logDirectory, launch.configDirectory, launch.installerPath},
                             nullptr, nullptr);
    // The watchdog stops the agent and runs the installer that replaces it: it must outlive the agent.
    child.setDetached(true);
    const int pid = child.start();
    if (pid <= 0) {
        const std::string reason = lastErrorText();
        LOG_WARN("Failed to start the upgrade process\n");
        std::string error = child.getOutput();
        if (error.empty())
            error = "Failed to start " + upgrader + ": " + reason;
        abandonLaunch(launch.installerPath, upgrader, error);
        return 0;
    }
    LOG_INFO("Launched upgrade watchdog, pid %d, %s\n", pid, upgrader);
    // The child outlives this object: it is neither waited for nor ended here.
    return pid;
}

bool upgraderLaunchForAgent(const std::string& installerPath, UpgraderLaunch& launch)
{
    const std::string program = platform::moduleFileName();
    std::wstring windowsProgram;
    // The copy is made beside the program, which the agent reaches by its Windows path only.
    if (program.empty() || !platform::windowsPathFromHost(program, windowsProgram)) {
        const std::string error = "The agent program '" + program + "' lies outside the agent's drives";
        LOG_WARN("Failed to start the upgrade process: %s\n", error);
        abandonLaunch(installerPath, "", error);
        return false;
    }
    const InstallationPaths* paths = InstallationPaths::instance();
    launch.executablePath = platform::toUtf8(windowsProgram);
    launch.logDirectory = paths->logDir;
    launch.configDirectory = paths->configDir;
    launch.installerPath = installerPath;
    return true;
}

bool startUpgradeThread(const UpgraderLaunch& launch)
{
    try {
        std::thread([copy = launch] { launchUpgrader(copy); }).detach();
        return true;
    } catch (const std::system_error& error) {
        LOG_WARN("Starting the upgrade thread failed: %d\n", error.code().value());
        abandonLaunch(launch.installerPath, "", "Failed to start the upgrade thread: " + std::string(error.what()));
        return false;
    }
}

void removeAbandonedUpgrade()
{
    const std::string program = platform::moduleFileName();
    if (program.empty())
        return;
    const std::string upgraderName = fileNameOf(upgraderPathFor(fileNameOf(program)));
    if (programRuns(upgraderName))
        return;
    platform::Files& files = platform::files();
    std::wstring windowsProgram;
    if (platform::windowsPathFromHost(program, windowsProgram)) {
        const std::string upgrader = upgraderPathFor(platform::toUtf8(windowsProgram));
        if (platform::deleteFileW(platform::fromUtf8(upgrader)))
            LOG_INFO("Removed %s: no upgrade runs", upgrader);
    }
    // The upload folder holds installers on their way to an upgrade, and nothing else that outlives a job.
    const std::string uploads = InstallationPaths::instance()->uploadDir;
    std::vector<platform::FolderEntry> entries;
    if (!files.listFolder(uploads, entries))
        return;
    for (const platform::FolderEntry& entry : entries) {
        if (entry.isDirectory && !entry.isLink)
            continue;
        const std::string path = platform::joinWindowsPath(uploads, entry.name);
        if (files.unlink(path))
            LOG_INFO("Removed %s: no upgrade runs that would install it", path);
        else
            LOG_WARN("Could not remove %s, which no upgrade will install: %s", path, lastErrorText());
    }
}
