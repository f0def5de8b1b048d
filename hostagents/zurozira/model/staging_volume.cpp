/*
 * Records the entities whose data a staging volume holds and packs their XML, with the volume's
 * details, for a volume syncer. The XML is made when an entity is added, so later changes to that
 * entity do not reach the map.
 */
#include "hostagents/zurozira/model/staging_volume.h"

#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/model/protectable_entity.h"

void StagingVolume::addProtectableEntity(const std::shared_ptr<ProtectableEntity>& entity)
{
    if (!entity)
        return;
    protectableEntities_.push_back(entity);
    std::string xml;
    entity->toXml(xml);
    protectableEntityXml_.push_back(xml);
}

void StagingVolume::addRecoverableEntity(const std::shared_ptr<ProtectableEntity>& entity)
{
    if (!entity)
        return;
    recoverableEntities_.push_back(entity);
    std::string xml;
    entity->toXml(xml);
    recoverableEntityXml_.push_back(xml);
}

SyncerVolumeMetadataMap StagingVolume::getSyncerVolumeMetadataMap()
{
    SyncerVolumeMetadataMap map;
    // Without a uuid the map carries default details but still gets the entity XML.
    if (!uuid_.empty()) {
        VolumeDetails details;
        std::string metadata = getMetadata();
        getVdsManager()->getVolumeDetailsFromMetadata(metadata, details);
        map.setVolumeDetails(details);
    }
    map.setEntityXmls(protectableEntityXml_);
    return map;
}
