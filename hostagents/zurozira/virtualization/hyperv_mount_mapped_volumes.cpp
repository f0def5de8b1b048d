// The mount service's volume sets of the mapped LUNs: made from what the disk manager reads off the LUNs, mounted
// for a mount or a clone, unmounted for an unmount, and the map from each backed-up volume's path to where it is
// mounted now.
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/jobs/backup/records/restore_volume_metadata_map.h"
#include "hostagents/zurozira/model/current_job_name.h"
#include "hostagents/zurozira/model/records/name_value_collection.h"
#include "hostagents/zurozira/model/restore_volume_set.h"
#include "hostagents/zurozira/virtualization/hyperv_mount_service.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <set>

namespace {

// Every generated set has one staging volume, named like a drive so that the volume-set code treats it as one.
const char* const kStagingVolumeName = "E:\\";

const char* const kLogicalVolumeAttributes[] = {"volName", "mountPoint",   "fsType",   "isLVM",
                                                "vgName",  "mountOptions", "blockSize"};
const char* const kHostObjectAttributes[] = {"uniqueId", "volumeStartOffset", "volumeLength", "pvUuid"};

// A missing attribute is set empty, and an empty attribute is not written.
void copyAttributes(const XmlCommand& from, XmlCommand& to, const char* const* names, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        to.setAttribute(names[i], from.getAttribute(names[i]));
}

XmlCommand* entity(const std::string& type)
{
    auto* element = new XmlCommand("entity");
    element->setAttribute("entityName", kStagingVolumeName);
    element->setAttribute("entityType", type);
    return element;
}

// The staging volume of one "logicalVolume" of the disk manager. addChild puts each child first: the children
// are added last to first, and the extents in document order come out last extent first.
XmlCommand* stagingVolumeFrom(XmlCommand& source, const std::string& setUuid)
{
    auto* logical = new XmlCommand("logicalVolume");
    copyAttributes(source, *logical, kLogicalVolumeAttributes, std::size(kLogicalVolumeAttributes));
    bool first = true;
    for (XmlCommand* child = source.findChild("hostObject"); child; child = source.findNextChild()) {
        if (first) {
            // The volume's own identity is its first extent: the LUN, where it starts and how long it is.
            logical->setAttribute("uniqueId", child->getAttribute("uniqueId") + ":" +
                                                  child->getAttribute("volumeStartOffset") + ":" +
                                                  child->getAttribute("volumeLength"));
            first = false;
        }
        auto* extent = new XmlCommand("hostObject");
        copyAttributes(*child, *extent, kHostObjectAttributes, std::size(kHostObjectAttributes));
        logical->addChild(extent);
    }
    auto* entities = new XmlCommand("protectableEntities");
    entities->addChild(entity("vssvolume"));
    entities->addChild(entity(setUuid));

    auto* staging = new XmlCommand("stagingVolume");
    staging->setAttribute("uuid", kStagingVolumeName);
    staging->addChild(logical);
    staging->addChild(entities);
    return staging;
}

std::string withFinalBackslash(const std::string& path)
{
    return path.empty() || path.back() == '\\' ? path : path + "\\";
}

// What a machine's volume mounts stand for on the disk manager's record: the request's mapped LUNs, so that the
// unmount that names the same LUNs ends the mounts an earlier job made. LUN identifiers are matched without case.
std::string mappedLunsKey(const HypervMountService::DiskMapList& mappings)
{
    std::set<std::string> luns;
    for (const DiskMapDetails& mapping : mappings)
        if (!mapping.getMappedLunId().empty())
            luns.insert(upperCased(mapping.getMappedLunId()));
    std::string key = "LUN";
    for (const std::string& lun : luns)
        key += "_" + lun;
    return key;
}

} // namespace

