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
#include "hostagents/zurozira/syncers/job_entity.h"
#include "hostagents/zurozira/syncers/vss_backup_smart_volume_syncer.h"
#include "hostagents/zurozira/vss/backup/vss_backup_service.h"
#include "hostagents/zurozira/vss/restore/app_service.h"

#include "rux/common/utils/string_utils.h"

namespace {

constexpr const char* kVolumeEntityType = "vssvolume";

// Now as a FILETIME value: 100-nanosecond ticks since 1601.
uint64_t fileTimeNow()
{
    constexpr uint64_t kTicksFrom1601To1970 = 116444736000000000ull;
    const auto since1970 = platform::clock().now().time_since_epoch();
    return kTicksFrom1601To1970 +
           static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since1970).count() / 100);
}

} // namespace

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
    if (inBand() && disableTalVssProvider()) {
        LOG_INFO("VssOOBAppBackupHandler::syncStagingVolumes InBand application with TalVssProvider disabled");
        backupComplete(true);
        return recordLiveVolumeSizes("VssOOBAppBackupHandler::syncStagingVolumes",
                                     "VssOOBAppBackupHandler::syncStagingVolumes", false);
    }
    LOG_INFO("VssOOBAppBackupHandler::syncStagingVolumes in OUT-OF-BAND configuration ");

    int code = 0;
    // The auxiliary system volumes and the change tracking of other cluster nodes are not copied by this agent:
    // such a job fails rather than report a backup without them.
    for (const std::shared_ptr<BackupVolumeSet>& volumeSet : service->getVolumeSets())
        if (code == 0 && volumeSet && !volumeSet->getAdditionalEntities().empty())
            code = stepNotAvailable("syncAuxVolume");
    for (const std::shared_ptr<Application>& application : service->getApplications())
        if (code == 0 && application && isSqlServerOrHyperVApp(application))
            code = stepNotAvailable("fetchRemoteBitmaps");

    bool ignoreCbt = false;
    if (code == 0 && !changeTracker->synchronizeBitmaps(fileTimeNow())) {
        LOG_INFO("VssOOBAppBackupHandler::syncStagingVolumes: change tracking could not be brought up to date; the "
                 "copy reads every block");
        ignoreCbt = true;
    }
    std::string connectorOptions;
    const bool disableLowSplash = getOptionValue(service->getPolicyOptions(), "connectoroptions", connectorOptions) &&
                                  connectorOptions.find("disable-low-splash") != std::string::npos;

    Syncers syncers;
    for (const std::shared_ptr<BackupVolumeSet>& volumeSet : service->getVolumeSets()) {
        if (code != 0)
            break;
        if (volumeSet)
            code = startSyncers(volumeSet, ignoreCbt, disableLowSplash, syncers);
    }
    if (code == 0)
        code = pollSyncers(result, syncers);

    if (code == 0) {
        deleteTrackingBitmaps(0);
        backupComplete(true);
    } else {
        for (const std::unique_ptr<VssBackupSmartVolumeSyncer>& syncer : syncers)
            syncer->requestStop();
        deleteTrackingBitmaps(1);
        backupComplete(false);
    }
    collectSyncers(syncers);
    return code;
}

