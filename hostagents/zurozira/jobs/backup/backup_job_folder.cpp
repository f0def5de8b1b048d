/*
 * Ties a folder in tmpdata to the backup jobs that run under its name and removes it when the last
 * of them ends. The constructor counts a claim in a map shared by the whole process, and the first
 * claim makes the folder or recognises it by the mark file inside; release, which the destructor
 * also calls, gives the claim back. A folder that was there without a mark is never removed here.
 * removeLeftovers clears marked folders that no running job claims. One mutex guards the map and
 * the folder changes, so the two stay in step.
 */
#include "hostagents/zurozira/jobs/backup/backup_job_folder.h"

#include "hostagents/platform/directory_tree.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <map>
#include <mutex>
#include <vector>

namespace {

constexpr uint32_t kMarkMode = 0600;

// The count is the number of live claims on one job name. The marked flag is settled by the first
// claim and shared by later ones; it decides whether the folder goes with the last.
struct Claim {
    int count = 0;
    bool marked = false;
};

// The folders that running backup jobs claim, by job name. Held while a folder is made, marked or removed, so that
// a job starting under a name never meets its folder half removed.
std::mutex gClaimsMutex;
std::map<std::string, Claim> gClaims;

std::string markPath(const std::string& folder) { return platform::joinWindowsPath(folder, BackupJobFolder::kMarkName); }

// Whether the folder itself (not a link to one) stands at the path.
bool isRealFolder(const std::string& path)
{
    platform::FileStatus status;
    return platform::files().getStatus(path, status, false) && status.isDirectory && !status.isLink;
}

bool hasMark(const std::string& folder)
{
    platform::FileStatus status;
    // The mark has to be a regular file; a directory of that name does not count.
    return platform::files().getStatus(markPath(folder), status, false) && status.isRegular;
}

// Makes the job's folder with its mark when it is missing; true when the folder is a backup job's (made here, or
// marked by an earlier backup job of the name).
bool claimFolder(const std::string& folder, const std::string& jobName)
{
    platform::Files& fs = platform::files();
    platform::FileStatus status;
    // Anything standing at the path ends up in this branch, a file or a link included, and only a
    // real folder with the mark is taken over.
    if (fs.getStatus(folder, status, false)) {
        if (isRealFolder(folder) && hasMark(folder))
            return true;
        LOG_INFO("BackupJobFolder: %s was there before backup job %s started; only the files the job receives are "
                 "removed when it ends",
                 folder, jobName);
        return false;
    }
    // The steps run in this order and stop at the first failure, so the mode is set only on
    // something confirmed to be a real folder.
    if (!fs.makeDirectories(folder, BackupJobFolder::kFolderMode) || !isRealFolder(folder) ||
        !fs.setMode(folder, BackupJobFolder::kFolderMode)) {
        SystemError failure;
        LOG_WARN("BackupJobFolder: Failed to create the folder %s of backup job %s (%s)", folder, jobName, failure);
        return false;
    }
    if (!fs.writeFileAtomically(markPath(folder), "backup job " + jobName + "\n", kMarkMode)) {
        SystemError failure;
        LOG_WARN("BackupJobFolder: Failed to mark the folder %s of backup job %s (%s); it is removed when the job "
                 "ends, but not at a later start-up should the agent stop first",
                 folder, jobName, failure);
    }
    // True even if the mark could not be written: the claim itself records that this process made
    // the folder, which is enough for release to remove it.
    return true;
}

void removeFolder(const std::string& folder, const char* why)
{
    // Checked again right before the removal, because the path may have been replaced since the
    // folder was claimed or listed.
    if (!isRealFolder(folder)) {
        LOG_WARN("BackupJobFolder: %s is no longer a folder of the agent's own; it is left as it is", folder);
        return;
    }
    if (!platform::removeDirectoryTree(folder)) {
        SystemError failure;
        LOG_WARN("BackupJobFolder: Failed to remove the folder %s (%s)", folder, failure);
        return;
    }
    LOG_INFO("BackupJobFolder: Removed the folder %s: %s", folder, why);
}

} // namespace

BackupJobFolder::BackupJobFolder(const std::string& jobName) : jobName_(jobName)
{
    // Without a plain name the object stays unclaimed with an empty path, and release does
    // nothing.
    if (!isPlainName(jobName))
        return;
    path_ = platform::joinWindowsPath(InstallationPaths::instance()->tmpDataDir, jobName);
    std::lock_guard<std::mutex> lock(gClaimsMutex);
    Claim& claim = gClaims[jobName];
    // The old count is compared, so only the first claim touches the disk; a second job of the
    // name takes over the recorded answer.
    if (claim.count++ == 0)
        claim.marked = claimFolder(path_, jobName);
    claimed_ = true;
    marked_ = claim.marked;
}

BackupJobFolder::~BackupJobFolder() { release(); }

void BackupJobFolder::release()
{
    if (!claimed_)
        return;
    // Cleared first, so that the destructor after an explicit release does not give back a claim
    // belonging to another object.
    claimed_ = false;
    std::lock_guard<std::mutex> lock(gClaimsMutex);
    auto found = gClaims.find(jobName_);
    // With two claims on one name, the first release brings the count to 1 and returns; the second
    // brings it to 0 and goes on to the removal.
    if (found == gClaims.end() || --found->second.count > 0)
        return;
    // Copied out because erasing the entry makes the iterator unusable.
    const bool marked = found->second.marked;
    gClaims.erase(found);
    if (marked)
        removeFolder(path_, ("backup job " + jobName_ + " has ended").c_str());
}

void BackupJobFolder::removeLeftovers()
{
    const std::string tmpData = InstallationPaths::instance()->tmpDataDir;
    std::vector<platform::FolderEntry> entries;
    if (!platform::files().listFolder(tmpData, entries)) {
        SystemError failure;
        const int32_t code = failure.code();
        // A tmpdata folder that does not exist holds no leftovers, so that case returns without a
        // warning.
        if (code != static_cast<int32_t>(platform::ERROR_FILE_NOT_FOUND) &&
            code != static_cast<int32_t>(platform::ERROR_PATH_NOT_FOUND))
            LOG_WARN("BackupJobFolder: Cannot look for folders of ended backup jobs in %s (%s)", tmpData, failure);
        return;
    }
    std::lock_guard<std::mutex> lock(gClaimsMutex);
    for (const platform::FolderEntry& entry : entries) {
        // Claims are looked up under the lock, so a job that claimed its folder after the listing
        // was taken is still recognised and keeps it.
        if (!entry.isDirectory || entry.isLink || gClaims.count(entry.name) != 0)
            continue;
        const std::string folder = platform::joinWindowsPath(tmpData, entry.name);
        if (hasMark(folder))
            removeFolder(folder, ("backup job " + entry.name + " no longer runs").c_str());
    }
}
