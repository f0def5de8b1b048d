/*
 * Takes the place of the disk manager in tests: a call is written as one line of text to a
 * journal, and the code the journal returns decides whether the call fails or goes on to answer.
 * Answers come from fields the test fills beforehand, mostly maps keyed by path, volume or LUN id.
 * An unknown key is a failure (-1) in some calls and a success that leaves the output alone in
 * others, so check which before relying on a default. The NAS calls share one helper that can also
 * play back a list of results per call. A few methods run production code after recording, among
 * them scanLuns and makeFS.
 */
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/disk/format_request.h"
#include "hostagents/zurozira/disk/records/disk_map_details.h"
#include "hostagents/zurozira/disk/records/lun_extent.h"
#include "hostagents/zurozira/disk/records/volume_details.h"
#include "hostagents/zurozira/jobs/backup/records/san_port_details.h"
#include "hostagents/zurozira/model/records/staging_volume_details.h"
#include "rux/common/utils/string_join.h"

#include <cstdint>

namespace disk_testing {

// Passes itself to setVdsManager, so code that fetches the manager from there reaches this
// recorder for as long as the object lives.
RecordingVdsManager::RecordingVdsManager(core_testing::CallJournal& journal) : journal_(journal)
{
    setVdsManager(this);
}

// Clears the registration so that no pointer to a destroyed object stays behind. A manager
// registered earlier is not put back.
RecordingVdsManager::~RecordingVdsManager() { setVdsManager(nullptr); }

// A volume without an entry is still a success that adds nothing, so a test sees a missing entry
// as an empty result, not as an error. Found disks are added to what the caller's set already
// holds.
int RecordingVdsManager::findDisksOfVolume(std::string volumePath, std::set<std::string>& disks)
{
    int code = journal_.record("findDisksOfVolume " + volumePath);
    if (code == 0) {
        auto found = disksOfVolume.find(volumePath);
        if (found != disksOfVolume.end())
            disks.insert(found->second.begin(), found->second.end());
    }
    return code;
}

int RecordingVdsManager::findLunUuidFromDeviceName(std::string diskName, std::string& lunId, std::string&)
{
    if (int code = journal_.record("findLunUuidFromDeviceName " + diskName); code != 0)
        return code;
    // Unlike findDisksOfVolume, a disk without an entry fails with -1 here, and lunId keeps the
    // caller's value. The last parameter is not written in either case.
    auto found = lunIdsOfDisks.find(diskName);
    if (found == lunIdsOfDisks.end())
        return -1;
    lunId = found->second;
    return 0;
}

// The return type has no room for an error, so the journal's code is dropped: a failure set for
// this call changes nothing in the answer.
std::string RecordingVdsManager::getBootVolume()
{
    journal_.record("getBootVolume");
    return bootVolume;
}

int RecordingVdsManager::setUniqueDiskSignature(std::string diskName)
{
    return journal_.record("setUniqueDiskSignature " + diskName);
}

// As with getBootVolume, the journal's code is ignored. Only membership in clusteredVolumes
// decides, by exact text, so case and a trailing backslash count.
bool RecordingVdsManager::isClusteredVolume(std::string volumePath)
{
    journal_.record("isClusteredVolume " + volumePath);
    return clusteredVolumes.count(volumePath) != 0;
}

int RecordingVdsManager::releaseMountPoint(std::string mountPoint, bool force, std::string jobName,
                                           std::string mountDir)
{
    // This line spells its flag as true or false, where later methods write 1 or 0. A journal line
    // reads, for example, "releaseMountPoint C:\mnt force=true job=j1 dir=C:\tal", and
    // expectations must match that text.
    return journal_.record("releaseMountPoint " + mountPoint + " force=" + (force ? "true" : "false") +
                           " job=" + jobName + " dir=" + mountDir);
}

int RecordingVdsManager::onlineDiskNoFlag(std::string diskName)
{
    return journal_.record("onlineDiskNoFlag " + diskName);
}

namespace {

// The journal's code, else the answer set for the key (-1 when none is).
template <typename Answer, typename Use>
int answerFor(int code, const std::map<std::string, Answer>& answers, const std::string& key, Use use)
{
    // The journal's code wins over a prepared answer. The callback is then not run, so the
    // caller's outputs keep their earlier values; the same holds for an unknown key.
    if (code != 0)
        return code;
    auto found = answers.find(key);
    if (found == answers.end())
        return -1;
    use(found->second);
    return 0;
}

} // namespace

int RecordingVdsManager::findVolumeUuid(std::string path, std::string& volumeUuid, bool forceOob)
{
    // Recording comes before the lookup, so a question about a path without an answer is still in
    // the journal although the call returns -1.
    int code = journal_.record("findVolumeUuid " + path + " forceOob=" + (forceOob ? "1" : "0"));
    return answerFor(code, volumeUuids, path, [&](const std::string& uuid) { volumeUuid = uuid; });
}

int RecordingVdsManager::computeSize(std::string path, uint64_t& size, uint64_t* freeBytes)
{
    int code = journal_.record("computeSize " + path);
    // The pair holds the total size first and the free bytes second. makeFS reads the first half
    // of the same entry.
    return answerFor(code, sizes, path, [&](const std::pair<uint64_t, uint64_t>& answer) {
        size = answer.first;
        // Callers that want only the size may pass null for freeBytes.
        if (freeBytes)
            *freeBytes = answer.second;
    });
}

int RecordingVdsManager::findLunExtents(std::string path, std::vector<LunExtent>& extents)
{
    int code = journal_.record("findLunExtents " + path);
    // Extents are appended, so a caller that reuses one vector for several paths collects all of
    // them.
    return answerFor(code, lunExtents, path, [&](const std::vector<LunExtent>& answer) {
        extents.insert(extents.end(), answer.begin(), answer.end());
    });
}

int RecordingVdsManager::getVolumeForFile(std::string path, std::string& volume)
{
    int code = journal_.record("getVolumeForFile " + path);
    return answerFor(code, volumesOfFiles, path, [&](const std::string& answer) { volume = answer; });
}

} // namespace disk_testing

