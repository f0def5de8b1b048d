/*
 * Names a set after an entity; without one the uuid stays.
 */
#include "hostagents/zurozira/model/volume_set.h"

#include "hostagents/zurozira/model/managed_entity.h"

void VolumeSet::setUuidFromEntity(const std::shared_ptr<ManagedEntity>& entity)
{
    if (entity)
        setUuid(entity->getName());
}
