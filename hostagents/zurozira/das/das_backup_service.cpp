/*
 * Copies the shares of a backup job to staging volumes and exports those volumes, doing both only
 * in out-of-band mode. For each volume set, startSyncers opens one syncer per metadata map with
 * the credentials chosen for its share. waitForSyncers then polls them once a second and passes on
 * progress, and collectSyncers stops them if needed, waits, and adds their figures to the job's
 * statistics. The syncer list is shared by these steps, so syncers opened before a failure are
 * still stopped and collected.
 */
#include "hostagents/zurozira/das/das_backup_service.h"

#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/das/file_system.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/backup_volume_set.h"
#include "hostagents/zurozira/model/managed_entity.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/syncers/backup_smart_volume_syncer.h"
#include "hostagents/zurozira/syncers/copy_outcome.h"

namespace {

constexpr int kPollIntervalMs = 1000;
constexpr int kJobCanceled = 5140;
// With this code collectSyncers also sets a freeze restart hint for the volume set of each syncer.
constexpr int kStagingDiskFull = 5078;
constexpr int kStatBytesCopied = 16;

} // namespace

DasBackupService::DasBackupService(ServiceProvider* provider, SessionContext* session)
    : BackupService(provider, session)
{}

DasBackupService::~DasBackupService() = default;

// This step and the three below have nothing to do for shares; they return 0 for success and leave
// their arguments untouched.
int DasBackupService::prepareApplications_Impl(ExecutionResult&) { return 0; }

int DasBackupService::freezeApplications_Impl(ExecutionResult&) { return 0; }

int DasBackupService::unfreezeApplications_Impl(ExecutionResult&) { return 0; }

int DasBackupService::getBackupConfigFiles_Impl(ExecutionResult&, ConfigFileTable&) { return 0; }

std::unique_ptr<SmartVolumeSyncer> DasBackupService::makeSyncer(const std::shared_ptr<BackupVolumeSet>& volumeSet,
                                                                const SyncerVolumeMetadataMap& metadata,
                                                                const std::string& user, const std::string& password,
                                                                const std::string& mountPoint,
                                                                const std::vector<std::string>& applicationOptions)
{
    return std::make_unique<BackupSmartVolumeSyncer>(volumeSet, metadata, user, password, getPolicyOptions(),
                                                     getApplications(), getSession(), isNoUnmount(), mountPoint,
                                                     applicationOptions);
}

// Takes user and password together from the first source that names a user: the policy options,
// then the share, then the host's account. Sources are not mixed, so a policy with a user name but
// no password ends with an empty password and returns false.
bool DasBackupService::syncCredentials(const FileSystem* share, std::string& user, std::string& password)
{
    const std::string policy = getPolicyOptions();
    std::string policyUser;
    if (getOptionValue(policy, "username", policyUser)) {
        user = policyUser;
        // The host's password belongs to the host's account: it never goes out under another name.
        password.clear();
        getDecryptedOptionValue(policy, "password", password);
    } else if (share && !share->getUser().empty()) {
        // The account the share was connected and measured with when it was added.
        user = share->getUser();
        password = share->getPassword();
    } else {
        user = getAuthUserName();
        password = getAuthPassword();
    }
    // An empty user passes even without a password; only a named user must have one.
    if (!user.empty() && password.empty()) {
        // Connecting without the password would try the share as a guest or fail with a misleading log-on error.
        LOG_ERROR("DasBackupService: no password for user %s\n", user);
        return false;
    }
    return true;
}

// Finds the job's applications for the entities in the metadata, matching both name and type. The
// result follows the order of the entities, takes the first match for each, and leaves out
// entities without a match.
std::vector<std::shared_ptr<Application>> DasBackupService::applicationsOf(const SyncerVolumeMetadataMap& metadata)
{
    std::vector<std::shared_ptr<Application>> found;
    for (const std::string& text : metadata.getEntityXmls()) {
        ManagedEntity entity(text);
        for (const std::shared_ptr<Application>& application : getApplications()) {
            if (application->getName() == entity.getName() && application->getType() == entity.getType()) {
                found.push_back(application);
                break;
            }
        }
    }
    return found;
}

int DasBackupService::startSyncers(const std::shared_ptr<BackupVolumeSet>& volumeSet, Syncers& syncers)
{
    LOG_INFO("Syncing staging volumes of volume set with uuid %s ", volumeSet->getUuid());
    std::vector<SyncerVolumeMetadataMap> maps;
    if (int code = volumeSet->getSyncerVolumeMetadataMaps(maps); code != 0) {
        LOG_WARN("Failed fetching syncer volume metadata maps, err %d ", code);
        return code;
    }
    for (const SyncerVolumeMetadataMap& metadata : maps) {
        const std::vector<std::shared_ptr<Application>> applications = applicationsOf(metadata);
        std::vector<std::string> options;
        for (const std::shared_ptr<Application>& application : applications)
            options.push_back(application->getBackupItem().getOptions());
        // The first application decides the credentials for the whole map. The pointer is null
        // without a match or for another kind of application, and is valid only while the
        // applications vector lives.
        const FileSystem* share =
            applications.empty() ? nullptr : dynamic_cast<const FileSystem*>(applications.front().get());
        std::string user;
        std::string password;
        if (!syncCredentials(share, user, password))
            return -1;
        // Only a job of one share has one staging mount point to ask for.
        const std::string mountPoint = getApplications().size() == 1 ? getStagingDiskMountPoint() : std::string();
        std::unique_ptr<SmartVolumeSyncer> syncer =
            makeSyncer(volumeSet, metadata, user, password, mountPoint, options);
        // A syncer joins the list only after it has opened. One that fails is destroyed on return,
        // while those opened earlier stay in the list for the caller to stop and collect.
        if (int code = syncer->open(); code != 0) {
            LOG_INFO("Failed syncing volumes, err %d ", code);
            return code;
        }
        syncers.push_back(std::move(syncer));
    }
    return 0;
}

