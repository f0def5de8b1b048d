/*
 * Works out how large a backup's staging volume must be and which file system and name it takes
 * from its sources, then writes the result as XML. Both initialize methods end in one path:
 * computeSize, initFSProp on the first component, then initUuid if no name is set yet. The results
 * live in details_. fsProp_ and the cached element metadata_ describe the same file system, so
 * loadMetadata changes them together. uuid_ is the volume found on the host, while the uuid in
 * details_ names the source.
 */
#include "hostagents/zurozira/model/backup_staging_volume.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/volume_set_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/disk/records/disk_map_details.h"
#include "hostagents/zurozira/disk/records/volume_details.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/logical_component.h"
#include "hostagents/zurozira/model/model_results.h"
#include "hostagents/zurozira/model/model_xml.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "rux/common/utils/string_utils.h"

#include <memory>

namespace {

using model_results::kInvalidArgument;
constexpr int kNoFilesToBackUp = 5044;
constexpr int kSizeUnknown = 5050;
constexpr int kNoFsProperties = 5051;

// A staging volume for a transaction log records how large its disks and its data are: the appliance sizes the
// next log backup from them.
const char kTransactionLogSuffix[] = "TransactionLog";
const char kGpfsType[] = "mmfs";

// The path of the component's fileset; false for a component without one, which names no volume.
bool filesetPath(const std::shared_ptr<PhysicalComponent>& component, std::string& path)
{
    if (!component || !component->getFilesetDesc())
        return false;
    path = component->getFilesetDesc()->getFullPath();
    return true;
}

XmlCommand* entityList(const char* name, const std::vector<std::string>& texts)
{
    // The unique_ptr frees a half-built list if parsing throws; after release the caller must give
    // the list an owner.
    auto list = std::make_unique<XmlCommand>(name);
    for (const std::string& text : texts)
        model_xml::addParsedChild(*list, text);
    return list.release();
}

} // namespace

std::vector<DiskMapDetails> BackupStagingVolume::diskMapsOf(StagingVolumeDetails& details)
{
    std::vector<DiskMapDetails> maps;
    for (const StagingDiskDetails& disk : details.getStagingDisks()) {
        DiskMapDetails map(disk.getStagingLun(), disk.getIndex(), disk.getStagingLun(), disk.getObjectScsiId(),
                           std::to_string(disk.getPciSlotNumber()), false);
        map.setLocalId(disk.getLocalId());
        maps.push_back(map);
    }
    return maps;
}

// Flattens the entities into one component list for the other overload. A null entity, or one of
// none of the three kinds, adds nothing; if the list stays empty the answer is 5044.
int BackupStagingVolume::initialize(uint64_t size)
{
    LOG_TRACE("BackupStagingVolume::initialize: Initializing backup staging volume from protectable entity list, "
              "peList size %d",
              static_cast<int>(protectableEntities_.size()));
    std::vector<std::shared_ptr<PhysicalComponent>> components;
    auto take = [&components](const std::vector<std::shared_ptr<PhysicalComponent>>& more) {
        components.insert(components.end(), more.begin(), more.end());
    };
    for (const std::shared_ptr<ProtectableEntity>& entity : protectableEntities_) {
        // A nameless entity leaves the uuid empty, so the first one with a name wins: "", "db1",
        // "db2" give "db1".
        if (details_.getUuid().empty())
            initUuid(entity);
        if (auto application = std::dynamic_pointer_cast<Application>(entity))
            take(application->getPhysicalComponents());
        else if (auto logical = std::dynamic_pointer_cast<LogicalComponent>(entity))
            take(logical->getPhysicalComponents());
        else if (auto physical = std::dynamic_pointer_cast<PhysicalComponent>(entity))
            components.push_back(physical);
    }
    // The service's own size for the application stands as it is: computeSize leaves set sizes alone.
    details_.setDataSize(size);
    // computeSize stands aside only when both sizes are non-zero, hence the two calls. A size of 0
    // clears both and has the volumes measured instead.
    details_.setStagingSize(size);
    return initialize(components);
}

int BackupStagingVolume::initialize(const std::vector<std::shared_ptr<PhysicalComponent>>& components)
{
    if (components.empty()) {
        LOG_INFO("BackupStagingVolume::initialize: Initializing backup staging volume from physical component list, "
                 "pc list size cannot be zero, returning EINVAL\n");
        return kNoFilesToBackUp;
    }
    // The properties are read only after sizing succeeded, and either failure becomes a plain 1.
    // Non-zero sizes survive a failure of the second step, so a repeated call does not measure
    // again.
    int code = computeSize(components);
    if (code == 0)
        code = initFSProp(components.front());
    if (code != 0)
        return 1;
    if (details_.getUuid().empty())
        initUuid(components.front());
    return 0;
}

