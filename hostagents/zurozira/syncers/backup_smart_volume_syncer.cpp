/*
 * Prepares the volumes of an affected application for a backup and tells the copy where to read
 * them. The prepare step picks the application's components, looks up the volume of each and, when
 * snapshots are used, mounts it at a free folder. Each volume is then recorded together with
 * whether it is a snapshot. That record drives the rest: the snapshot queries read it, and
 * finishing unmounts what it marks as snapshots, so prepare has to run first.
 */
#include "hostagents/zurozira/syncers/backup_smart_volume_syncer.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/jobs/backup/records/nas_volume_map.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/current_job_name.h"
#include "hostagents/zurozira/model/managed_entity.h"
#include "hostagents/zurozira/model/mountable_volume.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/model/volume_set.h"
#include "hostagents/zurozira/syncers/job_entity.h"

namespace {

constexpr int32_t kBackupSmartVolumeSyncerNoFreeMountPoint = 5054;

} // namespace

BackupSmartVolumeSyncer::BackupSmartVolumeSyncer(
    std::shared_ptr<VolumeSet> volumeSet, const SyncerVolumeMetadataMap& volumeMetadata, const std::string& userName,
    const std::string& password, const std::string& jobOptions,
    std::vector<std::shared_ptr<Application>> affectedApplications, SessionContext* session, bool noUnmount,
    const std::string& requestedMountPoint, const std::vector<std::string>& applicationOptions)
    : SmartVolumeSyncer(std::move(volumeSet), volumeMetadata, userName, password, jobOptions, session, noUnmount,
                        requestedMountPoint, applicationOptions, false),
      affectedApplications_(std::move(affectedApplications))
{}

BackupSmartVolumeSyncer::~BackupSmartVolumeSyncer() = default;

// Joins the mappings of the affected applications in their order. Whatever the caller had in the
// list is dropped, and false means that no application has a mapping.
bool BackupSmartVolumeSyncer::getVolumeMappings(std::vector<NASVolumeMap>& maps)
{
    maps.clear();
    for (const std::shared_ptr<Application>& application : affectedApplications_) {
        const std::vector<NASVolumeMap>& own = application->getVolumeMappings();
        maps.insert(maps.end(), own.begin(), own.end());
    }
    return !maps.empty();
}

int32_t BackupSmartVolumeSyncer::pickComponents(std::vector<std::shared_ptr<PhysicalComponent>>& components)
{
    const std::vector<std::string> texts = volumeMetadata_.getEntityXmls();
    for (const std::shared_ptr<Application>& application : affectedApplications_) {
        for (const std::string& text : texts)
            LOG_INFO("DAS application affected PET volume set: %s", text);
        std::shared_ptr<ManagedEntity> entity = readFirstEntity(volumeMetadata_);
        if (!entity) {
            LOG_WARN("BackupSmartVolumeSyncer::prepare - volume set %s names no entity", getVolumeSetUuid());
            return -1;
        }
        // Name and type must both match, since either alone could fit another application. The
        // first match ends the search, even if it has no components.
        if (application->getName() == entity->getName() && application->getType() == entity->getType()) {
            components = application->getPhysicalComponents();
            break;
        }
    }
    // Also covers an empty list of affected applications and a list without a match: in both cases
    // nothing was picked and the answer is -1.
    return components.empty() ? -1 : 0;
}

int32_t BackupSmartVolumeSyncer::prepare()
{
    std::vector<std::shared_ptr<PhysicalComponent>> components;
    if (pickComponents(components) != 0)
        return -1;
    for (const std::shared_ptr<PhysicalComponent>& component : components) {
        const std::string uuid = component->getVolumeUuid();
        LOG_INFO("Affected PET physical component's volUuid %s", uuid);
        std::shared_ptr<MountableVolume> volume =
            volumeSet_ ? volumeSet_->getLiveVolume(uuid, true, lastSnapshotFlag_) : nullptr;
        // A missing volume set and a component whose volume is not found both end as -1. Without
        // the snapshot flag a found volume is recorded but not mounted.
        int32_t code = volume ? 0 : -1;
        if (volume && lastSnapshotFlag_)
            code = mountSnapshot(volume);
        // The volume that failed is not recorded yet, so only the earlier ones are undone. If the
        // third of three components fails, the first two are unmounted and the third one's code is
        // returned.
        if (code != 0) {
            // Finish does not run after a failed prepare: what was mounted so far is put back here.
            releaseSnapshots();
            return code;
        }
        record(volume, lastSnapshotFlag_);
    }
    return 0;
}

