// The mount-point folders that the disk manager hands out to jobs, and the bookkeeping of which job holds which.
#include "hostagents/platform/clock.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/files.h"
#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/mount_path_rules.h"
#include "hostagents/zurozira/disk/mount_point_folders.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "rux/common/utils/encoding.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <chrono>
#include <shared_mutex>

namespace {

// Finds or makes a folder for a job's volume and keeps a list per job of the folders given out.
// getNextFreeMountPoint makes a folder with a fresh name, while getBackupStagingMountPoint works
// out a base path and lets getNextVolumeMountPoint try it and numbered variants. Both record the
// folder in jobMountPoints_, which jobMountPointsLock_ guards and the query methods read.
// releaseMountPoint removes the folder and ends the job's hold on it, except that a folder with a
// volume still mounted stays on the job's list as a mount.
constexpr int kInvalidMountPoint = 5200;
constexpr int kMountPointNotAvailable = 5201;

// A path whose status cannot be read counts as absent, which getNextVolumeMountPoint takes as
// leave to create it.
bool exists(const std::string& path)
{
    platform::FileStatus status;
    return platform::files().getStatus(path, status, true);
}

bool isDirectory(const std::string& path)
{
    platform::FileStatus status;
    return platform::files().getStatus(path, status, true) && status.isDirectory;
}

} // namespace

// An empty job name is allowed and gives a name without prefix. A refused name clears mountPoint,
// while a failed creation returns -1 with the path still set.
int OsdepVdsManager::getNextFreeMountPoint(std::string jobName, std::string& mountPoint)
{
    // The job name becomes part of a folder's name: it must stay one name inside the mount root.
    if (!jobName.empty() && !isPlainName(jobName)) {
        LOG_WARN("getNextFreeMountPoint - job name %s is not a plain name; no mount point is made\n", jobName);
        mountPoint.clear();
        return -1;
    }
    // Guards the sequence number and the pause. It is still held when addJobAssignedMountPoint
    // takes jobMountPointsLock_, so code that needs both locks must take this one first.
    std::lock_guard<std::mutex> nameLock(mountPointNameLock_);
    int64_t milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(platform::clock().now().time_since_epoch()).count();
    // Names made in one millisecond differ by the sequence number; the pause keeps the next name's time apart too.
    uint32_t sequence = ++mountPointSequence_;
    // Job "Job_7" at millisecond 5000 with sequence 3 gets "Job_7_mountpoint_50003"; without a job
    // name it is "mountpoint_50003".
    std::string name = (jobName.empty() ? std::string() : jobName + "_") + "mountpoint_" +
                       std::to_string(milliseconds) + std::to_string(sequence);
    platform::sleepMs(1);
    mountPoint = mountRoot_ + "\\" + name;
    LOG_INFO("getNextFreeMountPoint - mountpoint: %s\n", mountPoint);
    // Only jobs of the appliance keep their folders on record; NAS names and unnamed callers release their own.
    if (startsWithNoCase(jobName, "Job_"))
        addJobAssignedMountPoint(jobName, mountPoint);
    // This makes one level only, so the mount root must exist already.
    return platform::createDirectoryW(toWString(mountPoint)) ? 0 : -1;
}

// A requested path wins over a staging name. With neither, the result is 0 and mountPoint stays
// empty, so a caller must look at the path and not at the result alone.
int OsdepVdsManager::getBackupStagingMountPoint(std::string requested, std::string stagingName, std::string jobName,
                                                std::string& mountPoint, std::string volumeName)
{
    mountPoint.clear();
    std::string base;
    if (!requested.empty()) {
        // Normalised first, so that the checks, the folder and the job's record all use one
        // spelling.
        base = normaliseMountPath(requested);
        if (!isDriveFolderPath(base)) {
            LOG_INFO("getBackupStagingMountPoint - Invalid Mount Point %s specified\n", requested);
            return kInvalidMountPoint;
        }
    } else if (stagingName.empty()) {
        return 0; // the caller asks for a free mount point instead
    } else {
        // The staging name becomes a folder's name in the mount root, and must stay one name there.
        if (!isPlainName(stagingName)) {
            LOG_INFO("getBackupStagingMountPoint - staging name %s is not a plain name\n", stagingName);
            return kInvalidMountPoint;
        }
        base = mountRoot_ + "\\Staging_" + stagingName;
    }
    if (!isPlainMountPath(base)) {
        LOG_INFO("getBackupStagingMountPoint - Mount Point %s refused: it has a . or .. part or passes through a "
                 "link\n",
                 base);
        return kInvalidMountPoint;
    }
    // The plain -1 becomes a code of its own, so callers can tell a folder that is taken or cannot
    // be made from a path that was refused. mountPoint is empty in both cases.
    return getNextVolumeMountPoint(base, jobName, mountPoint, volumeName) != 0 ? kMountPointNotAvailable : 0;
}

