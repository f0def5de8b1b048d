#pragma once
// A disk manager for tests of its callers: records the volume and disk calls in a journal and answers from the
// disks, cluster marks, volumes, sizes and extents the test gives it; any recorded call can be made to fail through
// the journal. A volume lookup for a path the test gave no answer for fails with -1, as nothing holds that path.
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/disk/records/fs_prop.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace disk_testing {

class RecordingVdsManager : public OsdepVdsManager {
public:
    // Installs itself as the process-wide manager while it lives.
    explicit RecordingVdsManager(core_testing::CallJournal& journal);
    ~RecordingVdsManager() override;

    // Journal lines: "findDisksOfVolume <path>", "isClusteredVolume <path>", "releaseMountPoint <mount point>
    // force=<true|false> job=<name> dir=<folder>", "onlineDiskNoFlag <disk>".
    int findDisksOfVolume(std::string volumePath, std::set<std::string>& disks) override;
    // "findLunUuidFromDeviceName <disk>": the LUN id of lunIdsOfDisks; a disk without one is not found, -1.
    int findLunUuidFromDeviceName(std::string diskName, std::string& lunId, std::string& scsiAddress) override;
    // "setUniqueDiskSignature <disk>".
    int setUniqueDiskSignature(std::string diskName) override;
    bool isClusteredVolume(std::string volumePath) override;
    int releaseMountPoint(std::string mountPoint, bool force, std::string jobName, std::string mountDir) override;
    int onlineDiskNoFlag(std::string diskName) override;
    // "findVolumeUuid <path> forceOob=<0|1>", "computeSize <path>", "findLunExtents <path>",
    // "getVolumeForFile <path>".
    int findVolumeUuid(std::string path, std::string& volumeUuid, bool forceOob) override;
    int computeSize(std::string path, uint64_t& size, uint64_t* freeBytes) override;
    int findLunExtents(std::string path, std::vector<LunExtent>& extents) override;
    int getVolumeForFile(std::string path, std::string& volume) override;

    // The volume calls of the model. Journal lines: "prepareForMount <mount points, comma-separated>",
    // "mountDev metadata at=<mount points> options=<options> job=<name> flag=<0|1>", "mountDev <volume> at=<mount
    // points> options=<options> job=<name> fs=<type>", "unlockDev <volume>", "lockDev <volume>", "unmountMntpt
    // <mount point> all=<0|1> force=<0|1>", "unmountByMetadata" (5518 unless the journal sets another code),
    // "exportVolume <volume>", "importVolume <metadata>", "removeVolume <metadata>", "updateVolumeWithLunMaps",
    // "fetchMountOptions restore prefix=<text> star=<0|1> job=<name>", "fetchMountOptions maps=<n> source=<0|1>
    // job=<name>", "scanVolumeAndUpdateMetadata <volume> mounted=<0|1>", "getVolumeMountPoints <volume>",
    // "getFsMetadata <volume>", "getVolumeDetailsFromMetadata", "snapshotVolume <volume>", "querySnapshot
    // <snapshot> <device>", "deleteSnapshot <snapshot>".
    int prepareForMount(std::vector<std::string> mountPoints, std::vector<std::string>& prepared) override;
    int mountDev(std::string& metadata, std::vector<std::string>& mountTargets, const void* mountDirs,
                 const void* options, std::string jobName, bool driveLetter) override;
    int mountDev(std::string volumeName, std::vector<std::string>& mountTargets, const std::string& options,
                 std::string jobName, const std::string& fsType, bool driveLetter) override;
    int lockDev(std::string volume, platform::HANDLE& lock) override;
    int unlockDev(std::string volume, platform::HANDLE& lock) override;
    int unmountMntpt(std::string mountPoint, bool allAccessPaths, bool force) override;
    int unmountByMetadata() override;
    int exportVolume(std::string volumeUuid) override;
    int importVolume(std::string metadata) override;
    int removeVolume(std::string metadata) override;
    int updateVolumeWithLunMaps(std::string& metadata, const std::vector<DiskMapDetails>& diskMaps,
                                const std::map<std::string, std::string>& localIds, bool& changed) override;
    int fetchMountOptions(std::string metadata, std::vector<std::string> volumeMaps, std::string jobName,
                          std::vector<std::string>& mountTargets, bool useSourceMountPoint,
                          bool defaultDriveLetter) override;
    int fetchMountOptions(std::string metadata, std::string restoreOptions, const NameValueCollection& options,
                          std::string jobName, std::string prefix, bool star, std::vector<std::string>& mountTargets,
                          const void* mapOnly, bool& mountFlag) override;
    int scanVolumeAndUpdateMetadata(std::string& metadata, std::string& volumeName, std::string& mountPoint,
                                    const std::map<std::string, std::string>& options, bool& skipRescan, bool mounted,
                                    std::vector<std::string>* unusedA, std::vector<std::string>* unusedB) override;
    int getVolumeMountPoints(std::string volume, std::vector<std::string>& mountPoints) override;
    int getFsMetadata(std::string volumeName, const FsProp& prop, std::string mountPoint,
                      const std::vector<DiskMapDetails>& diskMaps, std::string& metadata) override;
    // Reads "volName", "mountPoint", "uniqueId", "fsType", "mountOptions" and "blockSize" of a "logicalVolume"
    // text; 0, or -1 for another text.
    int getVolumeDetailsFromMetadata(std::string metadata, VolumeDetails& details) override;
    int snapshotVolume(std::string volume, std::string& snapshot) override;
    int querySnapshot(std::string snapshot, std::string device) override;
    int deleteSnapshot(std::string snapshot) override;

    // The sizing and mount-point calls of the model. Journal lines: "getNextFreeMountPoint job=<name>" (answered
    // "M:\mp<n>", counting from 1 over the answers given), "getFSProp <path>", "getAdditionalPageFileSpace",
    // "getFsMetadata <volume> at=<mount point> fs=<type> options=<mount options> disks=<backed-up ids,
    // comma-separated> luns=<count>" (the form with the LUN list; answered from volumeMetadata).
    int getNextFreeMountPoint(std::string jobName, std::string& mountPoint) override;
    // The staging mount-point calls of the syncers. Journal lines: "getBackupStagingMountPoint requested=<text>
    // staging=<name> job=<name> volume=<uuid>" (answered with stagingMountPoint) and "syncVolume <mount point>".
    int getBackupStagingMountPoint(std::string requested, std::string stagingName, std::string jobName,
                                   std::string& mountPoint, std::string volumeName) override;
    void syncVolume(std::string mountPoint) override;
    int getFSProp(std::string path, FsProp& prop, std::string& mountPoint) override;
    int getAdditionalPageFileSpace(uint64_t& extraBytes) override;
    int getFsMetadata(std::string volumeName, const FsProp& prop, std::string mountPoint,
                      const std::vector<DiskMapDetails>& diskMaps, std::vector<LunDescriptor>& lunMaps,
                      std::string& metadata) override;

    // The staging-disk calls of the model. Journal lines: "scanLuns <LUN ids, comma-separated> mapped=<0|1>
    // online=<0|1> refresh=<0|1> retries=<n>" (then one scanLun per LUN, as the disk manager's own batch does),
    // "scanLun <lun id> type=<type> local=<local id> mapped=<0|1> online=<0|1> refresh=<0|1> retries=<n>" (the disk
    // found: scannedDisks of the LUN id; a LUN without one is not found, -1), "unmountLun <LUN ids,
    // comma-separated>", "removeLun <LUN ids> stale=<0|1> mapped=<0|1> extra=<0|1>", "lockDeviceManager", "unlockDeviceManager", "removeUnmountedEmptyDirectories", "fetchPartition
    // <details uuid> fix=<0|1>" and "fetchPartitionBootableVolume <details uuid> fix=<0|1>" (the volume found:
    // partitionVolumes of the details uuid, else the name passed in; the flags raised as set below), "makeFS
    // <volume> label=<label> fs=<type>" (the made properties: what this platform's manager makes of the request for
    // a volume of the size in sizes, 0 without one: NTFS for a FAT request above 4 GiB ...), "convertFS <volume>",
    // "extendFS <volume> label=<label>", "checkNasClient", "checkNasMountPoint <server>", "queryVolumeFreeSpace
    // <volume>". Where this platform's manager answers a constant, that is the answer unless the journal sets a
    // code: convertFS 5618, checkNasClient 1, snapshotVolume -1 for a volume without an entry in snapshots,
    // deleteSnapshot -1 for a snapshot not in deletableSnapshots.
    int scanLuns(std::vector<LunScanRecord>& luns, bool& skipRescan, std::vector<std::string>* unusedA,
                 std::vector<std::string>* unusedB, bool bringOnline, bool refreshVolumes, int32_t retries) override;
    int scanLun(LunDescriptor& lun, std::string& name, bool& skipRescan, std::vector<std::string>* unusedA,
                std::vector<std::string>* unusedB, const PartitionRequest* partition, bool bringOnline,
                bool refreshVolumes, int32_t retries) override;
    int unmountLun(std::vector<LunDescriptor> luns) override;
    int removeLun(std::vector<LunDescriptor> luns, const void* unusedContext, bool staleDevices, bool mappedLuns,
                  bool extraFlag) override;
    int lockDeviceManager() override;
    int unlockDeviceManager() override;
    int removeUnmountedEmptyDirectories() override;
    using OsdepVdsManager::fetchPartition;
    int fetchPartition(const StagingVolumeDetails& staging, const PartitionRequest& request, std::string& volumeName,
                       bool repartitionWhenMisaligned, bool& format, bool& extend, uint8_t unusedFlag,
                       std::string jobName) override;
    int fetchPartitionBootableVolume(StagingVolumeDetails staging, const PartitionRequest& request,
                                     std::string& volumeName,
                                     std::vector<std::shared_ptr<AuxVolumeDetails>>& auxVolumes,
                                     bool repartitionWhenMisaligned, bool& format, bool& extend, bool& convert,
                                     uint8_t unusedFlag, std::string jobName) override;
    int makeFS(std::string volumeName, std::string label, const FsProp& requested, FsProp& made) override;
    int convertFS(std::string volume, std::string sourceEntity, const StagingVolumeDetails& staging) override;
    int extendFS(std::string volume, std::string label, std::string sourceEntity, const FsProp& prop) override;
    int checkNasClient() override;
    int checkNasMountPoint(std::string server) override;
    int queryVolumeFreeSpace(std::string volumeName, uint64_t& freeBytes) override;
    // "fetchConfigFiles <volume>": the names in configFiles of the volume.
    int fetchConfigFiles(std::string volume, std::vector<std::string>& files) override;

    // The storage-management LUN calls. Journal lines: "offlineLun <LUN ids, comma-separated>", "rescanDisks
    // vds=<0|1> disks=<0|1> volumes=<0|1>", "lockLuns", "unlockLuns", "getDevicePaths <device>" (the names:
    // devicePaths of the device), "prepareVolumes <device>=<LUN id>, comma-separated mount=<0|1> renamedg=<0|1>
    // dgname=<name>" and "cleanupStaleDevices <LUN ids> ports=<port names, comma-separated>" (staleLunsFound
    // appended to the caller's list).
    int offlineLun(std::vector<LunDescriptor> luns) override;
    int rescanDisks(bool reenumerate, bool disks, bool volumes) override;
    int lockLuns() override;
    int unlockLuns() override;
    int getDevicePaths(std::string device, std::vector<std::string>& names) override;
    // "openSession" and "closeSession".
    int openSession() override;
    int closeSession() override;
    int prepareVolumes(std::map<std::string, LunDescriptor> devices, bool mountVolumes, bool renameDiskGroup,
                       std::string diskGroupName) override;
    int cleanupStaleDevices(std::vector<LunDescriptor> validLuns, std::vector<LunDescriptor>& staleLuns,
                            const std::vector<SanPortDetails>& sanPorts) override;
    std::map<std::string, std::vector<std::string>> devicePaths;
    std::vector<LunDescriptor> staleLunsFound;

    // The SAN-port queries, "queryFcHbaPorts" and "queryIscsiAdapters": the caller's list is emptied, then filled
    // with hbaPorts or iscsiAdapters, whatever code the journal gives the call (a partial answer keeps both).
    int queryFcHbaPorts(std::vector<HbaPortInfo>& ports) override;
    int queryIscsiAdapters(std::vector<IscsiAdapterInfo>& adapters) override;
    std::vector<HbaPortInfo> hbaPorts;
    std::vector<IscsiAdapterInfo> iscsiAdapters;

    // The NAS calls. The four supports... answers are the fields below (false, as on this platform). Journal lines:
    // "mountNfsShare <server>:<share> at=<mount point> options=<options>", "mountSmbShare //<server>/<share>
    // user=<name> password=<password> at=<mount point> options=<options>", "unmountNfsShare <mount point>",
    // "unmountSmbShare <mount point>", "testNasIo <mount point>", "validateNfsExports <path> [<client texts>]",
    // "validateSmbExports <path> [<rule texts>]" (the error text: exportCheckText), "exportNfsShare <mount point>
    // <path> [<client texts>] flag=<0|1>", "exportSmbShare <mount point> <path> [<rule texts>] flag=<0|1>",
    // "getNfsExports <path>" and "getSmbExports <path>" (each appends the texts of listedNfsRules or listedSmbRules
    // of the path), "unexportShare <path> flag=<0|1>", "prepareVolumeExport <mount point>", "clearVolumeExport
    // <mount point>". These and checkNasClient and checkNasMountPoint answer the journal's code first; else the next
    // of nasAnswers under the call's name, one per call; once those are used up, this platform's constant (the
    // mounts, unmounts, test, validations and checkNasMountPoint 0, the rest 1).
    bool supportsNfsMount() override { return nfsMount; }
    bool supportsSmbMount() override { return smbMount; }
    bool supportsNfsExport() override { return nfsExport; }
    bool supportsSmbExport() override { return smbExport; }
    int mountNfsShare(std::string share, std::string server, std::string options, std::string mountPoint,
                      std::string& text) override;
    int unmountNfsShare(std::string mountPoint) override;
    int mountSmbShare(std::string share, std::string server, std::string userName, std::string password,
                      std::string options, std::string mountPoint, std::string& text) override;
    int unmountSmbShare(std::string mountPoint) override;
    int testNasIo(std::string mountPoint) override;
    int validateNfsExports(std::string exportPath, std::vector<std::string> clients, std::string& text) override;
    int validateSmbExports(std::string exportPath, std::vector<std::string> rules, std::string& text) override;
    int exportNfsShare(std::string& mountPoint, std::string exportPath, std::vector<std::string> clients,
                       bool flag) override;
    int exportSmbShare(std::string& mountPoint, std::string exportPath, std::vector<std::string> rules,
                       bool flag) override;
    int getNfsExports(std::string exportPath, std::vector<std::string>& rules) override;
    int getSmbExports(std::string exportPath, std::vector<std::string>& rules) override;
    int unexportShare(std::string exportPath, bool flag) override;
    int prepareVolumeExport(std::string mountPoint) override;
    int clearVolumeExport(std::string mountPoint) override;
    bool nfsMount = false;
    bool smbMount = false;
    bool nfsExport = false;
    bool smbExport = false;
    std::map<std::string, std::vector<int>> nasAnswers;
    std::string exportCheckText;
    std::map<std::string, std::vector<std::string>> listedNfsRules;
    std::map<std::string, std::vector<std::string>> listedSmbRules;

    // The volumes found on mapped LUNs. Journal line "getFsMetadataFromMappedLuns <LUN id>=<boot 0|1>, comma-separated
    // local=<mapped id>=<local id>, comma-separated": appends mappedLunMetadata unless the journal sets a code.
    int getFsMetadataFromMappedLuns(const std::map<std::string, bool>& lunBootMap,
                                    const std::map<std::string, std::string>& localIds,
                                    std::vector<std::string>& metadata) override;
    std::vector<std::string> mappedLunMetadata;

    // The boot volume's name ("getBootVolume" in the journal).
    std::string getBootVolume() override;
    std::string bootVolume;

    // The disk each LUN id is found as; the volume found on each staging volume (by the details' uuid) and the
    // flags the partition search raises; the free bytes of each volume; the snapshots that can be deleted.
    std::map<std::string, std::string> scannedDisks;
    // What getBackupStagingMountPoint answers (empty: the caller asks for a free one).
    std::string stagingMountPoint;
    std::map<std::string, std::string> partitionVolumes;
    bool partitionNeedsFormat = false;
    bool partitionNeedsExtend = false;
    bool partitionNeedsConvert = false;
    std::map<std::string, uint64_t> freeSpace;
    std::set<std::string> deletableSnapshots;
    std::map<std::string, std::vector<std::string>> configFiles;

    // The disks under each volume path, and the paths that lie on cluster disks.
    std::map<std::string, std::set<std::string>> disksOfVolume;
    std::map<std::string, std::string> lunIdsOfDisks;
    std::set<std::string> clusteredVolumes;
    // What the volume calls answer: the mount points of each volume, the metadata of each volume, the snapshot
    // each volume's snapshot gets, and the metadata that the last scan leaves behind (when not empty).
    std::map<std::string, std::vector<std::string>> volumeMountPoints;
    std::map<std::string, std::string> volumeMetadata;
    std::map<std::string, std::string> snapshots;
    std::string scannedMetadata;
    // The metadata and the mount points of the last metadata mount.
    std::string mountedMetadata;
    std::vector<std::string> mountedAt;
    // By path: the volume that holds it, its size and free bytes, its extents, and the volume of a file.
    std::map<std::string, std::string> volumeUuids;
    std::map<std::string, std::pair<uint64_t, uint64_t>> sizes;
    std::map<std::string, std::vector<LunExtent>> lunExtents;
    std::map<std::string, std::string> volumesOfFiles;
    // By path: the file-system properties and the mount point of the volume that holds it. The page files' space.
    std::map<std::string, std::pair<FsProp, std::string>> fsProps;
    uint64_t pageFileSpace = 0;
    // How many mount points were handed out.
    int mountPointsGiven = 0;

private:
    // The answer of a NAS call, recorded with its arguments' line (see above).
    int nasAnswer(const std::string& call, const std::string& line, int constant);

    core_testing::CallJournal& journal_;
};

} // namespace disk_testing
