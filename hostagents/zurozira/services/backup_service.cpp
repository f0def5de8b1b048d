/*
 * Provides the default behaviour of a backup service: public calls queue a request, and the
 * request later runs the matching step on the service thread. The steps share the volume sets, the
 * policy options and the mode. Mode 1 makes the staging preparation do real work and turns the
 * file-system freeze and thaw into no-ops; other modes do the opposite. Freeze and thaw walk the
 * live volumes through one helper and apply the same skip rules, so they address the same volumes.
 * Counters, freeze hints and released file names are plain members without a lock, which relies on
 * the job waiting for each step to finish.
 */
#include "hostagents/zurozira/services/backup_service.h"

#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/constants/database_option_names.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/backup_volume_set.h"
#include "hostagents/zurozira/model/live_volume.h"
#include "hostagents/zurozira/model/live_volume_group.h"
#include "hostagents/zurozira/services/backup_method_requests.h"
#include "hostagents/zurozira/session/request_masking.h"
#include "rux/common/utils/encoding.h"
#include "rux/common/utils/string_utils.h"

#include <climits>
#include <cstdlib>

namespace {

// Any other mode, including the initial 0, is handled as in-band.
constexpr int32_t kDataMovementOutOfBand = 1;
constexpr int32_t kDefaultFreezeTimeoutSeconds = 30;
// This code and the next replace a bare -1 from a volume set, so that the job can tell a failed
// scan from a failed preparation.
constexpr int kScanMappedVolumesFailed = 5576;
constexpr int kPrepareMappedVolumesFailed = 5577;
// This code and the next stand for the whole step, however many volumes failed; the volumes' own
// codes appear only in the log.
constexpr int kFilesystemFreezeFailed = 5118;
constexpr int kFilesystemUnfreezeFailed = 5119;
constexpr const char* kConnectorOptions = "connectoroptions";
constexpr const char* kFixUnalignedPartitions = "--fix-unaligned-partitions";
constexpr const char* kFreezeDisabledValue = "disable";
constexpr const char* kNfsFileSystem = "nfs";

} // namespace

BackupService::BackupService(ServiceProvider* provider, SessionContext* session)
    : ProviderManagedService(provider, session)
{}

BackupService::~BackupService() = default;

std::string BackupService::getServiceType() const { return "BACKUP"; }

bool BackupService::isAppProtected(const BackupItem& item)
{
    LOG_TRACE("isAppProtected: appname %s apptype %s", item.getName(), item.getType());
    return isAppProtected_Impl(item);
}

// Compares name and type but not the path, so two applications that differ only in path count as
// the same here. Null entries are skipped, and an empty list protects nothing.
bool BackupService::isAppProtected_Impl(const BackupItem& item)
{
    for (const std::shared_ptr<Application>& application : applications_)
        if (application && equalsNoCase(application->getName(), item.getName()) &&
            equalsNoCase(application->getType(), item.getType()))
            return true;
    return false;
}

// Counters 39 and 40 are added to, not reset, so a second call counts the same volumes again. For
// example, starting from zero, mount points of 100 bytes with 40 free and 50 bytes with 50 free
// give 150 in counter 39 and 60 in counter 40.
int BackupService::updateStats()
{
    for (const std::shared_ptr<BackupVolumeSet>& volumeSet : volumeSets_) {
        std::vector<std::string> mountPoints;
        volumeSet->getLiveMountPoints(mountPoints);
        for (size_t i = 0; i < mountPoints.size(); ++i) {
            const std::string& mountPoint = mountPoints[i];
            if (mountPoint.empty()) {
                LOG_INFO("updateStats: Empty mountpoint at %d\n", static_cast<int>(i));
                return 1;
            }
            uint64_t total = 0;
            uint64_t free = 0;
            if (!getDiskFreeSpace(utf8ToWide(mountPoint), total, free)) {
                LOG_INFO("updateStats: Failed to get disk space for %s: %s\n", mountPoint, SystemError());
                return 1;
            }
            LOG_INFO("updateStats: mntPoint %s total_space %Q free_space %Q\n", mountPoint, total, free);
            statistics_[kStatApplicationReservedSize] += total;
            statistics_[kStatApplicationSize] += total - free;
        }
    }
    // Assigned rather than added, so these two mirror counter 39 including anything that was in it
    // before this call. The early returns above leave them at their old values.
    statistics_[kStatDeviceSize] = statistics_[kStatApplicationReservedSize];
    statistics_[kStatAllocatedDeviceSize] = statistics_[kStatApplicationReservedSize];
    return 0;
}

