// Copying the databases' files out of the mounted image into their new folders before they are restored there.
// Each copy is a copy-engine task of its own; they are polled once a second from this thread, and none is left
// running when the copy returns: on an error or a cancel every task is told to stop and waited for.
#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/config_numbers.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/restore_volume_set.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/syncers/vss_clone_smart_volume_syncer.h"

#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <chrono>

namespace {

constexpr int kJobCanceled = 5140;
constexpr const char* kFunction = "SQLAppService::copyFilesFromStagingVolumes";

// Tells the cleanup at the end of the copy which tasks need stopping and waiting for: those past
// NotStarted. A failed task stays Running, so the cleanup still reaches it. Only the file-level
// loop sets Finished; in a volume copy a task that succeeded also stays Running.
enum class TaskState { NotStarted, Running, Finished };

struct CopyTask {
    std::shared_ptr<VssCloneSmartVolumeSyncer> syncer;
    TaskState state = TaskState::NotStarted;
    std::string label; // the copy-from folder, or the backed-up mount point of a volume copy
};

// The size test comes first because the unsigned subtraction would wrap for a text shorter than
// the tail. The comparison is case-sensitive.
bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The result has no trailing backslash: "D:\data\a.mdf" gives "D:\data", and a file in a drive's
// root, "D:\a.mdf", gives "D:". A path without a backslash gives an empty string.
std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('\\');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void sleepOneSecond() { platform::clock().sleepFor(std::chrono::milliseconds(1000)); }

// Without a session there is nobody to cancel, so the copy runs to its end.
bool cancelled(SessionContext* session)
{
    if (!session || !session->isCancelled())
        return false;
    LOG_WARN("SQLAppService::%s cancel requested", std::string(kFunction));
    return true;
}

} // namespace

// With the keys "D:\" and "D:\data\", the path "d:\data\a.mdf" matches both and gets the second,
// so a volume mounted below another one wins over its parent. Empty keys are passed over because
// they would begin any path. The iterator points into the caller's map and gives end() when
// nothing matches.
std::map<std::string, std::string>::const_iterator longestMatchingSource(const std::map<std::string, std::string>& map,
                                                                         const std::string& path)
{
    auto best = map.end();
    for (auto entry = map.begin(); entry != map.end(); ++entry)
        if (!entry->first.empty() && startsWithNoCase(path, entry->first) &&
            (best == map.end() || entry->first.size() > best->first.size()))
            best = entry;
    return best;
}

// Gives one path in either case. With "D:\" mapped to "C:\mnt\1\", "d:\data\a.mdf" becomes
// "C:\mnt\1\data\a.mdf"; a path below no mapped source comes back unchanged.
std::vector<std::string> toMountedPath(const std::map<std::string, std::string>& mountMap, const std::string& path)
{
    const auto best = longestMatchingSource(mountMap, path);
    if (best == mountMap.end())
        return {path};
    // The longest source begins the path, so its first occurrence is at the start.
    return {best->second + path.substr(best->first.size())};
}

