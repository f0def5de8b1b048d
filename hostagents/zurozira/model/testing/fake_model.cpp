// The recording fakes of the model's volumes, groups and sets.
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/disk/records/disk_map_details.h"
#include "hostagents/zurozira/model/testing/call_log.h"
#include "hostagents/zurozira/model/testing/fake_backup_volume_set.h"
#include "hostagents/zurozira/model/testing/fake_live_volume.h"
#include "hostagents/zurozira/model/testing/fake_live_volume_group.h"
#include "hostagents/zurozira/model/testing/fake_restore_volume_set.h"

#include <algorithm>

namespace {

// Returns a plain C string, so a line built from it must begin with a std::string; two C strings
// cannot be added.
const char* flag(bool value) { return value ? "1" : "0"; }

// Joins with commas: "a" and "b" give "a,b", and an empty list gives an empty text. The comma
// depends on the output so far being non-empty, so an empty text at the front adds none.
std::string joined(const std::vector<std::string>& texts)
{
    std::string out;
    for (const std::string& text : texts)
        out += (out.empty() ? "" : ",") + text;
    return out;
}

} // namespace

// Reads the calls without taking the lock, so the threads that add to the log must have finished.
size_t CallLog::count(const std::string& prefix) const
{
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const std::string& call) {
        // Compares only the first characters, and a call shorter than the prefix does not match.
        // The prefix "mountVolume" also matches "mountVolumes s1"; "mountVolume " with its space
        // does not. An empty prefix counts every call.
        return call.compare(0, prefix.size(), prefix) == 0;
    }));
}

FakeLiveVolume::FakeLiveVolume(CallLogPtr log, const std::string& uuid, const std::string& mountPoint,
                               const std::string& fsType)
    : LiveVolume(false), log(std::move(log)), uuid(uuid), mountPoint(mountPoint)
{
    fsProp.fsType = fsType;
    // The list starts with the current mount point. A volume created with an empty one has an
    // empty list, which is how a test makes an unmounted volume.
    if (!mountPoint.empty())
        mountPoints.push_back(mountPoint);
}

std::string FakeLiveVolume::fetchVolumeMetadata()
{
    log->add("fetchVolumeMetadata " + uuid);
    return metadata;
}

// Keeps the current mount point and the list in step when a value is added, but takes nothing out
// of the list. Starting from "E:", setting "F:" leaves the list at "E:", "F:"; setting an empty
// text then clears the current one and the list stays as it is.
void FakeLiveVolume::setMountPoint(const std::string& value)
{
    log->add("setMountPoint " + uuid + " " + value);
    mountPoint = value;
    if (!value.empty() && std::find(mountPoints.begin(), mountPoints.end(), value) == mountPoints.end())
        mountPoints.push_back(value);
}

// Empties the list only; getMountPoint goes on answering the current mount point until
// setMountPoint changes it.
void FakeLiveVolume::clearMountPoints()
{
    log->add("clearMountPoints " + uuid);
    mountPoints.clear();
}

// Neither the current mount point nor the list changes here, whatever the result; they move only
// when the caller uses the mount point calls. An empty options text leaves two spaces in a row, as
// in "mountVolume v1 E:  1 0", which an expected line must repeat.
int FakeLiveVolume::mountVolume(const std::string& at, const std::string& options, bool unlock, bool keepMountPoint)
{
    log->add("mountVolume " + uuid + " " + at + " " + options + " " + flag(unlock) + " " + flag(keepMountPoint));
    return mountResult;
}

int FakeLiveVolume::doSnapshot(int32_t value, bool withDevice, int32_t option)
{
    log->add("doSnapshot " + uuid + " " + std::to_string(value) + " " + flag(withDevice) + " " +
             std::to_string(option));
    return snapshotResult;
}

int FakeLiveVolume::verifySnapshot()
{
    log->add("verifySnapshot " + uuid);
    return verifyResult;
}

int FakeLiveVolume::deleteSnapshot()
{
    log->add("deleteSnapshot " + uuid);
    return deleteSnapshotResult;
}

// The mount points stay as they were even when the answer is 0, so a test can see whether the
// caller clears them itself.
int FakeLiveVolume::unmountVolume(const std::string& at, bool lock, bool force)
{
    log->add("unmountVolume " + uuid + " " + at + " " + flag(lock) + " " + flag(force));
    return unmountResult;
}

int FakeLiveVolume::removeMappedLuns(bool staleDevices, bool mappedLuns)
{
    log->add("removeMappedLuns " + uuid + " " + flag(staleDevices) + " " + flag(mappedLuns));
    return removeMappedLunsResult;
}

int FakeLiveVolume::exportVolume()
{
    log->add("exportVolume " + uuid);
    return exportResult;
}

int FakeLiveVolume::importVolume()
{
    log->add("importVolume " + uuid);
    return importResult;
}