// Hands out the list itself, not a copy: what a connector adds through it is what
// isAppProtected_Impl searches. The base never fills the list.
BackupService::Applications& BackupService::getApplications() { return applications_; }

int BackupService::addAppsForSnapshot(const Started& started, Items& items, VirtualDisks& virtualDisks)
{
    // Options may carry credentials of the application: every secret entry is masked, not only passwords.
    for (const BackupItem& item : items)
        LOG_INFO("%s: appname %s apptype %s options %s\n", "BackupService::addAppsForSnapshot", item.getName(),
                 item.getType(), maskOptionList(item.getOptions()));
    return enqueue(new AddAppsForSnapshot_MO(*this, started, items, virtualDisks));
}

int BackupService::identifyBackupTargets(const Started& started, ConfigFileTable targets)
{
    LOG_INFO("%s: Queuing async request\n", "BackupService::identifyBackupTargets");
    // The table is moved into the request, so unlike the lists passed by reference elsewhere it
    // need not outlive this call.
    return enqueue(new IdentifyBackupTargets_MO(*this, started, std::move(targets)));
}

std::vector<std::string> BackupService::takeReleasedConfigFiles()
{
    std::vector<std::string> names;
    // Swapping with an empty local empties the member in the same move, so the next call returns
    // only names released since.
    names.swap(releasedConfigFiles_);
    return names;
}

int BackupService::prepareStagingVolumes(const Started& started)
{
    return enqueue(new PrepareStagingVolumes_MO(*this, started));
}

int BackupService::prepareApplications(const Started& started)
{
    return enqueue(new PrepareApplications_MO(*this, started));
}

int BackupService::freezeApplications(const Started& started)
{
    return enqueue(new FreezeApplications_MO(*this, started));
}

int BackupService::preFreezeApplications(const Started& started)
{
    return enqueue(new PreFreezeApplications_MO(*this, started));
}

int BackupService::postFreezeApplications(const Started& started)
{
    return enqueue(new PostFreezeApplications_MO(*this, started));
}

int BackupService::doSnapshot(const Started& started) { return enqueue(new DoSnapshot_MO(*this, started)); }

int BackupService::syncStagingVolumes(const Started& started)
{
    return enqueue(new SyncStagingVolumes_MO(*this, started));
}

int BackupService::exportStagingVolumes(const Started& started)
{
    // Runs before the request is queued, so the collection is over by the time the export step
    // starts. One set's failure does not stop the others.
    if (mode_ == kDataMovementOutOfBand) {
        for (const std::shared_ptr<BackupVolumeSet>& volumeSet : volumeSets_)
            if (int code = volumeSet->collectConfigFiles())
                LOG_WARN("Failed saving config files for volume set with uuid %s, ignoring the error %d",
                         volumeSet->getUuid(), code);
    }
    return enqueue(new ExportStagingVolumes_MO(*this, started));
}

int BackupService::unfreezeApplications(const Started& started)
{
    return enqueue(new UnfreezeApplications_MO(*this, started));
}

int BackupService::saveLogicalVolumeMetadataSync() { return saveLogicalVolumeMetadata(); }

int BackupService::cleanupPostSnapshot(const Started& started, int32_t afterFailure)
{
    return enqueue(new CleanupPostSnapshot_MO(*this, started, afterFailure));
}

int BackupService::postSendAppMetadata(const Started& started)
{
    return enqueue(new PostSendAppMetadata_MO(*this, started));
}

int BackupService::getBackupConfigFiles(const Started& started, ConfigFileTable& files)
{
    LOG_INFO("%s: Queuing async request\n", "BackupService::getBackupConfigFiles");
    return enqueue(new GetBackupConfigFiles_MO(*this, started, files));
}

// The base ignores the freeze time; a connector that needs it overrides this.
void BackupService::setFreezeTime(const std::tm&) {}

// Leaves the code untouched, so without an override the job keeps the error it already had.
void BackupService::reportUnprotectedApplications(int32_t&, const Items&) {}

BackupService::VolumeSets& BackupService::getVolumeSets() { return volumeSets_; }

// Sets are processed in the order they are added, which decides which one is scanned first when
// staging volumes are prepared. The pointer must not be null, because the steps dereference it
// without a check.
void BackupService::addVolumeSet(std::shared_ptr<BackupVolumeSet> volumeSet)
{
    volumeSets_.push_back(std::move(volumeSet));
}

