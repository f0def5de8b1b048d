/*
 * Rebuilds the staging volumes from backup metadata and applies each restore step to them through
 * the inherited volumes_ list. The LUN map flag steers much of the work: it selects the volumes
 * that take restore options, report metadata and get new disk signatures, and a single flagged
 * volume makes the group affected. Those steps therefore belong after updateVolumesWithLunMaps,
 * which in turn depends on whether updateVolumesFromNasShare has set nasStaging_. Scanning and
 * unmounting add their own work around the base class methods.
 */
#include "hostagents/zurozira/model/restore_staging_volume_group.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/constants/volume_set_names.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/jobs/backup/records/nas_mount_req.h"
#include "hostagents/zurozira/model/model_results.h"
#include "hostagents/zurozira/model/nas_share_volume_metadata.h"
#include "hostagents/zurozira/model/restore_staging_volume.h"

#include <memory>
#include <set>

namespace {

using model_results::kInvalidArgument;
// The mode of the restore job's LUN maps under which a NAS group takes part in the restore.
constexpr int kNasStagingMode = 1;

} // namespace

RestoreStagingVolumeGroup::RestoreStagingVolumeGroup() = default;

RestoreStagingVolumeGroup::~RestoreStagingVolumeGroup() = default;

// Unlike the live group, a "stagingVolume" element without children is not skipped: the volume's
// own initialize refuses it with -22, and that fails the whole group. Volumes are appended, so a
// second call adds to the list.
int RestoreStagingVolumeGroup::initialize(const std::string& text)
{
    XmlCommand document;
    document.parse(text);
    if (text.empty() || document.name != VolumeSetNames::kStagingVolumeGroup) {
        LOG_WARN("RestoreStagingVolumeGroup: Cannot find %s xml element in the metadata %s, returning EINVAL ",
                 VolumeSetNames::kStagingVolumeGroup, text);
        return kInvalidArgument;
    }
    std::string rescan = document.getAttribute("rescanReqd");
    LOG_INFO("RestoreStagingVolumeGroup: rescanReqd %s", rescan);
    if (rescan == "false")
        rescanReqd_ = false;
    for (XmlCommand* child = document.firstChild; child; child = child->nextSibling) {
        if (child->name != VolumeSetNames::kStagingVolume)
            continue;
        // The concrete type matters, because getRestoreVolumeMetadataMaps later casts back to it
        // and leaves out volumes of another kind.
        auto volume = std::make_shared<RestoreStagingVolume>();
        std::string element = child->toDocument();
        if (int code = volume->initialize(element); code != 0) {
            LOG_WARN("RestoreStagingVolumeGroup: Failed initializing restore staging volume with the metadata %s, err "
                     "%d ",
                     element, code);
            return code;
        }
        volumes_.push_back(volume);
    }
    return 0;
}

// Mode 1 marks this group and mode 2 the live group, so for NAS shares a call concerns one side at
// a time. For mode 2 the flags here stay as they were and the result is 0. Without a NAS share the
// mode is not looked at.
int RestoreStagingVolumeGroup::updateVolumesWithLunMaps(const std::vector<DiskMapDetails>& diskMaps,
                                                        const std::map<std::string, std::string>& localIds, int mode)
{
    if (nasStaging_) {
        if (mode == kNasStagingMode)
            for (const std::shared_ptr<StagingVolume>& volume : volumes_)
                volume->setLunMapFlag(true);
        return 0;
    }
    for (const std::shared_ptr<StagingVolume>& volume : volumes_) {
        if (int code = volume->updateVolumeWithLunMaps(diskMaps, localIds); code != 0) {
            LOG_WARN("RestoreStagingVolumeGroup: Failed updating lun maps for restore staging volume %s , err %d",
                     volume->getUuid(), code);
            return code;
        }
    }
    return 0;
}

// The same mountFlag and logVolume pointers go to each mapped volume in turn. This method neither
// resets nor combines what the volumes write there, so the caller has to initialize both.
int RestoreStagingVolumeGroup::updateVolumesWithRestoreOptions(const std::string& restoreOptions,
                                                               const NameValueCollection& parameters, bool* mountFlag,
                                                               bool* logVolume)
{
    for (const std::shared_ptr<StagingVolume>& volume : volumes_) {
        if (!volume->getLunMapFlag())
            continue;
        if (int code = volume->fetchRestoreOptions(restoreOptions, parameters, mountFlag, logVolume); code != 0) {
            LOG_WARN("RestoreStagingVolumeGroup: Failed updating restore options for restore staging volume %s, err %d",
                     volume->getUuid(), code);
            return code;
        }
    }
    return 0;
}

// The map flag is not tested here, so unmapped volumes are offered the volume maps as well.
int RestoreStagingVolumeGroup::updateVolumesWithVolumeMaps(const std::vector<std::string>& volumeMaps,
                                                           bool useSourceMountPoint)
{
    for (const std::shared_ptr<StagingVolume>& volume : volumes_) {
        if (int code = volume->updateVolumeWithVolumeMaps(volumeMaps, useSourceMountPoint); code != 0) {
            LOG_WARN("RestoreStagingVolumeGroup: Failed updating volumemaps for restore staging volume %s , err %d",
                     volume->getUuid(), code);
            return code;
        }
    }
    return 0;
}

