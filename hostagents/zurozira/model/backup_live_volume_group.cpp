/*
 * Takes, checks and deletes snapshots for a group of live volumes, and gathers the volumes'
 * metadata and configuration files. The methods walk the shared volume list or pick one volume by
 * UUID, and leave the work itself to LiveVolume; 0 means success. Taking snapshots of the whole
 * group is undone at the first failure, while deleting them carries on past failures. The
 * post-freeze check inspects snapshots, so it belongs after the call that takes them.
 */
#include "hostagents/zurozira/model/backup_live_volume_group.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/volume_set_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/live_volume.h"
#include "hostagents/zurozira/model/model_results.h"
#include "hostagents/zurozira/model/model_xml.h"
#include "hostagents/zurozira/model/volume_config_files.h"

namespace {

using model_results::kInvalidArgument;
// These codes replace whatever the failing step returned. For configuration files the underlying
// code is found only in the log.
constexpr int kNoSnapshot = 5249;
constexpr int kNoConfigFiles = 5053;
constexpr int kNoLogicalVolumeMetadata = 5055;

} // namespace

// The comparison is exact and the first match wins. Entries are dereferenced without a test, so
// the list must not hold null pointers; an unknown UUID gives null, which each caller checks.
std::shared_ptr<LiveVolume> BackupLiveVolumeGroup::findLiveVolume(const std::string& uuid) const
{
    for (const std::shared_ptr<LiveVolume>& volume : volumes_)
        if (volume->getUuid() == uuid)
            return volume;
    return nullptr;
}

int BackupLiveVolumeGroup::getLunExtents(std::vector<LunExtent>& extents) const
{
    // The assignment comes before the test, so on -1 the caller's list has been emptied.
    extents = lunExtents_;
    return extents.empty() ? -1 : 0;
}

int BackupLiveVolumeGroup::getMetadata(std::string& metadata)
{
    XmlCommand group(VolumeSetNames::kLiveVolumeGroup);
    for (const std::shared_ptr<LiveVolume>& volume : volumes_) {
        auto element = new XmlCommand(VolumeSetNames::kLiveVolume);
        element->setAttribute(VolumeSetNames::kUuid, volume->getUuid());
        element->setAttribute(VolumeSetNames::kSpec, volume->getSpec());
        element->setAttribute(VolumeSetNames::kMntSpec, volume->getMntSpec());
        // Unlike in getLogicalVolumeMetadata, empty metadata is not treated as an error here: the
        // volume is still listed with its attributes.
        model_xml::addParsedChild(*element, volume->fetchVolumeMetadata());
        // Each element goes in front of the earlier ones, so the document lists the volumes last first.
        group.addChild(element);
    }
    metadata = group.toDocument();
    LOG_INFO("BackupLiveVolumeGroup: Catalog metadata %s", metadata);
    return 0;
}

int BackupLiveVolumeGroup::snapshotVolumes(int32_t value, bool withDevice)
{
    for (const std::shared_ptr<LiveVolume>& volume : volumes_) {
        LOG_INFO("BackupLiveVolumeGroup: Snapshotting live volume %s", volume->getUuid());
        if (int code = volume->doSnapshot(value, withDevice, snapshotOption_); code != 0) {
            LOG_INFO("BackupLiveVolumeGroup: Failed snapshotting live volume %s, deleting all snapshots",
                     volume->getUuid());
            // The clean-up covers the whole group, including volumes not yet reached, and its own
            // result is ignored. If the second of three volumes fails with 7, the third is not
            // tried, deletion is requested for all three, and 7 is returned.
            deleteSnapshots();
            return code;
        }
    }
    return 0;
}

