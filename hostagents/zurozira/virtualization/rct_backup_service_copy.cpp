// The copy of the machine's files onto the staging volumes and what follows it: the checkpoint becomes the reference
// point of the next job's incremental copy, or goes.
#include "hostagents/zurozira/virtualization/rct_backup_service.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/cluster/cluster_comm.h"
#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"
#include "hostagents/zurozira/hyperv/vhd_utils.h"
#include "hostagents/zurozira/hyperv/virtual_machine_snapshot.h"
#include "hostagents/zurozira/jobs/aux/file_change_tracker.h"
#include "hostagents/zurozira/jobs/backup/backup_statistics.h"
#include "hostagents/zurozira/model/backup_volume_set.h"
#include "hostagents/zurozira/model/records/staging_volume_details.h"
#include "hostagents/zurozira/model/records/syncer_volume_metadata_map.h"
#include "hostagents/zurozira/session/execution_result.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/syncers/job_entity.h"
#include "hostagents/zurozira/syncers/vss_backup_smart_volume_syncer.h"
#include "hostagents/zurozira/virtualization/syncer_pass.h"
#include "rux/common/utils/string_utils.h"

#include <chrono>

namespace {

// Since the wait sleeps before it looks, even a copy that ends at once takes one full interval,
// and a cancel can go unnoticed for about as long.
constexpr std::chrono::milliseconds kRctCopyPollInterval{1000};
constexpr const char* kRctSyncStep = "RctBackupService::syncStagingVolumes_Impl";

bool isRctSeparator(char c) { return c == '\\' || c == '/'; }

// A volume name as compared with the files' volumes: runs of separators made one, and a trailing one dropped unless
// the text is a drive root ("C:\").
std::string normaliseVolumeName(const std::string& name)
{
    // Meant for comparison alone, as the result may no longer open as a path: "\\?\Volume{1}\"
    // becomes "\?\Volume{1}". Both sides of a comparison must therefore go through here.
    std::string out;
    for (char c : name) {
        if (isRctSeparator(c) && !out.empty() && isRctSeparator(out.back()))
            continue;
        out += c;
    }
    // Tested after runs were collapsed, so that "C:\\" has already become the three characters
    // "C:\" and keeps its separator. "D:\vm\" is longer and loses it; a lone separator stays
    // because of the size check below.
    const bool driveRoot = out.size() == 3 && out[1] == ':' && isRctSeparator(out[2]);
    if (!driveRoot && out.size() > 1 && isRctSeparator(out.back()))
        out.pop_back();
    return out;
}

} // namespace

// Gives the syncer only what is the same for the whole job plus its volume's map. The file list,
// the change identifier and the mount setting are added by startSyncers before it opens the
// syncer, so an override need not set them.
std::unique_ptr<VssBackupSmartVolumeSyncer> RctBackupService::makeSyncer(
    const std::shared_ptr<BackupVolumeSet>& volumeSet, const SyncerVolumeMetadataMap& map)
{
    return std::make_unique<VssBackupSmartVolumeSyncer>(volumeSet, map, "", "", getPolicyOptions(), nullptr,
                                                        std::vector<std::string>(), getSession(), isNoUnmount(), "",
                                                        std::vector<std::string>());
}

