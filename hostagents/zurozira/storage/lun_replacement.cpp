/*
 * Copies the file system on one LUN to another through a fixed chain of steps. The source is
 * mounted first, because its mount point then serves as the path to copy from and as the identity
 * of the objects built for the target. The target's volume set and metadata come next, then a
 * syncer run that is polled to its end, and last the volume label. These objects travel between
 * the steps as locals of one call, so the instance keeps nothing but the session pointer. A step
 * that fails ends the chain with its own code, except that failures to unmount are only logged.
 */
#include "hostagents/zurozira/storage/lun_replacement.h"

#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/jobs/backup/records/staging_disk_details.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/backup_staging_volume.h"
#include "hostagents/zurozira/model/backup_volume_set.h"
#include "hostagents/zurozira/model/backup_volume_set_factory.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/syncers/backup_smart_volume_syncer.h"

namespace {

// Also the longest a finished copy or a cancel request goes unnoticed, apart from the time the
// calls themselves take.
constexpr int kReplacementPollIntervalMs = 1000;
constexpr int32_t kLunScanRetryBudget = 50;
// A failed copy, a missing volume set or metadata map with no code of their own.
constexpr int kFailed = -1;

} // namespace

// The session is held as a plain pointer and not owned, so it must outlive this object. It may be
// null: the job name is then empty and the copy cannot be cancelled through it.
LunReplacement::LunReplacement(SessionContext* session) : session_(session) {}

LunReplacement::~LunReplacement() = default;

// The caller owns the syncer and must open it. copy() passes the one application built for the
// source mount point.
std::unique_ptr<VolumeSyncer> LunReplacement::makeSyncer(const std::shared_ptr<BackupVolumeSet>& volumeSet,
                                                         const SyncerVolumeMetadataMap& metadata,
                                                         const std::vector<std::shared_ptr<Application>>& applications)
{
    return std::make_unique<BackupSmartVolumeSyncer>(volumeSet, metadata, "", "", "", applications, session_, false, "",
                                                     std::vector<std::string>());
}

int LunReplacement::replaceLun(const std::string& sourceLunId, const std::string& targetLunId)
{
    const std::string jobName = session_ ? session_->getJobName() : std::string();
    LunDescriptor source;
    source.lunId = sourceLunId;
    // Type 0 goes with a LUN known by its id alone, without a local address. The target's disk
    // gets the same type in prepareTarget.
    source.lunIdType = 0;

    // A source mounted nowhere has nothing to unmount.
    if (int code = getVdsManager()->unmountLun({source}); code != 0 && code != kSourceNotMounted) {
        LOG_WARN("ReplaceLun - Failed to unmount the source lun %s, error %d", sourceLunId, code);
        return code;
    }
    std::string device;
    bool skipRescan = true;
    PartitionRequest wholeDisk;
    if (int code = getVdsManager()->scanLun(source, device, skipRescan, nullptr, nullptr, &wholeDisk, true, true,
                                            kLunScanRetryBudget);
        code != 0) {
        LOG_WARN("ReplaceLun - scanLun failed for source lun %s, error %d", sourceLunId, code);
        return code;
    }
    std::string mountPoint;
    if (int code = getVdsManager()->getNextFreeMountPoint(jobName, mountPoint); code != 0) {
        LOG_WARN("ReplaceLun - failed to find free mountpoint, %d", code);
        return code;
    }
    std::vector<std::string> mountPoints{mountPoint};
    if (int code = getVdsManager()->mountDev(device, mountPoints, std::string(), jobName, std::string(), false);
        code != 0) {
        LOG_WARN("ReplaceLun - failed to mount volume %s of source lun, %d", device, code);
        return code;
    }

    // Filled by prepareTarget and held until this method returns. They therefore outlive the
    // syncer, which copy() creates and destroys within its own call.
    std::shared_ptr<Application> application;
    std::shared_ptr<BackupVolumeSet> volumeSet;
    std::vector<SyncerVolumeMetadataMap> maps;
    if (int code = prepareTarget(mountPoint, targetLunId, application, volumeSet, maps); code != 0)
        return code;

    // front() needs a non-empty list; prepareTarget ensures it by turning an empty one into
    // kFailed. The label is carried over only after a copy that returned 0, and a label failure
    // then becomes the result even though the data was copied.
    int result = copy(volumeSet, maps.front(), application);
    if (result != 0)
        LOG_WARN("ReplaceLun - Failed syncing volume, err %d\n", result);
    else
        result = carryLabel(mountPoint, volumeSet, maps.front());

    // Neither unmount changes the result: a copy that ended with 0 still returns 0 when an unmount
    // fails. Both are tried, so a failure on the source does not keep the target mounted.
    if (int code = getVdsManager()->unmountMntpt(mountPoint, true, false); code != 0)
        LOG_INFO("ReplaceLun - Failed unmounting volumes %s of source lun, err %d\n", mountPoint, code);
    if (int code = volumeSet->unmountVolumes(false); code != 0)
        LOG_INFO("ReplaceLun - Failed unmounting volumes of target lun, err %d\n", code);
    return result;
}

