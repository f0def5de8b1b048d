// The out-of-band copy step: one copy engine per staging volume, all at once, polled each second for the job's
// progress, the job's cancellation and the appliance's end of the job; then the writers learn how it ended.
#include "hostagents/zurozira/vss/backup/vss_oob_app_backup_handler.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/agent_event.h"
#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/aux/file_change_tracker.h"
#include "hostagents/zurozira/jobs/backup/backup_statistics.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/backup_volume_set.h"
#include "hostagents/zurozira/model/managed_entity.h"
#include "hostagents/zurozira/model/records/syncer_volume_metadata_map.h"
#include "hostagents/zurozira/session/execution_result.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/syncers/copy_outcome.h"
#include "hostagents/zurozira/syncers/job_entity.h"
#include "hostagents/zurozira/syncers/vss_backup_smart_volume_syncer.h"
#include "hostagents/zurozira/vss/backup/vss_backup_service.h"
#include "hostagents/zurozira/vss/restore/app_service.h"

#include "rux/common/utils/string_utils.h"

namespace {

// An entity of this type stands for a volume: in startSyncers its staging mount point outranks
// that of other entities, and its item options are not passed to the copy engine.
constexpr const char* kVolumeEntityType = "vssvolume";

// Now as a FILETIME value: 100-nanosecond ticks since 1601.
uint64_t fileTimeNow()
{
    // The distance between the two epochs in 100-nanosecond ticks. The start of 1970 therefore
    // gives exactly this number, and one second later is 1,000,000,000 / 100 = 10,000,000 more.
    constexpr uint64_t kTicksFrom1601To1970 = 116444736000000000ull;
    const auto since1970 = platform::clock().now().time_since_epoch();
    return kTicksFrom1601To1970 +
           static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since1970).count() / 100);
}

} // namespace

// The source volume serves just to find the files open for writing, so it must be the name that
// this scan knows. The requestor is the handler's own, shared by all engines of the job.
std::unique_ptr<VssBackupSmartVolumeSyncer> VssOOBAppBackupHandler::makeSyncer(
    const std::shared_ptr<BackupVolumeSet>& volumeSet, const SyncerVolumeMetadataMap& map,
    const std::string& sourceVolume, const std::string& mountPoint, const std::vector<std::string>& options)
{
    return std::make_unique<VssBackupSmartVolumeSyncer>(
        volumeSet, map, "", "", service->getPolicyOptions(), requestor, getFilesOpenForWriteOnVolume(sourceVolume),
        service->getSession(), service->isNoUnmount(), mountPoint, options);
}

