// Who holds what: the record of each job's holds, kept in tmpdata so that it outlives an agent that ends with the
// job, the table that caches it, and the rule that no job takes what another job holds.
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
#include <utility>

namespace {

// Decides whether a job may mount a volume at a target, and cleans up mounts whose job ended
// before it reported them. The table jobMountPoints_, guarded by jobMountPointsLock_, is what the
// checks read; changes to mounts, LUN claims and machines are written through to one file per job.
// At a start, holdRecordedJobs fills the table, keepMountsOfJob and holdImageMounts mark what must
// stay, and undoUnreportedMounts unmounts the rest. What it cannot unmount becomes a leftover,
// which blocks nobody and which recordMount tries again when a job needs its volume or target.
constexpr const char* kSelf = "JobMountRecord";
constexpr const char* kMountKey = "mount";
constexpr const char* kLunKey = "lun";
constexpr const char* kMachineKey = "machine";
constexpr const char* kReported = "reported";
// Windows paths and plain names hold no tab: a field with one is refused before it could be misread.
constexpr char kFieldSeparator = '\t';

// Pairs a use with its word in the file. Reading and writing share the table below, so a new use
// needs one entry there.
struct LunUseName {
    JobLunClaim::Use use;
    const char* name;
};
constexpr LunUseName kLunUses[] = {{JobLunClaim::Use::Mounting, "mounting"},
                                   {JobLunClaim::Use::Mounted, "mounted"},
                                   {JobLunClaim::Use::PassThrough, "passthrough"}};

// A text of one character is left alone, so a single backslash does not become empty. "F:\" gives
// "F:".
std::string withoutTrailingBackslashes(std::string text)
{
    while (text.size() > 1 && text.back() == '\\')
        text.pop_back();
    return text;
}

// "F:" and "F:\" are drive roots, "F:\m" is not.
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

// Each value is followed by a separator, even an empty one, so the reported mark keeps its
// position: a path, a volume, no image and reported true give path, tab, volume, tab, tab,
// "reported".
std::string joinFields(const std::vector<std::string>& fields, bool reported)
{
    std::string line;
    for (const std::string& field : fields)
        line += field + kFieldSeparator;
    return line + (reported ? kReported : "");
}

// The stream drops an empty field after the last tab, which is the normal end of an unreported
// line, so it is added by hand. An empty line gives no fields.
std::vector<std::string> splitFields(const std::string& line)
{
    std::vector<std::string> fields;
    std::istringstream text(line);
    for (std::string field; std::getline(text, field, kFieldSeparator);)
        fields.push_back(field);
    // A line that ends in a separator has one more, empty field.
    if (!line.empty() && line.back() == kFieldSeparator)
        fields.emplace_back();
    return fields;
}

// "<path>\t<volume>\t<image>\t[reported]"
bool readMountLine(const std::vector<std::string>& fields, JobMountTarget& target)
{
    // The image may be empty, but without a path or a volume there is nothing to undo. A line that
    // lacks the fourth field reads as unreported.
    if (fields.size() < 3 || fields[0].empty() || fields[1].empty())
        return false;
    // The last two flags are false: a mount read back is neither a handed-out folder nor a
    // leftover until undoUnreportedMounts makes it one.
    target = {fields[0], fields[1], fields[2], fields.size() > 3 && fields[3] == kReported, false, false};
    return true;
}

// "<LUN id>\t<use>\t<machine uuid>\t[reported]"
bool readLunLine(const std::vector<std::string>& fields, JobLunClaim& claim)
{
    if (fields.size() < 3 || fields[0].empty())
        return false;
    for (const LunUseName& use : kLunUses) {
        if (fields[1] == use.name) {
            claim = {fields[0], use.use, fields[2], fields.size() > 3 && fields[3] == kReported};
            return true;
        }
    }
    // A use that is not in the table refuses the line, and readRecord then logs and drops it.
    return false;
}

// "<name>\t<uuid>\t[reported]"
bool readMachineLine(const std::vector<std::string>& fields, JobMachine& machine)
{
    // Either the name or the uuid is enough to tell a machine.
    if (fields.size() < 2 || (fields[0].empty() && fields[1].empty()))
        return false;
    machine = {fields[0], fields[1], fields.size() > 2 && fields[2] == kReported};
    return true;
}

const char* lunUseName(JobLunClaim::Use use)
{
    for (const LunUseName& entry : kLunUses)
        if (entry.use == use)
            return entry.name;
    // Reached only by a use that has no entry in the table.
    return "mounting";
}

// The job's holds as its file holds them; the file goes when it has none. The host's own mounts (no job) are
// nobody's to undo: they are not written.
bool saveRecord(const std::string& jobName, const JobMountRecord& record)
{
    // True although nothing is written, so callers need no special case for the host's mounts.
    if (jobName.empty())
        return true;
    RecordFiles::Fields fields;
    auto add = [&](const char* key, const std::vector<std::string>& values, bool reported) {
        for (const std::string& value : values) {
            // One bad field fails the whole record before the write, so the file keeps its former
            // content.
            if (value.find(kFieldSeparator) != std::string::npos) {
                LOG_WARN("%s: the %s of job %s is not recorded: '%s' holds a tab", kSelf, key, jobName, value);
                return false;
            }
        }
        fields.emplace_back(key, joinFields(values, reported));
        return true;
    };
    // Folders that are handed out but not mounted are left out, as are the claimed image and the
    // leftover mark; these live only in the table.
    for (const JobMountTarget& target : record.targets)
        if (target.isMount() && !add(kMountKey, {target.path, target.volume, target.image}, target.reported))
            return false;
    for (const JobLunClaim& claim : record.luns)
        if (!add(kLunKey, {claim.lun, lunUseName(claim.use), claim.machine}, claim.reported))
            return false;
    for (const JobMachine& machine : record.machines)
        if (!add(kMachineKey, {machine.name, machine.uuid}, machine.reported))
            return false;
    return RecordFiles::write(kSelf, JobMountRecord::kFolder, jobName, fields);
}

// The job's holds as its whole file holds them; false when there is none.
bool readRecord(const std::string& jobName, JobMountRecord& record)
{
    RecordFiles::Fields fields;
    if (!RecordFiles::read(JobMountRecord::kFolder, jobName, fields))
        return false;
    for (const auto& [key, value] : fields) {
        const std::vector<std::string> parts = splitFields(value);
        JobMountTarget target;
        JobLunClaim claim;
        JobMachine machine;
        // A known key with a value that does not parse ends in the warning as well. A dropped line
        // also leaves the file at the job's next save, since that writes the record as the table
        // has it.
        if (key == kMountKey && readMountLine(parts, target))
            record.targets.push_back(target);
        else if (key == kLunKey && readLunLine(parts, claim))
            record.luns.push_back(claim);
        else if (key == kMachineKey && readMachineLine(parts, machine))
            record.machines.push_back(machine);
        else
            LOG_WARN("%s: the record of job %s holds '%s=%s', which this agent does not know; it is dropped", kSelf,
                     jobName, key, value);
    }
    return true;
}

// The job other than the named one that holds a mount the predicate picks; empty when none. Mounts made without a
// job name are the host's: nobody holds them; nor does a leftover of an earlier run.
template <typename Picks>
std::string holderOtherThan(const std::map<std::string, JobMountRecord>& jobs, const std::string& jobName, Picks picks)
{
    for (const auto& [job, record] : jobs) {
        if (job.empty() || job == jobName)
            continue;
        for (const JobMountTarget& held : record.targets)
            if (held.holds() && picks(held))
                return job;
    }
    return std::string();
}

// One mount line of a job, as the start and the retries of leftovers act on it without the table's lock.
struct RecordedMount {
    // The texts are copies, since the table's entry may be gone by the time the mount is acted on.
    std::string job;
    std::string path;
    std::string volume;
};

// One reported mount, LUN claim or machine is enough. undoUnreportedMounts then leaves the LUN
// claims of the job alone.
bool reportsAnything(const JobMountRecord& record)
{
    return std::any_of(record.targets.begin(), record.targets.end(),
                       [](const JobMountTarget& target) { return target.isMount() && target.reported; }) ||
           std::any_of(record.luns.begin(), record.luns.end(), [](const JobLunClaim& claim) { return claim.reported; }) ||
           std::any_of(record.machines.begin(), record.machines.end(),
                       [](const JobMachine& machine) { return machine.reported; });
}

} // namespace

