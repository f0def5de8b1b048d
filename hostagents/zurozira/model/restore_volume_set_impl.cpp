/*
 * Carries out a restore's volume work by handing it to two groups, live and staging, that are
 * fixed when the set is made. An element text read by initialize fills both groups; later calls
 * act on what it left there. Operations on the volumes being restored mostly pass through
 * dispatch, which picks one group at the moment of the call, so LUN maps have to be applied before
 * mounting, scanning or unmounting can find a group. Port lists, LUN maps, NAS shares and rescan
 * flags concern both groups and bypass that choice. Apart from the uuid, the set's own state is
 * little more than the volume map flag.
 */
#include "hostagents/zurozira/model/restore_volume_set_impl.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/volume_set_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/jobs/backup/records/nas_mount_req.h"
#include "hostagents/zurozira/model/live_volume.h"
#include "hostagents/zurozira/model/model_results.h"
#include "hostagents/zurozira/model/model_xml.h"
#include "hostagents/zurozira/model/restore_live_volume_group.h"
#include "hostagents/zurozira/model/restore_staging_volume_group.h"
#include "hostagents/zurozira/model/staging_volume.h"

#include <utility>

namespace {

using model_results::kInvalidArgument;
// Has the same value as kNotAffected but another meaning: initialize answers it when a group could
// not be read. A caller can tell the two apart only by the method it called.
constexpr int kMissingGroup = -1;

// Answers string literals, so the pointer stays valid for as long as a log call may need it.
const char* yesNo(bool value) { return value ? "true" : "false"; }

} // namespace

RestoreVolumeSetImpl::RestoreVolumeSetImpl()
    : RestoreVolumeSetImpl(std::make_shared<RestoreLiveVolumeGroup>(), std::make_shared<RestoreStagingVolumeGroup>())
{}

RestoreVolumeSetImpl::RestoreVolumeSetImpl(std::shared_ptr<RestoreLiveVolumeGroup> liveGroup,
                                           std::shared_ptr<RestoreStagingVolumeGroup> stagingGroup)
    : liveGroup_(std::move(liveGroup)), stagingGroup_(std::move(stagingGroup))
{}

RestoreVolumeSetImpl::~RestoreVolumeSetImpl() = default;

// Runs at most one of the two callables and hands its result back unchanged. When both groups are
// affected only staging runs, and a failure there does not fall back to live. The choice is made
// afresh on each call, so an operation that changes which volumes are mapped can change where the
// next one goes. The callables run before this returns, which is why callers may capture their
// parameters by reference.
template <typename StagingCall, typename LiveCall>
int RestoreVolumeSetImpl::dispatch(StagingCall staging, LiveCall live)
{
    if (stagingGroup_->isAffectedForRestore())
        return staging(*stagingGroup_);
    if (liveGroup_->isAffectedForRestore())
        return live(*liveGroup_);
    return kNotAffected;
}

void RestoreVolumeSetImpl::addStagingVolume(const std::shared_ptr<StagingVolume>&) {}

std::shared_ptr<StagingVolume> RestoreVolumeSetImpl::findStagingVolume(const std::string& uuid)
{
    return stagingGroup_->findVolume(uuid);
}

std::shared_ptr<MountableVolume> RestoreVolumeSetImpl::getLiveVolume(const std::string& uuid, bool useSnapshot,
                                                                     bool& isSnapshot)
{
    return liveGroup_->getVolume(uuid, useSnapshot, isSnapshot);
}

void RestoreVolumeSetImpl::getLiveVolumeUuids(std::vector<std::string>& uuids) { liveGroup_->getVolumeUuids(uuids); }

// Staging volumes only, whether or not the set is affected; the live group has no part in it.
int RestoreVolumeSetImpl::getSyncerVolumeMetadataMaps(std::vector<SyncerVolumeMetadataMap>& maps)
{
    return stagingGroup_->getSyncerVolumeMetadataMaps(maps);
}

// Appends after whatever the caller already has in texts; nothing is cleared first.
void RestoreVolumeSetImpl::getProtectableEntityXml(std::vector<std::string>& texts)
{
    std::vector<std::string> found = stagingGroup_->getProtectableEntityXml();
    texts.insert(texts.end(), found.begin(), found.end());
}

