#pragma once
// The managed entities that a volume set's metadata carries for its syncer, as XML texts.
#include "hostagents/zurozira/model/records/syncer_volume_metadata_map.h"

#include <memory>
#include <string>

class ManagedEntity;

// The name of the first entity of type "vssvolume" (the live volume of the set); empty when there is none.
std::string findVssVolumeName(const SyncerVolumeMetadataMap& metadata);

// The first entity text read as an entity; none when the list is empty.
std::shared_ptr<ManagedEntity> readFirstEntity(const SyncerVolumeMetadataMap& metadata);