// The flag is recorded but does not steer the choice: a volume without mount points yields no pair
// because its list is empty. A mapped volume with "E:" and "F:" yields two pairs. The pairs are
// appended even when assignResult is set to a failure.
int FakeLiveVolumeGroup::assignMountPoints(bool skipUnmounted, LiveMountPointList& pairs)
{
    // This line carries no uuid, since the group has none; with several sets on one log, only its
    // place in the order tells whose group was asked.
    log->add(std::string("assignMountPoints ") + flag(skipUnmounted));
    for (const std::shared_ptr<LiveVolume>& volume : volumes) {
        if (!volume->getLunMapFlag())
            continue;
        for (const std::string& mountPoint : volume->getMountPoints())
            pairs.emplace_back(mountPoint, volume);
    }
    return assignResult;
}

// The log pointer is copied, not moved, because the same parameter is used again to build the
// group; a moved-from pointer would leave the group without a log.
FakeBackupVolumeSet::FakeBackupVolumeSet(CallLogPtr log, const std::string& uuid)
    : log(log), uuid(uuid), liveGroup(std::make_shared<FakeLiveVolumeGroup>(log))
{}

void FakeBackupVolumeSet::getLiveMountPoints(std::vector<std::string>& mountPoints)
{
    liveGroup->getMountPoints(mountPoints);
    // The extra mount points come last and are not checked against those of the group, so one
    // given in both places appears twice.
    mountPoints.insert(mountPoints.end(), extraLiveMountPoints.begin(), extraLiveMountPoints.end());
}

void FakeBackupVolumeSet::getProtectableEntityXml(std::vector<std::string>& texts)
{
    texts.insert(texts.end(), entityXml.begin(), entityXml.end());
}

int FakeBackupVolumeSet::scanVolumes(bool& removeStale, bool& mapped)
{
    log->add("scanVolumes " + uuid + " " + flag(removeStale) + " " + flag(mapped));
    return scanResult;
}

int FakeBackupVolumeSet::unmountVolumes(bool force)
{
    log->add("unmountVolumes " + uuid + " " + flag(force));
    return unmountResult;
}

int FakeBackupVolumeSet::prepareVolumes(bool fixUnaligned)
{
    log->add("prepareVolumes " + uuid + " " + flag(fixUnaligned));
    return prepareResult;
}

int FakeBackupVolumeSet::exportVolumes()
{
    log->add("exportVolumes " + uuid);
    return exportResult;
}

int FakeBackupVolumeSet::collectConfigFiles()
{
    log->add("collectConfigFiles " + uuid);
    return collectResult;
}

void FakeBackupVolumeSet::getStagingVolumeDetails(std::vector<StagingVolumeDetails>& details)
{
    details.insert(details.end(), stagingDetails.begin(), stagingDetails.end());
}

int FakeBackupVolumeSet::computeLogicalVolumeMetadata()
{
    log->add("computeLogicalVolumeMetadata " + uuid);
    return computeResult;
}

void FakeBackupVolumeSet::setLunExtents(std::vector<LunExtent> extents)
{
    // The count is taken before the move on the next line, which gives the extents away.
    log->add("setLunExtents " + uuid + " " + std::to_string(extents.size()));
    lunExtents = std::move(extents);
}

// The volume shares the set's log and is returned as the fake type, so the test can still set its
// flags and results after it has joined the group.
std::shared_ptr<FakeLiveVolume> FakeBackupVolumeSet::addLiveVolume(const std::string& volumeUuid,
                                                                   const std::string& mountPoint,
                                                                   const std::string& fsType)
{
    auto volume = std::make_shared<FakeLiveVolume>(log, volumeUuid, mountPoint, fsType);
    liveGroup->volumes.push_back(volume);
    return volume;
}

FakeRestoreVolumeSet::FakeRestoreVolumeSet(CallLogPtr log, const std::string& uuid)
    : log(log), uuid(uuid), liveGroup(std::make_shared<FakeLiveVolumeGroup>(log))
{}

// The uuid is taken over before the line is logged, so the log shows the new one: a set built as
// "s1" and given a "volumeSet" with uuid "s2" logs "initialize s2". With another root element the
// old uuid stays. The text is kept in both cases, and also when the answer is a failure.
int FakeRestoreVolumeSet::initialize(const std::string& text)
{
    XmlCommand document;
    document.parse(text);
    if (document.name == "volumeSet")
        uuid = document.getAttribute("uuid");
    initializedText = text;
    log->add("initialize " + uuid);
    return initializeResult;
}

int FakeRestoreVolumeSet::mountVolumes()
{
    log->add("mountVolumes " + uuid);
    return mountResult;
}

int FakeRestoreVolumeSet::unmountVolumes(bool force)
{
    log->add("unmountVolumes " + uuid + " " + flag(force));
    return unmountResult;
}

void FakeRestoreVolumeSet::getLiveMountPoints(std::vector<std::string>& mountPoints)
{
    liveGroup->getMountPoints(mountPoints);
}

void FakeRestoreVolumeSet::getProtectableEntityXml(std::vector<std::string>& texts)
{
    log->add("getProtectableEntityXml " + uuid);
    texts.insert(texts.end(), entityXml.begin(), entityXml.end());
}