// Opens the syncers of all volume sets first and only then polls them together, so the volumes are
// copied side by side. Every outcome, including a missing application, passes through the same
// ending: wait, settle the checkpoint, add the statistics.
int RctBackupService::syncStagingVolumes_Impl(ExecutionResult& result)
{
    LOG_INFO("RctBackupService::syncStagingVolumes_Impl: Syncing staging volumes for backup");
    std::string connectorOptions;
    // Low splash is on by default: only a "connectoroptions" value that contains
    // "disable-low-splash", in exactly this case, turns it off. A missing option leaves it on.
    const bool lowSplash = !(getOptionValue(getPolicyOptions(), "connectoroptions", connectorOptions) &&
                             connectorOptions.find("disable-low-splash") != std::string::npos);

    // Stays 1 when there is an application but no volume set, so that a job with nothing to copy
    // does not pass as a success.
    int code = 1;
    Syncers syncers;
    if (!getApplication()) {
        LOG_WARN("%s: no VM was accepted for this job", kRctSyncStep);
        code = kVmNotFound;
    } else if (!getVolumeSets().empty()) {
        code = 0;
        for (const std::shared_ptr<BackupVolumeSet>& volumeSet : getVolumeSets()) {
            // A set that failed to start keeps later sets from starting; syncers opened before it
            // are already in the list and are stopped below.
            if (code != 0)
                break;
            code = startSyncers(volumeSet, lowSplash, syncers);
        }
        if (code == 0)
            code = waitForSyncers(result, syncers);
    }
    // All are asked to stop before the first wait, so that they wind down together instead of one
    // after the other.
    if (code != 0)
        for (const std::unique_ptr<VssBackupSmartVolumeSyncer>& syncer : syncers)
            syncer->requestStop();
    // Needed after a success too: the checkpoint must not be converted or deleted while a syncer
    // may still read the machine's files, and the byte counts read afterwards should be final.
    for (const std::unique_ptr<VssBackupSmartVolumeSyncer>& syncer : syncers)
        syncer->wait();
    backupComplete(code == 0);
    addCopyStatistics(syncers);
    return code;
}

// On a failure the syncers opened so far stay in the caller's list, and the caller must stop and
// wait for them. The one whose open failed is never added and is destroyed on return.
int RctBackupService::startSyncers(const std::shared_ptr<BackupVolumeSet>& volumeSet, bool lowSplash,
                                   Syncers& syncers)
{
    LOG_DEBUG("Syncing staging volumes of volume set with uuid %s", volumeSet->getUuid());
    std::vector<SyncerVolumeMetadataMap> maps;
    if (int code = volumeSet->getSyncerVolumeMetadataMaps(maps)) {
        LOG_WARN("Failed fetching syncer volume metadata maps, err %d", code);
        return code;
    }
    for (const SyncerVolumeMetadataMap& map : maps) {
        std::string volume = findVssVolumeName(map);
        // A map without a volume name is matched by its mount point instead.
        if (volume.empty())
            volume = map.getVolumeDetails().getMountPoint();
        const std::string wanted = normaliseVolumeName(volume);
        std::vector<std::string> files;
        // The whole map is walked because its keys are compared normalised and without case, which
        // a lookup by key would not do. If two keys differ only in such spelling, the files of
        // both are taken.
        for (const auto& [name, entries] : filesByVolume_) {
            if (!equalsNoCase(normaliseVolumeName(name), wanted))
                continue;
            for (const VmBackupFile& file : entries)
                files.push_back(platform::toUtf8(file.path));
        }
        // An empty list fails the job here, before a syncer is made, rather than leaving a staging
        // volume without its data in a backup reported as good.
        if (files.empty()) {
            LOG_WARN("%s: Error, no files found for volume %s", std::string(kRctSyncStep), volume);
            return -1;
        }
        std::unique_ptr<VssBackupSmartVolumeSyncer> syncer = makeSyncer(volumeSet, map);
        syncer->setLowSplash(lowSplash);
        syncer->setFileList(files);
        // Without a change identifier the engine still gets the option, and copies each file whole.
        syncer->setRctIds(map.getVolumeDetails().getChangeId());
        // The copy reads the live volume: the checkpoint, not a shadow copy, holds the machine still.
        syncer->setMountSnapshot(false);
        if (int code = syncer->open()) {
            LOG_WARN("Failed syncing volumes, err %d", code);
            return code;
        }
        syncers.push_back(std::move(syncer));
    }
    return 0;
}