namespace {

const char* flag(bool value) { return value ? "1" : "0"; }

// The answer the test set for the key, when it set one.
template <typename Value>
void answer(const std::map<std::string, Value>& answers, const std::string& key, Value& out)
{
    // In contrast to answerFor, a missing key is not reported: out keeps what the caller put there
    // and the calling method can still succeed. A found value is assigned, so a list is replaced
    // and not extended.
    auto found = answers.find(key);
    if (found != answers.end())
        out = found->second;
}

// Gives "a,b" for two entries. Entries that contain a comma themselves cannot be told apart in the
// journal.
std::string joined(const std::vector<std::string>& texts) { return joinStrings(texts, ","); }

} // namespace

namespace disk_testing {

int RecordingVdsManager::prepareForMount(std::vector<std::string> mountPoints, std::vector<std::string>&)
{
    return journal_.record("prepareForMount " + joined(mountPoints));
}

int RecordingVdsManager::mountDev(std::string& metadata, std::vector<std::string>& mountTargets, const void*,
                                  const void* options, std::string jobName, bool driveLetter)
{
    // Metadata and targets are kept before the journal is asked, so a test can inspect them even
    // when the call is made to fail. The journal line holds only the word "metadata", not the text
    // itself.
    mountedMetadata = metadata;
    mountedAt = mountTargets;
    // The untyped pointer must be null or point to a std::string, because the cast cannot check
    // it; any other object behind it would be undefined behaviour.
    const std::string* text = static_cast<const std::string*>(options);
    return journal_.record("mountDev metadata at=" + joined(mountTargets) + " options=" + (text ? *text : "") +
                           " job=" + jobName + " flag=" + flag(driveLetter));
}

int RecordingVdsManager::mountDev(std::string volumeName, std::vector<std::string>& mountTargets,
                                  const std::string& options, std::string jobName, const std::string& fsType, bool)
{
    // Only the targets are kept by this overload. mountedMetadata still holds the value of the
    // last mount by metadata, if there was one.
    mountedAt = mountTargets;
    return journal_.record("mountDev " + volumeName + " at=" + joined(mountTargets) + " options=" + options +
                           " job=" + jobName + " fs=" + fsType);
}

int RecordingVdsManager::lockDev(std::string volume, platform::HANDLE& lock)
{
    int code = journal_.record("lockDev " + volume);
    // The handle is an invented number that refers to nothing open, so it must not reach a real
    // handle call. unlockDev neither checks nor records the handle it gets back.
    if (code == 0)
        lock = reinterpret_cast<platform::HANDLE>(static_cast<intptr_t>(7));
    return code;
}

int RecordingVdsManager::unlockDev(std::string volume, platform::HANDLE&)
{
    return journal_.record("unlockDev " + volume);
}

int RecordingVdsManager::unmountMntpt(std::string mountPoint, bool allAccessPaths, bool force)
{
    return journal_.record("unmountMntpt " + mountPoint + " all=" + flag(allAccessPaths) + " force=" + flag(force));
}

int RecordingVdsManager::unmountByMetadata()
{
    int code = journal_.record("unmountByMetadata");
    // A zero from the journal is turned into 5518, so this method never returns 0; a caller or
    // test that waits for 0 will not see it.
    return code == 0 ? 5518 : code;
}

int RecordingVdsManager::exportVolume(std::string volumeUuid) { return journal_.record("exportVolume " + volumeUuid); }
int RecordingVdsManager::importVolume(std::string metadata) { return journal_.record("importVolume " + metadata); }
int RecordingVdsManager::removeVolume(std::string metadata) { return journal_.record("removeVolume " + metadata); }

// On success the caller is told that something changed, while the metadata text stays as passed
// in. On failure the flag is left alone.
int RecordingVdsManager::updateVolumeWithLunMaps(std::string&, const std::vector<DiskMapDetails>&,
                                                 const std::map<std::string, std::string>&, bool& changed)
{
    int code = journal_.record("updateVolumeWithLunMaps");
    if (code == 0)
        changed = true;
    return code;
}

int RecordingVdsManager::fetchMountOptions(std::string, std::vector<std::string> volumeMaps, std::string jobName,
                                           std::vector<std::string>&, bool useSourceMountPoint, bool)
{
    // Only the number of volume maps is recorded, not their content, and the caller's option list
    // is not filled.
    return journal_.record("fetchMountOptions maps=" + std::to_string(volumeMaps.size()) +
                           " source=" + flag(useSourceMountPoint) + " job=" + jobName);
}

int RecordingVdsManager::fetchMountOptions(std::string, std::string, const NameValueCollection&, std::string jobName,
                                           std::string prefix, bool star, std::vector<std::string>&, const void*, bool&)
{
    // The word "restore" in the line tells this overload from the one above, which has the same
    // method name.
    return journal_.record("fetchMountOptions restore prefix=" + prefix + " star=" + flag(star) + " job=" + jobName);
}

int RecordingVdsManager::scanVolumeAndUpdateMetadata(std::string& metadata, std::string& volumeName, std::string&,
                                                     const std::map<std::string, std::string>&, bool&, bool mounted,
                                                     std::vector<std::string>*, std::vector<std::string>*)
{
    int code = journal_.record("scanVolumeAndUpdateMetadata " + volumeName + " mounted=" + flag(mounted));
    // An empty scannedMetadata means that the caller's metadata stays, so an empty text cannot be
    // given as the scan's result. The volume name and the mounted flag are recorded but not
    // altered.
    if (code == 0 && !scannedMetadata.empty())
        metadata = scannedMetadata;
    return code;
}

// A volume without an entry returns success with the caller's list as it was; one with an entry
// replaces the list.
int RecordingVdsManager::getVolumeMountPoints(std::string volume, std::vector<std::string>& mountPoints)
{
    int code = journal_.record("getVolumeMountPoints " + volume);
    if (code == 0)
        answer(volumeMountPoints, volume, mountPoints);
    return code;
}

// Answers from the same volumeMetadata map as the longer overload further down, but records the
// volume name alone.
int RecordingVdsManager::getFsMetadata(std::string volumeName, const FsProp&, std::string,
                                       const std::vector<DiskMapDetails>&, std::string& metadata)
{
    int code = journal_.record("getFsMetadata " + volumeName);
    if (code == 0)
        answer(volumeMetadata, volumeName, metadata);
    return code;
}

int RecordingVdsManager::getFsMetadataFromMappedLuns(const std::map<std::string, bool>& lunBootMap,
                                                     const std::map<std::string, std::string>& localIds,
                                                     std::vector<std::string>& metadata)
{
    std::vector<std::string> luns;
    // The map is walked in key order, so the text does not depend on how the test filled it: L2
    // without boot and L1 with boot are written as "L1=1,L2=0".
    for (const auto& [lun, boot] : lunBootMap)
        luns.push_back(lun + "=" + (boot ? "1" : "0"));
    std::vector<std::string> locals;
    for (const auto& [mapped, local] : localIds)
        locals.push_back(mapped + "=" + local);
    int code = journal_.record("getFsMetadataFromMappedLuns " + joined(luns) + " local=" + joined(locals));
    // The prepared metadata is appended whichever LUNs were asked about; the arguments affect only
    // the journal line.
    if (code == 0)
        metadata.insert(metadata.end(), mappedLunMetadata.begin(), mappedLunMetadata.end());
    return code;
}

// The answer here is parsed from the metadata the caller passes, not looked up, so a test controls
// the details through the text it supplies.
int RecordingVdsManager::getVolumeDetailsFromMetadata(std::string metadata, VolumeDetails& details)
{
    if (int code = journal_.record("getVolumeDetailsFromMetadata"); code != 0)
        return code;
    XmlCommand document;
    document.parse(metadata);
    // With another root element the call fails before any field of details has been set.
    if (document.name != "logicalVolume")
        return -1;
    details.setVolUuid(document.getAttribute("volName"));
    details.setMountPoint(document.getAttribute("mountPoint"));
    details.setUniqueId(document.getAttribute("uniqueId"));
    details.getFsProp().fsType = document.getAttribute("fsType");
    details.getFsProp().mountOptions = document.getAttribute("mountOptions");
    std::string blockSize = document.getAttribute("blockSize");
    // std::stoi throws on empty text, hence the check; without a value the block size keeps what
    // details already had.
    if (!blockSize.empty())
        details.getFsProp().blockSize = std::stoi(blockSize);
    return 0;
}

int RecordingVdsManager::snapshotVolume(std::string volume, std::string& snapshot)
{
    int code = journal_.record("snapshotVolume " + volume);
    if (code != 0)
        return code;
    // This platform's manager takes no snapshots; a test names the volumes that get one.
    if (snapshots.count(volume) == 0)
        return -1;
    // The key is known to exist at this point, so snapshot is always filled when the call returns
    // 0. On both failure paths it stays untouched.
    answer(snapshots, volume, snapshot);
    return 0;
}

int RecordingVdsManager::querySnapshot(std::string snapshot, std::string device)
{
    return journal_.record("querySnapshot " + snapshot + " " + device);
}

int RecordingVdsManager::deleteSnapshot(std::string snapshot)
{
    int code = journal_.record("deleteSnapshot " + snapshot);
    if (code != 0)
        return code;
    // A name must be listed by the test to be deletable. The set is not changed by a deletion, so
    // deleting the same snapshot twice succeeds twice.
    return deletableSnapshots.count(snapshot) != 0 ? 0 : -1;
}

int RecordingVdsManager::getNextFreeMountPoint(std::string jobName, std::string& mountPoint)
{
    int code = journal_.record("getNextFreeMountPoint job=" + jobName);
    // The counter moves only on success, so a failed call uses up no number. With the counter at
    // 2, the next success gives M:\mp3.
    if (code == 0)
        mountPoint = "M:\\mp" + std::to_string(++mountPointsGiven);
    return code;
}

int RecordingVdsManager::getBackupStagingMountPoint(std::string requested, std::string stagingName, std::string jobName,
                                                    std::string& mountPoint, std::string volumeName)
{
    int code = journal_.record("getBackupStagingMountPoint requested=" + requested + " staging=" + stagingName +
                               " job=" + jobName + " volume=" + volumeName);
    // On failure the output is emptied, unlike in getNextFreeMountPoint, so a caller cannot go on
    // with a mount point left from before.
    mountPoint = code == 0 ? stagingMountPoint : std::string();
    return code;
}

// There is no return value, so a failure set in the journal for this call goes unnoticed.
void RecordingVdsManager::syncVolume(std::string mountPoint) { journal_.record("syncVolume " + mountPoint); }

int RecordingVdsManager::getFSProp(std::string path, FsProp& prop, std::string& mountPoint)
{
    int code = journal_.record("getFSProp " + path);
    // Properties and mount point come as one pair, so both are set or neither is. A path without
    // an entry gives -1.
    return answerFor(code, fsProps, path, [&](const std::pair<FsProp, std::string>& answer) {
        prop = answer.first;
        mountPoint = answer.second;
    });
}

int RecordingVdsManager::getAdditionalPageFileSpace(uint64_t& extraBytes)
{
    int code = journal_.record("getAdditionalPageFileSpace");
    if (code == 0)
        extraBytes = pageFileSpace;
    return code;
}

int RecordingVdsManager::getFsMetadata(std::string volumeName, const FsProp& prop, std::string mountPoint,
                                       const std::vector<DiskMapDetails>& diskMaps, std::vector<LunDescriptor>& lunMaps,
                                       std::string& metadata)
{
    // Disks are recorded by their backed-up id, but of the LUN maps only the count goes into the
    // line, and that list is not changed.
    std::vector<std::string> disks;
    for (const DiskMapDetails& diskMap : diskMaps)
        disks.push_back(diskMap.getBackedUpId());
    int code = journal_.record("getFsMetadata " + volumeName + " at=" + mountPoint + " fs=" + prop.fsType +
                               " options=" + prop.mountOptions + " disks=" + joined(disks) +
                               " luns=" + std::to_string(lunMaps.size()));
    if (code == 0)
        answer(volumeMetadata, volumeName, metadata);
    return code;
}

namespace {

// Reduces LUNs to their ids for a journal line, so two descriptors that differ only in other
// fields look the same there.
std::string lunIds(const std::vector<LunDescriptor>& luns)
{
    std::vector<std::string> ids;
    for (const LunDescriptor& lun : luns)
        ids.push_back(lun.lunId);
    return joined(ids);
}

} // namespace

int RecordingVdsManager::scanLuns(std::vector<LunScanRecord>& luns, bool& skipRescan, std::vector<std::string>* unusedA,
                                  std::vector<std::string>* unusedB, bool bringOnline, bool refreshVolumes,
                                  int32_t retries)
{
    std::vector<std::string> ids;
    for (const LunScanRecord& record : luns)
        ids.push_back(record.lun.lunId);
    // The line is written before the base class runs, so "mapped" shows the value of skipRescan on
    // entry; the base gets it by reference and may change it.
    int code = journal_.record("scanLuns " + joined(ids) + " mapped=" + flag(skipRescan) + " online=" +
                               flag(bringOnline) + " refresh=" + flag(refreshVolumes) +
                               " retries=" + std::to_string(retries));
    if (code != 0)
        return code;
    // The qualified name runs the base version instead of calling this override again. Virtual
    // calls the base makes on this object still reach the recording overrides.
    return OsdepVdsManager::scanLuns(luns, skipRescan, unusedA, unusedB, bringOnline, refreshVolumes, retries);
}

int RecordingVdsManager::scanLun(LunDescriptor& lun, std::string& name, bool& skipRescan, std::vector<std::string>*,
                                 std::vector<std::string>*, const PartitionRequest*, bool bringOnline,
                                 bool refreshVolumes, int32_t retries)
{
    int code =
        journal_.record("scanLun " + lun.lunId + " type=" + std::to_string(lun.lunIdType) + " local=" + lun.lunLocalId +
                        " mapped=" + flag(skipRescan) + " online=" + flag(bringOnline) +
                        " refresh=" + flag(refreshVolumes) + " retries=" + std::to_string(retries));
    if (code != 0)
        return code;
    // The disk name is looked up by lunId alone; the type and local id are only recorded. A LUN
    // without an entry fails with -1 and leaves name alone.
    auto found = scannedDisks.find(lun.lunId);
    if (found == scannedDisks.end())
        return -1;
    name = found->second;
    return 0;
}

int RecordingVdsManager::unmountLun(std::vector<LunDescriptor> luns)
{
    return journal_.record("unmountLun " + lunIds(luns));
}

int RecordingVdsManager::removeLun(std::vector<LunDescriptor> luns, const void*, bool staleDevices, bool mappedLuns,
                                   bool extraFlag)
{
    return journal_.record("removeLun " + lunIds(luns) + " stale=" + flag(staleDevices) +
                           " mapped=" + flag(mappedLuns) + " extra=" + flag(extraFlag));
}

int RecordingVdsManager::lockDeviceManager() { return journal_.record("lockDeviceManager"); }
int RecordingVdsManager::unlockDeviceManager() { return journal_.record("unlockDeviceManager"); }
int RecordingVdsManager::removeUnmountedEmptyDirectories()
{
    return journal_.record("removeUnmountedEmptyDirectories");
}

int RecordingVdsManager::fetchPartition(const StagingVolumeDetails& staging, const PartitionRequest&,
                                        std::string& volumeName, bool repartitionWhenMisaligned, bool& format,
                                        bool& extend, uint8_t, std::string)
{
    int code = journal_.record("fetchPartition " + staging.getUuid() + " fix=" + flag(repartitionWhenMisaligned));
    if (code != 0)
        return code;
    // A staging volume without an entry still succeeds and leaves volumeName as it came in, while
    // format and extend are always overwritten on success.
    answer(partitionVolumes, staging.getUuid(), volumeName);
    format = partitionNeedsFormat;
    extend = partitionNeedsExtend;
    return 0;
}

// Uses the same partitionVolumes map and flags as fetchPartition and adds convert, so one staging
// uuid leads to the same volume through both calls. The list of auxiliary volumes is not filled.
int RecordingVdsManager::fetchPartitionBootableVolume(StagingVolumeDetails staging, const PartitionRequest&,
                                                      std::string& volumeName,
                                                      std::vector<std::shared_ptr<AuxVolumeDetails>>&,
                                                      bool repartitionWhenMisaligned, bool& format, bool& extend,
                                                      bool& convert, uint8_t, std::string)
{
    int code = journal_.record("fetchPartitionBootableVolume " + staging.getUuid() +
                               " fix=" + flag(repartitionWhenMisaligned));
    if (code != 0)
        return code;
    answer(partitionVolumes, staging.getUuid(), volumeName);
    format = partitionNeedsFormat;
    extend = partitionNeedsExtend;
    convert = partitionNeedsConvert;
    return 0;
}

int RecordingVdsManager::makeFS(std::string volumeName, std::string label, const FsProp& requested, FsProp& made)
{
    int code = journal_.record("makeFS " + volumeName + " label=" + label + " fs=" + requested.fsType);
    if (code == 0) {
        // The result is worked out by the shared format-request functions, not prepared by the
        // test. The volume size comes from the map computeSize uses, and an unknown volume counts
        // as size 0, so set an entry when the size matters.
        auto size = sizes.find(volumeName);
        made = formattedFsProp(requested, fitFormatRequest(requested, size == sizes.end() ? 0 : size->second.first));
    }
    return code;
}

int RecordingVdsManager::convertFS(std::string volume, std::string, const StagingVolumeDetails&)
{
    int code = journal_.record("convertFS " + volume);
    // As in unmountByMetadata, success is not 0: a zero from the journal becomes 5618, and other
    // codes pass through unchanged.
    return code != 0 ? code : 5618;
}

int RecordingVdsManager::extendFS(std::string volume, std::string label, std::string, const FsProp&)
{
    return journal_.record("extendFS " + volume + " label=" + label);
}

// The last argument of nasAnswer is the result when nothing is scripted: 1 here, but 0 for
// checkNasMountPoint.
int RecordingVdsManager::checkNasClient() { return nasAnswer("checkNasClient", "", 1); }

int RecordingVdsManager::checkNasMountPoint(std::string server) { return nasAnswer("checkNasMountPoint", server, 0); }

int RecordingVdsManager::queryVolumeFreeSpace(std::string volumeName, uint64_t& freeBytes)
{
    int code = journal_.record("queryVolumeFreeSpace " + volumeName);
    // Without an entry the call succeeds and freeBytes keeps the caller's value, so callers should
    // initialise it.
    if (code == 0)
        answer(freeSpace, volumeName, freeBytes);
    return code;
}

int RecordingVdsManager::fetchConfigFiles(std::string volume, std::vector<std::string>& files)
{
    int code = journal_.record("fetchConfigFiles " + volume);
    if (code == 0)
        answer(configFiles, volume, files);
    return code;
}

// The storage-management LUN calls.

int RecordingVdsManager::offlineLun(std::vector<LunDescriptor> luns)
{
    return journal_.record("offlineLun " + lunIds(luns));
}

int RecordingVdsManager::rescanDisks(bool reenumerate, bool disks, bool volumes)
{
    // The first literal has to become a std::string, because adding two char pointers does not
    // compile. The reenumerate argument appears in the line as "vds".
    return journal_.record(std::string("rescanDisks vds=") + flag(reenumerate) + " disks=" + flag(disks) +
                           " volumes=" + flag(volumes));
}

int RecordingVdsManager::lockLuns() { return journal_.record("lockLuns"); }

int RecordingVdsManager::unlockLuns() { return journal_.record("unlockLuns"); }

int RecordingVdsManager::openSession() { return journal_.record("openSession"); }

int RecordingVdsManager::closeSession() { return journal_.record("closeSession"); }

int RecordingVdsManager::getDevicePaths(std::string device, std::vector<std::string>& names)
{
    int code = journal_.record("getDevicePaths " + device);
    if (code == 0)
        answer(devicePaths, device, names);
    return code;
}

int RecordingVdsManager::prepareVolumes(std::map<std::string, LunDescriptor> devices, bool mountVolumes,
                                        bool renameDiskGroup, std::string diskGroupName)
{
    std::vector<std::string> pairs;
    // Pairs are written in device order, as "device=lunId", since the map is sorted by its key.
    for (const auto& [device, lun] : devices)
        pairs.push_back(device + "=" + lun.lunId);
    return journal_.record("prepareVolumes " + joined(pairs) + " mount=" + flag(mountVolumes) +
                           " renamedg=" + flag(renameDiskGroup) + " dgname=" + diskGroupName);
}

int RecordingVdsManager::cleanupStaleDevices(std::vector<LunDescriptor> validLuns,
                                             std::vector<LunDescriptor>& staleLuns,
                                             const std::vector<SanPortDetails>& sanPorts)
{
    std::vector<std::string> ports;
    for (const SanPortDetails& port : sanPorts)
        ports.push_back(port.getPortName());
    int code = journal_.record("cleanupStaleDevices " + lunIds(validLuns) + " ports=" + joined(ports));
    // The prepared stale LUNs are appended without being compared to validLuns, so a test must
    // keep the two lists consistent itself.
    if (code == 0)
        staleLuns.insert(staleLuns.end(), staleLunsFound.begin(), staleLunsFound.end());
    return code;
}

int RecordingVdsManager::queryFcHbaPorts(std::vector<HbaPortInfo>& ports)
{
    // The ports are copied before the journal is asked, so they arrive even when the call returns
    // an error; queryIscsiAdapters works the same way.
    ports = hbaPorts;
    return journal_.record("queryFcHbaPorts");
}

int RecordingVdsManager::queryIscsiAdapters(std::vector<IscsiAdapterInfo>& adapters)
{
    adapters = iscsiAdapters;
    return journal_.record("queryIscsiAdapters");
}

} // namespace disk_testing

