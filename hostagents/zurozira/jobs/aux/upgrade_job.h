#pragma once
// The upgrade watchdog: the agent starts a copy of itself as
//   <upgrader copy> upgrade <log directory> <configuration directory> <installer>
// which checks its arguments, logs to "upgrade.log", then runs the installer and records the outcome.
#include <cstddef>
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

// How long the installer may run before it is ended.
constexpr int kInstallerTimeLimitSeconds = 900;
// The most of the installer's output that UpgradeError keeps (its end).
constexpr size_t kMaxUpgradeErrorLength = 4096;

// Runs the installer (with "/SUPPRESSMSGBOXES", "/NORESTART", "/VERYSILENT", at most kInstallerTimeLimitSeconds),
// records the outcome in connector.conf of the configuration directory (UpgradeCode 0 and UpgradeDate, or 5129 and
// the installer's output as UpgradeError), deletes the installer and then the upgrader copy itself. 0 whatever the
// installer did.
int launchInstaller(UpgradeOptions& options);

// Records a failed upgrade in connector.conf of the configuration directory: UpgradeVersion removed, UpgradeCode
// 5129 and the error text, on one line, as UpgradeError.
void recordInstallerFailure(const UpgradeOptions& options, const std::string& errorText);

// The text with each CR LF pair, and each other control character, replaced by one blank.
std::string asOneLine(const std::string& text);