int VssOOBAppBackupHandler::startSyncers(const std::shared_ptr<BackupVolumeSet>& volumeSet, bool ignoreCbt,
                                         bool disableLowSplash, Syncers& syncers)
{
    LOG_DEBUG("Syncing staging volumes of volume set with uuid %s ", volumeSet->getUuid());
    std::vector<SyncerVolumeMetadataMap> maps;
    volumeSet->getSyncerVolumeMetadataMaps(maps);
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
        const bool fileMode = getApplicationFilesOnVolume(volume, applications, appFiles, true);
        std::vector<std::string> excludes;
        std::vector<std::string> patterns;
        if (!fileMode) {
            for (const std::shared_ptr<AppService>& appService : appServices) {
                if (!appService)
                    continue;
                for (std::string& entry : appService->getExcludeFileList(applications, volume)) {
                    if (entry.find('*') != std::string::npos)
                        patterns.push_back(std::move(entry));
                    else
                        excludes.push_back(std::move(entry));
                }
            }
        }
        const bool lowSplash = !appFiles.empty() && !disableLowSplash;

        std::string mountPoint;
        std::vector<std::string> options;
        for (const std::string& text : map.getEntityXmls()) {
            const ManagedEntity entity(text);
            std::shared_ptr<Application> owner;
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

int VssOOBAppBackupHandler::pollSyncers(ExecutionResult& result, Syncers& syncers)
{
    if (syncers.empty())
        return 0;
    int code = 0;
    bool running = true;
    while (code == 0 && running) {
        platform::clock().sleepFor(kCopyPollInterval);
        running = false;
        int32_t progress = 0;
        uint64_t bytes = 0;
        double duration = 0;
        for (const std::unique_ptr<VssBackupSmartVolumeSyncer>& syncer : syncers) {
            ExecutionResult polled = syncer->getExecutionResult();
            if (polled.getStatus() == ExecutionResult::kStatusFailed) {
                // A failure without a code of its own still fails the job.
                code = polled.getErrorCode() != 0 ? polled.getErrorCode() : kStepNotAvailable;
                LOG_WARN("VssOOBAppBackupHandler::syncStagingVolumes: syncer of volume set %s failed, err %d",
                         syncer->getVolumeSetUuid(), code);
                if (!polled.getMessage().empty())
                    service->setErrorMsg(polled.getMessage());
                if (!polled.getWarning().empty())
                    service->setWarningMsg(polled.getWarning());
                break;
            }
            if (polled.getStatus() == ExecutionResult::kStatusUnset) {
                progress += polled.getProgress();
                running = true;
            } else {
                progress += 100;
            }
            bytes += polled.getBytesCopied();
            duration += polled.getDuration();
        }
        const size_t count = syncers.size();
        progress /= static_cast<int32_t>(count);
        bytes /= count;
        duration /= static_cast<double>(count);
        result.setProgress(progress);
        if (bytes != 0)
            result.setDataCopied(bytes, duration);

        SessionContext* session = service->getSession();
        if (!session)
            continue;
        if (session->isCancelled()) {
            LOG_WARN("VssOOBAppBackupHandler:%s cancel requested", "VssOOBAppBackupHandler::syncStagingVolumes");
            code = kJobCancelled;
        } else if (MevEngineMessenger* messenger = session->getMessenger(); messenger && messenger->isJobEnd()) {
            LOG_WARN("VssBackupService::syncStagingVolumes_Impl - Inside while loop, job has terminated");
            code = kJobTerminated;
        }
    }
    return code;
}

void VssOOBAppBackupHandler::collectSyncers(Syncers& syncers)
{
    for (const std::unique_ptr<VssBackupSmartVolumeSyncer>& syncer : syncers)
        syncer->wait();
    for (std::unique_ptr<VssBackupSmartVolumeSyncer>& syncer : syncers) {
        service->addStatistic(kStatBytesCopied, static_cast<uint64_t>(syncer->getBytesCopied()));
        const std::vector<std::string> files = syncer->getFileList();
        if (!files.empty()) {
            for (const std::string& file : files) {
                const uint64_t size = getFileSpecSize(platform::fromUtf8(file));
                service->addStatistic(BackupService::kStatApplicationSize, size);
                service->addStatistic(BackupService::kStatApplicationReservedSize, size);
            }
        } else {
            service->addStatistic(BackupService::kStatApplicationSize,
                                  static_cast<uint64_t>(syncer->getApplicationSize()));
            service->addStatistic(BackupService::kStatApplicationReservedSize,
                                  static_cast<uint64_t>(syncer->getApplicationReservedSize()));
        }
        AgentEventList events;
        for (const SyncerEvent& event : syncer->getEvents())
            events.push_back(AgentEvent{event.type, event.id, event.text});
        service->addEvents(events);
        syncer.reset();
    }
    syncers.clear();
}