// "F:" and "f:\" are the same path. It serves for volume names too. Two empty texts are equal,
// which is why callers test for an empty name first where it could match by chance.
bool isSameMountPath(const std::string& a, const std::string& b)
{
    return equalsNoCase(withoutTrailingBackslashes(a), withoutTrailingBackslashes(b));
}

// The caller must hold jobMountPointsLock_, as for otherHolderOfVolume; holderOfTargetOtherThan
// takes it for callers that do not.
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

// To be called before the mount is made, and the mount goes ahead only on 0. A caller whose mount
// then fails has to take the line back with forgetMount.
int OsdepVdsManager::recordMount(const std::string& jobName, const std::string& target, const std::string& volumeName)
{
    // Comes before the lock because it takes the lock itself. A leftover does not count as a
    // holder in the checks below, but its mount may still occupy the volume or the target.
    retryLeftMounts(volumeName, target);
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
    // The host's mounts pass the same two checks as a job's but are not recorded.
    if (jobName.empty())
        return 0;
    // readMountLine refuses a line without a volume, so such a mount would be lost when the record
    // is read back.
    if (volumeName.empty()) {
        LOG_WARN("recordMount - the volume that job %s mounts at %s has no name; it is not mounted\n", jobName, target);
        return -1;
    }
    JobMountRecord& record = jobMountPoints_[jobName];
    // This also finds a folder handed out to the job. The entry then becomes the mount and keeps
    // its path and its handed-out mark.
    auto found = std::find_if(record.targets.begin(), record.targets.end(),
                              [&target](const JobMountTarget& held) { return isSameMountPath(held.path, target); });
    const bool added = found == record.targets.end();
    // What the entry goes back to when the record cannot be written.
    const JobMountTarget before = added ? JobMountTarget{recordedPath(target), "", "", false, false, false} : *found;
    if (added)
        found = record.targets.insert(record.targets.end(), before);
    found->volume = volumeName;
    // The image comes from an earlier claimImage or takeOverImage of this job; it is empty when
    // there was none.
    found->image = record.claimedImage;
    found->reported = false;
    found->leftover = false;
    if (saveRecord(jobName, record))
        return 0;
    // Unrecorded, the mount would outlive an agent that ends with the job: it is not made.
    if (added)
        record.targets.erase(found);
    else
        *found = before;
    return -1;
}

