#include "hostagents/zurozira/vss/restore/service/vss_oob_app_restore_handler.h"

#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/records/syncer_volume_metadata_map.h"
#include "hostagents/zurozira/model/restore_volume_set.h"
#include "hostagents/zurozira/session/execution_result.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/syncers/job_entity.h"
#include "hostagents/zurozira/syncers/copy_outcome.h"
#include "hostagents/zurozira/syncers/vss_restore_smart_volume_syncer.h"
#include "hostagents/zurozira/vss/restore/service/vss_restore_service.h"

#include <chrono>

namespace {

constexpr std::chrono::milliseconds kPollInterval{1000};

using Syncers = std::vector<std::unique_ptr<VssRestoreSmartVolumeSyncer>>;

// Holds the started copies for the one call: whatever way the call leaves, a copy still running is told to stop
// and every copy's thread has ended before the copies go (a syncer must not outlive its thread's wait).
class StartedCopies {
public:
    StartedCopies() = default;
    StartedCopies(const StartedCopies&) = delete;
    StartedCopies& operator=(const StartedCopies&) = delete;
    ~StartedCopies()
    {
        if (!collected_) {
            stop();
            collect();
        }
    }

    void add(std::unique_ptr<VssRestoreSmartVolumeSyncer> syncer) { syncers_.push_back(std::move(syncer)); }
    const Syncers& all() const { return syncers_; }
    void stop()
    {
        for (const std::unique_ptr<VssRestoreSmartVolumeSyncer>& syncer : syncers_)
            syncer->requestStop();
    }
    // Waits for every copy, in start order.
    void collect()
    {
        collected_ = true;
        for (const std::unique_ptr<VssRestoreSmartVolumeSyncer>& syncer : syncers_)
            syncer->wait();
    }

private:
    Syncers syncers_;
    bool collected_ = false;
};

} // namespace

std::unique_ptr<VssRestoreSmartVolumeSyncer>
VssOOBAppRestoreHandler::makeSyncer(const std::shared_ptr<VolumeSet>& volumeSet, const SyncerVolumeMetadataMap& map,
                                    const std::vector<std::string>& files)
{
    // The VSS restore reaches no network path: no share account.
    return std::make_unique<VssRestoreSmartVolumeSyncer>(volumeSet, map, "", "", service_->getPolicyOptions(), files,
                                                         service_->getSession());
}

