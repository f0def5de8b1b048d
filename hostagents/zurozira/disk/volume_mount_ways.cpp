// The two ways of mounting a volume at its targets: volume mount points (the Win32 way) and VDS access paths. Both
// read the target list alike, mount the folders first and then give the volume its drive letter.
#include "hostagents/platform/clock.h"
#include "hostagents/platform/com.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/vds_objects.h"
#include "hostagents/platform/vds_volume_mf.h"
#include "hostagents/platform/volume_mount_points.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "rux/common/utils/encoding.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <mutex>
#include <shared_mutex>

namespace {

// Answer for a target that was refused without a cluster mismatch to blame, and for a requested
// drive letter that is taken or fails.
constexpr int kTargetRefused = 5202;
// Answer when nothing was mounted and the mount root had been refused on a clustered volume.
constexpr int kNoTargetOnClusteredVolume = 5517;
// This code and the next name the two mismatches between a folder and a volume of which just one
// is clustered.
constexpr int kNonClusteredPathOnClusteredVolume = 5569;
constexpr int kClusteredPathOnNonClusteredVolume = 5570;
constexpr int64_t kInvalidParameterPauseMs = 3000;

std::string withoutTrailingBackslash(std::string text)
{
    // Stops at one character, so a lone backslash stays. "C:\" and "C:" compare equal after this.
    while (text.size() > 1 && text.back() == '\\')
        text.pop_back();
    return text;
}

// "X", "X:" or "X:\" for an alphabetic X.
bool isDriveLetterEntry(const std::string& entry)
{
    // The length limit keeps "E:\data" a folder. The cast is needed because isalpha is undefined
    // for negative char values.
    if (entry.empty() || entry.size() > 3 || !std::isalpha(static_cast<unsigned char>(entry[0])))
        return false;
    return entry.size() == 1 || (entry[1] == ':' && (entry.size() == 2 || entry[2] == '\\'));
}

// What a mount-target list asks for.
struct MountTargets {
    std::string sourceLetter;    // the letter the volume had on the source host, "E:\"
    std::string requestedLetter; // "F:\", empty when none
    // Each folder as the list gives it and with the trailing backslash the mount calls need.
    std::vector<std::pair<std::string, std::string>> folders;
};

// Sorts the list into letters and folders. "SourceDL-E:\", "f" and "C:\mnt" give the source letter
// "E:\", the requested letter "F:\" and the folder pair "C:\mnt" and "C:\mnt\".
MountTargets readMountTargets(const std::vector<std::string>& list, const std::string& mountRoot)
{
    MountTargets targets;
    bool rootSeen = false;
    for (const std::string& entry : list) {
        // The prefix is 9 characters long. What follows is kept unchecked here; run tests its
        // length before use. With several such entries the last one counts.
        if (entry.compare(0, 9, "SourceDL-") == 0) {
            targets.sourceLetter = entry.substr(9);
        } else if (isDriveLetterEntry(entry)) {
            // The first letter in the list wins; later ones are dropped without a message.
            if (targets.requestedLetter.empty())
                targets.requestedLetter =
                    std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(entry[0])))) + ":\\";
        } else {
            // The mount root is taken once, however its case or trailing backslash is written.
            // Other folders are not checked for repeats.
            if (equalsNoCase(withoutTrailingBackslash(entry), withoutTrailingBackslash(mountRoot))) {
                if (rootSeen)
                    continue;
                rootSeen = true;
            }
            // The empty test comes first because back() on an empty string is undefined.
            targets.folders.emplace_back(entry, entry.empty() || entry.back() != '\\' ? entry + "\\" : entry);
        }
    }
    return targets;
}

// One way's calls and texts. assign gives the volume a target (a folder or a drive root with its backslash) and
// answers 0 or the failure's code; invalidParameter is the code of that way's invalid-parameter refusal.
struct MountWay {
    const char* name;
    std::function<int32_t(const std::string& target)> assign;
    std::function<std::string(int32_t code)> errorText;
    int32_t invalidParameter;
    // Set for the Win32 way. Besides the tolerance in Windows PE, it selects which log texts the
    // run writes.
    bool winPeTolerance;
    // Whether a run that wants no letter and handled no folder answers -1 or 0.
    bool emptyWithoutLetterIsFailure;
};

std::string win32ErrorText(int32_t code) { return SystemError(code).message(); }

} // namespace

namespace {

// Where both ways meet: folders, then the drive letter, the job's bookkeeping and the list handed back.
class MountRun {
public:
    // The names are copied, but the manager and the way are held by reference and must outlive the
    // run.
    MountRun(OsdepVdsManager& manager, const MountWay& way, const std::string& volumeName, const std::string& jobName)
        : manager_(manager), way_(way), volumeName_(volumeName), jobName_(jobName)
    {}