int32_t BackupSmartVolumeSyncer::mountSnapshot(const std::shared_ptr<MountableVolume>& volume)
{
    // A copy, kept unchanged so that the volume's own properties can be put back after the mount.
    FsProp prop = volume->getFsProp();
    if (prop.fsType == "mmfs") {
        // A GPFS snapshot is reached by its own name and is not mounted.
        volume->setMountPoint(volume->getUuid());
        LOG_INFO("Setting Snapshot mountpoint to: %s", volume->getMountPoint());
        return 0;
    }
    OsdepVdsManager* manager = getVdsManager();
    std::string mountPoint;
    if (!manager || manager->getNextFreeMountPoint(getCurrentJobName(), mountPoint) != 0 || mountPoint.empty())
        return kBackupSmartVolumeSyncerNoFreeMountPoint;
    volume->setMountPoint(mountPoint);
    const bool jfs2 = prop.fsType == "jfs2";
    // JFS2 needs the snapshot option to mount a snapshot, so it is added just for this mount:
    // options of "rw" become "rw,snapshot".
    if (jfs2) {
        FsProp snapshotProp = prop;
        snapshotProp.mountOptions += ",snapshot";
        volume->setFsProp(snapshotProp);
    }
    int32_t code = volume->mountVolume(false);
    // Restored before the code is looked at, so it happens after a failed mount too. Otherwise the
    // extra option would stay on the volume, and a later mount would add it again.
    if (jfs2)
        volume->setFsProp(prop);
    if (code != 0) {
        LOG_WARN("BackupSmartVolumeSyncer::prepare - failed to mount snapshot %s at %s: %d", volume->getUuid(),
                 mountPoint, code);
        // Not mounted: its folder goes now, and the volume is not one to unmount later.
        manager->releaseMountPoint(mountPoint, false, std::string(), std::string());
    }
    return code;
}

// Keeps one entry for each volume object, so that two components on the same volume do not lead to
// two unmounts. Objects are compared by pointer, not by uuid, and a repeat only updates the flag.
void BackupSmartVolumeSyncer::record(const std::shared_ptr<MountableVolume>& volume, bool snapshot)
{
    for (auto& entry : snapshotVolumes_) {
        if (entry.first == volume) {
            entry.second = snapshot;
            return;
        }
    }
    snapshotVolumes_.emplace_back(volume, snapshot);
}

// Goes on after a failure so that one stuck snapshot does not leave the others mounted. The last
// failure is the one returned: codes of 0, 5 and 7 give 7.
int32_t BackupSmartVolumeSyncer::releaseSnapshots()
{
    int32_t result = 0;
    OsdepVdsManager* manager = getVdsManager();
    for (const auto& [volume, snapshot] : snapshotVolumes_) {
        if (!snapshot)
            continue;
        int32_t code = volume->unmountVolume(false, false);
        if (code != 0) {
            LOG_WARN("BackupSmartVolumeSyncer - failed to unmount snapshot %s: %d", volume->getMountPoint(), code);
            result = code;
            // The volume may still be mounted there, so its folder is not released.
            continue;
        }
        if (manager)
            manager->releaseMountPoint(volume->getMountPoint(), false, std::string(), std::string());
    }
    return result;
}

int32_t BackupSmartVolumeSyncer::finish() { return releaseSnapshots(); }

std::string BackupSmartVolumeSyncer::getSource()
{
    std::vector<std::string> mountPoints;
    if (volumeSet_)
        volumeSet_->getLiveMountPoints(mountPoints);
    // Exactly one mount point is accepted. With none there is nothing to copy, and with two it
    // would be unclear which to read, so both cases log an error and give an empty path.
    if (mountPoints.size() == 1)
        return mountPoints.front();
    LOG_ERROR("Internal error: Failed to get mountpoint of the primary live volume of volume set %s. Found %u while "
              "expecting 1 mountpoint",
              getVolumeSetUuid(), static_cast<unsigned>(mountPoints.size()));
    return std::string();
}

std::string BackupSmartVolumeSyncer::getSnapshot()
{
    if (snapshotVolumes_.empty())
        return std::string();
    // A snapshot is preferred wherever it stands in the record: with a live volume first and a
    // snapshot second, the second one's mount point is returned. Only without any snapshot does
    // the first recorded volume serve.
    for (const auto& [volume, snapshot] : snapshotVolumes_)
        if (snapshot)
            return volume->getMountPoint();
    return snapshotVolumes_.front().first->getMountPoint();
}

// Also false before prepare has recorded a volume.
bool BackupSmartVolumeSyncer::isSnapshotSource()
{
    for (const auto& entry : snapshotVolumes_)
        if (entry.second)
            return true;
    return false;
}