// Ends one job's mount line and unmounts nothing. Where noteUnmounted has removed the line
// already, it finds none and returns.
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
    // A handed-out folder outlives its mount: the entry goes back to a bare folder that
    // releaseMountPoint can end later.
    if (held->handedOut)
        *held = JobMountTarget::handedOutAt(held->path);
    else
        targets.erase(held);
    // Saved while the entry still exists; when no hold is left, this is what removes the file.
    saveRecord(jobName, found->second);
    if (found->second.holdsNothing())
        jobMountPoints_.erase(found);
}

// Unlike forgetMount this goes through all jobs, because once the point is unmounted no job has a
// volume there, whoever made the mount.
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
        // Records are written only when a mount of theirs ended, so an unmount at one point leaves
        // the other jobs' files untouched.
        if (changed)
            saveRecord(job->first, job->second);
        if (job->second.holdsNothing())
            job = jobMountPoints_.erase(job);
        else
            ++job;
    }
}

// Reserves an image before its volumes are mounted, so that two jobs cannot start on it together.
// The claim is kept in memory only and endImageClaim ends it. The image must not be empty, as an
// empty text equals the claim of each job that has none. A new claim replaces the job's former
// one.
int OsdepVdsManager::claimImage(const std::string& jobName, const std::string& image)
{
    std::unique_lock<ReadersWriterLock> lock(jobMountPointsLock_);
    for (const auto& [job, record] : jobMountPoints_) {
        if (job == jobName)
            continue;
        // Leftovers do not hold, so an image whose old mount could not be undone can still be
        // claimed.
        const bool mounted =
            std::any_of(record.targets.begin(), record.targets.end(),
                        [&image](const JobMountTarget& held) { return held.holds() && held.image == image; });
        if (record.claimedImage == image || mounted) {
            LOG_WARN("claimImage - image %s is %s by job %s; job %s does not mount it\n", image,
                     mounted ? "mounted" : "being mounted", job, jobName);
            return JobMountRecord::kVolumeHeldByAnotherJob;
        }
    }
    jobMountPoints_[jobName].claimedImage = image;
    return 0;
}