// Tries base, then base_1, base_2 and so on. Numbers are used only once the job holds base itself:
// if it holds "F:\m", the next volume gets "F:\m_1", or "F:\m_2" when "F:\m_1" is in use. A base
// that the job does not hold and that is not free gives -1.
int OsdepVdsManager::getNextVolumeMountPoint(std::string base, const std::string& jobName, std::string& mountPoint,
                                             const std::string& volumeName)
{
    mountPoint.clear();
    // The log volume gets a folder of its own beside the data volume's: "F:\m" becomes "F:\m_Log",
    // and numbers follow that, as in "F:\m_Log_1".
    if (endsWithNoCase(volumeName, "_TransactionLog"))
        base += "_Log";
    // Held across the checks and the creation, so that two volumes of one job never choose the same folder.
    std::unique_lock<ReadersWriterLock> lock(jobMountPointsLock_);
    LOG_TRACE("getNextVolumeMountPoint - job %s mountpoint %s Enter\n", jobName, base);

    std::string candidate = base;
    uint64_t number = 1;
    auto nextCandidate = [&] { candidate = base + "_" + std::to_string(number++); };
    for (;;) {
        // Comes before the look at the disk: a folder handed out but not mounted yet is still
        // empty and would pass as reusable below.
        if (isMountPointAssigned(jobName, candidate)) {
            LOG_INFO("getNextVolumeMountPoint - job %s mountpoint %s uniqueMountPath %s is already assigned\n", jobName,
                     base, candidate);
            nextCandidate();
            continue;
        }
        // A candidate that is itself a link or junction leads elsewhere: it counts as taken.
        bool plain = isPlainMountPath(candidate);
        if (plain && !exists(candidate)) {
            std::wstring wide = toWString(candidate);
            // An entry whose status cannot be read counts as absent too, and would make the
            // creation fail. The result is ignored because usually there is nothing to remove.
            platform::removeDirectoryW(wide);
            int result = createDirectoryRecursive(wide);
            // Only a negative result is a failure; a positive one passes.
            if (result < 0) {
                LOG_WARN("getNextVolumeMountPoint - job %s mountpoint %s createDirectoryRecursive for %s failed 0x%x\n",
                         jobName, base, candidate, static_cast<uint32_t>(result));
                return -1;
            }
            LOG_TRACE("getNextVolumeMountPoint - job %s mountpoint %s created Directory %s\n", jobName, base,
                      candidate);
            break;
        }
        if (plain && isStaleMountPoint(candidate)) {
            std::wstring wide = toWString(candidate);
            // Removing the folder takes the old mount's link with it, and the new folder is an
            // ordinary one. If either step fails the search ends and no further number is tried.
            if (!platform::removeDirectoryW(wide)) {
                SystemError error;
                LOG_INFO(
                    "getNextVolumeMountPoint - job %s mountpoint %s uniqueMountPath %s RemoveDirectory failed %s\n",
                    jobName, base, candidate, error);
                return -1;
            }
            if (!platform::createDirectoryW(wide)) {
                SystemError error;
                LOG_INFO(
                    "getNextVolumeMountPoint - job %s mountpoint %s uniqueMountPath %s CreateDirectory failed %s\n",
                    jobName, base, candidate, error);
                return -1;
            }
            LOG_INFO("getNextVolumeMountPoint - mountPoint %s(stale mount point) is cleanup and being reused\n",
                     candidate);
            break;
        }
        // An empty volume mounted here would look like an empty folder too, hence the separate
        // check for a mount.
        if (plain && isDirectory(candidate) && isEmptyFolder(candidate) && !isMountPointReparse(candidate)) {
            LOG_INFO("getNextVolumeMountPoint - job %s mountpoint %s uniqueMountPath %s is being reused\n", jobName,
                     base, candidate);
            break;
        }
        // Reached only when the job does not hold base, as a held one has moved on to a number
        // above. The caller asked for this very path, so no other is put in its place.
        if (candidate == base) {
            LOG_WARN("getNextVolumeMountPoint - job %s mountpoint %s uniqueMountPath %s is not free. returing -1\n",
                     jobName, base, candidate);
            return -1;
        }
        nextCandidate();
    }

    mountPoint = candidate;
    auto [entry, added] = jobMountPoints_.try_emplace(jobName);
    // Recorded under the same hold of the lock as the checks, so the job's next search finds this
    // candidate assigned.
    entry->second.targets.push_back(JobMountTarget::handedOutAt(candidate));
    if (added)
        LOG_INFO("getNextVolumeMountPoint - job %s mountpoint %s added outMountPoint %s to newly created job\n",
                 jobName, base, candidate);
    else
        LOG_INFO("getNextVolumeMountPoint - job %s mountpoint %s added outMountPoint %s to existing job\n", jobName,
                 base, candidate);
    return 0;
}