int BackupStagingVolume::computeSize(const std::vector<std::shared_ptr<PhysicalComponent>>& components)
{
    // One missing size is enough to recompute both. This test precedes the one for an empty list,
    // so a volume already sized answers 0 even without components.
    if (details_.getDataSize() != 0 && details_.getStagingSize() != 0)
        return 0;
    if (components.empty())
        return kSizeUnknown;
    uint64_t total = 0;
    // The sizes are stored only after the whole list is measured, so a failure part way leaves the
    // old ones in place.
    for (const std::shared_ptr<PhysicalComponent>& component : components) {
        std::string path;
        uint64_t size = 0;
        int code = filesetPath(component, path) ? getVdsManager()->computeSize(path, size, nullptr) : -1;
        if (code != 0) {
            LOG_WARN("BackupStagingVolume::computeSize Failed to compute size for the volpath %s, err %d\n", path,
                     code);
            return kSizeUnknown;
        }
        total += size;
    }
    if (isMarked()) {
        uint64_t pageFiles = 0;
        if (getVdsManager()->getAdditionalPageFileSpace(pageFiles) == 0)
            total += pageFiles;
    }
    // The percentage of the total, cut down to whole 512-byte sectors.
    uint64_t growth = static_cast<uint64_t>(growthPercent_) * total / 51200 * 512;
    // 51200 is 100 times 512, so one division takes the percentage and drops the partial sector.
    // With 20 percent of 1000000 bytes, 20000000 / 51200 gives 390, the growth is 199680 and the
    // staging size 1199680. The total itself is not rounded.
    LOG_TRACE("BackupStagingVolume::computeSize initializing the size to %Q plus %d%%(%Q) to %Q", total, growthPercent_,
              growth, total + growth);
    details_.setDataSize(total);
    details_.setStagingSize(total + growth);
    return 0;
}

int BackupStagingVolume::initFSProp(const std::shared_ptr<PhysicalComponent>& component)
{
    std::string path;
    FsProp prop;
    std::string mountPoint;
    int code = filesetPath(component, path) ? getVdsManager()->getFSProp(path, prop, mountPoint) : -1;
    if (code != 0) {
        LOG_WARN("BackupStagingVolume::initFSProp failed initializing the file system properties, err %d\n", code);
        return kNoFsProperties;
    }
    // The GPFS flag is only raised here, so one set earlier survives another file-system type. The
    // device name is optional: if no volume uuid is found, the old name stays and the answer is
    // still 0.
    setFsProp(prop);
    if (prop.fsType == kGpfsType)
        details_.setGpfs(true);
    std::string volumeUuid;
    if (getVdsManager()->findVolumeUuid(path, volumeUuid, component->isForceOob()) == 0)
        details_.setDeviceName(volumeUuid);
    // The disk manager of this platform asks for neither the file-system flag nor several disks for any
    // properties, so both stay clear.
    return 0;
}

// Overwrites a name already there, which is why both initialize methods test for an empty one
// first. An entity without a name changes nothing and still answers 0.
int BackupStagingVolume::initUuid(const std::shared_ptr<ProtectableEntity>& entity)
{
    if (!entity)
        return kInvalidArgument;
    if (!entity->getName().empty()) {
        LOG_INFO("BackupStagingVolume::initUuid: Initializing volume uuid to %s\n", entity->getName());
        details_.setUuid(entity->getName());
    }
    return 0;
}

// The disk manager is asked only while metadata_ is empty and uuid_ is set. A successful build is
// reused from then on; a failed one leaves metadata_ empty, so the next call tries again.
std::string BackupStagingVolume::getCurrentVolMetadata()
{
    LOG_INFO("BackupStagingVolume::Fetching volume metadata for volume %s\n", uuid_);
    if (metadata_.empty() && !uuid_.empty()) {
        std::vector<DiskMapDetails> diskMaps = diskMapsOf(details_);
        // This is a copy, so "nas" and "rw" reach the new element while fsProp_ keeps its own
        // values.
        FsProp prop = fsProp_;
        if (details_.getZpoolChosen()) {
            prop.fsType = "nas";
            prop.mountOptions = "rw";
        }
        if (getVdsManager()->getFsMetadata(uuid_, prop, details_.getUuid(), diskMaps, lunDescriptors_, metadata_) != 0)
            metadata_.clear();
    }
    // Cached text passes through here too, so the mount point follows a details uuid changed since
    // the last call. An element without a mount point is not given one.
    if (!metadata_.empty()) {
        XmlCommand document;
        document.parse(metadata_);
        if (!document.name.empty()) {
            if (!document.getAttribute("mountPoint").empty()) {
                document.setAttribute("mountPoint", details_.getUuid());
                metadata_ = document.toDocument();
            }
            LOG_INFO("BackupStagingVolume::getCurrentVolMetadata current volume metadata %s\n", metadata_);
        }
    }
    return metadata_;
}