// For a job that unmounts an image: it moves the other jobs' mount lines to this job and unmounts
// nothing itself. Finished mounts are taken over, reported or not; only another job's claim stops
// it, and then nothing has been changed.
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
    // The reference stays good through the loop: erasing other entries of a map does not move this
    // one, and the loop skips the taker's own.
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
            // The taker gets the mount but not the folder, so getJobMountPoints does not list it
            // for the taker.
            mount.handedOut = false;
            // The unmount ends it, an earlier run's leftover too.
            mount.leftover = false;
            taker.targets.push_back(mount);
            held = targets.erase(held);
            moved = true;
        }
        if (moved) {
            // The taker's record first: a kill between the two writes leaves the mount on both, never on neither.
            saveRecord(jobName, taker);
            saveRecord(job->first, job->second);
        }
        if (job->second.holdsNothing())
            job = jobMountPoints_.erase(job);
        else
            ++job;
    }
    return 0;
}

// Mounts made under the claim keep their own copy of the image. Nothing is saved, as the claim was
// never in the file.
void OsdepVdsManager::endImageClaim(const std::string& jobName)
{
    std::unique_lock<ReadersWriterLock> lock(jobMountPointsLock_);
    auto found = jobMountPoints_.find(jobName);
    if (found == jobMountPoints_.end())
        return;
    found->second.claimedImage.clear();
    if (found->second.holdsNothing())
        jobMountPoints_.erase(found);
}

// Marks all the job's holds or none: when the record cannot be written, the old marks come back
// and the result is false. A job without holds counts as done. Reported mounts are the ones
// undoUnreportedMounts passes over.
bool OsdepVdsManager::markMountsReported(const std::string& jobName, bool reported)
{
    std::unique_lock<ReadersWriterLock> lock(jobMountPointsLock_);
    auto found = jobMountPoints_.find(jobName);
    if (found == jobMountPoints_.end())
        return true;
    const JobMountRecord before = found->second;
    bool changed = false;
    // Notes whether any flag really changes, so that a repeated call does not write the file
    // again.
    auto mark = [&](bool& flag) {
        changed = changed || flag != reported;
        flag = reported;
    };
    for (JobMountTarget& target : found->second.targets)
        if (target.isMount())
            mark(target.reported);
    for (JobLunClaim& claim : found->second.luns)
        mark(claim.reported);
    for (JobMachine& machine : found->second.machines)
        mark(machine.reported);
    if (!changed)
        return true;
    if (!saveRecord(jobName, found->second)) {
        found->second = before;
        return false;
    }
    if (reported)
        LOG_INFO("markMountsReported - the mounts of job %s are reported: they stay until their unmount\n", jobName);
    else
        LOG_INFO("markMountsReported - the mounts of job %s were not reported after all\n", jobName);
    return true;
}

