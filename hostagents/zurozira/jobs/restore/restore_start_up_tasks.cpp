#include "hostagents/zurozira/jobs/restore/restore_start_up_tasks.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/tmpdata_names.h"
#include "hostagents/zurozira/common/host_details.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/jobs/restore/remount_controller.h"
#include "hostagents/zurozira/jobs/restore/restore_background_threads.h"
#include "hostagents/zurozira/session/job_files.h"
#include "hostagents/zurozira/session/job_folder.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/session/session_list.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

namespace {

constexpr const char* kLoopbackHost = "127.0.0.1";
constexpr int64_t kReplayDelayMs = 2000;

std::mutex imagesMutex;
std::vector<std::string> images;

std::string tmpData() { return InstallationPaths::instance()->tmpDataDir; }

std::string inTmpData(const std::string& name) { return tmpData() + "\\" + name; }

bool exists(const std::string& path)
{
    platform::FileStatus status;
    return platform::files().getStatus(path, status, false);
}

const HostDetails& getCachedHostDetails()
{
    static std::mutex mutex;
    static std::unique_ptr<HostDetails> details;
    std::lock_guard<std::mutex> lock(mutex);
    if (!details) {
        details = std::make_unique<HostDetails>();
        getHostDetails(*details);
    }
    return *details;
}

bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The job a folder of tmpdata belongs to runs now: its session is registered under the folder's name.
bool isRunningJob(const std::string& jobName)
{
    SessionList& sessions = SessionList::instance();
    std::lock_guard<std::recursive_mutex> lock(sessions.lock());
    for (SessionContext* session : sessions.entries())
        if (session->getJobName() == jobName)
            return true;
    return false;
}

// Plain removals only: a folder inside stays (the folder's removal then fails), and a link goes as itself.
void emptyAndRemoveFolder(const std::string& path)
{
    std::vector<platform::FolderEntry> entries;
    if (platform::files().listFolder(path, entries))
        for (const platform::FolderEntry& entry : entries)
            platform::files().unlink(path + "\\" + entry.name);
    platform::removeDirectoryW(platform::fromUtf8(path));
}

// The jobs that the saved restore-inits name, of the images that have a saved file of the suffix
// (tmpdata\<image><suffix>): each job's folder holds the files of its image's mount.
std::set<std::string> jobsOfSavedSets(const std::string& suffix)
{
    std::set<std::string> jobs;
    std::vector<platform::FolderEntry> entries;
    if (!platform::files().listFolder(tmpData(), entries))
        return jobs;
    for (const platform::FolderEntry& entry : entries) {
        if (entry.isDirectory || !endsWith(entry.name, suffix))
            continue;
        const std::string jobName = savedRestoreInitJobName(entry.name.substr(0, entry.name.size() - suffix.size()));
        if (!jobName.empty())
            jobs.insert(jobName);
    }
    return jobs;
}

} // namespace

void removeJobFolderOfUnremountableSet(const std::string& jobName, const std::string& key)
{
    // A folder that a set left standing names too still serves that set's remount.
    if (!isJobFolderName(jobName) || jobsOfSavedSets(RemountController::kInitSuffix).count(jobName) != 0)
        return;
    // The job's folder holds the configuration files only a remount reads. The name came from a request: only a
    // folder the agent made and marked as a job's goes, never a record or anything else of tmpdata.
    const std::string folder = inTmpData(jobName);
    if (JobFolder::isMarkedFolder(folder)) {
        LOG_INFO("Removing %s: the saved requests of %s cannot be remounted", folder, key);
        emptyAndRemoveFolder(folder);
    }
}

void removeUnremountableLeftovers()
{
    for (const UnremountableSet& set : removeUnremountableSavedSets())
        removeJobFolderOfUnremountableSet(set.jobName, set.key);
}

void installRestoreStartUpTasks()
{
    setRestoreBackgroundWork({[] { vdsRefreshThread(); }, [] { rebootRemount(); }, [] { remountCleanupThread(); }});
}

