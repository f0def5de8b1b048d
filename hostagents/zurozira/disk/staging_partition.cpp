// The staging volume of a backup on its one staging LUN: partitioned when the LUN is new, otherwise waited for,
// checked for 1 MiB alignment, a dirty file system (repaired with chkdsk as the ChkDsk setting allows) and a file
// system Windows cannot read. A volume that cannot be used is answered with 5578, which makes the appliance revert
// the LUN to its last good copy rather than copy into it.
#include "hostagents/zurozira/disk/osdep_vds_manager.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/com_values.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/job_hooks.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/dirty_volumes.h"
#include "hostagents/zurozira/model/records/staging_volume_details.h"
#include "rux/common/utils/string_utils.h"

#include <mutex>
#include <shared_mutex>

namespace {

// Bounds the wait while VDS is in use. Attempts 0 to 49 each make a lookup, and attempt 50 ends
// the loop. Without VDS the limit is a deadline in seconds instead.
constexpr int kVdsAttempts = 50;
constexpr int64_t kPauseMs = 500;
// Without VDS the loop turns about twice a second, so its progress lines are held back to one in
// this many seconds. The VDS path logs on every attempt.
constexpr int64_t kReportSeconds = 10;
// 1048576 bytes. A partition at offset 1048576 leaves remainder 0 and is aligned, while one at
// 32256 (63 sectors of 512 bytes) leaves 32256 and is not.
constexpr uint64_t kAlignment = 1ull << 20;
// Every event of the staging volume's checks carries this id.
constexpr int32_t kDirtyVolumeEventId = 43959;
constexpr int32_t kEventWarning = 2;
constexpr int32_t kEventInformation = 3;

// These positive codes are answers to the caller, while the lower-level calls here report failure
// as negative values. Callers must therefore test for nonzero, as a test for negative would miss
// them.
constexpr int kMultiDiskStaging = 5238;
constexpr int kPartitionCreateFailed = 5239;
constexpr int kRevertStagingLun = 5578;

std::string dirtyEvent(const std::string& volumeName, const char* outcome)
{
    return "Found the staging volume " + volumeName + " dirty. " + outcome;
}

} // namespace

// Picks the disk and the mode, then leaves the work to the overload below. repartitioned tells the
// caller that the old content is gone, either because the disk was new or because a misaligned
// partition was replaced. secondFlag is cleared and not set again here.
int OsdepVdsManager::fetchPartition(const StagingVolumeDetails& staging, const PartitionRequest& request,
                                    std::string& volumeName, bool repartitionWhenMisaligned, bool& repartitioned,
                                    bool& secondFlag, uint8_t, std::string jobName)
{
    repartitioned = false;
    secondFlag = false;
    StagingVolumeDetails copy = staging;
    const std::vector<StagingDiskDetails> disks = copy.getStagingDisks();
    // Everything after this uses the front disk alone, so a list that is empty or has several
    // disks is turned away before the disk is touched.
    if (disks.size() != 1) {
        LOG_WARN("fetchPartition: Found %u disks in staging volume while expecting 1 disk\n",
                 static_cast<uint32_t>(disks.size()));
        return kMultiDiskStaging;
    }
    const std::string diskName = disks.front().getDiskName();
    const std::string stagingLun = disks.front().getStagingLun();
    // Only the exact value 1 means that a partition is already there. Any other value leads to
    // partitioning, which the overload still refuses if the disk does not report the staging LUN's
    // id.
    bool create = disks.front().isPreformatted() != 1;
    const int32_t style = getPartitionStyleOfVolume(copy.getUuid());

    uint64_t offset = 0;
    // A nonzero result goes to the caller unchanged: 5239 for a refused or failed partitioning,
    // 5578 for a revert, or -1 when the job was told to quit.
    int result = fetchPartition(diskName, request, style, create, volumeName, offset, jobName, stagingLun);
    if (result != 0) {
        LOG_WARN("fetchPartition: could not find partition on the volume uuid %s\n", volumeName);
        return result;
    }
    // A newly created partition comes back with offset 0, which passes this test, so a disk
    // partitioned by the call above is not partitioned a second time. The test matters for
    // partitions that were found, whose real offset is filled in.
    if (offset % kAlignment != 0) {
        if (repartitionWhenMisaligned) {
            LOG_INFO("Partition on staging disk is not aligned on a 1MB boundary (%Q), re-partitioning disk\n", offset);
            // Set before the attempt, so the caller sees true even when the re-partitioning
            // returns an error.
            repartitioned = true;
            return fetchPartition(diskName, request, style, true, volumeName, offset, jobName, stagingLun);
        }
        LOG_INFO("Partition on staging disk is not aligned on a 1MB boundary (%Q)\n", offset);
    }
    if (create)
        repartitioned = true;
    // The overload brought the volume online, and this takes its mount away again. A failure is
    // logged and the result stays 0, as the partition itself was found or made.
    result = unmountVolume(volumeName, true);
    if (result < 0)
        LOG_INFO("fetchPartition: unmountVolume failed for %s, error 0x%x\n", volumeName,
                 static_cast<uint32_t>(result));
    return 0;
}