// The loop ends when a pass reports a code or nothing runs any more. Stopping the syncers is left
// to the caller, which does so for any code but 0.
int RctBackupService::waitForSyncers(ExecutionResult& result, const Syncers& syncers)
{
    int code = 0;
    bool running = true;
    while (code == 0 && running) {
        platform::clock().sleepFor(kRctCopyPollInterval);
        const SyncerPass pass = readSyncerPass(syncers, result);
        code = pass.code;
        running = pass.running;
        if (code != 0) {
            // Empty texts are not passed on, so a message the service already holds is not wiped.
            if (!pass.failed.getMessage().empty())
                setErrorMsg(pass.failed.getMessage());
            if (!pass.failed.getWarning().empty())
                setWarningMsg(pass.failed.getWarning());
        }

        // Checked in the same round as the pass and able to replace its code: a cancel seen just
        // as the last syncer finishes still gives 5140 and not 0. Without a session only the
        // syncers can end the loop.
        SessionContext* session = getSession();
        if (!session)
            continue;
        if (session->isCancelled()) {
            LOG_WARN("%s: cancel requested", std::string(kRctSyncStep));
            code = kJobCancelled;
        } else if (MevEngineMessenger* messenger = session->getMessenger(); messenger && messenger->isJobEnd()) {
            LOG_WARN("VssBackupService::syncStagingVolumes_Impl - Inside while loop, job has terminated");
            code = kJobTerminated;
        }
    }
    return code;
}

// Runs after failed copies as well, with whatever bytes were copied by then. The size of a file is
// added to both application totals: files of 10 GB and 4 GB raise each by 14 GB. A file whose size
// cannot be read adds nothing to them.
void RctBackupService::addCopyStatistics(const Syncers& syncers)
{
    for (const std::unique_ptr<VssBackupSmartVolumeSyncer>& syncer : syncers) {
        addStatistic(kStatBytesCopied, static_cast<uint64_t>(syncer->getBytesCopied()));
        for (const std::string& file : syncer->getFileList()) {
            uint64_t size = 0;
            if (!getCompressedFileSize(platform::fromUtf8(file), &size))
                continue;
            addStatistic(kStatApplicationReservedSize, size);
            addStatistic(kStatApplicationSize, size);
        }
    }
    // The device sizes are taken from the finished total instead of being measured, hence after
    // the loop.
    copyStatistic(kStatApplicationReservedSize, kStatDeviceSize);
    copyStatistic(kStatApplicationReservedSize, kStatAllocatedDeviceSize);
}

