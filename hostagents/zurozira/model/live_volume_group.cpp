/*
 * Builds a set of live volumes in two stages and then runs operations over them. initExtents
 * gathers LUN extents in lunExtents_ and records one component per volume uuid in components_;
 * initializeLiveVolume then turns each record into a LiveVolume in volumes_.
 * initializeFromEntities runs both stages, initializeFromComponents only the first. The other
 * operations loop over volumes_, so they have no effect until the second stage, or a subclass, has
 * filled it.
 */
#include "hostagents/zurozira/model/live_volume_group.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/current_job_name.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/live_volume.h"
#include "hostagents/zurozira/model/logical_component.h"
#include "hostagents/zurozira/model/model_results.h"
#include "hostagents/zurozira/model/physical_component.h"

namespace {

using model_results::kInvalidArgument;
// Where a disk manager call fails, the group returns its own code for the step; the manager's code
// does not reach the caller.
constexpr int kLiveVolumeGroupNoFsProperties = 5051;
constexpr int kNoLunExtents = 5052;
constexpr int kLiveVolumeGroupNoMountPoint = 5054;
constexpr int kNoJournalVolume = 5905;

} // namespace

// Releases the group's references only; a volume that getVolume handed out lives on while its
// caller holds the pointer.
LiveVolumeGroup::~LiveVolumeGroup()
{
    components_.clear();
    volumes_.clear();
    lunExtents_.clear();
}

int LiveVolumeGroup::initializeFromComponents(const std::vector<std::shared_ptr<PhysicalComponent>>& components)
{
    LOG_TRACE("LiveVolumeGroup: initializing live volume group from physical components list of size %d",
              static_cast<int>(components.size()));
    // Nothing is rolled back on failure. With components A, B and C where B fails, A's extents and
    // record stay and C is not looked at.
    for (const std::shared_ptr<PhysicalComponent>& component : components) {
        if (int code = initExtents(component); code != 0) {
            LOG_WARN("LiveVolumeGroup: Failed initializing live volume group from physical components, err %d", code);
            return code;
        }
    }
    return 0;
}

int LiveVolumeGroup::initializeFromEntities(const std::vector<std::shared_ptr<ProtectableEntity>>& entities)
{
    LOG_TRACE("LiveVolumeGroup: initializing live volume group from protectable entity list %d",
              static_cast<int>(entities.size()));
    for (const std::shared_ptr<ProtectableEntity>& entity : entities) {
        if (!entity)
            continue;
        // The first cast that fits decides how the entity is handled. A failure is logged and the
        // loop goes on to the next entity, but inside one application or logical component the
        // first bad component also ends the reading of those after it.
        if (auto application = std::dynamic_pointer_cast<Application>(entity)) {
            if (initializeFromComponents(application->getPhysicalComponents()) != 0)
                LOG_WARN("LiveVolumeGroup: couldn't initialize live volume group from physical components of an "
                         "application %s,  ",
                         entity->getName());
        } else if (auto logical = std::dynamic_pointer_cast<LogicalComponent>(entity)) {
            if (initializeFromComponents(logical->getPhysicalComponents()) != 0)
                LOG_WARN("LiveVolumeGroup: couldn't initialize live volume group from from physical components of an "
                         "local component %s",
                         entity->getName());
        } else if (auto physical = std::dynamic_pointer_cast<PhysicalComponent>(entity)) {
            if (initExtents(physical) != 0)
                LOG_WARN("LiveVolumeGroup: couldn't initialize live volume group from from physical component %s",
                         entity->getName());
        } else {
            LOG_WARN("LiveVolumeGroup: found an unknown protectable entity name %s type %s", entity->getName(),
                     entity->getType());
        }
    }
    // Failures logged above do not show in this result: if no component could be recorded, it is 0
    // and no volume is added.
    return initializeLiveVolume();
}