int VssOOBAppBackupHandler::syncStagingVolumes(ExecutionResult& result)
{
    // No copy engine runs in this case: the writers are told of success, and the step returns the
    // code of the size recording.
    if (inBand() && disableTalVssProvider()) {
        LOG_INFO("VssOOBAppBackupHandler::syncStagingVolumes InBand application with TalVssProvider disabled");
        backupComplete(true);
        return recordLiveVolumeSizes("VssOOBAppBackupHandler::syncStagingVolumes",
                                     "VssOOBAppBackupHandler::syncStagingVolumes", false);
    }
    LOG_INFO("VssOOBAppBackupHandler::syncStagingVolumes in OUT-OF-BAND configuration ");

    int code = 0;
    bool ignoreCbt = false;
    // Neither this failure nor the next one ends the job. Each sets the same flag, which makes the
    // engines ignore change tracking, because a block missing from incomplete tracking would be
    // missing from the backup too. The remote bitmaps are fetched even if the local ones already
    // failed.
    if (!changeTracker->synchronizeBitmaps(fileTimeNow())) {
        LOG_INFO("VssOOBAppBackupHandler::syncStagingVolumes: change tracking could not be brought up to date; the "
                 "copy reads every block");
        ignoreCbt = true;
    }
    if (!fetchRemoteBitmaps()) {
        LOG_WARN("VssOOBAppBackupHandler::syncStagingVolumes: the changes other cluster nodes made are not all known; "
                 "the copy reads every block");
        ignoreCbt = true;
    }
    std::string connectorOptions;
    // The option is looked up first, since that call fills the string searched after it; without
    // the option, low splash stays allowed.
    const bool disableLowSplash = getOptionValue(service->getPolicyOptions(), "connectoroptions", connectorOptions) &&
                                  connectorOptions.find("disable-low-splash") != std::string::npos;

    Syncers syncers;
    // The first error stops the loop, but engines opened for earlier volume sets stay in the list,
    // and the failure branch below stops them.
    for (const std::shared_ptr<BackupVolumeSet>& volumeSet : service->getVolumeSets()) {
        if (code != 0)
            break;
        if (volumeSet)
            code = startSyncers(volumeSet, ignoreCbt, disableLowSplash, syncers);
    }
    if (code == 0) {
        std::vector<PolledCopy> copies;
        // Each callback refers to a pointer inside the list of syncers, so that list must not
        // grow, shrink or be cleared until pollCopies has returned.
        for (const std::unique_ptr<VssBackupSmartVolumeSyncer>& syncer : syncers)
            copies.push_back({[&syncer] { return syncer->getExecutionResult(); },
                              "volume set " + syncer->getVolumeSetUuid()});
        code = pollCopies(result, copies, "VssOOBAppBackupHandler::syncStagingVolumes", "syncStagingVolumes_Impl");
    }

    if (code == 0) {
        // Reached only when every volume copy succeeded. The code of the system volume copy then
        // replaces the zero and decides both what the writers hear and what the step returns.
        deleteTrackingBitmaps(0);
        resetClusterMonitorResources();
        pruneRemoteTracking();
        code = syncAuxVolume(result);
        // A job whose system volumes were not copied fails: its writers must not take it as a backup (and, say,
        // truncate their logs).
        backupComplete(code == 0);
    } else {
        // All engines are asked to stop before any is waited for, so they can wind down side by
        // side; collectSyncers below then waits for each in turn.
        for (const std::unique_ptr<VssBackupSmartVolumeSyncer>& syncer : syncers)
            syncer->requestStop();
        deleteTrackingBitmaps(1);
        backupComplete(false);
    }
    // Runs after success and failure alike, so engines that were stopped early also hand over
    // their figures and outcome.
    collectSyncers(syncers);
    return code;
}