// The NAS calls.

namespace disk_testing {

// Picks the result in three steps: a non-zero journal code, then the next scripted value for this
// call, then the constant. With 5 and 0 scripted for testNasIo, the first call returns 5, the
// second 0, and later ones the constant.
int RecordingVdsManager::nasAnswer(const std::string& call, const std::string& line, int constant)
{
    const int code = journal_.record(line.empty() ? call : call + " " + line);
    // Returning here leaves the script untouched, so a failure from the journal does not use up a
    // scripted value.
    if (code != 0)
        return code;
    // Indexing creates an empty entry for a call that has no script, which the next check treats
    // the same as no script at all.
    std::vector<int>& scripted = nasAnswers[call];
    if (scripted.empty())
        return constant;
    // The value is copied out before the erase, which would invalidate a reference to the first
    // element.
    const int answer = scripted.front();
    scripted.erase(scripted.begin());
    return answer;
}

int RecordingVdsManager::mountNfsShare(std::string share, std::string server, std::string options,
                                       std::string mountPoint, std::string&)
{
    return nasAnswer("mountNfsShare", server + ":" + share + " at=" + mountPoint + " options=" + options, 0);
}

int RecordingVdsManager::unmountNfsShare(std::string mountPoint) { return nasAnswer("unmountNfsShare", mountPoint, 0); }

int RecordingVdsManager::mountSmbShare(std::string share, std::string server, std::string userName,
                                       std::string password, std::string options, std::string mountPoint,
                                       std::string&)
{
    // The user name and password are part of the recorded line, so a test can check which ones
    // reached the call.
    return nasAnswer("mountSmbShare", "//" + server + "/" + share + " user=" + userName + " password=" + password +
                                          " at=" + mountPoint + " options=" + options,
                     0);
}

int RecordingVdsManager::unmountSmbShare(std::string mountPoint) { return nasAnswer("unmountSmbShare", mountPoint, 0); }

int RecordingVdsManager::testNasIo(std::string mountPoint) { return nasAnswer("testNasIo", mountPoint, 0); }

int RecordingVdsManager::validateNfsExports(std::string exportPath, std::vector<std::string> clients,
                                            std::string& text)
{
    const int code = nasAnswer("validateNfsExports", exportPath + " [" + joined(clients) + "]", 0);
    // Here the text goes with failure, not success: it is filled for a non-zero result, whether
    // from the journal or the script. The SMB check below shares the same exportCheckText.
    if (code != 0)
        text = exportCheckText;
    return code;
}

int RecordingVdsManager::validateSmbExports(std::string exportPath, std::vector<std::string> rules, std::string& text)
{
    const int code = nasAnswer("validateSmbExports", exportPath + " [" + joined(rules) + "]", 0);
    if (code != 0)
        text = exportCheckText;
    return code;
}

int RecordingVdsManager::exportNfsShare(std::string& mountPoint, std::string exportPath,
                                        std::vector<std::string> clients, bool exportFlag)
{
    // Without a script the export calls return 1, not 0. The mount point is passed by reference
    // but not changed.
    return nasAnswer("exportNfsShare",
                     mountPoint + " " + exportPath + " [" + joined(clients) + "] flag=" + flag(exportFlag), 1);
}

int RecordingVdsManager::exportSmbShare(std::string& mountPoint, std::string exportPath, std::vector<std::string> rules,
                                        bool exportFlag)
{
    return nasAnswer("exportSmbShare", mountPoint + " " + exportPath + " [" + joined(rules) + "] flag=" + flag(exportFlag),
                     1);
}

int RecordingVdsManager::getNfsExports(std::string exportPath, std::vector<std::string>& rules)
{
    std::vector<std::string> listed;
    // The helper replaces its output, so the rules go through a local list first and are then
    // appended to what the caller already has.
    answer(listedNfsRules, exportPath, listed);
    rules.insert(rules.end(), listed.begin(), listed.end());
    // The rules have been added by now, so the caller receives them whatever code is returned.
    return nasAnswer("getNfsExports", exportPath, 1);
}

int RecordingVdsManager::getSmbExports(std::string exportPath, std::vector<std::string>& rules)
{
    std::vector<std::string> listed;
    answer(listedSmbRules, exportPath, listed);
    rules.insert(rules.end(), listed.begin(), listed.end());
    // Same order as for NFS, with its own rule list: rules are delivered first, and the result is
    // 1 unless the journal or the script says otherwise.
    return nasAnswer("getSmbExports", exportPath, 1);
}

int RecordingVdsManager::unexportShare(std::string exportPath, bool exportFlag)
{
    // Like the other export calls, this one and the two below answer 1 by default, so a test that
    // needs 0 has to script it.
    return nasAnswer("unexportShare", exportPath + " flag=" + flag(exportFlag), 1);
}

int RecordingVdsManager::prepareVolumeExport(std::string mountPoint)
{
    return nasAnswer("prepareVolumeExport", mountPoint, 1);
}

int RecordingVdsManager::clearVolumeExport(std::string mountPoint) { return nasAnswer("clearVolumeExport", mountPoint, 1); }

} // namespace disk_testing