// Two separate paths. With create, the disk is checked, partitioned and brought online, and the
// call returns at once with offset 0. Otherwise the wanted partition is awaited, brought online
// and checked for a dirty or unreadable file system, and its real offset is returned.
int OsdepVdsManager::fetchPartition(const std::string& diskName, const PartitionRequest& request, int32_t style,
                                    bool create, std::string& volumeName, uint64_t& offset, const std::string& jobName,
                                    const std::string& stagingLun)
{
    offset = 0;
    bool mounted = false;
    if (create) {
        // Partitioning wipes the disk: the disk must be the staging LUN itself, asked of the device, not whatever
        // the name leads to now.
        std::string lunId;
        // An empty stagingLun is refused before the device is asked, because an empty id read from
        // the device would otherwise compare as equal and let the wipe go ahead.
        if (stagingLun.empty() || getLunUuid(diskName, platform::INVALID_HANDLE_VALUE, lunId) != 0 ||
            !equalsNoCase(lunId, stagingLun)) {
            LOG_WARN("fetchPartition - refusing to partition %s: it is not the staging lun %s (it reports %s)\n",
                     diskName, stagingLun, lunId);
            return kPartitionCreateFailed;
        }
        int result = createPartition(diskName, style, volumeName);
        if (result < 0) {
            LOG_WARN("fetchPartition - createPartition %s failed: %s\n", diskName, SystemError(result));
            return kPartitionCreateFailed;
        }
        // Failing to bring the volume online is not fatal: the partition exists by now, so the
        // result is still 0.
        result = onlineVolume(volumeName, mounted);
        if (result < 0)
            LOG_WARN("fetchPartition - onlineVolume for %s failed: 0x%x\n", volumeName, static_cast<uint32_t>(result));
        return 0;
    }

    // Serves as search key and as result: it carries the requested start and length into the
    // lookup, which writes the found partition's starting offset back into it.
    std::shared_ptr<PartitionObject> wanted = PartitionObject::wanted(request.start, request.length);
    const int64_t deadline = platform::unixSeconds() + ConnectorConfig::instance()->getInt(kConfigDiskScanTimeout);
    int64_t lastReport = 0;
    int32_t last = platform::E_FAIL;
    bool found = false;
    // Whether VDS is in use is asked anew on every turn, so the limit in force can change during
    // the wait. The attempt number runs on across such a change.
    for (int attempt = 0; !found; ++attempt) {
        const int64_t now = platform::unixSeconds();
        const bool vds = isVdsInUse();
        // lastReport starts at 0, so the first turn without VDS reports at once. After a report at
        // second 100 the next one comes at 110 or later.
        const bool report = vds || now >= lastReport + kReportSeconds;
        // Tested before the limits, so a cancelled job ends with -1 and not with 5578, which would
        // ask for a revert of the LUN.
        if (job_hooks::currentJobQuit()) {
            LOG_WARN("fetchPartition - Detected quit event, aborting scanLun\n");
            return -1;
        }
        if (vds ? attempt >= kVdsAttempts : now > deadline)
            break;
        // The first lookup runs without a new enumeration, so a partition that is already known is
        // found without delay. Later turns enumerate again first, and look even if that failed.
        if (attempt > 0) {
            if (!vds)
                platform::sleepMs(kPauseMs);
            int result = reenumerate(false, true, true, report);
            if (result < 0)
                LOG_WARN("fetchPartition - reenumerate Volume failed: %s\n", vdsErrorName(result));
        }
        if (vds) {
            LOG_INFO("fetchPartition - Searching partition of lun %s, retries %d\n", diskName, attempt);
        } else if (report) {
            LOG_INFO("fetchPartition - Searching partition of lun %s, retrying for %d more seconds\n", diskName,
                     deadline - now);
            lastReport = now;
        }
        // The last error is kept outside the loop, so that the final message can say why the
        // search failed.
        last = getVolumeFromPartitionInfo(diskName, wanted, volumeName);
        if (last == 0) {
            LOG_INFO("fetchPartition - found the Volume %s\n", volumeName);
            found = true;
        } else if (report) {
            LOG_INFO("fetchPartition - getVolumeFromPartitionInfo failed for lunid %s: %s\n", diskName,
                     vdsErrorName(last));
        }
    }
    if (!found) {
        LOG_WARN("fetchPartition - getVolumeFromPartitionInfo failed for lunid %s: %s. Will request engine to revert "
                 "the staging lun\n",
                 diskName, vdsErrorName(last));
        return kRevertStagingLun;
    }
    // Comes before the dirty check, which works on the volume by name. A failure is only logged,
    // and the checks below still run.
    int result = onlineVolume(volumeName, mounted);
    if (result < 0)
        LOG_WARN("fetchPartition - onlineVolume for %s failed: 0x%x\n", volumeName, static_cast<uint32_t>(result));

    if (checkStagingVolume(volumeName, jobName) != 0)
        return kRevertStagingLun;

    {
        // The lock covers the lookup and the reading of the file system name. A volume that the
        // lookup does not return passes; a revert needs a volume that was found and reports
        // "Unknown" or "Raw".
        std::unique_lock<ReadersWriterLock> held(cacheLock_);
        std::shared_ptr<VolumeObject> volume = getVolumeFromDeviceName(volumeName);
        const std::string fileSystem = volume ? volume->getFileSystemName() : std::string();
        if (volume && (equalsNoCase(fileSystem, "Unknown") || equalsNoCase(fileSystem, "Raw"))) {
            LOG_WARN("fetchPartition - Volume %s has FileSystem %s. Will request engine to revert the staging lun\n",
                     volumeName, fileSystem);
            return kRevertStagingLun;
        }
    }
    offset = static_cast<uint64_t>(wanted->getStartingOffset());
    return 0;
}

