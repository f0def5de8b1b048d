/*
 * Carries out backup steps over a group of staging volumes, asking the volumes one after another,
 * and writes and reads the group's XML. The export, prepare and unmount passes stop at the first
 * volume that fails and return its code, without undoing what earlier volumes did. Records and XML
 * elements find their volume by the details uuid, which names the source, not by the uuid found on
 * the host. collectConfigFiles fills configFiles_ and takeConfigFiles passes the contents on, so
 * collecting comes first.
 */
#include "hostagents/zurozira/model/backup_staging_volume_group.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/volume_set_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/disk/records/disk_map_details.h"
#include "hostagents/zurozira/model/backup_staging_volume.h"
#include "hostagents/zurozira/model/model_results.h"
#include "hostagents/zurozira/model/model_xml.h"
#include "hostagents/zurozira/model/volume_config_files.h"

namespace {

using model_results::kInvalidArgument;
constexpr int kBackupStagingVolumeGroupNoConfigFiles = 5053;
constexpr int kBackupStagingVolumeGroupNoLogicalVolumeMetadata = 5055;

} // namespace

// Closes the configuration files still in the group's own table, such as those collected before a
// later volume failed.
BackupStagingVolumeGroup::~BackupStagingVolumeGroup() { volume_config_files::closeAll(configFiles_); }

// Keeps the order of volumes_ and leaves out null entries and volumes of another kind. The
// pointers are shared, so changes made through the result reach the group's own volumes.
std::vector<std::shared_ptr<BackupStagingVolume>> BackupStagingVolumeGroup::getBackupVolumes() const
{
    std::vector<std::shared_ptr<BackupStagingVolume>> volumes;
    for (const std::shared_ptr<StagingVolume>& volume : volumes_)
        if (auto backup = std::dynamic_pointer_cast<BackupStagingVolume>(volume))
            volumes.push_back(backup);
    return volumes;
}

int BackupStagingVolumeGroup::exportVolumes()
{
    for (const std::shared_ptr<BackupStagingVolume>& volume : getBackupVolumes()) {
        if (int code = volume->exportVolume(); code != 0) {
            LOG_INFO("BackupStagingVolumeGroup::exportVolumes Failed exporting staging volume %s, err %d\n",
                     volume->getUuid(), code);
            return code;
        }
    }
    return 0;
}

int BackupStagingVolumeGroup::getLogicalVolumeMetadata(std::string& metadata)
{
    XmlCommand document("logicalVolumes");
    for (const std::shared_ptr<BackupStagingVolume>& volume : getBackupVolumes()) {
        StagingVolumeDetails details = volume->getStagingVolumeDetails();
        // On NAS staging the disk manager is not asked: the element carries just the share path of
        // the volume's first staging disk.
        if (nasStaging_) {
            auto element = new XmlCommand(VolumeSetNames::kLogicalVolume);
            // A volume without a staging disk has no share to name; its element stays without a mount point.
            if (!details.getStagingDisks().empty())
                element->setAttribute("mountpoint", details.getStagingDisks().front().getNasSharePath());
            document.addChild(element);
            continue;
        }
        // Asks the disk manager afresh instead of using the volume's cached element, so the mount
        // point rewriting in getCurrentVolMetadata does not apply here. On failure its code goes
        // to the log only, the caller gets 5055, and metadata is not yet touched.
        std::vector<DiskMapDetails> diskMaps = BackupStagingVolume::diskMapsOf(details);
        std::string volumeMetadata;
        int code = getVdsManager()->getFsMetadata(volume->getUuid(), volume->getFsProp(), details.getUuid(), diskMaps,
                                                  volumeMetadata);
        if (code != 0) {
            LOG_WARN("BackupStagingVolumeGroup: Failed fetching logical volume metadata for staging volume uuid:%s "
                     "volume:%s err %d\n",
                     details.getUuid(), volume->getUuid(), code);
            return kBackupStagingVolumeGroupNoLogicalVolumeMetadata;
        }
        LOG_INFO("Logical volume metadata for staging volume uuid:%s volume:%s is %s\n", details.getUuid(),
                 volume->getUuid(), volumeMetadata);
        model_xml::addParsedChild(document, volumeMetadata);
    }
    metadata = document.toDocument();
    LOG_INFO("BackupStagingVolumeGroup: Logical volume metadata %s\n", metadata);
    return 0;
}

// Hands each "stagingVolume" child to the first volume with the same details uuid; children
// without a uuid or without a match are passed over. The result of loadMetadata is not looked at,
// so 0 says only that the outer element had the right name.
int BackupStagingVolumeGroup::initialize(const std::string& text)
{
    XmlCommand document;
    document.parse(text);
    if (document.name != VolumeSetNames::kStagingVolumeGroup) {
        LOG_WARN("BackupStagingVolumeGroup: Cannot find %s xml element in the metadata %s, returning EINVAL ",
                 VolumeSetNames::kStagingVolumeGroup, text);
        return kInvalidArgument;
    }
    std::vector<std::shared_ptr<BackupStagingVolume>> volumes = getBackupVolumes();
    for (XmlCommand* child = document.findChild(VolumeSetNames::kStagingVolume); child;
         child = document.findNextChild()) {
        std::string uuid;
        if (!child->lookupAttribute(VolumeSetNames::kUuid, uuid))
            continue;
        for (const std::shared_ptr<BackupStagingVolume>& volume : volumes) {
            if (volume->getDetailsUuid() == uuid) {
                // loadMetadata parses its own document from the text, so the position of the outer
                // search is not disturbed.
                volume->loadMetadata(child->toDocument());
                break;
            }
        }
    }
    return 0;
}

