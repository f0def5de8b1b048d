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

// The code the appliance reads as UpgradeCode when an upgrade failed.
constexpr int kUpgradeFailedCode = 5129;

// Runs the installer and returns its result as the exit code; the outcome goes into connector.conf of the
// configuration directory.
int launchInstaller(UpgradeOptions& options);

// Records a failed upgrade in connector.conf of the configuration directory: UpgradeVersion removed, UpgradeCode
// 5129 and the error text, on one line, as UpgradeError.
void recordInstallerFailure(const UpgradeOptions& options, const std::string& errorText);

// The text with each CR LF and each LF replaced by a blank.
std::string asOneLine(const std::string& text);