// Returns 0 when the backup may go on and -1 when the LUN should be reverted. Going on covers a
// clean volume, a repaired one, one whose state could not be read, and a dirty one with ChkDsk
// switched off.
int OsdepVdsManager::checkStagingVolume(const std::string& volumeName, const std::string& jobName)
{
    bool dirty = false;
    if (!IsVolumeDirty(volumeName, dirty, nullptr)) {
        SystemError error;
        LOG_WARN("fetchPartition - Failed to check if volume %s is dirty: %s\n", volumeName, error);
        return 0;
    }
    const std::string setting = ConnectorConfig::instance()->getValue(kConfigChkDsk);
    LOG_INFO("fetchPartition - Volume %s IsDirty=%s chkdskConfig=%s\n", volumeName, dirty ? "true" : "false", setting);
    if (!dirty)
        return 0;
    // Just the word "off", in any letter case, prevents the repair; any other text, even an empty
    // one, lets chkdsk run. The volume stays dirty here, so the job gets a warning event.
    if (equalsNoCase(setting, "off")) {
        addJobEvent(jobName,
                    AgentEvent{kEventWarning, kDirtyVolumeEventId,
                               dirtyEvent(volumeName, "Not running ChkDsk as the setting is disabled from Connector "
                                                      "configuration.")});
        return 0;
    }
    switch (runChkdsk(volumeName, ConnectorConfig::instance()->getInt(kConfigCheckDiskTimeout))) {
    case 0: {
        addJobEvent(jobName, AgentEvent{kEventInformation, kDirtyVolumeEventId,
                                        dirtyEvent(volumeName, "ChkDsk successfully repaired the volume.")});
        // The repair may have changed what is known of the volume, so it is enumerated again
        // before fetchPartition reads the file system name. A failure here does not undo the
        // successful repair.
        int result = reenumerate(false, true, true, true);
        if (result < 0)
            LOG_INFO("fetchPartition - reenumerate Volume failed: %s\n", vdsErrorName(result));
        return 0;
    }
    case 1:
        addJobEvent(jobName, AgentEvent{kEventWarning, kDirtyVolumeEventId,
                                        dirtyEvent(volumeName, "ChkDsk failed to repair the volume.")});
        LOG_WARN("fetchPartition - Volume %s is dirty and chkdsk failed. Will request engine to revert the staging "
                 "lun\n",
                 volumeName);
        return -1;
    default:
        // A file system still dirty is no place to copy into: the LUN is reverted as for a failed repair.
        addJobEvent(jobName, AgentEvent{kEventWarning, kDirtyVolumeEventId,
                                        dirtyEvent(volumeName, "ChkDsk did not run to its end.")});
        LOG_WARN("fetchPartition - Volume %s is dirty and failed to run chkdsk\n", volumeName);
        return -1;
    }
}