// Works in one of two ways. A file-level copy makes one task for each source file and runs a
// limited number at a time; a volume copy makes one or two tasks for each mount point that has a
// target and opens them without a limit. Both leave their outcome in result and meet in the same
// cleanup. Returns 0, kJobCanceled, the code of a failed call or task, or -1 for a task that
// failed without a code.
int SQLAppService::copyFilesFromStagingVolumes(const ApplicationList& applications, const VolumeSetList& volumeSets,
                                               const std::map<std::string, std::string>& mountMap,
                                               const std::map<std::string, std::string>& fileMap, bool renameFiles)
{
    AppServiceOwner* owner = getOwner();
    const RestoreLocations locations = owner ? owner->ownerRestoreLocations() : RestoreLocations();
    const std::string policyOptions = owner ? owner->ownerPolicyOptions() : std::string();
    SessionContext* session = owner ? owner->ownerSession() : nullptr;

    // The first volume set and the first of its metadata maps serve all the tasks. With no volume
    // set the syncers get a null pointer and an empty map.
    std::shared_ptr<RestoreVolumeSet> volumeSet = volumeSets.empty() ? nullptr : volumeSets.front();
    SyncerVolumeMetadataMap metadata;
    if (volumeSet) {
        std::vector<SyncerVolumeMetadataMap> maps;
        if (int code = volumeSet->getSyncerVolumeMetadataMaps(maps); code != 0) {
            LOG_WARN("%s - Failed fetching syncer volume metadata maps, err %d ", std::string(kFunction), code);
            return code;
        }
        if (!maps.empty())
            metadata = maps.front();
    }

    std::vector<CopyTask> tasks;
    // Only prepares a copy; nothing runs until open() is called on the syncer. It returns an
    // index, not a reference, because a later push_back may move the vector's elements.
    auto makeTask = [&](const std::string& from, const std::string& to, const std::vector<std::string>& files,
                        const std::string& label) {
        auto syncer =
            std::make_shared<VssCloneSmartVolumeSyncer>(volumeSet, metadata, from, to, policyOptions, files, session);
        syncer->setLowSplash(true);
        syncer->setFailOnFileError(true);
        syncer->setDisableTargetWriteCheck(true);
        tasks.push_back({syncer, TaskState::NotStarted, label});
        return tasks.size() - 1;
    };

    int result = 0;
    const bool fileLevel = locations.getHasFiles() || locations.getUseSourceLocation();
    if (fileLevel) {
        for (const std::string& source : getOrginalFileListOfApplications(applications, false)) {
            const std::string mounted = toMountedPath(mountMap, source).front();
            // The path whose folder receives the copy: the source's own path, unless the files are
            // relocated and a target is set for this one.
            std::string cut = source;
            if (!locations.getUseSourceLocation()) {
                const std::string target = locations.getTarget(source);
                if (!target.empty())
                    cut = target;
            }
            std::string targetFolder = folderOf(cut);
            // Renamed files go first into a "tal" folder beside their final place: "E:\new\a.mdf"
            // is copied to "E:\new\tal". A container, whose path ends in "\*", is copied straight
            // to its folder, so "E:\fs\*" goes to "E:\fs".
            if (renameFiles && !endsWith(cut, "\\*"))
                targetFolder += "\\tal";
            makeTask(folderOf(mounted), targetFolder, {mounted}, folderOf(mounted));
        }

        int64_t configured = 0;
        const std::string text = ConnectorConfig::instance()->getValue(kConfigMaxVelmorProcessCount);
        // Zero stands for "not configured", and text that is no number or is negative is treated
        // the same way. The limit is then the number of mount points: with three of them, three
        // copies run at once.
        if (!parseDecimal(text, configured) || configured < 0)
            configured = 0;
        // At least one copy runs, even for a mount map without entries.
        const size_t limit = std::max<size_t>(1, configured > 0 ? static_cast<size_t>(configured) : mountMap.size());

        size_t running = 0, finished = 0;
        while (result == 0 && finished < tasks.size()) {
            sleepOneSecond();
            // Tasks are started and polled in the same pass, in list order. With a limit of 1, the
            // round that sees the first task succeed lowers running to 0 and starts the second at
            // once, without another second's wait.
            for (CopyTask& task : tasks) {
                if (result != 0)
                    break;
                if (task.state == TaskState::NotStarted && running < limit) {
                    // A task that fails to open stays NotStarted, so the cleanup neither stops nor
                    // waits for it.
                    if (int code = task.syncer->open(); code != 0) {
                        LOG_WARN("SQLAppService::%s - Failed Sync source mount point %s, err %d ",
                                 std::string(kFunction), task.label, code);
                        result = code;
                        break;
                    }
                    task.state = TaskState::Running;
                    ++running;
                }
                if (task.state != TaskState::Running)
                    continue;
                const ExecutionResult status = task.syncer->getExecutionResult();
                if (status.getStatus() == ExecutionResult::kStatusFailed) {
                    // A failure reported with code 0 becomes -1; otherwise the loop conditions and
                    // the cleanup, which test result against 0, would take it for success.
                    result = status.getErrorCode() != 0 ? status.getErrorCode() : -1;
                    LOG_WARN("SQLAppService::%s - Failed Sync source mount point %s, err %d ", std::string(kFunction),
                             task.label, result);
                } else if (status.getStatus() == ExecutionResult::kStatusSuccess) {
                    task.state = TaskState::Finished;
                    --running;
                    ++finished;
                }
            }
            // Checked after the pass, so a cancel replaces the code of a task that failed in the
            // same round.
            if (cancelled(session)) {
                result = kJobCanceled;
                break;
            }
        }
    } else {
        for (const auto& [sourceMountPoint, mountedMountPoint] : mountMap) {
            // fileMap leads from a file to the mounted mount point it lies on. Containers are kept
            // apart from plain files because they may need a different target folder.
            std::vector<std::string> files, containers;
            for (const auto& [file, mountPoint] : fileMap)
                if (equalsNoCase(mountPoint, mountedMountPoint))
                    (endsWith(file, "\\*") ? containers : files).push_back(file);
            std::string target = locations.getTarget(sourceMountPoint);
            if (target.empty())
                continue;
            std::vector<size_t> made = {makeTask(mountedMountPoint, target, files, sourceMountPoint)};
            if (!containers.empty()) {
                // Containers are not staged: the target is cut before its last "\tal\", keeping
                // the backslash, so "E:\new\tal\data" becomes "E:\new\". A target without that
                // part is used as it is.
                const size_t tal = target.rfind("\\tal\\");
                made.push_back(makeTask(mountedMountPoint,
                                        tal == std::string::npos ? target : target.substr(0, tal + 1), containers,
                                        sourceMountPoint));
            }
            // If the second of the two fails to open, the first is already Running and is stopped
            // by the cleanup, as are the tasks of earlier mount points.
            for (size_t index : made) {
                if (int code = tasks[index].syncer->open(); code != 0) {
                    LOG_WARN("SQLAppService::%s - Failed Syncing volumes of volume %s, err %d ", std::string(kFunction),
                             sourceMountPoint, code);
                    result = code;
                    break;
                }
                tasks[index].state = TaskState::Running;
            }
            if (result != 0)
                break;
        }
        while (result == 0) {
            sleepOneSecond();
            bool stillRunning = false;
            for (CopyTask& task : tasks) {
                if (task.state != TaskState::Running)
                    continue;
                const ExecutionResult status = task.syncer->getExecutionResult();
                if (status.getStatus() == ExecutionResult::kStatusFailed) {
                    result = status.getErrorCode() != 0 ? status.getErrorCode() : -1;
                    LOG_WARN("SQLAppService::%s - Failed Syncing volumes of volume %s, err %d ", std::string(kFunction),
                             task.label, result);
                    break;
                }
                // Only a task whose status is still unset keeps the loop going. Without any task
                // the loop ends after its first one-second sleep.
                stillRunning = stillRunning || status.getStatus() == ExecutionResult::kStatusUnset;
            }
            if (cancelled(session)) {
                result = kJobCanceled;
                break;
            }
            if (!stillRunning)
                break;
        }
    }

    // All tasks are told to stop before the first wait, so they wind down side by side and not one
    // after another.
    if (result != 0)
        for (CopyTask& task : tasks)
            if (task.state != TaskState::NotStarted)
                task.syncer->requestStop();
    uint64_t copied = 0;
    for (CopyTask& task : tasks)
        if (task.state != TaskState::NotStarted) {
            task.syncer->wait();
            // A negative count is taken as 0, since the cast to unsigned would turn it into a huge
            // number.
            copied += static_cast<uint64_t>(std::max<int64_t>(0, task.syncer->getBytesCopied()));
        }
    // What was copied counts whatever the outcome: the bytes crossed the wire either way.
    if (owner)
        owner->addOwnerCopiedBytes(copied);
    return result;
}