int HypervMountService::buildVolumeSetXml(const std::string& metadata, unsigned index, std::string& output)
{
    const std::string uuid = "generic_volume_" + std::to_string(index);
    XmlCommand volumeSet("volumeSet");
    volumeSet.setAttribute("uuid", uuid);
    if (metadata.empty())
        return 0;
    XmlCommand source;
    source.parse(metadata);
    auto* stagingGroup = new XmlCommand("stagingVolumeGroup");
    if (source.name == "logicalVolume")
        stagingGroup->addChild(stagingVolumeFrom(source, uuid));
    auto* liveGroup = new XmlCommand("liveVolumeGroup");
    auto* live = new XmlCommand("liveVolume");
    live->setAttribute("uuid", uuid);
    liveGroup->addChild(live);
    volumeSet.addChild(stagingGroup);
    volumeSet.addChild(liveGroup);
    output = volumeSet.toDocument();
    return 0;
}

int HypervMountService::prepareMappedVolumes()
{
    LOG_INFO("HypervMountService: Fetching metadata details from mapped LUNs");
    std::map<std::string, bool> lunBootMap;
    for (const DiskMapDetails& mapping : diskMappings_)
        lunBootMap[mapping.getMappedLunId()] = mapping.isBootDisk();
    std::vector<std::string> metadata;
    OsdepVdsManager* disks = getVdsManager();
    const int fetched = disks ? disks->getFsMetadataFromMappedLuns(lunBootMap, lunIdMap_, metadata) : -1;
    if (fetched != 0) {
        LOG_ERROR("Failed fetching FS metadata from mapped LUNs, err %d", fetched);
        return fetched;
    }
    LOG_INFO("Successfully fetched FS metadata from mapped LUNs");

    volumeSets_.clear();
    for (unsigned i = 0; i < metadata.size(); ++i) {
        std::shared_ptr<RestoreVolumeSet> set = newVolumeSet();
        LOG_INFO("volume metadata = %s", metadata[i]);
        std::string text;
        buildVolumeSetXml(metadata[i], i, text);
        // A text that makes no set (empty, not a "logicalVolume") is no volume of the machine's.
        if (set->initialize(text) == 0)
            volumeSets_.push_back(set);
    }
    // Every set is visited once, the one after a removed set included.
    for (auto set = volumeSets_.begin(); set != volumeSets_.end();) {
        if (int code = (*set)->updateVolumesWithLunMaps(diskMappings_, lunIdMap_, 0); code != 0) {
            LOG_ERROR("HypervMountService: updateVolumesWithLunMaps failed with error %d", code);
            return code;
        }
        set = (*set)->isAffectedForRestore() ? set + 1 : volumeSets_.erase(set);
    }
    return 0;
}

int HypervMountService::mountMappedVolumes()
{
    // The job takes the operation in any letter case; every step reads it so.
    if (!equalsNoCase(operation_, "mount") && !equalsNoCase(operation_, "clone")) {
        LOG_INFO("Skipping mountMappedVolumes, operation: %s", operation_);
        return 0;
    }
    OsdepVdsManager* disks = getVdsManager();
    const std::string job = getCurrentJobName();
    if (int held = disks->claimImage(job, mappedLunsKey(diskMappings_)); held != 0)
        return held;
    // The volumes mounted carry the LUNs' name from here on; the claim itself ends with the step.
    const std::shared_ptr<void> claimEnds(nullptr, [disks, job](void*) { disks->endImageClaim(job); });
    // The LUNs are let go of and found again, so that the scan sees them as the appliance presents them now.
    for (const std::shared_ptr<RestoreVolumeSet>& set : volumeSets_) {
        LOG_INFO("Removing luns of volumeset with uuid %s ", set->getUuid());
        set->removeMappedLuns(true, true);
    }
    for (const std::shared_ptr<RestoreVolumeSet>& set : volumeSets_) {
        const std::string uuid = set->getUuid();
        LOG_INFO("Mounting mapped volumes of volumeset with uuid %s ", uuid);
        if (int code = set->scanVolumes({}, false); code != 0) {
            LOG_ERROR("mountMappedVolumes - scanMappedVolumes for %s failed, error %d", uuid, code);
            return code;
        }
        bool mountFlag = false;
        set->updateVolumesWithRestoreOptions("", NameValueCollection(), &mountFlag, nullptr);
        ++mountAttempts_;
        if (int code = set->mountVolumes(); code != 0) {
            LOG_ERROR("mountMappedVolumes - mountMappedVolumes for %s failed, error %d", uuid, code);
            return code;
        }
    }
    buildMountPointMap();
    return 0;
}