    // The list goes in as the wanted targets and comes back as those mounted. It is replaced at
    // the end of a run; an early return leaves it as given, with the mounts made so far still in
    // place. assignedLetter has to be empty on entry, since a filled one skips the letter search.
    int run(std::vector<std::string>& list, bool driveLetter, std::string& assignedLetter);

private:
    // The way's assign, with the mount on the job's record before it is made and off it again when it failed. A
    // record that another job's hold refuses (or that cannot be written) assigns nothing: its code is the answer,
    // kept in refused_, which ends the run.
    int32_t assign(const std::string& target);
    bool isClusteredVolume()
    {
        // Asked when a refusal first needs it, then kept for the rest of the run.
        if (!clusteredKnown_) {
            clustered_ = manager_.isClusteredVolume(volumeName_);
            clusteredKnown_ = true;
        }
        return clustered_;
    }
    bool isMountRoot(const std::string& folder) const
    {
        return equalsNoCase(withoutTrailingBackslash(folder), withoutTrailingBackslash(manager_.getMountRoot()));
    }
    // 0 when the folder's refusal is tolerated, else the code that ends the mount.
    int refusedFolder(const std::string& folder, int32_t code);
    // The free-letter search from `start`: the letter given, or empty.
    std::string searchFreeLetter(std::string start, bool upwards);
    void logAssignFailure(const std::string& letter, int32_t code, bool specified);