int RctBackupService::backupComplete(bool succeeded)
{
    LOG_INFO("RctAppBackupHandler::backupComplete %s", succeeded ? "true" : "false");
    detachVirtualDisks();
    if (!checkpoint_ || checkpointSettled_) {
        LOG_WARN("RctBackupService::backupComplete: this job holds no checkpoint to convert or delete");
        return 0;
    }
    // Set before Hyper-V is called, so that neither a second call nor deleteUnconvertedCheckpoint
    // touches this checkpoint again, whatever the outcome below.
    checkpointSettled_ = true;
    const VirtualMachineSnapshot& checkpoint = *checkpoint_;
    std::shared_ptr<HypervManagementService> hyperv = HypervManagementService::create();
    if (!succeeded) {
        LOG_INFO("RctBackupService::backupComplete: Deleting Hyper-V checkpoint '%s' for VM %s (%s)",
                 checkpoint.elementName, checkpoint.vmName, checkpoint.vmUuid);
        hyperv->deleteSnapshot(checkpoint_);
        return 0;
    }

    LOG_INFO("RctBackupService::backupComplete: Converting Hyper-V checkpoint '%s' for VM %s (%s) into a reference "
             "point",
             checkpoint.elementName, checkpoint.vmName, checkpoint.vmUuid);
    std::vector<std::pair<std::string, std::string>> disks;
    std::shared_ptr<VirtualMachineSnapshot> point = hyperv->convertToReferencePoint(checkpoint_, disks);
    if (!point) {
        // The backup stands; the next job deletes the checkpoint and copies from the change identifiers it is given.
        LOG_WARN("RctBackupService::backupComplete: Failed to convert Hyper-V checkpoint '%s' for VM %s (%s) into a "
                 "reference point",
                 checkpoint.elementName, checkpoint.vmName, checkpoint.vmUuid);
        stopFileChangeTracking();
        return 0;
    }
    LOG_INFO("VM checkpoint was successfully converted into a ReferencePoint: %s", point->elementName);
    for (const auto& [disk, rctId] : disks)
        LOG_INFO("   DiskId: %s  RCT ID: %s", disk, rctId);
    // Older points go only once the new one exists. The new one is told apart by its settings
    // path, and points whose names are not the agent's own are left alone. If the machine is not
    // found, the old points stay and the change identifier is still set.
    if (std::shared_ptr<VirtualMachine> machine = hyperv->getVirtualMachine(point->vmName, point->vmUuid)) {
        for (const std::shared_ptr<VirtualMachineSnapshot>& old : hyperv->getReferencePoint(machine)) {
            if (equalsNoCase(old->settingsPath, point->settingsPath) || !isCheckpointName(old->elementName))
                continue;
            LOG_INFO("Deleting old Talvoro Reference Point %s", old->elementName);
            hyperv->destroyReferencePoint(old);
        }
    }
    // One identifier serves all volumes, because the reference point belongs to the machine and
    // not to a volume.
    const std::string changeId = VhdUtils::makeReferencePointId(point->settingsPath);
    for (const std::shared_ptr<BackupVolumeSet>& volumeSet : getVolumeSets()) {
        // The details are changed in a local list, which has to be handed back to the volume set
        // for the new identifier to reach it.
        std::vector<StagingVolumeDetails> details;
        volumeSet->getStagingVolumeDetails(details);
        for (StagingVolumeDetails& volume : details)
            volume.setChangeId(changeId);
        volumeSet->setStagingVolumeDetails(details);
    }
    stopFileChangeTracking();
    return 0;
}

void RctBackupService::stopFileChangeTracking()
{
    FileChangeTracker& tracker = getFileChangeTracker();
    std::vector<std::string> stopped;
    for (const auto& [volume, files] : filesByVolume_)
        for (const VmBackupFile& file : files) {
            // The query comes first for each file; when it fails, the file is skipped and is not
            // reported to the cluster either.
            if (!tracker.queryTrackedFiles() || !tracker.isTracked(file.path))
                continue;
            tracker.stopTracking(file.path);
            stopped.push_back(platform::toUtf8(file.path));
        }
    // The machine may move to another node, whose tracking of these files would be as stale as ours.
    if (stopped.empty())
        return;
    std::vector<ClusterReply> replies;
    createClusterComm({})->stopTracking(stopped, replies);
}

int RctBackupService::cleanupPostSnapshot_Impl(ExecutionResult& result, int32_t afterFailure)
{
    // Once the copy step has run, backupComplete has settled the checkpoint and this does nothing.
    // The deletion precedes the base clean-up.
    if (afterFailure != 0)
        deleteUnconvertedCheckpoint("the job failed before the copy");
    return BackupService::cleanupPostSnapshot_Impl(result, afterFailure);
}

void RctBackupService::deleteUnconvertedCheckpoint(const char* when)
{
    if (!checkpoint_ || checkpointSettled_)
        return;
    checkpointSettled_ = true;
    // Left on the machine, the checkpoint's differencing disks would grow until another job removed it.
    LOG_INFO("RctBackupService: Deleting Hyper-V checkpoint '%s' for VM %s (%s): %s", checkpoint_->elementName,
             checkpoint_->vmName, checkpoint_->vmUuid, std::string(when));
    HypervManagementService::create()->deleteSnapshot(checkpoint_);
}
