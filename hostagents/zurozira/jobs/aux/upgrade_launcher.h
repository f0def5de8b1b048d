#pragma once
// The agent's half of its self-upgrade: once an uploaded installer passed its checks, a copy of the running agent
// program ("upgrader_" + its file name, beside it) is started as
//   <upgrader copy> upgrade <log folder> <configuration folder> <installer>
// (upgrade_job.h), after a pause that lets the upload's session close first. A launch that fails at any step is
// recorded in connector.conf (UpgradeCode 5129 and the reason as UpgradeError), so the appliance sees why no new
// version came, and the installer and the upgrader copy are deleted: nothing else would ever run or remove them.
#include <string>

struct UpgraderLaunch {
    // Windows paths.
    std::string executablePath;
    std::string logDirectory;
    std::string configDirectory;
    std::string installerPath;
};

// The pause between the upload's reply and the upgrader's start.
constexpr int kUpgraderStartDelayMs = 10 * 1000;

// "<folder of the executable>\upgrader_<its file name>".
std::string upgraderPathFor(const std::string& executablePath);

// Replaces any old upgrader copy with a fresh copy of the executable (for the agent's user alone), waits
// kUpgraderStartDelayMs on the platform clock and starts the copy without waiting for it. The child's process id,
// or 0 when nothing was started (the failure is then recorded in the process-wide connector.conf, and the
// installer and the copy are gone).
int launchUpgrader(const UpgraderLaunch& launch);

// The launch of the running agent: its own program and folders. False when the program's Windows path cannot be
// found (the failure is then recorded and the installer deleted).
bool upgraderLaunchForAgent(const std::string& installerPath, UpgraderLaunch& launch);

// Runs launchUpgrader on a detached thread that owns its copy of the paths; false when the thread did not start
// (recorded, and the installer deleted).
bool startUpgradeThread(const UpgraderLaunch& launch);

// At start-up, before any job runs, when no process of the upgrader copy's name runs (an upgrade that runs removes
// its own files): removes the upgrader copy and every file of the upload folder, which only an upgrade that will
// never come (the agent stopped before it started the upgrader) would install. Each removal is logged.
void removeAbandonedUpgrade();