// Opens one engine for each volume map of the set and returns at the first error. An engine joins
// the list only once open() has succeeded; one that fails is destroyed here, while those opened
// before it are left for the caller to stop and collect.
int VssOOBAppBackupHandler::startSyncers(const std::shared_ptr<BackupVolumeSet>& volumeSet, bool ignoreCbt,
                                         bool disableLowSplash, Syncers& syncers)
{
    LOG_DEBUG("Syncing staging volumes of volume set with uuid %s ", volumeSet->getUuid());
    std::vector<SyncerVolumeMetadataMap> maps;
    if (int code = volumeSet->getSyncerVolumeMetadataMaps(maps)) {
        LOG_WARN("Failed fetching syncer volume metadata maps, err %d ", code);
        return code;
    }
    // A failure here ends the step only if the set has no staging volumes; otherwise it is logged
    // and the copy goes ahead.
    if (int code = volumeSet->computeLogicalVolumeMetadata()) {
        LOG_INFO("VssOOBAppBackupHandler::syncStagingVolumes - Failed saving logical volume metadata for volume set "
                 "with uuid %s, err %d ",
                 volumeSet->getUuid(), code);
        if (volumeSet->getStagingVolumes().empty())
            return code;
    }
    const ApplicationList applications = service->getApplications();
    for (const SyncerVolumeMetadataMap& map : maps) {
        // The source volume by the name the applications and the open-file scan use for it.
        std::string volume = findVssVolumeName(map);
        if (volume.empty())
            volume = map.getVolumeDetails().getMountPoint();

        std::vector<std::string> appFiles;
        // In file mode the engine gets an explicit list of files to copy, so the exclude lists are
        // not gathered at all.
        const bool fileMode = getApplicationFilesOnVolume(volume, applications, appFiles, true);
        std::vector<std::string> excludes;
        std::vector<std::string> patterns;
        if (!fileMode) {
            for (const std::shared_ptr<AppService>& appService : appServices) {
                if (!appService)
                    continue;
                for (std::string& entry : appService->getExcludeFileList(applications, volume)) {
                    // Entries with a wildcard and plain paths take different routes:
                    // "C:\logs\*.tmp" becomes part of an option text, while "C:\logs\old.tmp" goes
                    // to the engine as a prune path.
                    if (entry.find('*') != std::string::npos)
                        patterns.push_back(std::move(entry));
                    else
                        excludes.push_back(std::move(entry));
                }
            }
        }
        // Tests the list, not fileMode, so application files found on a volume that is not copied
        // in file mode also turn this on.
        const bool lowSplash = !appFiles.empty() && !disableLowSplash;

        std::string mountPoint;
        std::vector<std::string> options;
        for (const std::string& text : map.getEntityXmls()) {
            const ManagedEntity entity(text);
            std::shared_ptr<Application> owner;
            // Entities are matched to applications by name, and the first match wins. An entity
            // without an application adds neither options nor a mount point.
            for (const std::shared_ptr<Application>& application : applications)
                if (application && application->getName() == entity.getName()) {
                    owner = application;
                    break;
                }
            if (!owner)
                continue;
            const std::string itemOptions = owner->getBackupItem().getOptions();
            if (entity.getType() != kVolumeEntityType)
                options.push_back(itemOptions);
            std::string requested;
            // The first mount point found is kept, except that a volume entity replaces it. If two
            // applications ask for "E:\a" and "E:\b", "E:\a" stays; a volume entity asking for
            // "E:\v" then changes it to "E:\v", and later applications no longer alter that.
            if ((mountPoint.empty() || entity.getType() == kVolumeEntityType) &&
                getOptionValue(itemOptions, "stagingdiskmountpoint", requested))
                mountPoint = requested;
        }
        if (mountPoint.empty())
            mountPoint = service->getStagingDiskMountPoint();
        if (!patterns.empty()) {
            std::string joined;
            for (const std::string& pattern : patterns)
                joined += (joined.empty() ? "" : ",") + pattern;
            // The patterns "*.tmp" and "*.bak" become the single option
            // "excludepatterns#*.tmp,*.bak". It must be added before makeSyncer, which is where
            // the options are handed over.
            options.push_back("excludepatterns#" + joined);
        }

        std::unique_ptr<VssBackupSmartVolumeSyncer> syncer = makeSyncer(volumeSet, map, volume, mountPoint, options);
        syncer->setLowSplash(lowSplash);
        if (fileMode) {
            syncer->setFileList(appFiles);
        } else if (!excludes.empty()) {
            for (const std::string& file : excludes)
                LOG_INFO("VssOOBAppBackupHandler::syncStagingVolumes - Exclude File %s for volume %s", file,
                         volumeSet->getUuid());
            syncer->setExtraPrunePaths(excludes);
        }
        // These settings come before open(), which is the last call made on the engine before
        // pollCopies starts asking for its result.
        syncer->setLastBackupDate(static_cast<int64_t>(lastConsistencyPoint));
        syncer->setIgnoreCbt(ignoreCbt);
        if (!remoteBitmapDir.empty())
            syncer->setBitmapDir(platform::toUtf8(remoteBitmapDir));
        if (int code = syncer->open()) {
            LOG_WARN("Failed syncing volumes, err %d ", code);
            return code;
        }
        syncers.push_back(std::move(syncer));
    }
    return 0;
}

