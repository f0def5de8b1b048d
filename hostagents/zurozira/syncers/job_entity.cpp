#include "hostagents/zurozira/syncers/job_entity.h"

#include "hostagents/zurozira/model/managed_entity.h"

std::string findVssVolumeName(const SyncerVolumeMetadataMap& metadata)
{
    for (const std::string& text : metadata.getEntityXmls()) {
        ManagedEntity entity(text);
        if (entity.getType() == "vssvolume")
            return entity.getName();
    }
    return std::string();
}

std::shared_ptr<ManagedEntity> readFirstEntity(const SyncerVolumeMetadataMap& metadata)
{
    std::vector<std::string> texts = metadata.getEntityXmls();
    if (texts.empty())
        return nullptr;
    return std::make_shared<ManagedEntity>(texts.front());
}