int VssOOBAppRestoreHandler::syncLiveVolumesFromStagingVolumes(ExecutionResult&)
{
    LOG_INFO("VssOOBAppRestoreHandler::syncLiveVolumesFromStagingVolumes in OUT-OF-BAND configuration ");
    const ApplicationList apps = service_->getApplications();
    const bool lowSplash = service_->getUseVssRestore();
    const bool failOnFileError = requiresFailOnFileError(apps);
    // A database or virtual machine comes back from its own files only; the other applications' volumes are
    // copied whole when their services list nothing.
    const bool filesOnly = !apps.empty() && apps.front() &&
                           (apps.front()->getType() == VssWriterNames::kHyperVWriter ||
                            apps.front()->getType() == VssWriterNames::kSqlServerWriter);

    int err = 0;
    StartedCopies copies;
    for (const std::shared_ptr<RestoreVolumeSet>& volumeSet : service_->getVolumeSets()) {
        if (!volumeSet)
            continue;
        LOG_DEBUG("VssRestoreService: Syncing volumes of volume set with uuid %s ", volumeSet->getUuid());
        std::vector<SyncerVolumeMetadataMap> maps;
        err = volumeSet->getSyncerVolumeMetadataMaps(maps);
        if (err != 0) {
            LOG_WARN("Failed fetching syncer volume metadata maps, err %d ", err);
            break;
        }
        for (const SyncerVolumeMetadataMap& map : maps) {
            std::vector<std::string> files;
            if (!collectRestoreFiles(map, apps, files)) {
                err = kUnclassified;
                LOG_WARN("VssRestoreService: a file to restore to %s of volume set %s was refused, nothing more is "
                         "copied",
                         map.getVolumeDetails().getMountPoint(), volumeSet->getUuid());
                break;
            }
            if (filesOnly && files.empty()) {
                LOG_INFO("VssRestoreService: No files to restore from %s", map.getVolumeDetails().getMountPoint());
                continue;
            }
            std::unique_ptr<VssRestoreSmartVolumeSyncer> syncer = makeSyncer(volumeSet, map, files);
            syncer->setLowSplash(lowSplash);
            syncer->setFailOnFileError(failOnFileError);
            if (int r = syncer->open(); r != 0) {
                err = r;
                LOG_WARN("VssRestoreService: Failed Syncing volumes of volume set with uuid %s, err %d ",
                         volumeSet->getUuid(), r);
                break;
            }
            copies.add(std::move(syncer));
        }
        if (err != 0)
            break;
    }

    bool stop = err != 0;
    bool running = true;
    while (!stop && running) {
        platform::clock().sleepFor(kPollInterval);
        running = false;
        for (const std::unique_ptr<VssRestoreSmartVolumeSyncer>& syncer : copies.all()) {
            const ExecutionResult polled = syncer->getExecutionResult();
            if (polled.getStatus() == ExecutionResult::kStatusFailed) {
                // A copy that failed without a code of its own must not pass for a restore.
                err = polled.getErrorCode() != 0 ? polled.getErrorCode() : kUnclassified;
                LOG_WARN("VssOOBAppRestoreHandler::syncLiveVolumesFromStagingVolumes - the copy of volume set %s "
                         "failed, err %d",
                         syncer->getVolumeSetUuid(), err);
                // What the copy said of its failure (a full restore target, say) is the job's to tell.
                if (!polled.getMessage().empty())
                    service_->setErrorMsg(polled.getMessage());
                break;
            }
            if (polled.getStatus() == ExecutionResult::kStatusUnset)
                running = true;
        }
        SessionContext* session = service_->getSession();
        if (session && session->isCancelled()) {
            LOG_WARN("VssOOBAppRestoreHandler:%s cancel requested",
                     "VssOOBAppRestoreHandler::syncLiveVolumesFromStagingVolumes");
            err = kJobCancelled;
        }
        stop = err != 0;
    }
    if (stop)
        copies.stop();
    copies.collect();
    // A file the copy could not write back is no part of the restore: the reply names it, as a backup's does.
    for (const std::unique_ptr<VssRestoreSmartVolumeSyncer>& syncer : copies.all())
        handCopyOutcomeTo(*service_, *syncer);
    return err;
}

bool VssOOBAppRestoreHandler::collectRestoreFiles(const SyncerVolumeMetadataMap& map, const ApplicationList& apps,
                                                  std::vector<std::string>& files)
{
    files.clear();
    const std::string volumeRoot = map.getVolumeDetails().getMountPoint();
    const std::string sourceVolume = findVssVolumeName(map);
    if (volumeRoot.empty() || sourceVolume.empty())
        return true;
    for (const std::shared_ptr<AppService>& appService : appServices_) {
        // A service that leaves an entry out of its list says why in its error text.
        const std::string errorBefore = appService->getErrorMsg();
        std::vector<std::string> listed =
            appService->getRestoreFileListForApplications(apps, volumeRoot, sourceVolume, true);
        if (appService->getErrorMsg() != errorBefore) {
            service_->setErrorMsg(appService->getErrorMsg());
            files.clear();
            return false;
        }
        files.insert(files.end(), listed.begin(), listed.end());
    }
    return true;
}

bool VssOOBAppRestoreHandler::requiresFailOnFileError(const ApplicationList& apps)
{
    for (const std::shared_ptr<Application>& application : apps) {
        if (!application)
            continue;
        const std::string type = application->getType();
        if (type == VssWriterNames::kSqlServerWriter || type == VssWriterNames::kExchangeWriter ||
            type == VssWriterNames::kExchangeReplicaWriter || type == VssWriterNames::kHyperVWriter ||
            type == VssWriterNames::kSharePointWriter)
            return true;
    }
    return false;
}
