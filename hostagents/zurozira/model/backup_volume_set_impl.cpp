/*
 * Carries out the operations of a backup set by passing them to two groups: the live group for the
 * volumes being copied and their snapshots, the staging group for the volumes that receive the
 * copy. Staging steps that work on disks are first gated by hasActiveStagingVolumes. The staging
 * volumes have to be added before initialize or initializeLiveVolumeGroup is called, because both
 * start from the volumes already in the staging group. The logical-volume document is kept here
 * between calls: computeLogicalVolumeMetadata fills it and getLogicalVolumeMetadata only hands it
 * out.
 */
#include "hostagents/zurozira/model/backup_volume_set_impl.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/volume_set_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/backup_live_volume_group.h"
#include "hostagents/zurozira/model/backup_staging_volume.h"
#include "hostagents/zurozira/model/backup_staging_volume_group.h"
#include "hostagents/zurozira/model/model_results.h"
#include "hostagents/zurozira/model/model_xml.h"

namespace {

using model_results::kInvalidArgument;
// A staging operation of a set whose staging volumes have no staging disk: nothing to work on.
constexpr int kNothingToDo = -1;

} // namespace

// Both groups exist from construction on, which is why the methods below use them without a null
// check.
BackupVolumeSetImpl::BackupVolumeSetImpl()
    : liveGroup_(std::make_shared<BackupLiveVolumeGroup>()), stagingGroup_(std::make_shared<BackupStagingVolumeGroup>())
{}

BackupVolumeSetImpl::~BackupVolumeSetImpl() = default;

bool BackupVolumeSetImpl::hasActiveStagingVolumes() { return stagingGroup_->hasActiveStagingVolumes(); }

void BackupVolumeSetImpl::addStagingVolume(const std::shared_ptr<StagingVolume>& volume)
{
    stagingGroup_->addVolume(volume);
}

std::shared_ptr<StagingVolume> BackupVolumeSetImpl::findStagingVolume(const std::string& uuid)
{
    return stagingGroup_->findVolume(uuid);
}

std::shared_ptr<MountableVolume> BackupVolumeSetImpl::getLiveVolume(const std::string& uuid, bool useSnapshot,
                                                                    bool& isSnapshot)
{
    return liveGroup_->getVolume(uuid, useSnapshot, isSnapshot);
}

void BackupVolumeSetImpl::getLiveVolumeUuids(std::vector<std::string>& uuids) { liveGroup_->getVolumeUuids(uuids); }

int BackupVolumeSetImpl::getSyncerVolumeMetadataMaps(std::vector<SyncerVolumeMetadataMap>& maps)
{
    return stagingGroup_->getSyncerVolumeMetadataMaps(maps);
}

// Appends to the caller's list; texts already in it stay in front.
void BackupVolumeSetImpl::getProtectableEntityXml(std::vector<std::string>& texts)
{
    std::vector<std::string> more = stagingGroup_->getProtectableEntityXml();
    texts.insert(texts.end(), more.begin(), more.end());
}

int BackupVolumeSetImpl::removeMappedVolumes()
{
    if (!hasActiveStagingVolumes())
        return kNothingToDo;
    return stagingGroup_->removeMappedVolumes();
}

// The ports have to be in place before scanVolumes, since the staging volumes hand theirs to the
// disk manager together with the stale LUNs to remove.
void BackupVolumeSetImpl::setMevSanPorts(const std::vector<SanPortDetails>& ports)
{
    liveGroup_->setMevSanPorts(ports);
    stagingGroup_->setMevSanPorts(ports);
}

void BackupVolumeSetImpl::setHostSanPorts(const std::vector<SanPortDetails>& ports)
{
    liveGroup_->setHostSanPorts(ports);
    stagingGroup_->setHostSanPorts(ports);
}

std::shared_ptr<LiveVolumeGroup> BackupVolumeSetImpl::getLiveVolumeGroup() { return liveGroup_; }

void BackupVolumeSetImpl::getLiveMountPoints(std::vector<std::string>& mountPoints)
{
    liveGroup_->getMountPoints(mountPoints);
}

int BackupVolumeSetImpl::initializeLiveVolumeGroup()
{
    return liveGroup_->initializeFromEntities(stagingGroup_->getProtectableEntities());
}

