/*
 * Reads a live volume's state from its metadata text and manages one snapshot of it through the
 * disk manager. initialize stores the metadata, and currentDetails turns it into VolumeDetails
 * afresh for each query. doSnapshot needs uuid_ and fills snapshot_, which verifySnapshot and
 * deleteSnapshot then use.
 */
#include "hostagents/zurozira/model/live_volume.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/volume_set_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"

// Drops only this object's reference. The destructor does not call deleteSnapshot, so a snapshot
// that has to go must be deleted beforehand.
LiveVolume::~LiveVolume() { snapshot_.reset(); }

int LiveVolume::initialize(const std::string& liveVolumeXml, bool rescanRequired)
{
    LOG_INFO("LiveVolume::initialize Initializing live volume with metadata %s ", liveVolumeXml);
    if (liveVolumeXml.empty()) {
        LOG_WARN("LiveVolume::initialize No live volume metadata, returning EINVAL");
        return -22;
    }
    // Runs before the loop below stores the new text, so the uuid does not come from
    // liveVolumeXml.
    if (!rescanRequired)
        uuid_ = currentDetails().getVolUuid();
    XmlCommand document;
    document.parse(liveVolumeXml);
    // Each match overwrites the one before: with children A and B, both fields end up holding B.
    // With no match they keep their old values and the result is still 0.
    for (XmlCommand* child = document.findChild(VolumeSetNames::kLogicalVolume); child;
         child = document.findNextChild())
        originalMetadata_ = metadata_ = child->toDocument();
    return 0;
}

VolumeDetails LiveVolume::currentDetails()
{
    VolumeDetails details;
    std::string metadata = getMetadata();
    getVdsManager()->getVolumeDetailsFromMetadata(metadata, details);
    return details;
}

RestoreVolumeMetadataMap LiveVolume::getRestoreVolumeMetadataMap()
{
    RestoreVolumeMetadataMap map;
    VolumeDetails recorded;
    getVdsManager()->getVolumeDetailsFromMetadata(originalMetadata_, recorded);
    map.setVolumeDetails(recorded);
    map.setCurrentVolumeDetails(currentDetails());
    return map;
}

int LiveVolume::doSnapshot(int32_t, bool withDevice, int32_t)
{
    // Checked before the file system type, so a log device without a uuid gives -22, not 0.
    if (uuid_.empty()) {
        LOG_WARN("LiveVolume::doSnapshot volume uuid is not initialized, returning EINVAL");
        return -22;
    }
    if (fsProp_.fsType == "logdev") {
        LOG_WARN("LiveVolume::doSnapshot Skipping logdev %s", uuid_);
        return 0;
    }
    LOG_INFO("LiveVolume::doSnapshot Snapshotting live volume %s", uuid_);
    std::string snapshotUuid;
    // This platform's snapshots are reached through their volume name only; they have no device text of their own.
    std::string snapshotDevice;
    int result = getVdsManager()->snapshotVolume(uuid_, snapshotUuid);
    if (result != 0) {
        LOG_INFO("LiveVolume::doSnapshot Failed snapshotting live volume %s err %d", uuid_, result);
        return result;
    }
    // A zero result with an empty uuid leaves snapshot_ as it was, so hasSnapshot, not the return
    // code, tells whether there is one.
    if (!snapshotUuid.empty()) {
        LOG_INFO("LiveVolume::doSnapshot Initializing snapshot volume %s, fstype %s", snapshotUuid, fsProp_.fsType);
        snapshot_ = std::make_shared<MountableVolume>(snapshotUuid, fsProp_);
        if (withDevice)
            snapshot_->setSnapshotDevice(snapshotDevice);
    }
    return 0;
}

int LiveVolume::verifySnapshot()
{
    if (!snapshot_)
        return 5249;
    return getVdsManager()->querySnapshot(snapshot_->getUuid(), snapshot_->getSnapshotDevice());
}

int LiveVolume::deleteSnapshot()
{
    if (!snapshot_)
        return 0;
    LOG_INFO("LiveVolume::deleteSnapshot Deleting snapshot volume %s (uuid %s) ", uuid_, snapshot_->getUuid());
    // snapshot_ is not reset, so hasSnapshot stays true and a second call asks the manager again.
    return getVdsManager()->deleteSnapshot(snapshot_->getUuid());
}

bool LiveVolume::getDetailsFlag() { return currentDetails().getFlag(); }
bool LiveVolume::hasDetailsText1() { return currentDetails().hasText1(); }
bool LiveVolume::hasUnknownFsType() { return currentDetails().getFsProp().fsType == "__unknown__"; }
std::string LiveVolume::getUniqueId() { return currentDetails().getUniqueId(); }
std::string LiveVolume::getDetailsText1() { return currentDetails().getText1(); }
