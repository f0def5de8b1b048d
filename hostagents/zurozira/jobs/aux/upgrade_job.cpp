#include "hostagents/zurozira/jobs/aux/upgrade_job.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/child_process_runner.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <chrono>
#include <string>
#include <vector>

namespace {

// Started directly, so it must be executable; by the agent's user alone.
constexpr uint32_t kInstallerMode = 0700;

// The end of a long text, where an installer says why it stopped; connector.conf keeps it on one line.
std::string lastPart(const std::string& text, size_t length)
{
    return text.size() <= length ? text : text.substr(text.size() - length);
}

bool exists(const std::wstring& path, bool wantDirectory)
{
    uint32_t attributes = platform::getFileAttributesW(path);
    if (attributes == platform::INVALID_FILE_ATTRIBUTES)
        return false;
    return ((attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0) == wantDirectory;
}

// The system starts a program with its own file's path as the first argument; the agent names files by their
// Windows paths.
std::wstring nativePath(const std::string& program)
{
    std::wstring windowsPath;
    if (!program.empty() && program[0] == '/' && platform::windowsPathFromHost(program, windowsPath))
        return windowsPath;
    return platform::fromUtf8(program);
}

} // namespace

int runUpgrade(UpgradeOptions& options, int argc, char** argv)
{
    if (argc != 5 || !argv)
        return 1;
    options.upgraderPath = nativePath(argv[0]);
    options.logDirectory = platform::fromUtf8(argv[2]);
    options.configDirectory = platform::fromUtf8(argv[3]);
    options.installerPath = platform::fromUtf8(argv[4]);

    // Its own log, never rotated: the upgrade replaces the agent that owns the rotating one.
    TalvoroLogger::instance()->openLog(options.logDirectory, "upgrade.log", 1, -1, -1);
    LOG_INFO("Upgrade started:\n");
    for (int i = 0; i < argc; ++i)
        LOG_INFO("   [%d] %s\n", i, argv[i]);

    if (!exists(options.upgraderPath, false)) {
        LOG_INFO("Upgrader binary file '%s' does not exist\n", argv[0]);
        return 2;
    }
    if (!exists(options.configDirectory, true)) {
        LOG_INFO("Configuration directory '%s' does not exist\n", argv[3]);
        return 3;
    }
    if (!exists(options.installerPath, false)) {
        LOG_INFO("Installer binary file '%s' does not exist\n", argv[4]);
        return 4;
    }
    return 0;
}

int launchInstaller(UpgradeOptions& options)
{
    const std::string installer = platform::toUtf8(options.installerPath);
    const std::vector<std::string> command = {installer, "/SUPPRESSMSGBOXES", "/NORESTART", "/VERYSILENT"};
    LOG_INFO("Launching installer process:\n");
    for (size_t i = 0; i < command.size(); ++i)
        LOG_INFO("   [%u] %s\n", static_cast<unsigned>(i), command[i]);

    // Started directly, never through a shell; only the agent's user may run or change it. A mode that cannot be
    // set shows as a failed start below.
    platform::files().setMode(installer, kInstallerMode);
    DefaultChildProcessIOReceiver output;
    ChildProcessRunner runner(command, nullptr, &output);
    const int status = runner.run(kInstallerTimeLimitSeconds);
    int exitCode = -1;
    std::string text = runner.output;
    if (status == ChildProcessRunner::kTimedOut || status == ChildProcessRunner::kStillRunning) {
        LOG_INFO("Installer timed out, terminating...\n");
        runner.terminate();
        LOG_INFO("stdout: %s\n", text);
    } else if (status == ChildProcessRunner::kExited) {
        LOG_INFO("stdout: %s\n", text);
        exitCode = runner.exitCode;
        if (exitCode != 0)
            LOG_WARN("Installer failed with exit code %d\n", exitCode);
        else
            LOG_INFO("Installer succeeded with exit code %d\n", exitCode);
    } else if (text.empty()) {
        // Nothing ran, so nothing was printed: the reason it did not start is what the appliance needs to see.
        text = runner.getOutput();
    }
    platform::deleteFileW(options.installerPath);

    ConnectorConfig* config = ConnectorConfig::instance();
    config->setConfigDirectory(platform::toUtf8(options.configDirectory));
    config->removeValue(kConfigUpgradeVersion);
    if (exitCode != 0) {
        config->setInt(kConfigUpgradeCode, kUpgradeFailedCode);
        config->setValue(kConfigUpgradeError, asOneLine(lastPart(text, kMaxUpgradeErrorLength)));
    } else {
        config->setInt(kConfigUpgradeCode, 0);
        config->removeValue(kConfigUpgradeError);
        config->setUpgradeDate(std::chrono::duration_cast<std::chrono::seconds>(
                                   platform::clock().now().time_since_epoch())
                                   .count());
    }

    // This copy of the program is not needed once the outcome is stored; the system keeps a running program's
    // file until the process ends, so it can go now.
    platform::deleteFileW(options.upgraderPath);
    return 0;
}

void recordInstallerFailure(const UpgradeOptions& options, const std::string& errorText)
{
    ConnectorConfig* config = ConnectorConfig::instance();
    config->setConfigDirectory(platform::toUtf8(options.configDirectory));
    config->removeValue(kConfigUpgradeVersion);
    config->setInt(kConfigUpgradeCode, kUpgradeFailedCode);
    config->setValue(kConfigUpgradeError, asOneLine(errorText));
}

std::string asOneLine(const std::string& text)
{
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            line += ' ';
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            line += ' ';
        } else {
            line += text[i];
        }
    }
    return line;
}
