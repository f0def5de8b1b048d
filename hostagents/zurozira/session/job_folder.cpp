/*
 * Gives each running job a folder below tmpdata and takes it away when the last job of that name
 * ends. Claims are counted per job name in one process-wide map, and its mutex is held across the
 * disk work as well as the counting. The first claim makes or recognises the folder and decides
 * whether it may be removed; later claims of the name reuse that decision. The last release
 * removes the folder unless keep has cleared the decision. Start-up clean-up walks tmpdata under
 * the same mutex and passes over names that are still claimed.
 */
#include "hostagents/zurozira/session/job_folder.h"

#include "hostagents/platform/directory_tree.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/common/tmpdata_names.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <map>
#include <mutex>
#include <vector>

namespace {

constexpr uint32_t kMarkMode = 0600;

// count is the number of unreleased JobFolder objects of one name, and marked says whether the
// last of them removes the folder. With two jobs of a name, the first release takes count from 2
// to 1 and the folder stays; the second takes it to 0.
struct Claim {
    int count = 0;
    bool marked = false;
};

// The folders that running jobs claim, by job name. Held while a folder is made, marked or removed, so that
// a job starting under a name never meets its folder half removed.
std::mutex gClaimsMutex;
std::map<std::string, Claim> gClaims;

std::string markPath(const std::string& folder, const char* markName = JobFolder::kMarkName)
{
    return platform::joinWindowsPath(folder, markName);
}

// Whether the folder itself (not a link to one) stands at the path.
bool isRealFolder(const std::string& path)
{
    platform::FileStatus status;
    // The link test keeps a link to a directory elsewhere from passing as the agent's own folder.
    return platform::files().getStatus(path, status, false) && status.isDirectory && !status.isLink;
}

bool hasMark(const std::string& folder, const char* markName = JobFolder::kMarkName)
{
    platform::FileStatus status;
    return platform::files().getStatus(markPath(folder, markName), status, false) && status.isRegular;
}

// Makes the job's folder with its mark when it is missing; true when the folder is a job's (made here, or marked
// by an earlier job of the name).
bool claimFolder(const std::string& folder, const std::string& jobName)
{
    platform::Files& fs = platform::files();
    platform::FileStatus status;
    if (fs.getStatus(folder, status, false)) {
        // Only the job mark counts here. A folder that carries just the kept mark is therefore not
        // taken over, and a later job of the same name leaves it in place when it ends.
        if (isRealFolder(folder) && hasMark(folder))
            return true;
        LOG_INFO("JobFolder: %s was there before job %s started; it is not the job's to remove", folder, jobName);
        return false;
    }
    if (!fs.makeDirectories(folder, JobFolder::kFolderMode) || !isRealFolder(folder) ||
        !fs.setMode(folder, JobFolder::kFolderMode)) {
        SystemError failure;
        LOG_WARN("JobFolder: Failed to create the folder %s of job %s (%s)", folder, jobName, failure);
        return false;
    }
    if (!fs.writeFileAtomically(markPath(folder), "job " + jobName + "\n", kMarkMode)) {
        SystemError failure;
        LOG_WARN("JobFolder: Failed to mark the folder %s of job %s (%s); it is removed when the job ends, but not "
                 "at a later start-up should the agent stop first",
                 folder, jobName, failure);
    }
    return true;
}

// Callers hold gClaimsMutex. The folder is checked again because it may have been replaced by a
// link or a file since it was claimed.
void removeFolder(const std::string& folder, const char* why)
{
    if (!isRealFolder(folder)) {
        LOG_WARN("JobFolder: %s is no longer a folder of the agent's own; it is left as it is", folder);
        return;
    }
    if (!platform::removeDirectoryTree(folder)) {
        SystemError failure;
        LOG_WARN("JobFolder: Failed to remove the folder %s (%s)", folder, failure);
        return;
    }
    LOG_INFO("JobFolder: Removed the folder %s: %s", folder, why);
}

} // namespace

JobFolder::JobFolder(const std::string& jobName) : jobName_(jobName)
{
    // A refused name leaves path_ empty and claimed_ false, so release and keep return at once.
    if (!isJobFolderName(jobName))
        return;
    path_ = platform::joinWindowsPath(InstallationPaths::instance()->tmpDataDir, jobName);
    std::lock_guard<std::mutex> lock(gClaimsMutex);
    Claim& claim = gClaims[jobName];
    if (claim.count++ == 0)
        claim.marked = claimFolder(path_, jobName);
    claimed_ = true;
    marked_ = claim.marked;
}

