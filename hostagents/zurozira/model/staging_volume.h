#pragma once
// A volume on a LUN (or share) that the appliance presents to the host: a backup copies the protected data into
// it, a restore mounts it and serves the data from it. It knows the entities whose data it holds.
#include "hostagents/zurozira/model/mountable_volume.h"
#include "hostagents/zurozira/model/records/aux_volume_details.h"
#include "hostagents/zurozira/model/records/syncer_volume_metadata_map.h"

#include <memory>
#include <string>
#include <vector>

class ProtectableEntity;

class StagingVolume : public MountableVolume {
public:
    StagingVolume() : MountableVolume(true) {}

    // Each also keeps the entity's XML document beside it.
    virtual void addProtectableEntity(const std::shared_ptr<ProtectableEntity>& entity);
    virtual void addRecoverableEntity(const std::shared_ptr<ProtectableEntity>& entity);
    virtual void addProtectableEntityXml(std::string xml) { protectableEntityXml_.push_back(std::move(xml)); }
    virtual void addRecoverableEntityXml(std::string xml) { recoverableEntityXml_.push_back(std::move(xml)); }
    virtual std::vector<std::shared_ptr<ProtectableEntity>> getProtectableEntities() const
    {
        return protectableEntities_;
    }
    virtual std::vector<std::shared_ptr<ProtectableEntity>> getRecoverableEntities() const
    {
        return recoverableEntities_;
    }
    virtual std::vector<std::string> getProtectableEntityXml() const { return protectableEntityXml_; }
    virtual std::vector<std::string> getRecoverableEntityXml() const { return recoverableEntityXml_; }
    // A marked volume receives a bootable system volume.
    virtual void setMarked() { marked_ = true; }
    virtual bool isMarked() const { return marked_; }
    // What a volume syncer needs of the volume; the disk manager is asked only for a volume that has a uuid.
    virtual SyncerVolumeMetadataMap getSyncerVolumeMetadataMap();
    virtual std::vector<std::shared_ptr<AuxVolumeDetails>> getAdditionalEntities() const { return additionalEntities_; }

protected:
    std::vector<std::shared_ptr<ProtectableEntity>> protectableEntities_;
    std::vector<std::shared_ptr<ProtectableEntity>> recoverableEntities_;
    std::vector<std::string> protectableEntityXml_;
    std::vector<std::string> recoverableEntityXml_;
    std::vector<std::shared_ptr<AuxVolumeDetails>> additionalEntities_;
    bool marked_ = false;
};