// Answers -1 without removing anything when neither group is affected, so callers see that case as
// a failure rather than as nothing to do.
int RestoreVolumeSetImpl::removeMappedVolumes()
{
    return dispatch([](RestoreStagingVolumeGroup& group) { return group.removeMappedVolumes(); },
                    [](RestoreLiveVolumeGroup& group) { return group.removeMappedVolumes(); });
}

// Both groups get the ports, affected or not, so this does not depend on LUNs having been mapped
// yet.
void RestoreVolumeSetImpl::setMevSanPorts(const std::vector<SanPortDetails>& ports)
{
    liveGroup_->setMevSanPorts(ports);
    stagingGroup_->setMevSanPorts(ports);
}

void RestoreVolumeSetImpl::setHostSanPorts(const std::vector<SanPortDetails>& ports)
{
    liveGroup_->setHostSanPorts(ports);
    stagingGroup_->setHostSanPorts(ports);
}

// Hands out the set's own group, not a copy: changes made through the pointer show in later calls
// on the set.
std::shared_ptr<LiveVolumeGroup> RestoreVolumeSetImpl::getLiveVolumeGroup() { return liveGroup_; }

void RestoreVolumeSetImpl::getLiveMountPoints(std::vector<std::string>& mountPoints)
{
    liveGroup_->getMountPoints(mountPoints);
}

int RestoreVolumeSetImpl::initialize(const std::string& text)
{
    XmlCommand document;
    document.parse(text);
    // An empty text and a wrong root element end the same way, with a warning and
    // kInvalidArgument, before the uuid or the groups are touched.
    if (text.empty() || document.name != VolumeSetNames::kVolumeSet) {
        model_xml::warnMissingElement(VolumeSetNames::kVolumeSet, text);
        return kInvalidArgument;
    }
    // Only a missing uuid is refused (the XML reader takes an empty value for a missing one).
    std::string uuid;
    if (!document.lookupAttribute(VolumeSetNames::kUuid, uuid)) {
        model_xml::warnMissingElement(VolumeSetNames::kUuid, text);
        return kInvalidArgument;
    }
    // Stored before the children are checked, so a set refused further down already carries the
    // new uuid.
    setUuid(uuid);
    if (!document.firstChild) {
        model_xml::warnMissingElements(
            std::string(VolumeSetNames::kLiveVolumeGroup) + "/" + VolumeSetNames::kStagingVolumeGroup, text);
        return kInvalidArgument;
    }
    bool liveRead = false;
    bool stagingRead = false;
    for (XmlCommand* child = document.firstChild; child; child = child->nextSibling) {
        // The call to initialize stands left of the || so that it runs for every child of that
        // name, even after an earlier one was read. With two live children, the first failing and
        // the second read, liveRead ends true; a failure after a success does not turn it back.
        // The order of the children does not matter, and children of other names are passed over.
        if (child->name == VolumeSetNames::kLiveVolumeGroup)
            liveRead = liveGroup_->initialize(child->toDocument()) == 0 || liveRead;
        else if (child->name == VolumeSetNames::kStagingVolumeGroup)
            stagingRead = stagingGroup_->initialize(child->toDocument()) == 0 || stagingRead;
    }
    // Both kinds are needed. A text with a readable live group and no staging group gives -1,
    // although the live group has been filled by then.
    return liveRead && stagingRead ? 0 : kMissingGroup;
}

// Both groups are asked before the answers are combined, so the log shows the two values even when
// the first would settle it. Live true and staging false gives true here, but false in
// getAvoidRescan, where one group that does not avoid the rescan is enough to allow it.
bool RestoreVolumeSetImpl::getRescanReqd()
{
    bool live = liveGroup_->getRescanReqd();
    bool staging = stagingGroup_->getRescanReqd();
    LOG_INFO("%s: rescanReqd LiveGroup %s stagingVol %s", "RestoreVolumeSet::getRescanReqd", yesNo(live),
             yesNo(staging));
    return live || staging;
}

bool RestoreVolumeSetImpl::getAvoidRescan()
{
    bool live = liveGroup_->getAvoidRescan();
    bool staging = stagingGroup_->getAvoidRescan();
    LOG_INFO("%s: avoidRescan LiveGroup %s stagingVol %s", "RestoreVolumeSet::getAvoidRescan", yesNo(live),
             yesNo(staging));
    return live && staging;
}