// Finds the volume on the wanted partition of a disk. On success it fills volumeName and the
// starting offset in wanted; on failure it leaves both as they were, so the waiting loop can
// simply call it again.
int OsdepVdsManager::getVolumeFromPartitionInfo(const std::string& diskName,
                                                const std::shared_ptr<PartitionObject>& wanted, std::string& volumeName)
{
    if (!wanted) {
        LOG_WARN("getVolumeFromPartitionInfo - partition is null\n");
        return platform::E_FAIL;
    }
    std::shared_lock<ReadersWriterLock> held(cacheLock_);
    std::shared_ptr<DiskObject> disk = getDiskFromDeviceName(diskName);
    if (!disk) {
        LOG_WARN("getVolumeFromPartitionInfo - disk is NULL\n");
        return platform::E_FAIL;
    }
    for (const auto& partition : disk->getPartitions()) {
        // A start key of 0 in wanted matches any partition, so the first one that has a volume is
        // taken. With another key, both the key and the length must agree, so a partition at the
        // right start but of a different size is passed over.
        if (wanted->getStartKey() != 0 &&
            (partition->getStartKey() != wanted->getStartKey() || partition->getLength() != wanted->getLength()))
            continue;
        // A partition without a volume (the reserved partition of a GPT disk) is passed over.
        if (std::shared_ptr<VolumeObject> volume = partition->getVolume().lock()) {
            wanted->setStartingOffset(partition->getStartingOffset());
            volumeName = volume->getName();
            return 0;
        }
    }
    return platform::E_FAIL;
}

// Gives the partition style for a later createPartition. It is 0 when the volume is not known, as
// can happen with a new LUN, or when none of its partitions has a live disk object.
int32_t OsdepVdsManager::getPartitionStyleOfVolume(const std::string& path)
{
    // The lookup may rebuild the cache.
    std::unique_lock<ReadersWriterLock> held(cacheLock_);
    std::shared_ptr<VolumeObject> volume = getVolumeFromPath(path);
    if (!volume)
        return 0;
    // A volume can span several partitions; the first whose disk object still exists decides the
    // style.
    for (const auto& partition : volume->getPartitions())
        if (std::shared_ptr<DiskObject> disk = partition->getDisk().lock())
            return disk->getPartitionStyle();
    return 0;
}
