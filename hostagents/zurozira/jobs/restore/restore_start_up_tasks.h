#pragma once
// The restore side's start-up tasks: the replay of saved mounts after a reboot, the daily clean-up of old job
// folders in tmpdata, and the VDS refresh while jobs stay connected. installRestoreStartUpTasks hands their bodies
// to the starters of restore_background_threads.h.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Installs the three bodies: rebootRemount, remountCleanupThread and vdsRefreshThread.
void installRestoreStartUpTasks();

// At start-up, before any job runs: removes every saved set of tmpdata that cannot be remounted
// (removeUnremountableSavedSets) and the job folder its restore-init named, unless a set that stays names it too.
void removeUnremountableLeftovers();
// The folder of the job (the configuration files only a remount reads), with the files in it, of the saved set of
// the key that cannot be remounted; it stays while the restore-init of a saved set still there names the job too.
void removeJobFolderOfUnremountableSet(const std::string& jobName, const std::string& key);

// Replays every image whose saved reply lies in tmpdata, one after the other, when the disk manager reports that
// the host rebooted and needs a remount and the key RebootRemount allows it; 0.
int rebootRemount();
// False when all four saved files of the image exist; true (logged) at the first that is missing.
bool checkSavedRequests(const std::string& backupName);
// Replays one image to the agent's own listener on 127.0.0.1 and waits for its end; 0 (the outcome is logged).
int runRemount(const std::string& backupName);
// The backup names rebootRemount found, in the order it found them.
std::vector<std::string> imagesToRemount();

// How old an entry of tmpdata must be before the clean-up looks at it, and the wait between passes.
constexpr int64_t kCleanupAgeSeconds = 604800;
constexpr int64_t kCleanupIntervalMs = 86400000;
// One pass of the clean-up: empties and removes every job's folder of tmpdata (JobFolder::isMarkedFolder) at least a
// week old, but keeps the folder of a job that the saved restore-init of an image with a saved reply
// (<image>_restore-mount_response) names, and the folder of a job whose session is registered now; every other
// entry of tmpdata (the agent's records among them) stays. Failures are ignored. Its first pass comes only once the
// start has dealt with the records.
void remountCleanupPass();
// A pass, then a day's sleep, for ever.
void remountCleanupThread();

// The wait between refresh passes.
constexpr int64_t kVdsRefreshIntervalMs = 600000;
// Refreshes the VDS service object and logs the agent's statistics while a job of the same name is connected in two
// passes in a row.
class VdsRefreshTask {
public:
    void pass();

private:
    std::vector<std::string> previous_;
    std::vector<std::string> current_;
};
// A pass, then ten minutes' sleep, for ever.
void vdsRefreshThread();

// Runs the pass, then sleeps the interval on the agent's clock, for as long as `again` answers true after the sleep
// (for ever without it).
void repeatEvery(int64_t intervalMs, const std::function<void()>& pass,
                 const std::function<bool()>& again = std::function<bool()>());