// Goes through all items even after a failure and returns a single code. The first failed add is
// kept, but a refusal above 5000 replaces whatever is there, including an earlier refusal. For
// example, an add giving 7, a refusal with 5200 and an add giving 9 end in 5200.
int BackupService::addAppsForSnapshot_Impl(ExecutionResult&, Items& items, VirtualDisks& virtualDisks)
{
    int code = 0;
    for (BackupItem& item : items) {
        int check = checkApplication(item);
        // Any other answer up to 5000 means the item belongs to another service: it is skipped and
        // does not count as an error.
        if (check == 1) {
            int added = addAppForSnapshot_Impl(item, virtualDisks);
            if (code == 0)
                code = added;
        } else if (check > 5000) {
            // A refusal with an agent error outweighs an earlier failed add.
            code = check;
        }
    }
    return code;
}

// Scans, optionally unmounts, then prepares each volume set in turn, and stops at the first failed
// scan or preparation; later sets are then left untouched. Codes other than -1 are passed on as
// they are.
int BackupService::prepareStagingVolumes_Impl(ExecutionResult&)
{
    if (mode_ != kDataMovementOutOfBand) {
        LOG_INFO("prepareStagingVolumes_Impl: NOOP for INBAND\n");
        return 0;
    }
    // When the volumes are not mapped yet, the first set is scanned with (true, false) and later
    // sets with (true, true). When they are already mapped, every set gets (false, true).
    bool notMapped = !isMapped();
    bool scanned = isMapped();
    for (const std::shared_ptr<BackupVolumeSet>& volumeSet : volumeSets_) {
        if (int code = volumeSet->scanVolumes(notMapped, scanned)) {
            LOG_WARN("Failed scanning mapped volumes for volumeset %s, err %d\n", volumeSet->getUuid(), code);
            return code == -1 ? kScanMappedVolumesFailed : code;
        }
        if (!isNoUnmount())
            volumeSet->unmountVolumes(false);
        if (int code = volumeSet->prepareVolumes(!isNoUnmap())) {
            LOG_INFO("Failed preparing mapped volumes for volumeset %s, err %d\n", volumeSet->getUuid(), code);
            return code == -1 ? kPrepareMappedVolumesFailed : code;
        }
        // Reached only after a set was scanned and prepared without error, so the sets that follow
        // are told that a scan has taken place.
        scanned = true;
    }
    return 0;
}

// A set without a live volume group is passed over. The break leaves only the inner loop, so the
// walk goes on with the next set.
void BackupService::forEachLiveVolume(const std::function<bool(LiveVolume&)>& visit)
{
    for (const std::shared_ptr<BackupVolumeSet>& volumeSet : volumeSets_) {
        std::shared_ptr<LiveVolumeGroup> group = volumeSet->getLiveVolumeGroup();
        if (!group)
            continue;
        for (const std::shared_ptr<LiveVolume>& volume : group->getVolumes())
            if (!visit(*volume))
                break;
    }
}

void BackupService::fetchLiveVolumeMetadata()
{
    forEachLiveVolume([](LiveVolume& volume) {
        volume.fetchVolumeMetadata();
        return true;
    });
}

// The base only refreshes the volume metadata here. The in-band freeze refreshes it again, so it
// does not depend on this step having run.
int BackupService::preFreezeApplications_Impl(ExecutionResult&)
{
    fetchLiveVolumeMetadata();
    return 0;
}

// Both the freeze and the thaw ask this, so a freeze that was switched off is not followed by a
// thaw. The comparison is exact: "disable" switches the freeze off, "Disable" does not.
bool BackupService::freezeDisabled(const char* prefix) const
{
    std::string value;
    if (!getOptionValue(policyOptions_, DatabaseOptionNames::kFsFreeze, value) || value != kFreezeDisabledValue)
        return false;
    LOG_INFO("%s: App/policy option disables freeze", prefix);
    return true;
}