// Appends to the caller's list without clearing it.
int RestoreStagingVolumeGroup::getRestoreVolumeMetadataMaps(std::vector<RestoreVolumeMetadataMap>& maps)
{
    for (const std::shared_ptr<StagingVolume>& volume : volumes_) {
        if (!volume->getLunMapFlag())
            continue;
        // Only the group's own reading makes volumes of the restore kind; another kind has no backed-up side.
        if (auto restoreVolume = std::dynamic_pointer_cast<RestoreStagingVolume>(volume))
            maps.push_back(restoreVolume->getRestoreVolumeMetadataMap());
    }
    return 0;
}

// One mapped volume is enough, whereas the live group needs all of them: flags false, true give
// true here and false there. An empty group gives false.
bool RestoreStagingVolumeGroup::isAffectedForRestore()
{
    for (const std::shared_ptr<StagingVolume>& volume : volumes_) {
        if (volume->getLunMapFlag()) {
            LOG_INFO("RestoreStagingVolumeGroup: restore staging volume %s is affected for restore", volume->getUuid());
            return true;
        }
    }
    return false;
}

int RestoreStagingVolumeGroup::scanMappedVolumes(const std::map<std::string, std::string>& options, bool scan)
{
    int result = StagingVolumeGroup::scanMappedVolumes(options, scan);
    // The configuration is read last, only when a reset is still possible. With the setting on, a
    // successful call with scan true returns the base result, the next successful one with scan
    // false resets the signatures, and later calls return the base result again.
    if (result != 0 || scan || signaturesReset_ || !ConnectorConfig::instance()->getBool(kConfigResetDiskSignature))
        return result;
    return resetDiskSignatures();
}

// Works in two passes, first collecting disks and then changing them. A failed lookup therefore
// returns before any signature is touched and before signaturesReset_ is set, so a later scan can
// try again.
int RestoreStagingVolumeGroup::resetDiskSignatures()
{
    OsdepVdsManager* manager = getVdsManager();
    // A set, because volumes can share a disk: volumes on disks 1, 2 and 2, 3 give three disks,
    // and disk 2 gets one new signature instead of two.
    std::set<std::string> disks;
    for (const std::shared_ptr<StagingVolume>& volume : volumes_) {
        if (!volume->getLunMapFlag())
            continue;
        if (int code = manager->findDisksOfVolume(volume->getUuid(), disks); code != 0) {
            LOG_WARN("RestoreStagingVolumeGroup: scanVolumes failed to find disks of volume volume %s",
                     volume->getUuid());
            return code;
        }
    }
    int result = 0;
    for (const std::string& disk : disks) {
        if (int code = manager->setUniqueDiskSignature(disk); code != 0) {
            LOG_WARN("RestoreStagingVolumeGroup: scanVolumes failed to reset signature of disk %s", disk);
            result = code;
            // Leaves the loop by break and not by return, so that signaturesReset_ is set on this
            // path too.
            break;
        }
    }
    // The disks done before a failure carry new signatures already; doing them again would only change them anew.
    signaturesReset_ = true;
    return result;
}

// The stored maps go first, so that the volumes have their mount directories before the base class
// unmounts them. Whether the group is affected is worked out at the time of the call, from the
// present map flags.
int RestoreStagingVolumeGroup::unmountVolumes(bool force)
{
    if (!volumeMaps_.empty())
        fetchVolumeMaps(volumeMaps_);
    return StagingVolumeGroup::unmountVolumes(isAffectedForRestore(), force);
}

// The mount point in the metadata is the request's id for each volume; unlike the live group,
// nothing is carried over from the old metadata. nasStaging_ makes later LUN map updates go by
// mode alone.
int RestoreStagingVolumeGroup::updateVolumesFromNasShare(const NasMountReq& request)
{
    LOG_INFO("RestoreStagingVolumeGroup::updateVolumesFromNasShare");
    nasStaging_ = true;
    nasMountReq_ = std::make_unique<NasMountReq>(request);
    for (const std::shared_ptr<StagingVolume>& volume : volumes_) {
        volume->setNasStaging(true);
        volume->setNasMountReq(&request);
        std::string metadata = nasShareVolumeMetadata(request, request.getId());
        volume->setUuid(nasShareVolumeName(request));
        volume->setMetadata(metadata);
        // The recorded metadata is replaced together with the current one, so
        // getRestoreVolumeMetadataMap describes the share on both sides and the text from the
        // backup is gone.
        volume->setOriginalMetadata(metadata);
    }
    return 0;
}

// Compares each volume with each map by exact text, so a difference in case or a trailing
// separator means no match. A volume that matches no map keeps the directories it had.
void RestoreStagingVolumeGroup::fetchVolumeMaps(const std::vector<std::string>& volumeMaps)
{
    for (const std::shared_ptr<StagingVolume>& volume : volumes_) {
        for (const std::string& text : volumeMaps) {
            if (text.empty())
                continue;
            // A text that does not parse reads as a map without attributes.
            XmlCommand map;
            map.parse(text);
            // The attribute's whole value becomes the single entry of the list; it is not split
            // here. With a volume at "D:\m1" and maps for "D:\m1" and "D:\m2", only the first map
            // is applied.
            if (volume->getMountPoint() == map.getAttribute("mountedmountpoint"))
                volume->setMountDirs({map.getAttribute("mountedmountdirs")});
        }
    }
}