int BackupLiveVolumeGroup::snapshotVolume(const std::string& uuid, int32_t value)
{
    LOG_INFO("BackupLiveVolumeGroup: snapshot live volume %s", uuid);
    std::shared_ptr<LiveVolume> volume = findLiveVolume(uuid);
    if (!volume) {
        LOG_INFO("BackupLiveVolumeGroup: No live volume found with %s, returning EINVAL", uuid);
        return kInvalidArgument;
    }
    // A failure here leaves the snapshots of the other volumes alone, and the device option is
    // always off.
    return volume->doSnapshot(value, false, snapshotOption_);
}

int BackupLiveVolumeGroup::deleteSnapshots()
{
    LOG_INFO("BackupLiveVolumeGroup: deleting snapshot volumes of all live volumes");
    int result = 0;
    for (const std::shared_ptr<LiveVolume>& volume : volumes_) {
        if (int code = volume->deleteSnapshot(); code != 0) {
            LOG_WARN("BackupLiveVolumeGroup: Failed deleting snapshot volume for live volume %s", volume->getUuid());
            // The loop goes on so that one stubborn snapshot does not keep the rest alive. The
            // last failure wins: codes 3, 0, 4 give 4.
            result = code;
        }
    }
    return result;
}

int BackupLiveVolumeGroup::postFreezeApplicaitonVolumes()
{
    LOG_INFO("BackupLiveVolumeGroup: post freeze application volumes");
    for (const std::shared_ptr<LiveVolume>& volume : volumes_) {
        if (volume->verifySnapshot() != 0) {
            LOG_WARN("BackupLiveVolumeGroup::postFreezeApplicaitonVolumes() - Failed to snapshot application volume %s",
                     volume->getUuid());
            // Stops at the first volume that fails and deletes nothing; removing the snapshots is
            // left to the caller.
            return kNoSnapshot;
        }
    }
    return 0;
}

int BackupLiveVolumeGroup::deleteSnapshot(const std::string& uuid)
{
    LOG_INFO("BackupLiveVolumeGroup: deleting snapshot volume of live volume %s", uuid);
    std::shared_ptr<LiveVolume> volume = findLiveVolume(uuid);
    return volume ? volume->deleteSnapshot() : kInvalidArgument;
}

bool BackupLiveVolumeGroup::hasSnapshot(const std::string& uuid)
{
    std::shared_ptr<LiveVolume> volume = findLiveVolume(uuid);
    // The test for null must come first. An unknown UUID therefore answers false, just like a
    // volume without a snapshot, where deleteSnapshot would return an error code.
    bool has = volume && volume->hasSnapshot();
    LOG_INFO("BackupLiveVolumeGroup: live volume %s has %s snapshot", uuid, has ? "valid" : "no");
    return has;
}

int BackupLiveVolumeGroup::getLogicalVolumeMetadata(std::string& metadata)
{
    XmlCommand document("logicalVolumes");
    for (const std::shared_ptr<LiveVolume>& volume : volumes_) {
        std::string volumeMetadata = volume->fetchVolumeMetadata();
        if (volumeMetadata.empty()) {
            LOG_WARN("BackupLiveVolumeGroup: empty volmetadata for %s", volume->getUuid());
            // The output is assigned only after the loop, so this return leaves the caller's text
            // unchanged.
            return kNoLogicalVolumeMetadata;
        }
        model_xml::addParsedChild(document, volumeMetadata);
    }
    metadata = document.toDocument();
    LOG_INFO("BackupLiveVolumeGroup: logical volume metadata %s", metadata);
    return 0;
}

int BackupLiveVolumeGroup::getConfigFiles(ConfigFileTable& files)
{
    for (const std::shared_ptr<LiveVolume>& volume : volumes_) {
        if (int code = volume_config_files::add(volume->getUuid(), files); code != 0) {
            LOG_INFO("BackupLiveVolumeGroup: failed to fetch configuration files for live volume %s, err %d",
                     volume->getUuid(), code);
            // Nothing is taken back from the table, so entries added for earlier volumes remain
            // after a failure.
            return kNoConfigFiles;
        }
    }
    return 0;
}