int LiveVolumeGroup::removeMappedLuns(bool staleDevices, bool mappedLuns)
{
    for (const std::shared_ptr<LiveVolume>& volume : volumes_) {
        // Volumes handled before a failure are not restored, and those after it are not touched.
        if (int code = volume->removeMappedLuns(staleDevices, mappedLuns); code != 0) {
            LOG_WARN("LiveVolumeGroup: failed removing luns mapped for live volume %s, err %d", volume->getUuid(),
                     code);
            return code;
        }
    }
    return 0;
}

std::shared_ptr<MountableVolume> LiveVolumeGroup::getVolume(const std::string& uuid, bool useSnapshot, bool& isSnapshot)
{
    // Set before the search so that the flag is defined on every return, also when no volume is
    // found.
    isSnapshot = false;
    OsdepVdsManager* manager = getVdsManager();
    for (const std::shared_ptr<LiveVolume>& volume : volumes_) {
        // The disk manager decides whether two uuids mean the same volume; don't replace this with
        // a plain string comparison, which could be stricter.
        if (!manager->isSameVolume(volume->getUuid(), uuid))
            continue;
        // When a snapshot is asked for but the volume has none, the live volume itself is returned
        // with isSnapshot false. Callers that need a snapshot must check the flag, not just the
        // pointer.
        if (useSnapshot && volume->hasSnapshot()) {
            isSnapshot = true;
            return volume->getSnapshot();
        }
        return volume;
    }
    LOG_WARN("%s: Failed to find live volume corresponding to uuid %s", "LiveVolumeGroup::getVolume", uuid);
    return nullptr;
}

int LiveVolumeGroup::assignMountPoints(bool skipUnmounted, LiveMountPointList& pairs)
{
    for (const std::shared_ptr<LiveVolume>& volume : volumes_) {
        if (volume->getDetailsFlag() || volume->hasUnknownFsType() || !volume->getLunMapFlag())
            continue;
        if (volume->getMountPoints().empty()) {
            if (skipUnmounted) {
                LOG_INFO("No current mountpoints found for volume %s\n", volume->getUuid());
                continue;
            }
            std::string mountPoint;
            if (getVdsManager()->getNextFreeMountPoint(getCurrentJobName(), mountPoint) != 0) {
                LOG_WARN("Unable to get mountpoint for volume %s\n", volume->getUuid());
                // Pairs already appended for earlier volumes stay in the list, and so do the mount
                // points assigned to them.
                return kLiveVolumeGroupNoMountPoint;
            }
            LOG_INFO("No mountpoint was set for volume %s, so assigned one as %s\n", volume->getUuid(), mountPoint);
            volume->addMountPoint(mountPoint);
        }
        // The list is fetched again here, after the assignment above, so a newly added mount point
        // is covered too. A volume mounted at two places gives two pairs that share the volume.
        for (const std::string& mountPoint : volume->getMountPoints())
            pairs.emplace_back(mountPoint, volume);
    }
    return 0;
}

int LiveVolumeGroup::getMountPoints(std::vector<std::string>& mountPoints)
{
    // Unlike assignMountPoints, this takes the single getMountPoint value of a volume, ignores the
    // LUN map flag and assigns nothing to unmounted volumes.
    for (const std::shared_ptr<LiveVolume>& volume : volumes_)
        if (!volume->getDetailsFlag() && !volume->hasUnknownFsType() && !volume->getMountPoint().empty())
            mountPoints.push_back(volume->getMountPoint());
    return 0;
}

int LiveVolumeGroup::getVolumeUuids(std::vector<std::string>& uuids)
{
    // LiveVolume::initialize leaves the uuid alone when a rescan is required, so a volume can
    // still be without one here.
    for (const std::shared_ptr<LiveVolume>& volume : volumes_)
        if (!volume->getUuid().empty())
            uuids.push_back(volume->getUuid());
    return 0;
}

// The ports are passed on and not kept in the group, so call this once the volumes exist; volumes
// added later do not receive them.
void LiveVolumeGroup::setMevSanPorts(const std::vector<SanPortDetails>& ports)
{
    for (const std::shared_ptr<LiveVolume>& volume : volumes_)
        volume->setMevSanPorts(ports);
}