bool FakeRestoreVolumeSet::isAffectedForRestore()
{
    log->add("isAffectedForRestore " + uuid);
    return affected;
}

bool FakeRestoreVolumeSet::getRescanReqd()
{
    log->add("getRescanReqd " + uuid);
    return rescanReqd;
}

bool FakeRestoreVolumeSet::getAvoidRescan()
{
    log->add("getAvoidRescan " + uuid);
    return avoidRescan;
}

void FakeRestoreVolumeSet::setAvoidRescan(bool value)
{
    log->add("setAvoidRescan " + uuid + " " + flag(value));
    avoidRescan = value;
}

// The disk maps are reduced to their mapped LUN ids, in the order received. The list is cleared
// first, so it shows the latest call and not a sum of all calls.
int FakeRestoreVolumeSet::updateVolumesWithLunMaps(const std::vector<DiskMapDetails>& diskMaps,
                                                   const std::map<std::string, std::string>& localIds, int mode)
{
    log->add("updateVolumesWithLunMaps " + uuid + " " + std::to_string(mode));
    lastMappedLuns.clear();
    for (const DiskMapDetails& map : diskMaps)
        lastMappedLuns.push_back(map.getMappedLunId());
    lastLocalIds = localIds;
    return lunMapsResult;
}

int FakeRestoreVolumeSet::updateVolumesWithRestoreOptions(const std::string& restoreOptions,
                                                          const NameValueCollection&, bool* mountFlag,
                                                          bool* logVolume)
{
    log->add("updateVolumesWithRestoreOptions " + uuid + " " + restoreOptions + " " +
             flag(mountFlag != nullptr && *mountFlag) + " " + flag(logVolume != nullptr && *logVolume));
    return restoreOptionsResult;
}

int FakeRestoreVolumeSet::updateVolumesWithVolumeMaps(const std::vector<std::string>& volumeMaps,
                                                      bool useSourceMountPoint)
{
    log->add("updateVolumesWithVolumeMaps " + uuid + " " + joined(volumeMaps) + " " + flag(useSourceMountPoint));
    return volumeMapsResult;
}

void FakeRestoreVolumeSet::setStagingVolumeMaps(const std::vector<std::string>& volumeMaps)
{
    log->add("setStagingVolumeMaps " + uuid + " " + joined(volumeMaps));
}

// Logged by the group, so the line is "assignMountPoints 0" or "assignMountPoints 1" without this
// set's uuid, and the answer is the group's assignResult.
int FakeRestoreVolumeSet::assignMountPoints(bool skipUnmounted, LiveMountPointList& pairs)
{
    return liveGroup->assignMountPoints(skipUnmounted, pairs);
}

int FakeRestoreVolumeSet::assignDefaultMountPoints(StagingMountPointList& pairs)
{
    log->add("assignDefaultMountPoints " + uuid);
    // Appended whatever the result, so a test can combine a failure with pairs already handed out,
    // as a real staging group may do.
    pairs.insert(pairs.end(), stagingPairs.begin(), stagingPairs.end());
    return assignDefaultResult;
}

int FakeRestoreVolumeSet::scanLiveVolumes(ObjectMappings mappings)
{
    log->add("scanLiveVolumes " + uuid);
    lastMappings = std::move(mappings);
    return scanLiveResult;
}

// Stores its mappings in the same field as scanLiveVolumes, so after both have run only those of
// the later call can be read.
int FakeRestoreVolumeSet::scanVolumes(ObjectMappings mappings, bool scan)
{
    log->add("scanVolumes " + uuid + " " + flag(scan));
    lastMappings = std::move(mappings);
    return scanResult;
}

int FakeRestoreVolumeSet::exportLiveVolumes()
{
    log->add("exportLiveVolumes " + uuid);
    return exportLiveResult;
}

int FakeRestoreVolumeSet::importLiveVolumes()
{
    log->add("importLiveVolumes " + uuid);
    return importLiveResult;
}

int FakeRestoreVolumeSet::removeMappedLuns(bool first, bool second)
{
    log->add("removeMappedLuns " + uuid + " " + flag(first) + " " + flag(second));
    return removeMappedLunsResult;
}

void FakeRestoreVolumeSet::fetchVolumeMaps() { log->add("fetchVolumeMaps " + uuid); }

std::map<std::string, std::string> FakeRestoreVolumeSet::fetchMount2BkpVolumeMappings()
{
    log->add("fetchMount2BkpVolumeMappings " + uuid);
    return mount2Bkp;
}

int FakeRestoreVolumeSet::getRestoreVolumeMetadataMaps(std::vector<RestoreVolumeMetadataMap>& maps)
{
    log->add("getRestoreVolumeMetadataMaps " + uuid);
    // The call is logged before this check, so a failing one still shows, while the caller's list
    // stays untouched.
    if (metadataMapsResult != 0)
        return metadataMapsResult;
    maps.insert(maps.end(), metadataMaps.begin(), metadataMaps.end());
    return 0;
}
