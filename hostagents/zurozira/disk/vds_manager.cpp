/*
 * Answers a wide range of disk, volume and share requests with fixed results, for operations that
 * have nothing to do here. Codes follow the convention that scanLuns relies on: 0 lets the caller
 * carry on, anything else stops it. A few methods do more: fetchPartition and getFsMetadata pass
 * the request to overloads with fewer parameters, scanLuns works through a list with scanLun, and
 * isSameVolume compares names. The bodies keep no state between calls, so the fixed answers do not
 * depend on any order.
 */
#include "hostagents/zurozira/disk/vds_manager.h"

#include "hostagents/zurozira/model/records/staging_volume_details.h"

int VdsManager::uninitialize() { return 0; }
int VdsManager::rescanDisks(bool, bool, bool) { return 0; }
// Success is reported with both maps left as they were passed in, so an empty map stays empty.
int VdsManager::getDiskMappings(bool, std::string, std::map<std::string, std::string>&,
                                std::map<std::string, std::string>&)
{
    return 0;
}
int VdsManager::extendFS(std::string, std::string, std::string, const FsProp&) { return 0; }
// A file system cannot be converted in place on this platform.
int VdsManager::convertFS(std::string, std::string, const StagingVolumeDetails&) { return 5618; }

// Serves callers that expect a third flag: it is set to false before the request goes on, and the
// overload called does not receive it, so the caller reads false whatever the result. The
// remaining arguments are handed over unchanged.
int VdsManager::fetchPartition(StagingVolumeDetails staging, const PartitionRequest& request, std::string& volumeName,
                               bool repartitionWhenMisaligned, bool& repartitioned, bool& secondFlag, bool& thirdFlag,
                               uint8_t unusedFlag, std::string jobName)
{
    thirdFlag = false;
    return fetchPartition(static_cast<const StagingVolumeDetails&>(staging), request, volumeName,
                          repartitionWhenMisaligned, repartitioned, secondFlag, unusedFlag, jobName);
}

// Refuses every request with -1 and touches none of the output arguments.
int VdsManager::fetchPartitionBootableVolume(StagingVolumeDetails, const PartitionRequest&, std::string&,
                                             std::vector<std::shared_ptr<AuxVolumeDetails>>&, bool, bool&, bool&, bool&,
                                             uint8_t, std::string)
{
    return -1;
}

// Scans the records in list order and stops at the first non-zero result, which it returns. If the
// second of three records gives 5, the third is not scanned and 5 comes back. The same skipRescan
// variable is handed to each scan, and an empty list gives 0.
int VdsManager::scanLuns(std::vector<LunScanRecord>& luns, bool& skipRescan, std::vector<std::string>* unusedA,
                         std::vector<std::string>* unusedB, bool bringOnline, bool refreshVolumes, int32_t retries)
{
    for (LunScanRecord& record : luns) {
        int result = scanLun(record.lun, record.name, skipRescan, unusedA, unusedB, record.partition, bringOnline,
                             refreshVolumes, retries);
        if (result != 0)
            return result;
    }
    return 0;
}

