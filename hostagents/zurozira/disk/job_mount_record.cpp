// Who holds a volume: the record of what each job mounted, kept in tmpdata so that it outlives an agent that ends
// with the job, and the rule that no job takes what another job mounted.
#include "hostagents/zurozira/disk/job_mount_record.h"

#include "hostagents/zurozira/common/record_files.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>

namespace {

constexpr const char* kSelf = "JobMountRecord";
constexpr const char* kMountKey = "mount";
constexpr const char* kReported = "reported";
// Windows paths and plain names hold no tab: a field with one is refused before it could be misread.
constexpr char kFieldSeparator = '\t';

std::string withoutTrailingBackslashes(std::string text)
{
    while (text.size() > 1 && text.back() == '\\')
        text.pop_back();
    return text;
}

bool isDriveRoot(const std::string& path)
{
    const std::string bare = withoutTrailingBackslashes(path);
    return bare.size() == 2 && bare[1] == ':';
}

// A folder as the job was given it, without the backslash the mount calls add; a drive root as "F:\".
std::string recordedPath(const std::string& target)
{
    return isDriveRoot(target) ? withoutTrailingBackslashes(target) + "\\" : withoutTrailingBackslashes(target);
}

// "<path>\t<volume>\t<image>\t[reported]"
std::string mountLine(const JobMountTarget& target)
{
    return target.path + kFieldSeparator + target.volume + kFieldSeparator + target.image + kFieldSeparator +
           (target.reported ? kReported : "");
}

bool readMountLine(const std::string& line, JobMountTarget& target)
{
    std::vector<std::string> fields;
    std::istringstream text(line);
    for (std::string field; std::getline(text, field, kFieldSeparator);)
        fields.push_back(field);
    if (fields.size() < 3 || fields[0].empty() || fields[1].empty())
        return false;
    target = {fields[0], fields[1], fields[2], fields.size() > 3 && fields[3] == kReported, false};
    return true;
}

// The job's mounts as its file holds them; the file goes when it has none. The host's own mounts (no job) are
// nobody's to undo: they are not written.
bool saveRecord(const std::string& jobName, const JobMountRecord& record)
{
    if (jobName.empty())
        return true;
    RecordFiles::Fields fields;
    for (const JobMountTarget& target : record.targets) {
        if (!target.isMount())
            continue;
        for (const std::string* field : {&target.path, &target.volume, &target.image}) {
            if (field->find(kFieldSeparator) != std::string::npos) {
                LOG_WARN("%s: the mount of job %s at %s is not recorded: '%s' holds a tab", kSelf, jobName, target.path,
                         *field);
                return false;
            }
        }
        fields.emplace_back(kMountKey, mountLine(target));
    }
    return RecordFiles::write(kSelf, JobMountRecord::kFolder, jobName, fields);
}

std::vector<JobMountTarget> readRecord(const std::string& jobName)
{
    std::vector<JobMountTarget> mounts;
    RecordFiles::Fields fields;
    if (!RecordFiles::read(JobMountRecord::kFolder, jobName, fields))
        return mounts;
    for (const auto& [key, value] : fields) {
        JobMountTarget target;
        if (key == kMountKey && readMountLine(value, target))
            mounts.push_back(target);
        else
            LOG_WARN("%s: the record of job %s holds '%s=%s', which this agent does not know; it is dropped", kSelf,
                     jobName, key, value);
    }
    return mounts;
}

// The job other than the named one that has a mount the predicate picks; empty when none. Mounts made without a
// job name are the host's: nobody holds them.
template <typename Picks>
std::string holderOtherThan(const std::map<std::string, JobMountRecord>& jobs, const std::string& jobName, Picks picks)
{
    for (const auto& [job, record] : jobs) {
        if (job.empty() || job == jobName)
            continue;
        for (const JobMountTarget& held : record.targets)
            if (held.isMount() && picks(held))
                return job;
    }
    return std::string();
}

} // namespace

std::vector<JobMountTarget> recordedMountsOfImage(const std::string& image)
{
    std::vector<JobMountTarget> mounts;
    if (image.empty())
        return mounts;
    for (const std::string& jobName : RecordFiles::names(JobMountRecord::kFolder))
        for (const JobMountTarget& mount : readRecord(jobName))
            if (mount.image == image)
                mounts.push_back(mount);
    return mounts;
}

bool isSameMountPath(const std::string& a, const std::string& b)
{
    return equalsNoCase(withoutTrailingBackslashes(a), withoutTrailingBackslashes(b));
}

std::string OsdepVdsManager::otherHolderOfTarget(const std::string& target, const std::string& jobName) const
{
    return holderOtherThan(jobMountPoints_, jobName,
                           [&target](const JobMountTarget& held) { return isSameMountPath(held.path, target); });
}

std::string OsdepVdsManager::otherHolderOfVolume(const std::string& volumeName, const std::string& jobName) const
{
    return holderOtherThan(jobMountPoints_, jobName, [&volumeName](const JobMountTarget& held) {
        return isSameMountPath(held.volume, volumeName);
    });
}