int rebootRemount()
{
    OsdepVdsManager* manager = getVdsManager(); // refreshes the VDS service object when VDS is in use
    if (!manager || !manager->wasRebooted()) {
        LOG_INFO("RebootRemount: looks like we restarted but wasn't due to reboot\n");
        return 0;
    }
    manager = getVdsManager();
    if (!manager || !manager->isRemountRequired()) {
        LOG_INFO("RebootRemount: remount not required\n");
        return 0;
    }
    if (!ConnectorConfig::instance()->getBool(kConfigRebootRemount)) {
        LOG_INFO("RebootRemount: remount disabled, skipping\n");
        return 0;
    }
    if (!getCachedHostDetails().isAmazonLinux)
        manager->prepareRemount();

    const std::string suffix = RemountController::kReplySuffix;
    std::vector<platform::FolderEntry> entries;
    platform::files().listFolder(tmpData(), entries);
    // The listing's order is the file system's; by name, a replay's order does not change from one start to the next.
    std::sort(entries.begin(), entries.end(),
              [](const platform::FolderEntry& a, const platform::FolderEntry& b) { return a.name < b.name; });
    std::vector<std::string> found;
    for (const platform::FolderEntry& entry : entries) {
        if (!endsWith(entry.name, suffix))
            continue;
        LOG_INFO("RebootRemount: Need to remount image for file %s\n", entry.name);
        const std::string backupName = entry.name.substr(0, entry.name.rfind(suffix));
        LOG_INFO("RebootRemount: Need to remount image for %s\n", backupName);
        found.push_back(backupName);
    }
    {
        std::lock_guard<std::mutex> lock(imagesMutex);
        images.insert(images.end(), found.begin(), found.end());
    }
    if (found.empty()) {
        LOG_INFO("RebootRemount: No images to remount");
        return 0;
    }
    platform::sleepMs(kReplayDelayMs);
    for (const std::string& backupName : found) {
        LOG_INFO("RebootRemount: Need to remount %s\n", backupName);
        if (checkSavedRequests(backupName))
            continue;
        runRemount(backupName);
    }
    return 0;
}

bool checkSavedRequests(const std::string& backupName)
{
    for (const char* suffix : {RemountController::kInitSuffix, RemountController::kPrepareSuffix,
                               RemountController::kMountSuffix, RemountController::kReplySuffix}) {
        const std::string path = inTmpData(backupName + suffix);
        if (!exists(path)) {
            LOG_INFO("RebootRemount: File %s does not exist for image %s\n", path, backupName);
            return true;
        }
    }
    return false;
}

int runRemount(const std::string& backupName)
{
    replaySavedMount(backupName, kLoopbackHost);
    LOG_INFO("RebootRemount: controller done\n");
    return 0;
}

std::vector<std::string> imagesToRemount()
{
    std::lock_guard<std::mutex> lock(imagesMutex);
    return images;
}

void remountCleanupPass()
{
    std::vector<platform::FolderEntry> entries;
    if (!platform::files().listFolder(tmpData(), entries))
        return;
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            platform::clock().now().time_since_epoch())
                            .count();
    // The jobs of the mounts that may be remounted: those whose reply was saved.
    const std::set<std::string> remountable = jobsOfSavedSets(RemountController::kReplySuffix);
    int old = 0;
    int removed = 0;
    for (const platform::FolderEntry& entry : entries) {
        const std::string path = inTmpData(entry.name);
        platform::FileStatus status;
        // Links are not followed: what a link names lies outside tmpdata, and is not ours to empty.
        if (!platform::files().getStatus(path, status, false))
            continue;
        if (status.lastWrite / 1000000000 > now - kCleanupAgeSeconds)
            continue;
        // A job's folder only, never the agent's records (of mounts, of databases in hot-backup mode ...), however
        // long nothing changed them.
        if (!status.isDirectory || !JobFolder::isMarkedFolder(path))
            continue;
        ++old;
        if (remountable.count(entry.name) != 0) {
            LOG_INFO("A saved mount names job %s, not cleaning up the directory %s", entry.name, path);
            continue;
        }
        // However old the folder, a job that runs now may be working in it.
        if (isRunningJob(entry.name)) {
            LOG_INFO("Job %s is running, not cleaning up the directory %s", entry.name, path);
            continue;
        }
        LOG_INFO("Cleaning up the directory %s: job %s ended more than a week ago", path, entry.name);
        emptyAndRemoveFolder(path);
        ++removed;
    }
    LOG_INFO("The clean-up of %s found %d job folders older than a week and removed %d", tmpData(), old, removed);
}

void remountCleanupThread() { repeatEvery(kCleanupIntervalMs, remountCleanupPass); }

void VdsRefreshTask::pass()
{
    previous_ = std::move(current_);
    current_.clear();
    bool jobStays = false;
    {
        SessionList& sessions = SessionList::instance();
        std::lock_guard<std::recursive_mutex> lock(sessions.lock());
        for (SessionContext* session : sessions.entries()) {
            if (!session->getMessenger())
                continue;
            const std::string jobName = session->getJobName();
            if (!jobStays && std::find(previous_.begin(), previous_.end(), jobName) != previous_.end())
                jobStays = true;
            current_.push_back(jobName);
        }
    }
    if (!jobStays)
        return;
    if (OsdepVdsManager* manager = getVdsManager()) // refreshes the VDS service object when VDS is in use
        manager->queryConnectorStats();
}

void vdsRefreshThread()
{
    VdsRefreshTask task;
    repeatEvery(kVdsRefreshIntervalMs, [&task] { task.pass(); });
}

void repeatEvery(int64_t intervalMs, const std::function<void()>& pass, const std::function<bool()>& again)
{
    for (;;) {
        pass();
        platform::sleepMs(intervalMs);
        if (again && !again())
            return;
    }
}