int BackupStagingVolumeGroup::prepareVolumes(bool fixUnaligned)
{
    for (const std::shared_ptr<BackupStagingVolume>& volume : getBackupVolumes()) {
        if (int code = volume->prepareVolume(fixUnaligned); code != 0) {
            LOG_INFO("BackupStagingVolumeGroup::prepareVolumes Failed preparing staging volume %s, err %d\n",
                     volume->getUuid(), code);
            return code;
        }
    }
    return 0;
}

// The flag is ignored; it is unnamed because the body has no use for it.
int BackupStagingVolumeGroup::prepareUnmountVolumes(bool)
{
    LOG_INFO("BackupStagingVolumeGroup::prepareUnmountVolumes Enter\n");
    for (const std::shared_ptr<BackupStagingVolume>& volume : getBackupVolumes()) {
        if (int code = volume->prepareUnmountVolume(); code != 0) {
            LOG_INFO("BackupStagingVolumeGroup::prepareUnmountVolumes Failed for staging volume %s, err %d\n",
                     volume->getUuid(), code);
            return code;
        }
    }
    return 0;
}

// These are copies: a change to a record reaches its volume only through setStagingVolumeDetails.
std::vector<StagingVolumeDetails> BackupStagingVolumeGroup::getStagingVolumeDetails()
{
    std::vector<StagingVolumeDetails> records;
    for (const std::shared_ptr<BackupStagingVolume>& volume : getBackupVolumes())
        records.push_back(volume->getStagingVolumeDetails());
    return records;
}

// Replaces a volume's details whole. The record's uuid is the key, so a record whose uuid was
// changed finds no volume and is dropped silently; with duplicate uuids the first volume takes it.
int BackupStagingVolumeGroup::setStagingVolumeDetails(const std::vector<StagingVolumeDetails>& records)
{
    std::vector<std::shared_ptr<BackupStagingVolume>> volumes = getBackupVolumes();
    for (const StagingVolumeDetails& record : records) {
        for (const std::shared_ptr<BackupStagingVolume>& volume : volumes) {
            if (volume->getDetailsUuid() == record.getUuid()) {
                volume->setStagingVolumeDetails(record);
                break;
            }
        }
    }
    return 0;
}

// Goes through volumes_ itself, so staging volumes of other kinds contribute too.
std::vector<std::shared_ptr<AuxVolumeDetails>> BackupStagingVolumeGroup::getAdditionalEntities()
{
    std::vector<std::shared_ptr<AuxVolumeDetails>> entities;
    for (const std::shared_ptr<StagingVolume>& volume : volumes_) {
        std::vector<std::shared_ptr<AuxVolumeDetails>> more = volume->getAdditionalEntities();
        entities.insert(entities.end(), more.begin(), more.end());
    }
    return entities;
}

// One volume with a staging disk is enough; an empty group answers false.
bool BackupStagingVolumeGroup::hasActiveStagingVolumes()
{
    for (const std::shared_ptr<BackupStagingVolume>& volume : getBackupVolumes())
        if (volume->hasStagingDisks())
            return true;
    return false;
}

int BackupStagingVolumeGroup::getMetadata(std::string& metadata)
{
    XmlCommand group(VolumeSetNames::kStagingVolumeGroup);
    for (const std::shared_ptr<BackupStagingVolume>& volume : getBackupVolumes()) {
        std::string text;
        volume->getMetadata(text);
        // Each element goes in front of the earlier ones, so the document lists the volumes last first.
        model_xml::addParsedChild(group, text);
    }
    metadata = group.toDocument();
    LOG_INFO("BackupStagingVolumeGroup: volume set catalog metadata %s\n", metadata);
    return 0;
}

int BackupStagingVolumeGroup::takeConfigFiles(ConfigFileTable& files)
{
    volume_config_files::moveInto(configFiles_, files);
    return 0;
}

// Covers the whole of volumes_, not just the backup kind. When a volume fails, the files added for
// earlier ones stay in configFiles_ until they are taken or the group is destroyed.
int BackupStagingVolumeGroup::collectConfigFiles()
{
    if (nasStaging_) {
        LOG_INFO("NAS staging, no config files reqd");
        return 0;
    }
    for (const std::shared_ptr<StagingVolume>& volume : volumes_) {
        if (int code = volume_config_files::add(volume->getUuid(), configFiles_); code != 0) {
            LOG_INFO("BackupStagingVolumeGroup: failed to fetch configuration files for staging volume %s, err %d\n",
                     volume->getUuid(), code);
            return kBackupStagingVolumeGroupNoConfigFiles;
        }
    }
    return 0;
}