void RestoreVolumeSetImpl::setAvoidRescan(bool value)
{
    liveGroup_->setAvoidRescan(value);
    stagingGroup_->setAvoidRescan(value);
}

// Goes to both groups instead of through dispatch, because being affected depends on which volumes
// are mapped, and this is the call that hands out the mapped LUNs. Nothing done to the live group
// is undone when the staging group then fails.
int RestoreVolumeSetImpl::updateVolumesWithLunMaps(const std::vector<DiskMapDetails>& diskMaps,
                                                   const std::map<std::string, std::string>& localIds, int mode)
{
    if (int code = liveGroup_->updateVolumeWithLunMaps(diskMaps, localIds, mode); code != 0)
        return code;
    return stagingGroup_->updateVolumesWithLunMaps(diskMaps, localIds, mode);
}

// Only the staging group receives logVolume. On the live path, and when no group is affected, it
// keeps the value the caller gave it.
int RestoreVolumeSetImpl::updateVolumesWithRestoreOptions(const std::string& restoreOptions,
                                                          const NameValueCollection& parameters, bool* mountFlag,
                                                          bool* logVolume)
{
    return dispatch(
        [&](RestoreStagingVolumeGroup& group) {
            return group.updateVolumesWithRestoreOptions(restoreOptions, parameters, mountFlag, logVolume);
        },
        [&](RestoreLiveVolumeGroup& group) {
            return group.updateVolumesWithRestoreOptions(restoreOptions, parameters, mountFlag);
        });
}

int RestoreVolumeSetImpl::updateVolumesWithVolumeMaps(const std::vector<std::string>& volumeMaps,
                                                      bool useSourceMountPoint)
{
    return dispatch(
        [&](RestoreStagingVolumeGroup& group) {
            return group.updateVolumesWithVolumeMaps(volumeMaps, useSourceMountPoint);
        },
        [&](RestoreLiveVolumeGroup& group) {
            return group.updateVolumesWithVolumeMaps(volumeMaps, useSourceMountPoint);
        });
}

// The client check comes before the check of the server's mount point, and either one's non-zero
// answer is returned as it is before a group is touched. After that the live group goes first, and
// its failure keeps the request from the staging group.
int RestoreVolumeSetImpl::updateVolumesFromNasShare(const NasMountReq& request)
{
    OsdepVdsManager* manager = getVdsManager();
    if (int answer = manager->checkNasClient(); answer != 0)
        return answer;
    if (int answer = manager->checkNasMountPoint(request.getServerName()); answer != 0)
        return answer;
    if (int code = liveGroup_->updateVolumesFromNasShare(request); code != 0)
        return code;
    return stagingGroup_->updateVolumesFromNasShare(request);
}

void RestoreVolumeSetImpl::setStagingVolumeMaps(const std::vector<std::string>& volumeMaps)
{
    stagingGroup_->setVolumeMaps(volumeMaps);
}

int RestoreVolumeSetImpl::getRestoreVolumeMetadataMaps(std::vector<RestoreVolumeMetadataMap>& maps)
{
    return dispatch([&](RestoreStagingVolumeGroup& group) { return group.getRestoreVolumeMetadataMaps(maps); },
                    [&](RestoreLiveVolumeGroup& group) { return group.getRestoreVolumeMetadataMaps(maps); });
}

// The staging group is asked only when the live group is not affected, and the log line is written
// only for a set that is.
bool RestoreVolumeSetImpl::isAffectedForRestore()
{
    if (!liveGroup_->isAffectedForRestore() && !stagingGroup_->isAffectedForRestore())
        return false;
    LOG_INFO("RestoreVolumeSet: volume set %s is affected for restore ", getUuid());
    return true;
}

std::vector<std::shared_ptr<StagingVolume>> RestoreVolumeSetImpl::getStagingVolumes()
{
    return stagingGroup_->getVolumes();
}

void RestoreVolumeSetImpl::getRecoverableEntityXml(std::vector<std::string>& texts)
{
    std::vector<std::string> found = stagingGroup_->getRecoverableEntityXml();
    texts.insert(texts.end(), found.begin(), found.end());
}