// Applies a change to several jobs as one step. The callback must return the name of each job it
// altered, as only those are written. It runs with the lock held and so must not call a method
// that takes it.
bool OsdepVdsManager::changeHolds(const std::function<std::vector<std::string>(JobHoldTable&)>& change)
{
    std::unique_lock<ReadersWriterLock> lock(jobMountPointsLock_);
    const JobHoldTable before = jobMountPoints_;
    const std::vector<std::string> changed = change(jobMountPoints_);
    std::vector<std::string> written;
    for (const std::string& job : changed) {
        auto found = jobMountPoints_.find(job);
        // A job that the change removed from the table is saved as an empty record, which deletes
        // its file.
        const bool saved = found == jobMountPoints_.end() ? saveRecord(job, JobMountRecord())
                                                          : saveRecord(job, found->second);
        if (!saved) {
            // The records go back to what the table held: nothing of the change is acted on.
            jobMountPoints_ = before;
            // If jobs A, B and C changed and B fails, A is written again from the old table and
            // the file of C has not been touched.
            for (const std::string& rewritten : written) {
                auto old = jobMountPoints_.find(rewritten);
                saveRecord(rewritten, old == jobMountPoints_.end() ? JobMountRecord() : old->second);
            }
            return false;
        }
        written.push_back(job);
    }
    // Empty records are dropped only after all the files are written, since a failure before that
    // restores the whole table.
    for (const std::string& job : changed) {
        auto found = jobMountPoints_.find(job);
        if (found != jobMountPoints_.end() && found->second.holdsNothing())
            jobMountPoints_.erase(found);
    }
    return true;
}

// The table may be used only during the callback, which must not call anything that takes the lock
// to write.
void OsdepVdsManager::readHolds(const std::function<void(const JobHoldTable&)>& read)
{
    std::shared_lock<ReadersWriterLock> lock(jobMountPointsLock_);
    read(jobMountPoints_);
}

// Adds the files' holds to what the table has and does not look for duplicates, so it is meant to
// run once, before undoUnreportedMounts, which sees only the table.
void OsdepVdsManager::holdRecordedJobs()
{
    std::unique_lock<ReadersWriterLock> lock(jobMountPointsLock_);
    for (const std::string& jobName : RecordFiles::names(JobMountRecord::kFolder)) {
        JobMountRecord recorded;
        if (!readRecord(jobName, recorded))
            continue;
        JobMountRecord& record = jobMountPoints_[jobName];
        record.targets.splice(record.targets.end(), recorded.targets);
        record.luns.insert(record.luns.end(), recorded.luns.begin(), recorded.luns.end());
        record.machines.insert(record.machines.end(), recorded.machines.begin(), recorded.machines.end());
        // A file whose lines were all dropped leaves no empty entry behind.
        if (record.holdsNothing())
            jobMountPoints_.erase(jobName);
    }
}

// One reported mount decides the answer at once: with two unreported and one reported the result
// is Reported. Unreported means that none of the mounts found is reported.
ImageMounts OsdepVdsManager::imageMounts(const std::string& image)
{
    std::shared_lock<ReadersWriterLock> lock(jobMountPointsLock_);
    ImageMounts found = ImageMounts::None;
    for (const auto& [job, record] : jobMountPoints_) {
        for (const JobMountTarget& target : record.targets) {
            if (!target.isMount() || target.image.empty() || target.image != image)
                continue;
            if (target.reported)
                return ImageMounts::Reported;
            found = ImageMounts::Unreported;
        }
    }
    return found;
}

