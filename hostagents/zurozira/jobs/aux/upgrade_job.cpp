#include "hostagents/zurozira/jobs/aux/upgrade_job.h"

#include "hostagents/platform/file_system.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <cstdio>

namespace {

bool exists(const std::wstring& path, bool wantDirectory)
{
    uint32_t attributes = platform::getFileAttributesW(path);
    if (attributes == platform::INVALID_FILE_ATTRIBUTES)
        return false;
    return ((attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0) == wantDirectory;
}

} // namespace

int runUpgrade(UpgradeOptions& options, int argc, char** argv)
{
    if (argc != 5 || !argv)
        return 1;
    options.upgraderPath = platform::fromUtf8(argv[0]);
    options.logDirectory = platform::fromUtf8(argv[2]);
    options.configDirectory = platform::fromUtf8(argv[3]);
    options.installerPath = platform::fromUtf8(argv[4]);

    // Its own log, never rotated: the upgrade replaces the agent that owns the rotating one.
    TalvoroLogger::instance()->openLog(options.logDirectory, "upgrade.log", 1, -1, -1);
    LOG_INFO("Upgrade started:\n");
    for (int i = 0; i < argc; ++i)
        LOG_INFO("  %s\n", argv[i]);

    if (!exists(options.upgraderPath, false)) {
        LOG_ERROR("Upgrader binary file '%s' does not exist\n", argv[0]);
        return 2;
    }
    if (!exists(options.configDirectory, true)) {
        LOG_ERROR("Configuration directory '%s' does not exist\n", argv[3]);
        return 3;
    }
    if (!exists(options.installerPath, false)) {
        LOG_ERROR("Installer binary file '%s' does not exist\n", argv[4]);
        return 4;
    }
    return 0;
}

int launchInstaller(UpgradeOptions& options)
{
    // Running the installer is not part of this build. The outcome is still recorded as a failure, so the appliance
    // reads why the upgrade it asked for did not happen instead of waiting on a version that never comes.
    const std::string error = "The upgrade installer cannot be run in this build";
    LOG_ERROR("launchInstaller - %s\n", error);
    std::fprintf(stderr, "ZurOzira: %s\n", error.c_str());
    recordInstallerFailure(options, error);
    return 1;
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
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            line += ' ';
            ++i;
        } else if (text[i] == '\n') {
            line += ' ';
        } else {
            line += text[i];
        }
    }
    return line;
}