int BackupVolumeSetImpl::initialize(const std::string& text)
{
    XmlCommand document;
    document.parse(text);
    // The outcome of the parse is not tested by itself; the root's name decides whether the text
    // is a volume set.
    if (text.empty() || document.name != VolumeSetNames::kVolumeSet) {
        // The class name in this message is spelled as the appliance's log readers know it.
        LOG_WARN("BackupeVolumeSet: Cannot find %s xml element in the metadata %s, returning EINVAL ",
                 VolumeSetNames::kVolumeSet, text);
        return kInvalidArgument;
    }
    // The attribute must be there, but its value is not taken over: the set keeps the uuid it has.
    std::string uuid;
    if (!document.lookupAttribute(VolumeSetNames::kUuid, uuid)) {
        LOG_WARN("BackupVolumeSet: Cannot find %s xml element in the metadata %s, returning EINVAL ",
                 VolumeSetNames::kUuid, text);
        return kInvalidArgument;
    }
    // A root without children is malformed and gives -22. A root that has children but no staging
    // group passes this test and ends in -1 below.
    if (!document.firstChild) {
        LOG_WARN("BackupVolumeSet: Cannot find %s/%s xml elements in the metadata %s, returning EINVAL ",
                 VolumeSetNames::kLiveVolumeGroup, VolumeSetNames::kStagingVolumeGroup, text);
        return kInvalidArgument;
    }
    // One accepted staging group is enough: if the first is refused with -22 and the second is
    // taken, the answer is 0.
    bool accepted = false;
    // The search position is kept in document, so nothing inside the loop may start another search
    // on it.
    for (XmlCommand* child = document.findChild(VolumeSetNames::kStagingVolumeGroup); child;
         child = document.findNextChild())
        if (stagingGroup_->initialize(child->toDocument()) == 0)
            accepted = true;
    return accepted ? 0 : kNothingToDo;
}

int BackupVolumeSetImpl::scanVolumes(bool& removeStale, bool& mapped)
{
    if (!hasActiveStagingVolumes())
        return kNothingToDo;
    return stagingGroup_->scanVolumes(false, removeStale, mapped);
}

int BackupVolumeSetImpl::mountVolumes()
{
    if (!hasActiveStagingVolumes())
        return kNothingToDo;
    return stagingGroup_->mountVolumes();
}

int BackupVolumeSetImpl::prepareUnmountMappedVolumes(bool unused)
{
    LOG_WARN("BackupVolumeSet:prepareUnmountMappedVolumes Enter\n");
    if (!hasActiveStagingVolumes())
        return kNothingToDo;
    LOG_WARN("BackupVolumeSet:prepareUnmountMappedVolumes hasActiveStagingVolumes\n");
    return stagingGroup_->prepareUnmountVolumes(unused);
}

int BackupVolumeSetImpl::unmountVolumes(bool force)
{
    if (!hasActiveStagingVolumes())
        return kNothingToDo;
    return stagingGroup_->unmountVolumes(false, force);
}

int BackupVolumeSetImpl::prepareVolumes(bool fixUnaligned)
{
    if (!hasActiveStagingVolumes())
        return kNothingToDo;
    return stagingGroup_->prepareVolumes(fixUnaligned);
}

int BackupVolumeSetImpl::exportVolumes()
{
    if (!hasActiveStagingVolumes())
        return kNothingToDo;
    return stagingGroup_->exportVolumes();
}

void BackupVolumeSetImpl::setLunExtents(std::vector<LunExtent> extents) { liveGroup_->setLunExtents(extents); }

std::vector<LunExtent> BackupVolumeSetImpl::getLunExtents() const { return liveGroup_->getLunExtents(); }

int BackupVolumeSetImpl::getLiveGroupMetadata(std::string& metadata) { return liveGroup_->getMetadata(metadata); }

// Does the same as deleteSnapshots: both end in the same call on the live group.
int BackupVolumeSetImpl::deleteAllSnapshots() { return liveGroup_->deleteSnapshots(); }

int BackupVolumeSetImpl::snapshotVolumes(int32_t value, bool withDevice)
{
    return liveGroup_->snapshotVolumes(value, withDevice);
}

int BackupVolumeSetImpl::snapshotVolume(const std::string& uuid, int32_t value)
{
    return liveGroup_->snapshotVolume(uuid, value);
}

int BackupVolumeSetImpl::postFreezeApplicaitonVolumes() { return liveGroup_->postFreezeApplicaitonVolumes(); }

int BackupVolumeSetImpl::deleteSnapshots() { return liveGroup_->deleteSnapshots(); }

int BackupVolumeSetImpl::deleteSnapshot(const std::string& uuid) { return liveGroup_->deleteSnapshot(uuid); }

bool BackupVolumeSetImpl::hasSnapshot(const std::string& uuid) { return liveGroup_->hasSnapshot(uuid); }

std::vector<std::shared_ptr<StagingVolume>> BackupVolumeSetImpl::getStagingVolumes()
{
    return stagingGroup_->getVolumes();
}