void LiveVolumeGroup::setHostSanPorts(const std::vector<SanPortDetails>& ports)
{
    for (const std::shared_ptr<LiveVolume>& volume : volumes_)
        volume->setHostSanPorts(ports);
}

// Joins two volumes through their details: the text1 of the given volume must equal the unique id
// of a volume whose flag is set. For text1 "J1", an unflagged volume with id "J1" is passed over
// and a flagged one supplies its uuid. journalUuid is left unchanged when the result is 5905.
int LiveVolumeGroup::findJournalVolume(const std::shared_ptr<LiveVolume>& volume, std::string& journalUuid)
{
    if (!volume)
        return kNoJournalVolume;
    const std::string journalId = volume->getDetailsText1();
    for (const std::shared_ptr<LiveVolume>& candidate : volumes_) {
        if (candidate->getDetailsFlag() && candidate->getUniqueId() == journalId) {
            journalUuid = candidate->getUuid();
            return 0;
        }
    }
    return kNoJournalVolume;
}

int LiveVolumeGroup::initExtents(const std::shared_ptr<PhysicalComponent>& component)
{
    // The null test must come first, since the other two dereference the component. Nothing has
    // been changed yet at this point, so a rejected component leaves no trace.
    if (!component || !component->getFilesetDesc() || !component->isInitialized()) {
        LOG_WARN("LiveVolumeGroup::initExtents Cannot initialize extents from unintialized physical component, "
                 "returning EINVAL ");
        return kInvalidArgument;
    }
    const std::string fullPath = component->getFilesetDesc()->getFullPath();
    std::vector<LunExtent> extents = component->getLunExtents();
    // Extents that the component brings along spare the lookup by path. Either way they are added
    // for every component, while components_ keeps one per uuid: two components on one volume add
    // two sets of extents but lead to one live volume.
    if (!extents.empty()) {
        lunExtents_.insert(lunExtents_.end(), extents.begin(), extents.end());
        LOG_TRACE("LiveVolumeGroup: initialized extents from physical component %s", fullPath);
    } else {
        if (int code = getVdsManager()->findLunExtents(fullPath, lunExtents_); code != 0) {
            LOG_WARN("LiveVolumeGroup: Failed initializing extents from physical component %s, err %d", fullPath, code);
            // Returning here also keeps the component out of components_, so no live volume is
            // made for it on its own account.
            return kNoLunExtents;
        }
        LOG_INFO("LiveVolumeGroup: initialized extents from physical component %s", fullPath);
    }
    // Components on one volume share its live volume: the first one names its path and specifications.
    components_.emplace(component->getVolumeUuid(), component);
    return 0;
}

// Appends to volumes_ without clearing it or components_, so run it once per group; a second run
// would add every volume again.
int LiveVolumeGroup::initializeLiveVolume()
{
    OsdepVdsManager* manager = getVdsManager();
    for (const auto& [volumeUuid, component] : components_) {
        const std::shared_ptr<FilesetDesc> fileset = component->getFilesetDesc();
        const std::string fullPath = fileset->getFullPath();
        FsProp prop;
        std::string mountPoint;
        // File system properties and mount point are looked up by the path of the recorded
        // component, which stands for the whole volume.
        if (int code = manager->getFSProp(fullPath, prop, mountPoint); code != 0) {
            LOG_WARN(
                "LiveVolumeGroup: Failed fetching fsprop for filepath %s while initializing live volume %s, err %d",
                fullPath, volumeUuid, code);
            return kLiveVolumeGroupNoFsProperties;
        }
        LOG_TRACE("LiveVolumeGroup: initializing live volume %s, fstype %s", volumeUuid, prop.fsType);
        auto volume = std::make_shared<LiveVolume>(volumeUuid, prop);
        const std::string spec = fileset->getSpec();
        // The spec "*" is stored as an empty string and others pass unchanged: "*" becomes "",
        // "*.log" stays "*.log".
        volume->setSpec(spec != "*" ? spec : std::string());
        volume->setMntSpec(fileset->getMntSpec());
        volume->setMountPoint(mountPoint);
        volumes_.push_back(volume);
    }
    return 0;
}