void HypervMountService::buildMountPointMap()
{
    for (const std::shared_ptr<RestoreVolumeSet>& set : volumeSets_) {
        std::vector<RestoreVolumeMetadataMap> maps;
        set->getRestoreVolumeMetadataMaps(maps);
        for (const RestoreVolumeMetadataMap& map : maps) {
            // The identity is the one the set was made with; the mount point is where the volume is now.
            const std::string uniqueId = map.getVolumeDetails().getUniqueId();
            const std::string lun = uniqueId.substr(0, uniqueId.find(':'));
            const std::string mountPoint = map.getCurrentVolumeDetails().getMountPoint();
            for (const DiskMapDetails& mapping : diskMappings_) {
                const std::string identity = mapping.getBackedUpId();
                if (!equalsNoCase(mapping.getMappedLunId(), lun) || identity.empty() || mountPoint.empty())
                    continue;
                mountPointMap_[withFinalBackslash(identity)] = withFinalBackslash(mountPoint);
                break;
            }
        }
    }
}

int HypervMountService::unmountMappedVolumes()
{
    if (!equalsNoCase(operation_, "unmount"))
        return 0;
    // The unmount ends the mounts of the LUNs that the machine's mount made, another job.
    OsdepVdsManager* disks = getVdsManager();
    const std::string job = getCurrentJobName();
    if (int held = disks->takeOverImage(job, mappedLunsKey(diskMappings_)); held != 0)
        return held;
    const std::shared_ptr<void> claimEnds(nullptr, [disks, job](void*) { disks->endImageClaim(job); });
    // The sets of an unmount request are made afresh from the LUNs, whose description names no mount point: where
    // each volume is mounted now is found first, else the unmount would pass over a mounted volume and report
    // success.
    return unmountVolumeSets(true, volumeSets_.size());
}

int HypervMountService::unmountVolumeSets(bool findMountsFirst, size_t count)
{
    int result = 0;
    const size_t sets = std::min(count, volumeSets_.size());
    std::vector<bool> leftMounted(sets, false);
    for (size_t index = 0; index < sets; ++index) {
        const std::shared_ptr<RestoreVolumeSet>& set = volumeSets_[index];
        LOG_INFO("Unmounting mapped volumes of volumeset with uuid %s ", set->getUuid());
        if (int code = findMountsFirst ? set->scanVolumes({}, true) : 0; code != 0) {
            LOG_ERROR("unmountMappedVolumes - scanMappedVolumes for %s failed, error %d", set->getUuid(), code);
            result = code;
            continue;
        }
        if (int code = set->unmountVolumes(false); code != 0) {
            LOG_ERROR("unmountMappedVolumes - unmountVolumes for %s failed, error %d", set->getUuid(), code);
            result = code;
            leftMounted[index] = true;
        }
    }
    for (size_t index = 0; index < sets; ++index) {
        // The undo of a failed mount keeps the disk of a volume it could not unmount: the volume stays mounted,
        // held by the job until its unmount, and its disk must not go from under it.
        if (!findMountsFirst && leftMounted[index])
            continue;
        LOG_INFO("Removing luns of volumeset with uuid %s ", volumeSets_[index]->getUuid());
        volumeSets_[index]->removeMappedLuns(true, true);
    }
    return result;
}