// Builds from the inside out: the fileset goes into a component, the component into the
// application, the application into a staging volume and that into the set. Only then is the
// target LUN attached, scanned, prepared and mounted. The out parameters may be partly filled when
// a step fails, so the caller uses them only after 0.
int LunReplacement::prepareTarget(const std::string& mountPoint, const std::string& targetLunId,
                                  std::shared_ptr<Application>& application,
                                  std::shared_ptr<BackupVolumeSet>& volumeSet,
                                  std::vector<SyncerVolumeMetadataMap>& maps)
{
    // The mount point's text stands in for an identifier throughout: it names the application and
    // component here and is the uuid of the set and of the staging disk below.
    application = std::make_shared<Application>(mountPoint, mountPoint, "FileSystem", "FileSystem", "");
    auto fileset = std::make_shared<FilesetDesc>(mountPoint, "*", true, true);
    auto component = std::make_shared<PhysicalComponent>(mountPoint, mountPoint, "Mountpoint", "Filesystem Mountpoint",
                                                         0, 0, fileset);
    // The component joins the application only once it has initialized, and before the staging
    // volume is given that application.
    if (int code = component->initialize(); code != 0) {
        LOG_WARN("ReplaceLun - pc->initialize() failed %d", code);
        return code;
    }
    application->addPhysicalComponent(component);

    auto stagingVolume = std::make_shared<BackupStagingVolume>();
    // The target is a LUN mapped to this host that the replacement mounts and unmounts itself (the syncer then
    // copies into it where it is mounted); the set mounts and unmounts only volumes so marked.
    stagingVolume->setLunMapFlag(true);
    stagingVolume->addProtectableEntity(application);
    if (int code = stagingVolume->initialize(uint64_t{0}); code != 0) {
        LOG_INFO("ReplaceLun - Failed initializing backup staging volume object for %s, err %d ", mountPoint, code);
        return code;
    }
    volumeSet = makeBackupVolumeSet();
    if (!volumeSet) {
        LOG_WARN("ReplaceLun - Failed initializing backup staging volume set object for %s, err %d ", mountPoint,
                 kFailed);
        return kFailed;
    }
    volumeSet->addStagingVolume(stagingVolume);
    volumeSet->setUuid(mountPoint);
    if (int code = volumeSet->initializeLiveVolumeGroup(); code != 0) {
        LOG_WARN("ReplaceLun - Failed initializing backup staging volume set object for %s, err %d ", mountPoint, code);
        return code;
    }

    // The set's only staging volume is made on the target LUN, as a backup's staging disk would be.
    std::vector<StagingVolumeDetails> details;
    // The list is local, so the disk added to its first entry reaches the set only through
    // setStagingVolumeDetails. That has to happen before scanVolumes, or the scan would run
    // without the target LUN.
    volumeSet->getStagingVolumeDetails(details);
    if (details.empty()) {
        LOG_WARN("ReplaceLun - Failed scanning target lun %s, err %d\n", targetLunId, kFailed);
        return kFailed;
    }
    StagingDiskDetails disk;
    disk.setCompUuid(mountPoint);
    disk.setStagingLun(targetLunId);
    disk.setPreformatted(0);
    disk.setLunIdType(0);
    details.front().addStagingDisk(disk);
    volumeSet->setStagingVolumeDetails(details);

    // Both are variables because the call takes them by name; neither is read afterwards, and the
    // return code alone decides whether to go on.
    bool removeStale = true;
    bool mapped = false;
    if (int code = volumeSet->scanVolumes(removeStale, mapped); code != 0) {
        LOG_WARN("ReplaceLun - Failed scanning target lun %s, err %d\n", targetLunId, code);
        return code;
    }
    if (int code = volumeSet->prepareVolumes(true); code != 0) {
        LOG_WARN("ReplaceLun - Failed preparing volumes for target lun %s, err %d\n", targetLunId, code);
        return code;
    }
    if (int code = volumeSet->mountVolumes(); code != 0) {
        LOG_WARN("ReplaceLun - Failed mounting volumes for target lun %s, err %d\n", targetLunId, code);
        return code;
    }
    // A call that succeeds but yields no map counts as a failure, since the copy has to have one
    // to work from.
    int code = volumeSet->getSyncerVolumeMetadataMaps(maps);
    if (code == 0 && maps.empty())
        code = kFailed;
    if (code != 0)
        LOG_WARN("ReplaceLun - Failed fetching syncer volume metadata maps err %d ", code);
    return code;
}