// Polls until no syncer is running or a code is set, and returns that code. A code passed in from
// a failed start ends the loop after one pass, but a syncer failure or a cancel seen in that pass
// replaces it.
int DasBackupService::waitForSyncers(ExecutionResult& result, Syncers& syncers, int code)
{
    bool running = false;
    do {
        platform::sleepMs(kPollIntervalMs);
        running = false;
        int32_t progress = 0;
        uint64_t bytes = 0;
        double duration = 0;
        for (const std::unique_ptr<SmartVolumeSyncer>& syncer : syncers) {
            ExecutionResult polled = syncer->getExecutionResult();
            if (polled.getStatus() == ExecutionResult::kStatusFailed) {
                code = polled.getErrorCode();
                LOG_WARN("DasBackupService: syncer returned err:%d and triggers quit notification", code);
                break;
            }
            // An unset status means still running. Finished syncers count as 100, so one finished
            // and one at 40 give (100 + 40) / 2 = 70.
            if (polled.getStatus() == ExecutionResult::kStatusUnset) {
                progress += polled.getProgress();
                running = true;
            } else {
                progress += 100;
            }
            bytes += polled.getBytesCopied();
            duration += polled.getDuration();
        }
        // The list is empty when nothing was started, and dividing by its size would then fail.
        if (!syncers.empty()) {
            const size_t count = syncers.size();
            progress /= static_cast<int32_t>(count);
            bytes /= count;
            duration /= static_cast<double>(count);
        }
        result.setProgress(progress);
        // Until something has been copied, the figures already in the result are left alone.
        if (bytes != 0)
            result.setDataCopied(bytes, duration);
        SessionContext* session = getSession();
        // Cancelling is checked after the poll, so its code takes the place of a syncer's error.
        if (session && session->isCancelled()) {
            LOG_WARN("DasBackupService:%s cancel requested", "DasBackupService::syncStagingVolumes_Impl");
            code = kJobCanceled;
        }
    } while (code == 0 && running);
    return code;
}

void DasBackupService::collectSyncers(int code, Syncers& syncers)
{
    // All syncers are asked to stop before the first wait, so they wind down side by side and not
    // one after another.
    if (code != 0)
        for (const std::unique_ptr<SmartVolumeSyncer>& syncer : syncers)
            syncer->requestStop();
    // The figures below are read only after all syncers have ended, when they no longer change.
    for (const std::unique_ptr<SmartVolumeSyncer>& syncer : syncers)
        syncer->wait();
    for (std::unique_ptr<SmartVolumeSyncer>& syncer : syncers) {
        addStatistic(kStatBytesCopied, static_cast<uint64_t>(syncer->getBytesCopied()));
        addStatistic(kStatApplicationSize, static_cast<uint64_t>(syncer->getApplicationSize()));
        addStatistic(kStatApplicationReservedSize, static_cast<uint64_t>(syncer->getApplicationReservedSize()));
        if (code == kStagingDiskFull)
            setFreezeRestartHint(syncer->getVolumeSetUuid(), 0);
        // The outcome must be handed over before reset() destroys the syncer.
        handCopyOutcomeTo(*this, *syncer);
        syncer.reset();
    }
    syncers.clear();
    // Both copies of the total become the total space, as updateStats leaves them; the counters only add, and the
    // difference wraps round to exactly the value wanted.
    const uint64_t* statistics = getStatistics();
    // With a reserved size of 100 and a device size of 300, the unsigned difference is 2^64 - 200;
    // adding it to 300 wraps to 100.
    addStatistic(kStatDeviceSize, statistics[kStatApplicationReservedSize] - statistics[kStatDeviceSize]);
    addStatistic(kStatAllocatedDeviceSize,
                 statistics[kStatApplicationReservedSize] - statistics[kStatAllocatedDeviceSize]);
}

int DasBackupService::syncStagingVolumes_Impl(ExecutionResult& result)
{
    if (getMode() != kModeOutOfBand) {
        LOG_INFO("syncStagingVolumes in INBAND configuration");
        return updateStats();
    }
    LOG_INFO("syncStagingVolumes in OUT-OF-BAND configuration");
    int code = 0;
    Syncers syncers;
    for (const std::shared_ptr<BackupVolumeSet>& volumeSet : getVolumeSets()) {
        code = startSyncers(volumeSet, syncers);
        if (code != 0)
            break;
    }
    // The first pass runs also after a failure to start, so that the syncers already running are polled once.
    code = waitForSyncers(result, syncers, code);
    collectSyncers(code, syncers);
    return code;
}

// Exports one volume set after another and stops at the first failure, returning its code. Sets
// exported before that are not undone here.
int DasBackupService::exportStagingVolumes_Impl(ExecutionResult&)
{
    if (getMode() != kModeOutOfBand) {
        LOG_INFO("exportStagingVolumes in INBAND configuration");
        return 0;
    }
    LOG_INFO("exportStagingVolumes in OUT-OF-BAND configuration");
    for (const std::shared_ptr<BackupVolumeSet>& volumeSet : getVolumeSets()) {
        LOG_INFO("Exporting staging volumes of volume set with uuid %s ", volumeSet->getUuid());
        if (int code = volumeSet->exportVolumes(); code != 0) {
            LOG_WARN("exportStagingVolumes_Impl failed exporting volumes for volumeset %s, err %d",
                     volumeSet->getUuid(), code);
            return code;
        }
    }
    return 0;
}