// Marks the unreported mounts of an image as reported, so that undoUnreportedMounts leaves them.
// Each job is saved by itself: one that cannot be written gets its old marks back and makes the
// result false, while the others stay marked.
bool OsdepVdsManager::holdImageMounts(const std::string& image)
{
    std::unique_lock<ReadersWriterLock> lock(jobMountPointsLock_);
    bool all = true;
    for (auto& [job, record] : jobMountPoints_) {
        const JobMountRecord before = record;
        bool changed = false;
        for (JobMountTarget& target : record.targets) {
            if (target.isMount() && !target.image.empty() && target.image == image && !target.reported) {
                target.reported = true;
                target.leftover = false;
                changed = true;
            }
        }
        if (!changed)
            continue;
        if (saveRecord(job, record)) {
            LOG_INFO("%s: the mounts of image %s by job %s of an earlier run stay until an unmount of the image\n",
                     kSelf, image, job);
        } else {
            record = before;
            all = false;
        }
    }
    return all;
}

// Must come before undoUnreportedMounts, which reads the set and empties it at its end.
void OsdepVdsManager::keepMountsOfJob(const std::string& jobName)
{
    std::unique_lock<ReadersWriterLock> lock(jobMountPointsLock_);
    jobsKeptAtStart_.insert(jobName);
}

// Returns 0 when the target no longer leads to the named volume, and something else when the mount
// is still there. Callers must not hold jobMountPointsLock_, because the unmount updates the
// table.
int OsdepVdsManager::undoLeftMount(const std::string& target, const std::string& volumeName)
{
    std::string current;
    if (getVolumeGuidFromVolumeMountPoint(target, current) != 0) {
        LOG_INFO("undoLeftMount - %s leads to no volume any more\n", target);
    } else if (!volumeName.empty() && !isSameMountPath(current, volumeName)) {
        LOG_INFO("undoLeftMount - %s leads to volume %s now, not to %s; it stays\n", target, current, volumeName);
        // Somebody else's volume is there now, so neither the mount nor the folder is touched, and
        // the recorded mount counts as ended.
        return 0;
    } else {
        // The point alone: the volume may be mounted elsewhere too, by someone else.
        const int result = unmountVolume(target, false);
        // Only a negative answer ends it here; any other is judged by where the target leads
        // afterwards.
        if (result < 0)
            return result;
        // Undone is what no longer leads to the volume, whatever the unmount answered.
        std::string after;
        if (getVolumeGuidFromVolumeMountPoint(target, after) == 0 && isSameMountPath(after, current)) {
            LOG_WARN("undoLeftMount - volume %s is still mounted at %s\n", current, target);
            return kMountPointHeld;
        }
        // The cached volume would otherwise go on naming a mount point that is gone.
        std::unique_lock<ReadersWriterLock> held(cacheLock_);
        if (std::shared_ptr<VolumeObject> cached = getVolumeFromDeviceName(current))
            cached->setDriveRoot("");
    }
    // Only folders in the agent's own mount root are removed; a drive root is no folder. The empty
    // job name leaves the table alone, as the callers end the line with forgetMount.
    if (!isDriveRoot(target) && !mountRoot_.empty() && startsWithNoCase(target, mountRoot_))
        releaseMountPoint(target, false, std::string(), std::string());
    return 0;
}

// Tries again only the leftovers that use this volume or this target; an empty argument matches
// none. A failure is logged and the leftover stays in the table, so recordMount goes on in either
// case.
void OsdepVdsManager::retryLeftMounts(const std::string& volumeName, const std::string& target)
{
    std::vector<RecordedMount> left;
    {
        std::shared_lock<ReadersWriterLock> lock(jobMountPointsLock_);
        for (const auto& [job, record] : jobMountPoints_)
            for (const JobMountTarget& mount : record.targets)
                if (mount.leftover && ((!volumeName.empty() && isSameMountPath(mount.volume, volumeName)) ||
                                       (!target.empty() && isSameMountPath(mount.path, target))))
                    left.push_back({job, mount.path, mount.volume});
    }
    // Without the table's lock: the unmount notes what it ends in the table itself.
    for (const RecordedMount& mount : left) {
        if (const int failure = undoLeftMount(mount.path, mount.volume); failure != 0) {
            LOG_WARN("%s: volume %s at %s, left by job %s of an earlier run, is still in use (0x%x); it holds "
                     "nothing\n",
                     kSelf, mount.volume, mount.path, mount.job, static_cast<uint32_t>(failure));
            continue;
        }
        LOG_INFO("%s: unmounted volume %s at %s, left by job %s of an earlier run, which a job now needs\n", kSelf,
                 mount.volume, mount.path, mount.job);
        // That job's line alone: the point may lead to another job's volume by now.
        forgetMount(mount.job, mount.path);
    }
}