// Parsing stops at the first character that does not fit, and a result of 0 falls back to 30. So
// "45s" gives 45, "0x3C" gives 60, "010" gives 8, and both "0" and "abc" give 30.
int32_t BackupService::freezeTimeout() const
{
    std::string text;
    if (!getOptionValue(policyOptions_, DatabaseOptionNames::kFsFreezeTimeout, text))
        return kDefaultFreezeTimeoutSeconds;
    // C notation: decimal, hexadecimal after "0x", octal after a leading "0".
    long value = std::strtol(text.c_str(), nullptr, 0);
    // Where long has 64 bits, a larger number would lose its upper bits in the cast below;
    // "5000000000" becomes 2147483647 instead.
    if (value > INT32_MAX)
        value = INT32_MAX;
    if (value < INT32_MIN)
        value = INT32_MIN;
    return value == 0 ? kDefaultFreezeTimeoutSeconds : static_cast<int32_t>(value);
}

// Returning 0 does not mean that something was frozen: out-of-band mode, a disabling option and
// volumes that are all skipped give 0 too, and the calling request then sets the frozen flag.
int BackupService::freezeFilesystems_Impl(ExecutionResult&)
{
    static const char* const kPrefix = "BackupService::freezeFilesystems_Impl";
    if (mode_ == kDataMovementOutOfBand) {
        LOG_INFO("%s: Freeze NOOP for oob", kPrefix);
        return 0;
    }
    if (freezeDisabled(kPrefix))
        return 0;
    int32_t timeout = freezeTimeout();
    // Refreshed before the walk, because the walk chooses what to freeze by each volume's
    // file-system properties and mount point.
    fetchLiveVolumeMetadata();
    OsdepVdsManager* manager = getVdsManager();
    // A set whose freeze failed is not consistent, whatever later sets do: any failure fails the step.
    bool failed = false;
    forEachLiveVolume([&](LiveVolume& volume) {
        // Volumes with this flag are left running; the thaw makes the same test, and the two must
        // stay in step.
        if (volume.getDetailsFlag()) {
            LOG_INFO("%s: Skipping freeze for log Volume %s", kPrefix, volume.getUuid());
            return true;
        }
        const FsProp& properties = volume.getFsProp();
        std::string mountPoint = volume.getMountPoint();
        // Must come before the support test, and runs for NFS volumes even if that test then says
        // no.
        if (properties.fsType == kNfsFileSystem)
            manager->prepareNfsFreeze(mountPoint);
        if (!manager->isFreezeSupported(properties, mountPoint)) {
            LOG_INFO("Freeze not supported on %s of type %s, skipping", mountPoint, properties.fsType);
            return true;
        }
        if (int code = manager->freezeVolume(properties, mountPoint, timeout)) {
            // The rest of this set stays unfrozen; the next set is still frozen.
            LOG_WARN("%s: Failed to freeze %s err %d", kPrefix, mountPoint, code);
            failed = true;
            // Ends this set only. If set A holds v1 and v2, set B holds v3, and v1 fails, then v2
            // is not tried, v3 is, and the step returns 5118.
            return false;
        }
        return true;
    });
    return failed ? kFilesystemFreezeFailed : 0;
}

int BackupService::postFreezeApplications_Impl(ExecutionResult&) { return 0; }

// Repeats the mode, option, flag and support tests of the freeze, so that it addresses the volumes
// the freeze could have reached. It does not refresh the metadata first but works with what the
// volumes already hold.
int BackupService::unfreezeFilesystems_Impl(ExecutionResult&)
{
    static const char* const kPrefix = "BackupService::unfreezeFilesystems_Impl";
    if (mode_ == kDataMovementOutOfBand) {
        LOG_INFO("%s: Unfreeze NOOP for oob", kPrefix);
        return 0;
    }
    if (freezeDisabled(kPrefix))
        return 0;
    OsdepVdsManager* manager = getVdsManager();
    bool failed = false;
    forEachLiveVolume([&](LiveVolume& volume) {
        if (volume.getDetailsFlag()) {
            LOG_INFO("%s: Skipping unfreeze for log Volume %s", kPrefix, volume.getUuid());
            return true;
        }
        const FsProp& properties = volume.getFsProp();
        std::string mountPoint = volume.getMountPoint();
        if (!manager->isFreezeSupported(properties, mountPoint)) {
            LOG_INFO("Unfreeze not supported on %s of type %s, skipping", mountPoint, properties.fsType);
            return true;
        }
        // Every volume is thawed, whatever the others did.
        if (int code = manager->unfreezeVolume(properties, mountPoint)) {
            LOG_WARN("%s: Failed to unfreeze %s err %d", kPrefix, mountPoint, code);
            failed = true;
        }
        // Unlike the freeze, the walk continues after a failure, since stopping would leave the
        // remaining volumes of the set frozen.
        return true;
    });
    return failed ? kFilesystemUnfreezeFailed : 0;
}