// Opens the syncer and polls it until it reports a status, fails or the session is cancelled. A
// failed open returns at once, without a stop request or a wait.
int LunReplacement::copy(const std::shared_ptr<BackupVolumeSet>& volumeSet, const SyncerVolumeMetadataMap& metadata,
                         const std::shared_ptr<Application>& application)
{
    std::unique_ptr<VolumeSyncer> syncer = makeSyncer(volumeSet, metadata, {application});
    if (int code = syncer->open(); code != 0) {
        LOG_WARN("ReplaceLun - Failed syncing volumes, err %d ", code);
        return code;
    }
    int code = 0;
    for (;;) {
        // The pause comes before the first look, so even a copy that ends immediately takes about
        // a second.
        platform::sleepMs(kReplacementPollIntervalMs);
        // The order of the checks settles ties. A copy found failed reports its own code even if a
        // cancel is pending, while a copy that finished well in the same second as a cancel still
        // returns 5140.
        ExecutionResult polled = syncer->getExecutionResult();
        if (polled.getStatus() == ExecutionResult::kStatusFailed) {
            // A failed copy is never a success, whatever code it carries.
            code = polled.getErrorCode() != 0 ? polled.getErrorCode() : kFailed;
            break;
        }
        if (session_ && session_->isCancelled()) {
            LOG_WARN("ReplaceLun - cancel requested");
            code = kJobCanceled;
            break;
        }
        if (polled.getStatus() != ExecutionResult::kStatusUnset)
            break;
    }
    // The syncer's thread still uses the volumes and the syncer itself: it ends before either goes.
    if (code != 0)
        syncer->requestStop();
    // Waited for on success too, not only after a stop request. The result was settled in the
    // loop, so whatever status the syncer reaches while stopping does not alter it.
    syncer->wait();
    return code;
}

// Runs while both volumes are still mounted, since it reads the label at the source's mount point
// and writes it at the target's.
int LunReplacement::carryLabel(const std::string& mountPoint, const std::shared_ptr<BackupVolumeSet>& volumeSet,
                               const SyncerVolumeMetadataMap& metadata)
{
    std::string label;
    // The reading code is kept, not returned at once. With no label there is nothing to carry and
    // that code is the answer; with one, the write is still tried. If reading gives 5 along with a
    // label, the result is 5 when the write succeeds and the write's code when it fails.
    int result = getVdsManager()->getVolumeLabel(mountPoint, label);
    if (label.empty())
        return result;
    // The uuid in the metadata that drove the copy leads to the staging volume that received it.
    // If none matches, this is only logged and the reading code stands.
    const std::string uuid = metadata.getVolumeDetails().getVolUuid();
    std::shared_ptr<StagingVolume> staging = volumeSet->findStagingVolume(uuid);
    if (!staging) {
        LOG_INFO("ReplaceLun - Failed to find staging volume with uuid %s", uuid);
        return result;
    }
    std::string root = staging->getMountPoint();
    // Windows volume calls expect a root path that ends in a backslash, so "C:\mnt\1" becomes
    // "C:\mnt\1\" and a path already ending in one is unchanged. The empty test must come first,
    // because back() on an empty string is undefined.
    if (root.empty() || root.back() != '\\')
        root += '\\';
    if (int code = getVdsManager()->setVolumeLabel(root, label); code != 0) {
        LOG_INFO("ReplaceLun - failed to set label %s on staging volume %s: %d", label, root, code);
        result = code;
    }
    return result;
}