    OsdepVdsManager& manager_;
    const MountWay& way_;
    std::string volumeName_;
    std::string jobName_;
    bool clusteredKnown_ = false;
    bool clustered_ = false;
    // Set when the root's refusal was tolerated; it turns an empty result into an error at the end
    // of run.
    bool rootRefusedOnClusteredVolume_ = false;
    int refused_ = 0;
};

int32_t MountRun::assign(const std::string& target)
{
    // Overwritten by each call, so a non-zero refused_ right after assign means the record was
    // refused, and zero means that the code came from the mount call. Callers test it before they
    // judge the code.
    refused_ = manager_.recordMount(jobName_, target, volumeName_);
    if (refused_ != 0)
        return refused_;
    const int32_t code = way_.assign(target);
    if (code != 0)
        manager_.forgetMount(jobName_, target);
    return code;
}

// Decides whether a failed folder ends the run. The mount root has its tolerated cases first; then
// a cluster mismatch gets its own code, and what remains answers kTargetRefused.
int MountRun::refusedFolder(const std::string& folder, int32_t code)
{
    const std::string text = way_.errorText(code);
    if (isMountRoot(folder)) {
        // The Win32 way has its own invalid-parameter code, so E_INVALIDARG is accepted beside it;
        // for the VDS way both are the same value.
        bool invalid = code == way_.invalidParameter || code == platform::E_INVALIDARG;
        if (invalid && isClusteredVolume()) {
            rootRefusedOnClusteredVolume_ = true;
            return 0;
        }
        // Tolerated without setting the flag, so a run that mounted nothing else still answers 0.
        if (way_.winPeTolerance && code == static_cast<int32_t>(platform::ERROR_INVALID_FUNCTION) && manager_.isWinPE())
            return 0;
    }
    bool pathClustered = false;
    // If the path's state cannot be found out, the comparison is skipped and the general refusal
    // below applies.
    if (manager_.isClusteredPath(folder, pathClustered) == 0) {
        bool volumeClustered = isClusteredVolume();
        if (volumeClustered && !pathClustered) {
            LOG_WARN("%s - failed to add non-Clustered access path %s to Clustered Volume %s Error: %s\n", way_.name,
                     folder, volumeName_, text);
            return kNonClusteredPathOnClusteredVolume;
        }
        if (!volumeClustered && pathClustered) {
            LOG_WARN("%s - failed to add Clustered access path %s to non-Clustered Volume %s Error: %s\n", way_.name,
                     folder, volumeName_, text);
            return kClusteredPathOnNonClusteredVolume;
        }
    }
    LOG_WARN("%s - failed to add access path %s to %s Error: %s\n", way_.name, folder, volumeName_, text);
    return kTargetRefused;
}

void MountRun::logAssignFailure(const std::string& letter, int32_t code, bool specified)
{
    // winPeTolerance tells the two ways apart here; specified matters for the Win32 texts alone.
    if (!way_.winPeTolerance)
        LOG_WARN("mountVolumeWithVdsVolumeId - AddAccessPath %s failed with error 0x%x\n", letter, code);
    else if (specified)
        LOG_WARN("mountVolumeWithVolumeName - failed to add specified drive letter %s to %s. Error: %s\n", letter,
                 volumeName_, way_.errorText(code));
    else
        LOG_WARN("mountVolumeWithVolumeName - failed to add drive letter %s to %s. Error: %s\n", letter, volumeName_,
                 way_.errorText(code));
}

// Tries free letters one after another until one can be assigned. An empty answer means either
// that none was left or that the record was refused; the caller tells them apart by refused_.
std::string MountRun::searchFreeLetter(std::string start, bool upwards)
{
    bool retried = false;
    for (;;) {
        std::string letter;
        // If nothing is free upwards, the search turns downwards from the same start, and it does
        // not turn back after that.
        if (!manager_.getNextFreeDriveLetter(start, letter, upwards)) {
            if (!upwards || !manager_.getNextFreeDriveLetter(start, letter, false))
                return {};
            upwards = false;
        }
        int32_t code = assign(letter);
        if (code == 0)
            return letter;
        if (refused_ != 0)
            return {};
        logAssignFailure(letter, code, false);
        if (code == way_.invalidParameter && !retried) {
            // Another mount may hold the letter for a moment; one more try from the same start.
            retried = true;
            platform::sleepMs(kInvalidParameterPauseMs);
            continue;
        }
        // Cleared so that the next start gets a retry of its own.
        retried = false;
        // Steps past the failed letter: after F the search starts at "G:\" upwards or "E:\"
        // downwards. Past Z or A it ends without a letter, which also bounds the loop.
        char next = static_cast<char>(letter[0] + (upwards ? 1 : -1));
        if (next < 'A' || next > 'Z')
            return {};
        start = std::string(1, next) + ":\\";
    }
}

// Folders come first, then at most one drive letter: the source letter, the requested one or a
// searched one. Any record refusal ends the run with its code.
int MountRun::run(std::vector<std::string>& list, bool driveLetter, std::string& assignedLetter)
{
    MountTargets targets = readMountTargets(list, manager_.getMountRoot());
    std::vector<std::string> mounted;
    int handled = 0;
    for (const auto& [given, folder] : targets.folders) {
        int32_t code = assign(folder);
        if (code == 0) {
            // The caller gets back its own spelling, not the one with the added backslash.
            mounted.push_back(given);
            ++handled;
            continue;
        }
        // Tested before refusedFolder, which would take the record's code for an error of the
        // mount call.
        if (refused_ != 0)
            return refused_;
        if (way_.winPeTolerance)
            LOG_INFO("mountVolumeWithVolumeName - SetVolumeMountPoint to add path %s to %s Error: %s (%d)\n", folder,
                     volumeName_, way_.errorText(code), code);
        int refused = refusedFolder(folder, code);
        if (refused != 0)
            return refused;
        // A tolerated refusal counts as handled though nothing was mounted, so it does not trigger
        // the -1 below.
        ++handled;
    }

    const std::string& requested = targets.requestedLetter;
    if (!driveLetter && requested.empty()) {
        if (handled == 0 && way_.emptyWithoutLetterIsFailure)
            return -1;
    } else {
        // The source letter is tried when a letter is wanted but none is named. Length 3 means the
        // form "E:\"; other lengths, an empty one included, are passed over. If the mount fails,
        // assignedLetter stays empty and the search below takes over.
        if (driveLetter && requested.empty() && targets.sourceLetter.size() == 3 &&
            manager_.isDriveLetterFree(targets.sourceLetter)) {
            int32_t code = assign(targets.sourceLetter);
            if (code == 0) {
                assignedLetter = targets.sourceLetter;
            } else if (refused_ != 0) {
                return refused_;
            } else if (way_.winPeTolerance) {
                LOG_INFO("mountVolumeWithVolumeName - failed to add source drive letter %s to %s. Error: %s\n",
                         targets.sourceLetter, volumeName_, way_.errorText(code));
            } else {
                LOG_WARN("mountVolumeWithVdsVolumeId - AddAccessPath %s failed with error 0x%x\n", targets.sourceLetter,
                         code);
            }
        }
        if (assignedLetter.empty()) {
            bool jobHoldsRequested = false;
            if (!requested.empty()) {
                // The shared lock ends with this block, before the assigns below change the job's
                // record.
                std::shared_lock<ReadersWriterLock> held(manager_.getJobMountPointsLock());
                jobHoldsRequested = manager_.isMountPointAssigned(jobName_, requested);
            }
            if (requested.empty() || jobHoldsRequested) {
                // Without a request the search runs down from Z. If this job already holds the
                // requested letter, it runs up from there to find another. Finding no letter is
                // not an error: the run goes on without one.
                assignedLetter = searchFreeLetter(requested.empty() ? "Z:\\" : requested, !requested.empty());
                if (refused_ != 0)
                    return refused_;
            } else if (manager_.isDriveLetterFree(requested)) {
                int32_t code = assign(requested);
                if (refused_ != 0)
                    return refused_;
                if (code != 0) {
                    logAssignFailure(requested, code, true);
                    return kTargetRefused;
                }
                assignedLetter = requested;
            } else {
                LOG_WARN("%s - isDriveLetterFree for %s returned false\n", way_.name, requested);
                return kTargetRefused;
            }
        }
    }

    if (!assignedLetter.empty()) {
        manager_.addJobMountDrive(way_.name, jobName_, assignedLetter);
        mounted.push_back(assignedLetter);
    }
    // Taken before the move, after which the content of mounted is unspecified.
    bool nothingMounted = mounted.empty();
    list = std::move(mounted);
    return nothingMounted && rootRefusedOnClusteredVolume_ ? kNoTargetOnClusteredVolume : 0;
}

} // namespace