std::string OsdepVdsManager::holderOfTargetOtherThan(const std::string& target, const std::string& jobName)
{
    std::shared_lock<ReadersWriterLock> lock(jobMountPointsLock_);
    return otherHolderOfTarget(target, jobName);
}

int OsdepVdsManager::recordMount(const std::string& jobName, const std::string& target, const std::string& volumeName)
{
    std::unique_lock<ReadersWriterLock> lock(jobMountPointsLock_);
    if (std::string holder = otherHolderOfVolume(volumeName, jobName); !holder.empty()) {
        LOG_WARN("recordMount - volume %s is mounted by job %s; job %s does not mount it at %s\n", volumeName, holder,
                 jobName, target);
        return JobMountRecord::kVolumeHeldByAnotherJob;
    }
    if (std::string holder = otherHolderOfTarget(target, jobName); !holder.empty()) {
        LOG_WARN("recordMount - job %s mounted a volume at %s; job %s does not mount %s there\n", holder, target,
                 jobName, volumeName);
        return JobMountRecord::kTargetHeldByAnotherJob;
    }
    if (jobName.empty())
        return 0;
    if (volumeName.empty()) {
        LOG_WARN("recordMount - the volume that job %s mounts at %s has no name; it is not mounted\n", jobName, target);
        return -1;
    }
    JobMountRecord& record = jobMountPoints_[jobName];
    auto found = std::find_if(record.targets.begin(), record.targets.end(),
                              [&target](const JobMountTarget& held) { return isSameMountPath(held.path, target); });
    const bool added = found == record.targets.end();
    const JobMountTarget before = added ? JobMountTarget{recordedPath(target), "", "", false, false} : *found;
    if (added)
        found = record.targets.insert(record.targets.end(), before);
    found->volume = volumeName;
    found->image = record.claimedImage;
    found->reported = false;
    if (saveRecord(jobName, record))
        return 0;
    // Unrecorded, the mount would outlive an agent that ends with the job: it is not made.
    if (added)
        record.targets.erase(found);
    else
        *found = before;
    return -1;
}

void OsdepVdsManager::forgetMount(const std::string& jobName, const std::string& target)
{
    std::unique_lock<ReadersWriterLock> lock(jobMountPointsLock_);
    auto found = jobMountPoints_.find(jobName);
    if (found == jobMountPoints_.end())
        return;
    std::list<JobMountTarget>& targets = found->second.targets;
    auto held = std::find_if(targets.begin(), targets.end(), [&target](const JobMountTarget& recorded) {
        return recorded.isMount() && isSameMountPath(recorded.path, target);
    });
    if (held == targets.end())
        return;
    if (held->handedOut)
        *held = JobMountTarget::handedOutAt(held->path);
    else
        targets.erase(held);
    saveRecord(jobName, found->second);
}

void OsdepVdsManager::noteUnmounted(const std::string& target)
{
    std::unique_lock<ReadersWriterLock> lock(jobMountPointsLock_);
    for (auto job = jobMountPoints_.begin(); job != jobMountPoints_.end();) {
        std::list<JobMountTarget>& targets = job->second.targets;
        bool changed = false;
        for (auto held = targets.begin(); held != targets.end();) {
            if (!held->isMount() || !isSameMountPath(held->path, target)) {
                ++held;
                continue;
            }
            LOG_INFO("noteUnmounted - job %s has volume %s mounted at %s no more\n", job->first, held->volume,
                     held->path);
            changed = true;
            if (held->handedOut) {
                *held = JobMountTarget::handedOutAt(held->path);
                ++held;
            } else {
                held = targets.erase(held);
            }
        }
        if (changed)
            saveRecord(job->first, job->second);
        if (targets.empty() && job->second.claimedImage.empty())
            job = jobMountPoints_.erase(job);
        else
            ++job;
    }
}

int OsdepVdsManager::claimImage(const std::string& jobName, const std::string& image)
{
    std::unique_lock<ReadersWriterLock> lock(jobMountPointsLock_);
    for (const auto& [job, record] : jobMountPoints_) {
        if (job == jobName)
            continue;
        const bool mounted =
            std::any_of(record.targets.begin(), record.targets.end(),
                        [&image](const JobMountTarget& held) { return held.isMount() && held.image == image; });
        if (record.claimedImage == image || mounted) {
            LOG_WARN("claimImage - image %s is %s by job %s; job %s does not mount it\n", image,
                     mounted ? "mounted" : "being mounted", job, jobName);
            return JobMountRecord::kVolumeHeldByAnotherJob;
        }
    }
    jobMountPoints_[jobName].claimedImage = image;
    return 0;
}