// Appends to the caller's vector, so one that is not empty keeps its earlier entries.
void BackupVolumeSetImpl::getStagingVolumeDetails(std::vector<StagingVolumeDetails>& details)
{
    std::vector<StagingVolumeDetails> records = stagingGroup_->getStagingVolumeDetails();
    details.insert(details.end(), records.begin(), records.end());
}

int BackupVolumeSetImpl::setStagingVolumeDetails(const std::vector<StagingVolumeDetails>& details)
{
    return stagingGroup_->setStagingVolumeDetails(details);
}

std::vector<std::shared_ptr<AuxVolumeDetails>> BackupVolumeSetImpl::getAdditionalEntities()
{
    return stagingGroup_->getAdditionalEntities();
}

// With staging disks the document is built once, and later calls answer 0 from the kept one.
// Without them it is built from the live group on each call. A failure leaves the kept document as
// it was.
int BackupVolumeSetImpl::computeLogicalVolumeMetadata()
{
    // Writing the live group's element makes every live volume fetch and keep its current metadata.
    std::string scratch;
    // The code is not looked at, because the call is made for its effect on the live volumes;
    // getMetadata is where a failure to write this element is returned. It comes before the early
    // return below, so the live volumes are refreshed even when the staging document is already
    // kept.
    liveGroup_->getMetadata(scratch);
    std::string metadata;
    int code = 0;
    if (hasActiveStagingVolumes()) {
        // Emptiness is the only sign that nothing has been kept yet, so a successful but empty
        // document would be asked for again.
        if (!logicalVolumeMetadata_.empty())
            return 0;
        code = stagingGroup_->getLogicalVolumeMetadata(metadata);
    } else {
        code = liveGroup_->getLogicalVolumeMetadata(metadata);
    }
    if (code == 0)
        logicalVolumeMetadata_ = metadata;
    return code;
}

// Answers 0 even when nothing has been computed; the text is then empty, so the caller has to run
// computeLogicalVolumeMetadata first and heed its code.
int BackupVolumeSetImpl::getLogicalVolumeMetadata(std::string& metadata)
{
    metadata = logicalVolumeMetadata_;
    return 0;
}

// The order decides who wins a shared name: the live file is already in the table when the staging
// group hands over its own, and the table's file is kept. If both have "a.conf", the live one
// stays and the staging one is closed. When the live group fails, the staging files remain with
// their group.
int BackupVolumeSetImpl::getVolumeConfigFiles(ConfigFileTable& files)
{
    if (int code = liveGroup_->getConfigFiles(files); code != 0) {
        LOG_WARN("BackupVolumeSet:getVolumeConfigFiles Failed fetching live volume group config files, err %d\n", code);
        return code;
    }
    return stagingGroup_->takeConfigFiles(files);
}

// The output is written only after both groups have delivered, so a failure leaves the caller's
// text untouched. The result has the form initialize reads back: the uuid on the root and the
// staging group as a child.
int BackupVolumeSetImpl::getMetadata(std::string& metadata)
{
    std::string liveGroupMetadata;
    if (int code = liveGroup_->getMetadata(liveGroupMetadata); code != 0) {
        LOG_WARN("BackupVolumeSet:getMetadata Failed fetching live volume group metadata, err %d\n", code);
        return code;
    }
    std::string stagingGroupMetadata;
    if (int code = stagingGroup_->getMetadata(stagingGroupMetadata); code != 0) {
        LOG_WARN("BackupVolumeSet:getMetadata Failed fetching staging volume group metadata, err %d\n", code);
        return code;
    }
    XmlCommand document(VolumeSetNames::kVolumeSet);
    document.setAttribute(VolumeSetNames::kUuid, getUuid());
    // Children come out in the reverse order of adding: the staging group first.
    model_xml::addParsedChild(document, liveGroupMetadata);
    model_xml::addParsedChild(document, stagingGroupMetadata);
    metadata = document.toDocument();
    LOG_INFO("BackupVolumeSet:getMetadata Catalog metadata %s\n", metadata);
    return 0;
}

// Runs without the staging-disk check of the other staging steps. The files stay in the staging
// group until getVolumeConfigFiles moves them out, so this has to be called before it.
int BackupVolumeSetImpl::collectConfigFiles() { return stagingGroup_->collectConfigFiles(); }

void BackupVolumeSetImpl::setSnapshotOption(int32_t value) { liveGroup_->setSnapshotOption(value); }

bool BackupVolumeSetImpl::isNasStaging() const { return stagingGroup_->isNasStaging(); }

void BackupVolumeSetImpl::setNasStaging(bool value) { stagingGroup_->setNasStaging(value); }