// Marks a drive letter as handed out to the job, adding the job or the target if either is
// missing.
void OsdepVdsManager::addJobMountDrive(const char* caller, const std::string& jobName, const std::string& letter)
{
    std::unique_lock<ReadersWriterLock> lock(jobMountPointsLock_);
    std::list<JobMountTarget>& targets = jobMountPoints_[jobName].targets;
    // Computed before the mark below, which would make it false. It is true when the job has no
    // handed-out target yet, even if mounts are already recorded for it; it only selects the log
    // text.
    const bool created =
        std::none_of(targets.begin(), targets.end(), [](const JobMountTarget& target) { return target.handedOut; });
    // The letter's mount is on record already (recordMount): it is handed out to the job as well.
    auto recorded = std::find_if(targets.begin(), targets.end(),
                                 [&letter](const JobMountTarget& target) { return target.path == letter; });
    if (recorded != targets.end())
        recorded->handedOut = true;
    else
        targets.push_back(JobMountTarget::handedOutAt(letter));
    if (created)
        LOG_INFO("%s - job %s mountdrive %s added to newly created job\n", caller, jobName, letter);
    else
        LOG_INFO("%s - job %s mountdrive %s added to existing job\n", caller, jobName, letter);
}

// Answers 0 when no other job holds the volume. The lock is released on return, so this is an
// early check; recordMount can still refuse a target later.
int OsdepVdsManager::refuseVolumeOfAnotherJob(const std::string& volumeName, const std::string& jobName)
{
    // A dead run's leftover never refuses a live job: it is tried again, and holds nothing either way.
    retryLeftMounts(volumeName, std::string());
    std::shared_lock<ReadersWriterLock> lock(jobMountPointsLock_);
    const std::string holder = otherHolderOfVolume(volumeName, jobName);
    if (holder.empty())
        return 0;
    LOG_WARN("mountVolume - volume %s is mounted by job %s; job %s does not mount it\n", volumeName, holder, jobName);
    return JobMountRecord::kVolumeHeldByAnotherJob;
}

// Mounts by volume name through Win32 mount points. The order matters: the name's form and other
// holders are checked before the existing mount points are deleted, so a refused call removes none
// of them here.
int OsdepVdsManager::mountVolumeWithVolumeName(const std::string& volumeName, std::vector<std::string>& mountTargets,
                                               const std::string& jobName, bool driveLetter,
                                               std::string& assignedLetter)
{
    assignedLetter.clear();
    if (!startsWithNoCase(volumeName, "\\\\?\\Volume")) {
        LOG_WARN("mountVolumeWithVolumeName - volume name %s not in Win32 format\n", volumeName);
        return platform::E_INVALIDARG;
    }
    if (int held = refuseVolumeOfAnotherJob(volumeName, jobName); held != 0)
        return held;
    int deleted = deleteVolumeMountPoints(volumeName, false, jobName);
    // Old mount points that cannot be removed do not stop the new mount; the failure is just
    // logged.
    if (deleted != 0)
        LOG_WARN("mountVolumeWithVolumeName - failed to delete existing volume mount points of %s. 0x%x\n", volumeName,
                 deleted);
    // Captured by reference in the way below, so it has to live until run returns.
    std::wstring volume = toWString(volumeName);
    MountWay way{"mountVolumeWithVolumeName",
                 [&volume](const std::string& target) -> int32_t {
                     if (platform::setVolumeMountPointW(toWString(target), volume))
                         return 0;
                     return SystemError().code();
                 },
                 win32ErrorText,
                 static_cast<int32_t>(platform::ERROR_INVALID_PARAMETER),
                 true,
                 true};
    return MountRun(*this, way, volumeName, jobName).run(mountTargets, driveLetter, assignedLetter);
}