int VdsManager::offlineLun(std::vector<LunDescriptor>) { return 0; }
int VdsManager::unusedSlot26() { return 0; }
int VdsManager::getFsMetadataFromMappedLuns(const std::map<std::string, bool>&,
                                            const std::map<std::string, std::string>&,
                                            std::vector<std::string>& metadata)
{
    // Clearing the list keeps strings from an earlier call from being taken for this call's
    // answer.
    metadata.clear();
    return 0;
}
// Drops the LUN list and lets the overload without it do the work, so both forms give the same
// metadata.
int VdsManager::getFsMetadata(std::string volumeName, const FsProp& prop, std::string mountPoint,
                              const std::vector<DiskMapDetails>& diskMaps, std::vector<LunDescriptor>&,
                              std::string& metadata)
{
    return getFsMetadata(volumeName, prop, mountPoint, diskMaps, metadata);
}
int VdsManager::querySnapshot(std::string, std::string) { return 0; }
// False means no letter is offered; the string argument keeps what the caller put in it.
bool VdsManager::getNextFreeDriveLetter(std::string, std::string&, bool) { return false; }
int VdsManager::prepareVolumes(std::map<std::string, LunDescriptor>, bool, bool, std::string) { return 0; }
int VdsManager::unusedSlot53() { return 0; }
// Unmounting by metadata and ZFS volumes belong to other platforms: 5518 tells the caller the volume is not one.
int VdsManager::unmountByMetadata() { return 5518; }
int VdsManager::prepareForMount(std::vector<std::string>, std::vector<std::string>&) { return 0; }
int VdsManager::removeUnmountedEmptyDirectories() { return 0; }
int VdsManager::unusedSlot62() { return 0; }
int VdsManager::unusedSlot63() { return 0; }
int VdsManager::unusedSlot64() { return 0; }
bool VdsManager::querySourceVolumeFlagB(std::string) { return false; }
// This and the supports methods below answer capability questions; false tells a caller not to
// count on the feature.
bool VdsManager::supportsMultipleStagingLuns() { return false; }
bool VdsManager::supportsNfsMount() { return false; }
bool VdsManager::supportsSmbMount() { return false; }
bool VdsManager::supportsNfsExport() { return false; }
bool VdsManager::supportsSmbExport() { return false; }
bool VdsManager::supportsQuorlinV1() { return false; }
bool VdsManager::supportsPersistentMounts() { return false; }
bool VdsManager::querySourceVolumeFlagA(std::string) { return false; }
bool VdsManager::isFreezable(std::string&, std::string) { return false; }
// Matches isFreezable, which says no for every volume: nothing is frozen, and both freezing and
// unfreezing return 1 rather than a success that a caller could rely on.
int VdsManager::freezeFilesystem(std::string&, std::string, bool) { return 1; }
int VdsManager::unfreezeFilesystem(std::string&, std::string) { return 1; }
void VdsManager::recordStagingSize(const StagingVolumeDetails&, uint64_t) {}
int VdsManager::getVolumeMountPoints(std::string, std::vector<std::string>&) { return 0; }
// Unlike getVolumeMountPoints, which reports success with an unchanged list, this lookup and the
// next return 1, so the caller knows that the output strings were not filled.
int VdsManager::getVolumeForFile(std::string, std::string&) { return 1; }
int VdsManager::findLunUuidFromDeviceName(std::string, std::string&, std::string&) { return 1; }
// NAS shares are mounted and exported by the agents of other platforms.
int VdsManager::mountNfsShare(std::string, std::string, std::string, std::string, std::string&) { return 0; }
int VdsManager::unmountNfsShare(std::string) { return 0; }
int VdsManager::mountSmbShare(std::string, std::string, std::string, std::string, std::string, std::string,
                              std::string&)
{
    return 0;
}
int VdsManager::unmountSmbShare(std::string) { return 0; }
int VdsManager::unmountTestShare(std::string) { return 0; }
// Validation accepts any list of exports, while the export calls below return 1: passing this
// check does not mean that the share can be exported.
int VdsManager::validateNfsExports(std::string, std::vector<std::string>, std::string&) { return 0; }
int VdsManager::validateSmbExports(std::string, std::vector<std::string>, std::string&) { return 0; }
int VdsManager::exportNfsShare(std::string&, std::string, std::vector<std::string>, bool) { return 1; }
int VdsManager::exportSmbShare(std::string&, std::string, std::vector<std::string>, bool) { return 1; }
int VdsManager::unexportShare(std::string, bool) { return 1; }
int VdsManager::completeNfsExport(std::string, std::vector<std::string>) { return 1; }
int VdsManager::completeSmbExport(std::string, std::vector<std::string>) { return 1; }
int VdsManager::offlineDisk(std::string, bool) { return 0; }
int VdsManager::onlineDisk(std::string, bool) { return 0; }
int VdsManager::loadExports(std::string&) { return 1; }
int VdsManager::removeExportEntry(std::string) { return 1; }
// Returns 0 without writing to the three outputs, so a caller sees the values it initialised them
// with.
int VdsManager::getLunLayoutInformation(std::string, int32_t&, uint32_t&, std::string&) { return 0; }
// Every layout id counts as unique, which fits setUniqueDiskSignature below, where nothing is
// changed.
bool VdsManager::isDriveLayoutIdUnique(std::string) { return true; }
int VdsManager::findDisksOfVolume(std::string, std::set<std::string>&) { return 0; }
int VdsManager::setUniqueDiskSignature(std::string) { return 0; }
// No reboot is reported and no remount asked for, so prepareRemount and remountVolumes have
// nothing to do.
bool VdsManager::wasRebooted() { return false; }
bool VdsManager::isRemountRequired() { return false; }
void VdsManager::prepareRemount() {}
int VdsManager::remountVolumes(std::vector<std::string>) { return 0; }
// Locking and unlocking succeed without taking anything, so the pair gives no exclusion between
// threads. The same holds for the device manager and bus rescan locks further down.
int VdsManager::lockLuns() { return 0; }
int VdsManager::unlockLuns() { return 0; }
int VdsManager::getDevicePaths(std::string, std::vector<std::string>&) { return 0; }
int VdsManager::openSession() { return 0; }
int VdsManager::testNasIo(std::string) { return 0; }
int VdsManager::getNfsExports(std::string, std::vector<std::string>&) { return 1; }
int VdsManager::getSmbExports(std::string, std::vector<std::string>&) { return 1; }
int VdsManager::prepareVolumeExport(std::string) { return 1; }
int VdsManager::clearVolumeExport(std::string) { return 1; }
int VdsManager::closeSession() { return 0; }
int VdsManager::registerRemountVolume(std::string) { return 0; }
int VdsManager::getVolumeLabel(std::string, std::string&) { return 0; }
int VdsManager::setVolumeLabel(std::string, std::string) { return 0; }
// The 0 returned is only the result code: the byte count keeps the caller's value, as does the one
// in getAdditionalPageFileSpace.
int VdsManager::queryVolumeFreeSpace(std::string, uint64_t&) { return 0; }
// No change-tracking driver is part of this agent.
int VdsManager::queryCbtDriver(int32_t&, std::string&, std::string&, std::string) { return 1; }
bool VdsManager::isCbtCapable() { return false; }
int VdsManager::unusedSlot112() { return 1; }
int VdsManager::unusedSlot113() { return 1; }
// An exact, case-sensitive comparison of the texts: "C:\" and "c:\" count as different volumes,
// and so do a drive letter and a GUID path that lead to the same one.
bool VdsManager::isSameVolume(std::string first, std::string second) { return first == second; }
int VdsManager::lockDeviceManager() { return 0; }
int VdsManager::unusedSlot116() { return 0; }
int VdsManager::unlockDeviceManager() { return 0; }
int VdsManager::lockBusRescan() { return 0; }
int VdsManager::unlockBusRescan() { return 0; }
// The empty text stands for "not known". isBootVolumePath fits it by answering false for every
// path.
std::string VdsManager::getBootVolume() { return {}; }
std::string VdsManager::getSystemVolume() { return {}; }
bool VdsManager::isBootVolumePath(std::string) { return false; }
// The flag argument is not written, so it holds the caller's value after the call.
int VdsManager::onlineVolume(std::string, bool&) { return 0; }
int VdsManager::offlineVolume(std::string) { return 0; }
int VdsManager::listFlaggedDisks(std::vector<std::string>&) { return 0; }
int VdsManager::getAdditionalPageFileSpace(uint64_t&) { return 0; }
bool VdsManager::isClusteredVolume(std::string) { return false; }
int VdsManager::onlineDiskNoFlag(std::string) { return 0; }
// No events are kept, so the list is empty for every job and clearJobEvents has nothing to remove.
AgentEventList VdsManager::getJobEvents(std::string) { return {}; }
int VdsManager::clearJobEvents(std::string) { return 0; }
// Success with an unchanged list, so a caller that passes an empty one reads it as a LUN without
// volumes.
int VdsManager::queryLunVolumes(const LunDescriptor&, std::vector<std::string>&) { return 0; }
bool VdsManager::isGptBootDisk() { return false; }
