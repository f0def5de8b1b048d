#include "hostagents/zurozira/jobs/aux/upgrade_job.h"

#include "hostagents/platform/file_system.h"
#include "hostagents/platform/wide_text.h"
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
    TalvoroLogger::instance()->openLog(options.logDirectory, "upgrade.log", 0, -1, -1);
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
    (void)options;
    // Running the installer and recording its outcome in connector.conf is not part of this build; nothing is
    // recorded, so the appliance does not read a result for an installer that never ran.
    LOG_ERROR("launchInstaller - running the installer is not available in this build\n");
    std::fputs("ZurOzira: the upgrade installer is not available in this build\n", stderr);
    return 1;
}