// Takes the lock itself; getNextVolumeMountPoint holds it already and therefore adds its entry
// directly.
void OsdepVdsManager::addJobAssignedMountPoint(const std::string& jobName, const std::string& mountPoint)
{
    std::unique_lock<ReadersWriterLock> lock(jobMountPointsLock_);
    auto [entry, added] = jobMountPoints_.try_emplace(jobName);
    entry->second.targets.push_back(JobMountTarget::handedOutAt(mountPoint));
    if (added)
        LOG_INFO("addJobAssignedMountPoint - job %s mountpoint %s added to newly created job\n", jobName, mountPoint);
    else
        LOG_INFO("addJobAssignedMountPoint - job %s mountpoint %s added to existing job\n", jobName, mountPoint);
}

// The caller must hold jobMountPointsLock_. Paths are compared exactly, case included, so target
// must be spelled as it was handed out. Targets that are mounts but were not handed out do not
// count.
bool OsdepVdsManager::isMountPointAssigned(const std::string& jobName, const std::string& target) const
{
    auto found = jobMountPoints_.find(jobName);
    bool assigned =
        found != jobMountPoints_.end() &&
        std::any_of(found->second.targets.begin(), found->second.targets.end(),
                    [&target](const JobMountTarget& held) { return held.handedOut && held.path == target; });
    if (assigned)
        LOG_TRACE("isMountPointAssigned - job %s mountpoint %s returning true\n", jobName, target);
    else
        LOG_TRACE("isMountPointAssigned - job %s mountpoint %s returning false\n", jobName, target);
    return assigned;
}

// A folder the job holds is valid whatever is in it. Any other must be absent, stale, or empty
// with nothing mounted, the same states that getNextVolumeMountPoint accepts. Nothing is created
// or recorded here.
bool OsdepVdsManager::isMountPointValidForJob(const std::string& mountPoint, const std::string& jobName)
{
    std::unique_lock<ReadersWriterLock> lock(jobMountPointsLock_);
    if (isMountPointAssigned(jobName, mountPoint)) {
        LOG_INFO("isMountPointValidForJob - job %s mountpoint %s is already assigned\n", jobName, mountPoint);
        return true;
    }
    return !exists(mountPoint) || isStaleMountPoint(mountPoint) ||
           (isDirectory(mountPoint) && isEmptyFolder(mountPoint) && !isMountPointReparse(mountPoint));
}

// Returns copies, so the list stays usable after the lock is gone; an unknown job gives an empty
// one.
std::list<std::string> OsdepVdsManager::getJobMountPoints(const std::string& jobName)
{
    std::shared_lock<ReadersWriterLock> lock(jobMountPointsLock_);
    std::list<std::string> paths;
    auto found = jobMountPoints_.find(jobName);
    if (found != jobMountPoints_.end())
        for (const JobMountTarget& target : found->second.targets)
            if (target.handedOut)
                paths.push_back(target.path);
    return paths;
}

// The result tells about the folder alone: the job's hold ends even when the removal fails. An
// empty mountPoint removes no folder and gives up all the folders handed out to the job.
int OsdepVdsManager::releaseMountPoint(std::string mountPoint, bool force, std::string jobName, std::string)
{
    LOG_INFO("releaseMountPoint - mountpoint=%s job=%s force=%s\n", mountPoint, jobName, force);
    int result = 0;
    // The test for an empty mount root is needed because an empty prefix would fit every path and
    // so rule out the recursive removal.
    if (!mountPoint.empty()) {
        // The agent's own folders, and any folder without force, go alone and only when empty; a folder elsewhere
        // given up with force takes its emptied parents with it.
        if ((!mountRoot_.empty() && startsWithNoCase(mountPoint, mountRoot_)) || !force)
            result = platform::removeDirectoryW(toWString(mountPoint)) ? 0 : -1;
        else
            result = deleteDirectoryRecursive(mountPoint);
    }
    if (!jobName.empty()) {
        std::unique_lock<ReadersWriterLock> lock(jobMountPointsLock_);
        auto found = jobMountPoints_.find(jobName);
        if (found != jobMountPoints_.end()) {
            // A target that still has the job's volume mounted stays the job's: its hold ends with its unmount.
            std::list<JobMountTarget>& targets = found->second.targets;
            if (mountPoint.empty()) {
                // Entries that are only folders go, while mounts lose just the handed-out mark, so
                // getJobMountPoints no longer lists them.
                targets.remove_if([](const JobMountTarget& target) { return !target.isMount(); });
                for (JobMountTarget& target : targets)
                    target.handedOut = false;
            } else {
                auto target = std::find_if(targets.begin(), targets.end(), [&mountPoint](const JobMountTarget& held) {
                    return held.path == mountPoint;
                });
                if (target != targets.end() && target->isMount())
                    target->handedOut = false;
                else if (target != targets.end())
                    targets.erase(target);
            }
            // A claimed image keeps the record alive, since the claim is stored in it and a mount
            // may be under way.
            if (targets.empty() && found->second.claimedImage.empty())
                jobMountPoints_.erase(found);
        }
    }
    return result;
}