// Edits three attributes of the cached element and leaves fsProp_ alone. With nothing cached, the
// next getCurrentVolMetadata builds from fsProp_, so a caller has to set that as well.
int BackupStagingVolume::updateCurrentVolMetadata(const FsProp& prop)
{
    LOG_INFO("BackupStagingVolume:: Updating volume metadata for volume %s\n", uuid_);
    if (!metadata_.empty()) {
        XmlCommand document;
        document.parse(metadata_);
        if (!document.name.empty()) {
            document.setAttribute("fsType", prop.fsType);
            document.setAttribute("mountOptions", prop.mountOptions);
            document.setIntAttribute("blockSize", prop.blockSize);
            metadata_ = document.toDocument();
            LOG_INFO("BackupStagingVolume::getCurrentVolMetadata current volume metadata %s\n", metadata_);
        }
    }
    return 0;
}

int BackupStagingVolume::getMetadata(std::string& metadata)
{
    const std::string uuid = details_.getUuid();
    XmlCommand element(VolumeSetNames::kStagingVolume);
    element.setAttribute(VolumeSetNames::kUuid, uuid);
    element.setBoolAttribute(VolumeSetNames::kMkfs, details_.getMkfs());
    element.setBoolAttribute(VolumeSetNames::kExtendFs, details_.getExtendFs());
    element.setUInt64Attribute(VolumeSetNames::kFreeSpace, details_.getFreeSpace());
    element.setAttribute(VolumeSetNames::kChangeId, details_.getChangeId());
    // The disk size is the sum over the staging disks, so disks of 100 and 50 give 150. The volume
    // size is the data size, without growth. Other volumes carry neither attribute.
    if (endsWithNoCase(uuid, kTransactionLogSuffix)) {
        uint64_t diskSize = 0;
        for (const StagingDiskDetails& disk : details_.getStagingDisks())
            diskSize += disk.getSize();
        element.setUInt64Attribute(VolumeSetNames::kDiskSize, diskSize);
        element.setUInt64Attribute(VolumeSetNames::kVolumeSize, details_.getDataSize());
    }
    element.setAttribute(VolumeSetNames::kSpec, spec_);
    element.setAttribute(VolumeSetNames::kMntSpec, mntSpec_);
    // Children come out in the reverse order of adding.
    model_xml::addParsedChild(element, getCurrentVolMetadata());
    element.addChild(entityList(VolumeSetNames::kRecoverableEntities, recoverableEntityXml_));
    element.addChild(entityList(VolumeSetNames::kProtectableEntities, protectableEntityXml_));
    metadata = element.toDocument();
    LOG_INFO("BackupStagingVolume::getMetadata volume catalog string %s\n", metadata);
    return 0;
}

int BackupStagingVolume::loadMetadata(const std::string& text)
{
    XmlCommand document;
    document.parse(text);
    if (document.name != VolumeSetNames::kStagingVolume) {
        LOG_WARN("BackupStagingVolume: Cannot find %s xml element in the metadata %s, returning EINVAL ",
                 VolumeSetNames::kStagingVolume, text);
        return kInvalidArgument;
    }
    std::string uuid;
    if (!document.lookupAttribute(VolumeSetNames::kUuid, uuid)) {
        LOG_WARN("BackupStagingVolume: Cannot find %s xml element in the metadata %s, returning EINVAL ",
                 VolumeSetNames::kUuid, text);
        return kInvalidArgument;
    }
    // Compared with the name in details_, not with uuid_, because that name is what getMetadata
    // writes as "uuid".
    if (uuid != details_.getUuid()) {
        LOG_WARN("BackupStagingVolume: Received metadata for a different staging volume");
        return kInvalidArgument;
    }
    // The search position is kept in the document, so the loop body must not search it again. Of
    // several readable elements, the last one's properties stay.
    for (XmlCommand* child = document.findChild(VolumeSetNames::kLogicalVolume); child;
         child = document.findNextChild()) {
        VolumeDetails details;
        // An element the disk manager cannot read has no properties to give; the volume keeps its own.
        if (getVdsManager()->getVolumeDetailsFromMetadata(child->toDocument(), details) != 0)
            continue;
        // fsProp_ serves a later build of the element, and the next call corrects one already
        // cached.
        setFsProp(details.getFsProp());
        updateCurrentVolMetadata(details.getFsProp());
    }
    return 0;
}

// The details are changed in a copy, so they must be put back for the change identifier to reach
// the map.
SyncerVolumeMetadataMap BackupStagingVolume::getSyncerVolumeMetadataMap()
{
    SyncerVolumeMetadataMap map = StagingVolume::getSyncerVolumeMetadataMap();
    VolumeDetails details = map.getVolumeDetails();
    details.setChangeId(details_.getChangeId());
    map.setVolumeDetails(details);
    return map;
}