// Collects the unreported mounts under the lock, undoes them without it, then takes it again to
// mark what stayed. The table does not tell an earlier run's mounts from new ones, so this must
// run before jobs of this run mount anything. Returns how many mounts it ended.
int OsdepVdsManager::undoUnreportedMounts()
{
    std::vector<RecordedMount> unreported;
    {
        std::shared_lock<ReadersWriterLock> lock(jobMountPointsLock_);
        for (const auto& [job, record] : jobMountPoints_) {
            if (jobsKeptAtStart_.count(job) != 0)
                continue;
            for (const JobMountTarget& mount : record.targets)
                if (mount.isMount() && !mount.reported)
                    unreported.push_back({job, mount.path, mount.volume});
        }
    }
    int undone = 0;
    std::vector<RecordedMount> stay;
    // Without the table's lock: the unmount notes what it ends in the table itself.
    for (const RecordedMount& mount : unreported) {
        if (int failure = undoLeftMount(mount.path, mount.volume); failure != 0) {
            LOG_WARN("%s: volume %s at %s, mounted by job %s of an earlier run, stays mounted (0x%x); the next "
                     "start tries again, and a job that needs it meanwhile\n",
                     kSelf, mount.volume, mount.path, mount.job, static_cast<uint32_t>(failure));
            stay.push_back(mount);
            continue;
        }
        LOG_INFO("%s: unmounted volume %s at %s, mounted by job %s of an earlier run that ended before the appliance "
                 "was told of it\n",
                 kSelf, mount.volume, mount.path, mount.job);
        forgetMount(mount.job, mount.path);
        ++undone;
    }
    std::unique_lock<ReadersWriterLock> lock(jobMountPointsLock_);
    for (const RecordedMount& mount : stay) {
        // Looked up again by name and path, because the table may have changed while the lock was
        // not held.
        auto found = jobMountPoints_.find(mount.job);
        if (found == jobMountPoints_.end())
            continue;
        // The mark is not saved, so the next start reads the mount as an ordinary unreported one
        // and tries to undo it again.
        for (JobMountTarget& target : found->second.targets)
            if (target.isMount() && !target.reported && isSameMountPath(target.path, mount.path))
                target.leftover = true;
    }
    // The LUNs that mounts of jobs which reported nothing were made on are free again: those mounts are undone, or
    // leftovers that hold nothing. A pass-through disk stays its machine's whatever its job's reply did.
    for (auto job = jobMountPoints_.begin(); job != jobMountPoints_.end();) {
        JobMountRecord& record = job->second;
        // One reported hold keeps all the LUN claims of a job: with one mount reported and another
        // not, neither mount's claim ends here.
        if (jobsKeptAtStart_.count(job->first) == 0 && !reportsAnything(record)) {
            const size_t before = record.luns.size();
            record.luns.erase(std::remove_if(record.luns.begin(), record.luns.end(),
                                             [](const JobLunClaim& claim) {
                                                 return claim.use != JobLunClaim::Use::PassThrough;
                                             }),
                              record.luns.end());
            // A smaller count means that claims were removed; otherwise the file already matches
            // and is not written.
            if (record.luns.size() != before) {
                LOG_INFO("%s: the LUN claims of the unreported mounts of job %s of an earlier run end\n", kSelf,
                         job->first);
                saveRecord(job->first, record);
            }
        }
        if (record.holdsNothing())
            job = jobMountPoints_.erase(job);
        else
            ++job;
    }
    // The names served this one pass; left in place, they would shield the same jobs in a later
    // one.
    jobsKeptAtStart_.clear();
    return undone;
}