// Polls all copies in rounds until none is running or a code is set, and reports their average to
// the job. It returns zero only if every copy ended without failing and no cancel or job end was
// seen.
int VssOOBAppBackupHandler::pollCopies(ExecutionResult& result, const std::vector<PolledCopy>& copies,
                                       const char* step, const char* serviceStep)
{
    // Besides saving a pointless wait, this keeps the averages below from dividing by zero.
    if (copies.empty())
        return 0;
    int code = 0;
    bool running = true;
    while (code == 0 && running) {
        platform::clock().sleepFor(kCopyPollInterval);
        running = false;
        int32_t progress = 0;
        uint64_t bytes = 0;
        double duration = 0;
        for (const PolledCopy& copy : copies) {
            // All fields are read from one local copy, so the status, progress and byte count of a
            // round come from the same call.
            ExecutionResult polled = copy.result();
            if (polled.getStatus() == ExecutionResult::kStatusFailed) {
                // A failure without a code of its own still fails the job.
                code = polled.getErrorCode() != 0 ? polled.getErrorCode() : kStepNotAvailable;
                LOG_WARN("%s: syncer of %s failed, err %d", std::string(step), copy.what, code);
                if (!polled.getMessage().empty())
                    service->setErrorMsg(polled.getMessage());
                if (!polled.getWarning().empty())
                    service->setWarningMsg(polled.getWarning());
                break;
            }
            // An unset status means that the copy is still running. Any other status that is not a
            // failure counts as finished, at a full 100 whatever progress it last reported.
            if (polled.getStatus() == ExecutionResult::kStatusUnset) {
                progress += polled.getProgress();
                running = true;
            } else {
                progress += 100;
            }
            bytes += polled.getBytesCopied();
            duration += polled.getDuration();
        }
        const size_t count = copies.size();
        // Copies at 100, 50 and 30 give 180 / 3 = 60. The division rounds down, so 100, 100 and 99
        // give 99, and the job does not show 100 while one copy is still short of it.
        progress /= static_cast<int32_t>(count);
        bytes /= count;
        duration /= static_cast<double>(count);
        result.setProgress(progress);
        // Until some bytes have been copied, the job's figure is left alone instead of being set
        // to zero.
        if (bytes != 0)
            result.setDataCopied(bytes, duration);

        SessionContext* session = service->getSession();
        if (!session)
            continue;
        // Also checked in the round in which a copy failed or the last one finished, so a cancel
        // or job end seen then replaces the code of that round. If both are present, the cancel
        // wins.
        if (session->isCancelled()) {
            LOG_WARN("VssOOBAppBackupHandler:%s cancel requested", std::string(step));
            code = kJobCancelled;
        } else if (MevEngineMessenger* messenger = session->getMessenger(); messenger && messenger->isJobEnd()) {
            LOG_WARN("VssBackupService::%s - Inside while loop, job has terminated", std::string(serviceStep));
            code = kJobTerminated;
        }
    }
    return code;
}

void VssOOBAppBackupHandler::addCopyFigures(int64_t bytes, const std::vector<std::string>& files,
                                            int64_t applicationSize, int64_t reservedSize)
{
    // The count is cast to unsigned, so callers must pass zero or more; -1 would turn into
    // 18446744073709551615.
    service->addStatistic(kStatBytesCopied, static_cast<uint64_t>(bytes));
    // Without a file list the two sizes passed in are recorded. With one they are ignored, and the
    // size of each listed file goes into both statistics.
    if (files.empty()) {
        service->addStatistic(BackupService::kStatApplicationSize, static_cast<uint64_t>(applicationSize));
        service->addStatistic(BackupService::kStatApplicationReservedSize, static_cast<uint64_t>(reservedSize));
        return;
    }
    for (const std::string& file : files) {
        const uint64_t size = getFileSpecSize(platform::fromUtf8(file));
        service->addStatistic(BackupService::kStatApplicationSize, size);
        service->addStatistic(BackupService::kStatApplicationReservedSize, size);
    }
}

void VssOOBAppBackupHandler::collectSyncers(Syncers& syncers)
{
    // Every engine is waited for before any figure is read, so the numbers below are final.
    for (const std::unique_ptr<VssBackupSmartVolumeSyncer>& syncer : syncers)
        syncer->wait();
    for (std::unique_ptr<VssBackupSmartVolumeSyncer>& syncer : syncers) {
        addCopyFigures(syncer->getBytesCopied(), syncer->getFileList(), syncer->getApplicationSize(),
                       syncer->getApplicationReservedSize());
        // The outcome is taken while the engine still exists; it is destroyed right after, before
        // the next one is handled. An empty list passes through without effect, as when the first
        // engine failed to open.
        handCopyOutcomeTo(*service, *syncer);
        syncer.reset();
    }
    syncers.clear();
}