int RestoreVolumeSetImpl::exportLiveVolumes() { return liveGroup_->exportVolumes(); }

int RestoreVolumeSetImpl::importLiveVolumes() { return liveGroup_->importVolumes(); }

// The two groups name this operation differently, but both get the same options and scan flag.
int RestoreVolumeSetImpl::scanVolumes(ObjectMappings options, bool scan)
{
    return dispatch([&](RestoreStagingVolumeGroup& group) { return group.scanMappedVolumes(options, scan); },
                    [&](RestoreLiveVolumeGroup& group) { return group.scanVolumes(options, scan); });
}

// Skips the affected test and asks for the scan outright, so the live group is scanned even when
// scanVolumes would choose staging or answer -1.
int RestoreVolumeSetImpl::scanLiveVolumes(ObjectMappings options) { return liveGroup_->scanVolumes(options, true); }

int RestoreVolumeSetImpl::removeMappedLuns(bool staleDevices, bool mappedLuns)
{
    return dispatch([&](RestoreStagingVolumeGroup& group) { return group.removeMappedLuns(staleDevices, mappedLuns); },
                    [&](RestoreLiveVolumeGroup& group) { return group.removeMappedLuns(staleDevices, mappedLuns); });
}

int RestoreVolumeSetImpl::mountVolumes()
{
    return dispatch([](RestoreStagingVolumeGroup& group) { return group.mountVolumes(); },
                    [](RestoreLiveVolumeGroup& group) { return group.mountVolumes(false); });
}

int RestoreVolumeSetImpl::unmountVolumes(bool force)
{
    return dispatch([&](RestoreStagingVolumeGroup& group) { return group.unmountVolumes(force); },
                    [&](RestoreLiveVolumeGroup& group) { return group.unmountVolumes(false, force); });
}

// The flag is held twice and has to be changed here to stay in step: getUseVolumeMaps reads the
// set's copy, so setting it on the staging group directly would not show there. The live group is
// not told.
void RestoreVolumeSetImpl::setUseVolumeMaps(bool value)
{
    useVolumeMaps_ = value;
    stagingGroup_->setUseVolumeMaps(value);
}

bool RestoreVolumeSetImpl::getStagingOption() const { return stagingGroup_->getStagingOption(); }

void RestoreVolumeSetImpl::setStagingOption(bool value) { stagingGroup_->setStagingOption(value); }

int RestoreVolumeSetImpl::assignDefaultMountPoints(StagingMountPointList& pairs)
{
    return stagingGroup_->assignDefaultMountPoints(pairs);
}

int RestoreVolumeSetImpl::assignMountPoints(bool skipUnmounted, LiveMountPointList& pairs)
{
    return liveGroup_->assignMountPoints(skipUnmounted, pairs);
}

// Works from the maps left by setStagingVolumeMaps and does nothing when the group holds none. The
// list is copied first, so the group is free to rewrite its own while it goes through the one
// passed in.
void RestoreVolumeSetImpl::fetchVolumeMaps()
{
    std::vector<std::string> volumeMaps = stagingGroup_->getVolumeMaps();
    if (!volumeMaps.empty())
        stagingGroup_->fetchVolumeMaps(volumeMaps);
}

// An empty result can mean an unaffected set, a failure in the chosen group or no volumes; the
// caller cannot tell which.
std::map<std::string, std::string> RestoreVolumeSetImpl::fetchMount2BkpVolumeMappings()
{
    std::map<std::string, std::string> mappings;
    std::vector<RestoreVolumeMetadataMap> maps;
    if (getRestoreVolumeMetadataMaps(maps) != 0)
        return mappings;
    for (const RestoreVolumeMetadataMap& map : maps) {
        std::string mounted = map.getCurrentVolumeDetails().getMountPoint();
        std::string backedUp = map.getVolumeDetails().getMountPoint();
        // emplace keeps the entry already there: the pairs (/mnt/a, /data) and then (/mnt/a,
        // /logs) leave /mnt/a mapped to /data, though both are logged.
        mappings.emplace(mounted, backedUp);
        LOG_INFO("RestoreVolumeSet: fetchMount2BkpVolumeMappings mounted volume  %s, backuped volume %s", mounted,
                 backedUp);
    }
    return mappings;
}
