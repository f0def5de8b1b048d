#pragma once
// The staging volume of a restore, rebuilt from a "stagingVolume" element of the volume-set metadata; it takes the
// job's restore options.
#include "hostagents/zurozira/jobs/backup/records/restore_volume_metadata_map.h"
#include "hostagents/zurozira/model/staging_volume.h"

#include <string>

class NameValueCollection;

class RestoreStagingVolume : public StagingVolume {
public:
    // 0, or -22 at the first missing piece (what was read before it is kept). The element's "uuid" must be there
    // but never replaces the volume's own.
    virtual int initialize(const std::string& stagingVolumeXml);
    // The volume as backed up and as it is now, with its protectable entities' XML.
    virtual RestoreVolumeMetadataMap getRestoreVolumeMetadataMap();
    // 5001 when the backed-up metadata cannot be read, else what the restore options give.
    virtual int updateVolumeWithRestoreOptions(const std::string& restoreOptions, const NameValueCollection& parameters,
                                               bool* mountFlag);
};