// Mounts by VDS object id through access paths. It checks for another holder, clears the blocking
// flags, mounts the volume and removes old access paths before the shared run adds the new ones.
int OsdepVdsManager::mountVolumeWithVdsVolumeId(const VdsObjectId& volumeId, std::vector<std::string>& mountTargets,
                                                const std::string& jobName, bool driveLetter,
                                                std::string& assignedLetter)
{
    assignedLetter.clear();
    platform::VdsId id{};
    std::copy(volumeId.begin(), volumeId.end(), id.begin());
    std::shared_ptr<platform::VdsVolume> volume;
    platform::HRESULT hr = 0;
    hr = callVdsService("mountVolumeWithVdsVolumeId",
                        [&] { return platform::vdsGetObject(id, platform::VDS_OT_VOLUME, nullptr, &volume); });
    // A success code with no object is treated as a failure too, since the pointer is used next.
    if (hr < 0 || !volume) {
        LOG_WARN("mountVolumeWithVdsVolumeId - getVdsObject Volume failed with error 0x%x\n", hr);
        return -1;
    }

    std::string volumeName;
    platform::VdsVolumeProp prop;
    hr = volume->getProperties(prop);
    if (hr < 0) {
        LOG_INFO("mountVolumeWithVdsVolumeId - GetProperties of volume failed 0x%x\n", hr);
    } else {
        volumeName = wideToUtf8(prop.name) + "\\";
        // Checked before the flags are touched, so a volume held by another job is not altered.
        if (int held = refuseVolumeOfAnotherJob(volumeName, jobName); held != 0)
            return held;
        // A hidden or read-only volume would mount but show nothing, or refuse writes of the restore.
        const std::pair<uint32_t, const char*> kFlags[] = {{platform::VDS_VF_HIDDEN, "HIDDEN"},
                                                           {platform::VDS_VF_READONLY, "READONLY"}};
        for (const auto& [flag, flagName] : kFlags) {
            if (!(prop.flags & flag))
                continue;
            LOG_INFO("mountVolumeWithVdsVolumeId - Found %s flag on volume %s, clearing it\n", flagName, volumeName);
            hr = volume->clearFlags(flag);
            if (hr < 0) {
                LOG_INFO("mountVolumeWithVdsVolumeId - Failed to clear %s flag on volume %s, hr 0x%x\n", flagName,
                         volumeName, hr);
                // The emptied list tells the caller that nothing was mounted; the other early
                // failures here leave the list as given.
                mountTargets.clear();
                return -1;
            }
        }
    }

    std::shared_ptr<platform::VdsVolumeMF> mf;
    hr = volume->queryVolumeMF(mf);
    if (hr < 0 || !mf) {
        LOG_WARN("mountVolumeWithVdsVolumeId - QueryInterface VdsVolumeMF failed with error 0x%x\n", hr);
        return -1;
    }
    hr = mf->mount();
    if (hr < 0) {
        LOG_WARN("mountVolumeWithVdsVolumeId - Mount failed with error 0x%x\n", hr);
        return -1;
    }
    std::vector<std::wstring> existing;
    // If the paths cannot be listed, the cleanup is skipped and the mount goes on.
    if (mf->queryAccessPaths(existing) >= 0) {
        for (const std::wstring& path : existing) {
            const std::string text = wideToUtf8(path);
            // A path that another job holds is left in place.
            if (!holderOfTargetOtherThan(text, jobName).empty())
                continue;
            // The record is dropped only when the path was really deleted.
            if (mf->deleteAccessPath(path, true) >= 0)
                noteUnmounted(text);
            // Tidies up the folder that served as access path. Windows removes only empty
            // directories this way, so a folder with content stays; the result is not needed.
            platform::removeDirectoryW(path);
        }
    }

    MountWay way{"mountVolumeWithVdsVolumeId",
                 [&mf](const std::string& target) -> int32_t {
                     platform::HRESULT added = mf->addAccessPath(toWString(target));
                     // Success codes above 0, such as S_FALSE, become 0, because the run takes any
                     // other value for a failure.
                     return added < 0 ? added : 0;
                 },
                 [](int32_t code) { return vdsErrorName(code); },
                 platform::E_INVALIDARG,
                 false,
                 false};
    return MountRun(*this, way, volumeName, jobName).run(mountTargets, driveLetter, assignedLetter);
}
