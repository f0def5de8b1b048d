#pragma once
// One of the host's own volumes that a job copies or restores: built from its "liveVolume" metadata on restore,
// asked for a snapshot volume on backup. The questions below read the volume's current details through the disk
// manager.
#include "hostagents/zurozira/jobs/backup/records/restore_volume_metadata_map.h"
#include "hostagents/zurozira/model/mountable_volume.h"

#include <memory>
#include <string>

class LiveVolume : public MountableVolume {
public:
    explicit LiveVolume(bool creationFlag) : MountableVolume(creationFlag) {}
    LiveVolume(const std::string& uuid, const FsProp& fsProp) : MountableVolume(uuid, fsProp) {}
    ~LiveVolume() override;

    // Takes the last "logicalVolume" child of the "liveVolume" text as the volume's metadata; without rescan,
    // the uuid comes from the volume's current metadata first. 0, or -22 for an empty text.
    virtual int initialize(const std::string& liveVolumeXml, bool rescanRequired);
    // The volume as backed up and as it is now.
    virtual RestoreVolumeMetadataMap getRestoreVolumeMetadataMap();
    // 0 (also for a log device, which has nothing to snapshot), -22 without a uuid, or the disk manager's code.
    virtual int doSnapshot(int32_t value, bool withDevice, int32_t secondValue);
    // 5249 without a snapshot, else the disk manager's answer.
    virtual int verifySnapshot();
    // 0 without a snapshot; the snapshot volume stays known either way.
    virtual int deleteSnapshot();
    virtual bool hasSnapshot() const { return snapshot_ != nullptr; }
    virtual std::shared_ptr<MountableVolume> getSnapshot() const { return snapshot_; }
    // The volume is the external journal (log device) of another file system.
    virtual bool getDetailsFlag();
    // The volume's file system keeps its journal on another volume.
    virtual bool hasDetailsText1();
    virtual bool hasUnknownFsType();
    virtual std::string getUniqueId();
    // The unique id of the volume's journal volume.
    virtual std::string getDetailsText1();
    // Whether a restore leaves the volume mounted; no live volume of this host is.
    virtual bool isUnmountExempt() { return false; }

private:
    VolumeDetails currentDetails();

    std::shared_ptr<MountableVolume> snapshot_;
};