int OsdepVdsManager::takeOverImage(const std::string& jobName, const std::string& image)
{
    std::unique_lock<ReadersWriterLock> lock(jobMountPointsLock_);
    for (const auto& [job, record] : jobMountPoints_) {
        if (job != jobName && record.claimedImage == image) {
            LOG_WARN("takeOverImage - image %s is being mounted by job %s, which still runs; job %s leaves it\n", image,
                     job, jobName);
            return JobMountRecord::kVolumeHeldByAnotherJob;
        }
    }
    JobMountRecord& taker = jobMountPoints_[jobName];
    taker.claimedImage = image;
    for (auto job = jobMountPoints_.begin(); job != jobMountPoints_.end();) {
        std::list<JobMountTarget>& targets = job->second.targets;
        if (job->first == jobName) {
            ++job;
            continue;
        }
        bool moved = false;
        for (auto held = targets.begin(); held != targets.end();) {
            if (!held->isMount() || held->image != image) {
                ++held;
                continue;
            }
            LOG_INFO("takeOverImage - job %s ends the mount of image %s at %s that job %s made\n", jobName, image,
                     held->path, job->first);
            JobMountTarget mount = *held;
            mount.handedOut = false;
            taker.targets.push_back(mount);
            held = targets.erase(held);
            moved = true;
        }
        if (moved) {
            saveRecord(jobName, taker);
            saveRecord(job->first, job->second);
        }
        if (targets.empty() && job->second.claimedImage.empty())
            job = jobMountPoints_.erase(job);
        else
            ++job;
    }
    return 0;
}

void OsdepVdsManager::endImageClaim(const std::string& jobName)
{
    std::unique_lock<ReadersWriterLock> lock(jobMountPointsLock_);
    auto found = jobMountPoints_.find(jobName);
    if (found == jobMountPoints_.end())
        return;
    found->second.claimedImage.clear();
    if (found->second.targets.empty())
        jobMountPoints_.erase(found);
}

void OsdepVdsManager::markMountsReported(const std::string& jobName)
{
    std::unique_lock<ReadersWriterLock> lock(jobMountPointsLock_);
    auto found = jobMountPoints_.find(jobName);
    if (found == jobMountPoints_.end())
        return;
    bool marked = false;
    for (JobMountTarget& target : found->second.targets) {
        if (target.isMount() && !target.reported) {
            target.reported = true;
            marked = true;
        }
    }
    if (marked && saveRecord(jobName, found->second))
        LOG_INFO("markMountsReported - the mounts of job %s were reported: they stay until their unmount\n", jobName);
}

int OsdepVdsManager::undoLeftMount(const std::string& target, const std::string& volumeName)
{
    std::string current;
    if (getVolumeGuidFromVolumeMountPoint(target, current) != 0) {
        LOG_INFO("undoLeftMount - %s leads to no volume any more\n", target);
    } else if (!volumeName.empty() && !isSameMountPath(current, volumeName)) {
        LOG_INFO("undoLeftMount - %s leads to volume %s now, not to %s; it stays\n", target, current, volumeName);
        return 0;
    } else {
        // The point alone: the volume may be mounted elsewhere too, by someone else.
        const int result = unmountVolume(target, false);
        if (result < 0)
            return result;
        // Undone is what no longer leads to the volume, whatever the unmount answered.
        std::string after;
        if (getVolumeGuidFromVolumeMountPoint(target, after) == 0 && isSameMountPath(after, current)) {
            LOG_WARN("undoLeftMount - volume %s is still mounted at %s\n", current, target);
            return kMountPointHeld;
        }
        std::unique_lock<ReadersWriterLock> held(cacheLock_);
        if (std::shared_ptr<VolumeObject> cached = getVolumeFromDeviceName(current))
            cached->setDriveRoot("");
    }
    if (!isDriveRoot(target) && !mountRoot_.empty() && startsWithNoCase(target, mountRoot_))
        releaseMountPoint(target, false, std::string(), std::string());
    return 0;
}

int OsdepVdsManager::undoUnreportedMounts()
{
    int undone = 0;
    for (const std::string& jobName : RecordFiles::names(JobMountRecord::kFolder)) {
        JobMountRecord record;
        for (JobMountTarget& mount : readRecord(jobName)) {
            if (!mount.reported) {
                if (int failure = undoLeftMount(mount.path, mount.volume); failure != 0) {
                    LOG_WARN("%s: volume %s at %s, mounted by job %s of an earlier run, stays mounted (0x%x); the "
                             "next start tries again\n",
                             kSelf, mount.volume, mount.path, jobName, static_cast<uint32_t>(failure));
                } else {
                    LOG_INFO("%s: unmounted volume %s at %s, mounted by job %s of an earlier run that ended before "
                             "the appliance was told of it\n",
                             kSelf, mount.volume, mount.path, jobName);
                    ++undone;
                    continue;
                }
            }
            record.targets.push_back(mount);
        }
        std::unique_lock<ReadersWriterLock> lock(jobMountPointsLock_);
        saveRecord(jobName, record);
        if (!record.targets.empty())
            jobMountPoints_[jobName] = record;
    }
    return undone;
}
