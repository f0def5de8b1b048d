/*
 * Reads one staging volume out of its XML element and later reports it as two sets of details, one
 * from the metadata recorded at backup and one from the present metadata. initialize fills both
 * texts from the same "logicalVolume" child, and later setters can move them apart. Because the
 * other two methods work from those texts, initialize or a setter has to supply them first.
 */
#include "hostagents/zurozira/model/restore_staging_volume.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/volume_set_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"

namespace {

// Logs the missing piece and gives back the error code, so that initialize can report and leave in
// a single return statement.
int missing(const char* name, const std::string& xml)
{
    LOG_WARN("RestoreStagingVolume: Cannot find %s xml element in the metadata %s, returning EINVAL ", name, xml);
    return -22;
}

} // namespace

// Checks run from the outside in: element name, uuid, then children. The specifications are stored
// before the child check, so they remain set even when that check fails.
int RestoreStagingVolume::initialize(const std::string& stagingVolumeXml)
{
    XmlCommand document;
    document.parse(stagingVolumeXml);
    if (document.name != VolumeSetNames::kStagingVolume)
        return missing(VolumeSetNames::kStagingVolume, stagingVolumeXml);
    if (!document.findAttribute(VolumeSetNames::kUuid))
        return missing(VolumeSetNames::kUuid, stagingVolumeXml);
    if (std::string spec = document.getAttribute(VolumeSetNames::kSpec); !spec.empty()) {
        LOG_INFO("RestoreStagingVolume::initialize() - spec = %s", spec);
        setSpec(spec);
    }
    if (std::string mntSpec = document.getAttribute(VolumeSetNames::kMntSpec); !mntSpec.empty()) {
        LOG_INFO("RestoreStagingVolume::initialize() - mntspec = %s", mntSpec);
        setMntSpec(mntSpec);
    }
    // Only an element with no children at all is refused. One that has children but no protectable
    // entities still gives 0, with no entity added.
    if (!document.firstChild)
        return missing(VolumeSetNames::kProtectableEntities, stagingVolumeXml);

    // A parsed element keeps its children in document order: the last "logicalVolume" wins.
    for (XmlCommand* child = document.firstChild; child; child = child->nextSibling) {
        if (child->name == VolumeSetNames::kProtectableEntities) {
            for (XmlCommand* entity = child->firstChild; entity; entity = entity->nextSibling) {
                // The file system of a logical-volume-manager volume is named by the mount specification instead.
                auto fsType = entity->attributes.find("fsType");
                if (fsType != entity->attributes.end() && fsType->second == "Generic LVM Volume")
                    entity->attributes.erase(fsType);
                addProtectableEntityXml(entity->toDocument());
            }
        } else if (child->name == VolumeSetNames::kRecoverableEntities) {
            for (XmlCommand* entity = child->firstChild; entity; entity = entity->nextSibling)
                addRecoverableEntityXml(entity->toDocument());
        } else if (child->name == VolumeSetNames::kLogicalVolume) {
            // Both texts start out equal. Without a "logicalVolume" child neither is touched.
            originalMetadata_ = metadata_ = child->toDocument();
        }
    }
    return 0;
}

// The recorded side comes from originalMetadata_ and the current side from getMetadata(). For a
// volume moved to a NAS share both were set to the same text, so the two sides are read from
// identical metadata.
RestoreVolumeMetadataMap RestoreStagingVolume::getRestoreVolumeMetadataMap()
{
    RestoreVolumeMetadataMap map;
    VolumeDetails recorded;
    getVdsManager()->getVolumeDetailsFromMetadata(originalMetadata_, recorded);
    map.setVolumeDetails(recorded);
    VolumeDetails current;
    std::string metadata = getMetadata();
    getVdsManager()->getVolumeDetailsFromMetadata(metadata, current);
    map.setCurrentVolumeDetails(current);
    map.setTexts(protectableEntityXml_);
    return map;
}

// The parse serves only as a check that the recorded metadata is readable; the parsed document is
// not used further. RestoreStagingVolumeGroup calls fetchRestoreOptions directly and so does not
// pass through this check.
int RestoreStagingVolume::updateVolumeWithRestoreOptions(const std::string& restoreOptions,
                                                         const NameValueCollection& parameters, bool* mountFlag)
{
    XmlCommand document;
    document.parse(originalMetadata_);
    if (document.name.empty()) {
        LOG_WARN("%s: Failed to fetch current volume metadata for staging volume %s",
                 "RestoreStagingVolume::updateVolumeWithRestoreOptions", uuid_);
        return 5001;
    }
    // Receives the log volume answer that fetchRestoreOptions needs to write somewhere; this
    // method does not hand it on.
    bool logVolume = false;
    return fetchRestoreOptions(restoreOptions, parameters, mountFlag, &logVolume);
}