// Stops at the first set that fails and returns its code, so the sets after it have no metadata
// computed by this call.
int BackupService::saveLogicalVolumeMetadata()
{
    for (const std::shared_ptr<BackupVolumeSet>& volumeSet : volumeSets_) {
        if (int code = volumeSet->computeLogicalVolumeMetadata()) {
            LOG_INFO("Failed saving logical volume metadata for volume set with uuid %s, err %d\n",
                     volumeSet->getUuid(), code);
            return code;
        }
    }
    return 0;
}

// Errors from the volume sets are logged and the step still returns 0. Both parts are optional and
// independent: the first needs out-of-band mode with no-unmap set, the second only the offline
// option.
int BackupService::cleanupPostSnapshot_Impl(ExecutionResult&, int32_t)
{
    if (mode_ == kDataMovementOutOfBand && isNoUnmap()) {
        LOG_INFO("Skip removing mapped volumes as no-unmap flags are set\n");
        for (const std::shared_ptr<BackupVolumeSet>& volumeSet : volumeSets_) {
            // The export is tried only after a successful unmount; a set that fails to unmount is
            // skipped and the next one is handled.
            if (int code = volumeSet->unmountVolumes(false)) {
                LOG_WARN("Failed unmounting mapped mapped volumes for volume set with uuid %s, ignoring the error %d\n",
                         volumeSet->getUuid(), code);
            } else if (int exported = volumeSet->exportVolumes()) {
                LOG_WARN("Failed exporting mapped mapped volumes for volume set with uuid %s, ignoring the error %d\n",
                         volumeSet->getUuid(), exported);
            }
        }
    }
    if (isOfflineLuns()) {
        std::vector<LunDescriptor> luns;
        for (const std::shared_ptr<BackupVolumeSet>& volumeSet : volumeSets_) {
            std::vector<StagingVolumeDetails> details;
            volumeSet->getStagingVolumeDetails(details);
            for (StagingVolumeDetails& volume : details) {
                for (const StagingDiskDetails& disk : volume.getStagingDisks()) {
                    LunDescriptor lun;
                    lun.lunId = disk.getStagingLun();
                    LOG_INFO("Marking lun %s offline\n", lun.lunId);
                    luns.push_back(lun);
                }
            }
        }
        // The LUNs of all volume sets are gathered first and passed in a single call, each
        // descriptor carrying only the LUN id set above. The call is made even when the list is
        // empty.
        getVdsManager()->offlineLun(luns);
    }
    return 0;
}

int BackupService::postSendAppMetadata_Impl(ExecutionResult&) { return 0; }

int BackupService::backupComplete(bool) { return 0; }

// Points at the service's own array of 64 counters, so later updates show through it, and it is
// valid only as long as the service exists.
const uint64_t* BackupService::getStatistics() const { return statistics_; }

void BackupService::addStatistic(int32_t identifier, uint64_t amount)
{
    // The identifier is used directly as an array index, so 64 is already one past the end.
    if (identifier < 0 || identifier >= kStatisticCount) {
        LOG_WARN("BackupService::addStatistic - statistic identifier %d is out of range, %Q not added\n", identifier,
                 amount);
        return;
    }
    statistics_[identifier] += amount;
}

void BackupService::copyStatistic(int32_t from, int32_t to)
{
    // Both ends are checked before anything is read. The target is overwritten, not added to, and
    // a refused copy is not logged.
    if (from < 0 || from >= kStatisticCount || to < 0 || to >= kStatisticCount)
        return;
    statistics_[to] = statistics_[from];
}

std::map<std::string, uint64_t> BackupService::getFreezeRestartHints() const { return freezeRestartHints_; }

// A second hint for the same key replaces the first. Callers of the getter hold a copy and do not
// see the change.
void BackupService::setFreezeRestartHint(const std::string& key, const uint64_t& size)
{
    freezeRestartHints_[key] = size;
}

// Searches for the flag anywhere in the option's value, so it is found among other connector
// options, but also as part of a longer word.
bool BackupService::isFixUnalignedPartitionsSet() const
{
    std::string value;
    return getOptionValue(policyOptions_, kConnectorOptions, value) &&
           value.find(kFixUnalignedPartitions) != std::string::npos;
}