JobFolder::~JobFolder() { release(); }

void JobFolder::release()
{
    if (!claimed_)
        return;
    // Cleared before counting down, so that the destructor after an explicit release does not give
    // up another job's claim.
    claimed_ = false;
    std::lock_guard<std::mutex> lock(gClaimsMutex);
    auto found = gClaims.find(jobName_);
    if (found == gClaims.end() || --found->second.count > 0)
        return;
    // Copied first, because erasing the entry invalidates the iterator.
    const bool marked = found->second.marked;
    gClaims.erase(found);
    if (marked)
        removeFolder(path_, ("job " + jobName_ + " has ended").c_str());
}

void JobFolder::keep()
{
    if (!claimed_)
        return;
    std::lock_guard<std::mutex> lock(gClaimsMutex);
    auto found = gClaims.find(jobName_);
    // Also the way out when a job sharing the folder has already kept it.
    if (found == gClaims.end() || !found->second.marked)
        return;
    std::vector<platform::FolderEntry> entries;
    // A failed listing counts as a folder with content, so it gets the kept mark and is not
    // removed as empty.
    const bool listed = platform::files().listFolder(path_, entries);
    const bool onlyTheMark = listed && entries.size() == 1 && entries.front().name == kMarkName;
    // The kept mark first: a folder that stops being a job's folder is never without a mark of the agent's.
    if (!onlyTheMark &&
        !platform::files().writeFileAtomically(markPath(path_, kKeptMarkName), "job " + jobName_ + "\n", kMarkMode)) {
        SystemError failure;
        LOG_WARN("JobFolder: Failed to mark the folder %s as kept, which goes when job %s ends (%s)", path_, jobName_,
                 failure);
        return;
    }
    if (!platform::files().unlink(markPath(path_))) {
        SystemError failure;
        LOG_WARN("JobFolder: Failed to unmark the folder %s, which goes when job %s ends (%s)", path_, jobName_,
                 failure);
        // Both marks are now present and the job mark decides: the folder still goes at the last
        // release.
        return;
    }
    // This flag is shared, so the last release leaves the folder alone whichever job makes it;
    // marked_ below changes for this object only.
    found->second.marked = false;
    marked_ = false;
    // Only an empty folder goes.
    if (onlyTheMark && platform::removeDirectoryW(platform::fromUtf8(path_)))
        LOG_INFO("JobFolder: Removed the folder %s: job %s kept it, but it holds nothing", path_, jobName_);
    else
        LOG_INFO("JobFolder: The folder %s outlives job %s", path_, jobName_);
}

bool JobFolder::isMarkedFolder(const std::string& folder)
{
    return isRealFolder(folder) &&
           (hasMark(folder) || hasMark(folder, kBackupJobMarkName) || hasMark(folder, kKeptMarkName));
}

void JobFolder::removeLeftovers()
{
    const std::string tmpData = InstallationPaths::instance()->tmpDataDir;
    std::vector<platform::FolderEntry> entries;
    if (!platform::files().listFolder(tmpData, entries)) {
        SystemError failure;
        // A missing tmpdata folder just means there is nothing to clean up, so only other errors
        // are logged.
        const int32_t code = failure.code();
        if (code != static_cast<int32_t>(platform::ERROR_FILE_NOT_FOUND) &&
            code != static_cast<int32_t>(platform::ERROR_PATH_NOT_FOUND))
            LOG_WARN("JobFolder: Cannot look for folders of ended jobs in %s (%s)", tmpData, failure);
        return;
    }
    std::lock_guard<std::mutex> lock(gClaimsMutex);
    for (const platform::FolderEntry& entry : entries) {
        if (!entry.isDirectory || entry.isLink || gClaims.count(entry.name) != 0)
            continue;
        const std::string folder = platform::joinWindowsPath(tmpData, entry.name);
        // The kept mark alone does not qualify, which is how a kept folder survives a restart.
        if (hasMark(folder) || hasMark(folder, kBackupJobMarkName))
            removeFolder(folder, ("job " + entry.name + " no longer runs").c_str());
    }
}
