#pragma once
// The upgrade watchdog: the agent starts a copy of itself as
//   <upgrader copy> upgrade <log directory> <configuration directory> <installer>
// which checks its arguments, logs to "upgrade.log", then runs the installer and records the outcome.
#include <string>

struct UpgradeOptions {
    std::wstring upgraderPath;
    std::wstring logDirectory;
    std::wstring configDirectory;
    std::wstring installerPath;
};

// argv unshifted (element 1 is "upgrade"). 0 when all paths exist; 1 for a wrong argument count; 2, 3 or 4 when
// the upgrader copy, the configuration directory or the installer does not exist.
int runUpgrade(UpgradeOptions& options, int argc, char** argv);

// Runs the installer and returns its result as the exit code.
int launchInstaller(UpgradeOptions& options);
