#pragma once
// The disk manager's interface: the one door of the agent to the host's disks, partitions and volumes. It is shared
// with the agent's other platforms, so many operations have no meaning here; their bodies are constants that the
// callers rely on (a capability that answers false is left out of the hello reply, a NAS operation that answers 1
// makes the NAS path fail cleanly, 5518 tells that a volume is not a ZFS one). The slots keep their order, numbered
// from 0 (the destructor); the unused slots are kept so that the numbers stay those the callers use.
// Results: 0 on success, else -1, a Windows error, a negative HRESULT or an agent code from 5000 up.
#include "hostagents/platform/handle.h"
#include "hostagents/zurozira/common/agent_event.h"
#include "hostagents/zurozira/disk/vds_manager_records.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class AuxVolumeDetails;
class BackupItem;
class DiskMapDetails;
class LunExtent;
class NameValueCollection;
class SanPortDetails;
class StagingVolumeDetails;
class VolumeDetails;
struct FsProp;

class VdsManager {
public:
    VdsManager() = default;
    VdsManager(const VdsManager&) = delete;
    VdsManager& operator=(const VdsManager&) = delete;

    /* 0 */ virtual ~VdsManager() = default;
    /* 1 */ virtual int initialize() = 0;
    /* 2 */ virtual int uninitialize();
    /* 3 */ virtual int rescanDisks(bool reenumerate, bool disks, bool volumes);
    /* 4 */ virtual int getDiskMappings(bool refresh, std::string ignored, std::map<std::string, std::string>& local,
                                        std::map<std::string, std::string>& appliance);
    /* 5 */ virtual int queryFcHbaPorts(std::vector<HbaPortInfo>& ports) = 0;
    /* 6 */ virtual int queryIscsiAdapters(std::vector<IscsiAdapterInfo>& adapters) = 0;
    /* 7 */ virtual int queryHbaAttributes() = 0;
    /* 8 */ virtual int queryConnectorStats() = 0;
    /* 9 */ virtual int findVolumeUuid(std::string path, std::string& mountPoint, bool ignored) = 0;
    /* 10 */ virtual int computeSize(std::string path, uint64_t& size, uint64_t* freeBytes) = 0;
    /* 11 */ virtual int getFSProp(std::string path, FsProp& prop, std::string& volume) = 0;
    /* 12 */ virtual int makeFS(std::string volumeName, std::string label, const FsProp& requested, FsProp& made) = 0;
    /* 13 */ virtual int extendFS(std::string volume, std::string fsName, std::string sourceEntity, const FsProp& prop);
    /* 14 */ virtual int convertFS(std::string volume, std::string sourceEntity, const StagingVolumeDetails& staging);
    // Clears thirdFlag and hands a copy of the staging volume to the next form.
    /* 15 */ virtual int fetchPartition(StagingVolumeDetails staging, const PartitionRequest& request,
                                        std::string& volumeName, bool repartitionWhenMisaligned, bool& repartitioned,
                                        bool& secondFlag, bool& thirdFlag, uint8_t unusedFlag, std::string jobName);
    /* 16 */ virtual int fetchPartition(const StagingVolumeDetails& staging, const PartitionRequest& request,
                                        std::string& volumeName, bool repartitionWhenMisaligned, bool& repartitioned,
                                        bool& secondFlag, uint8_t unusedFlag, std::string jobName) = 0;
    /* 17 */ virtual int fetchPartitionBootableVolume(StagingVolumeDetails staging, const PartitionRequest& request,
                                                      std::string& volumeName,
                                                      std::vector<std::shared_ptr<AuxVolumeDetails>>& auxVolumes,
                                                      bool repartitionWhenMisaligned, bool& repartitioned,
                                                      bool& secondFlag, bool& thirdFlag, uint8_t unusedFlag,
                                                      std::string jobName);
    /* 18 */ virtual int scanLun(LunDescriptor& lun, std::string& name, bool& skipRescan,
                                 std::vector<std::string>* unusedA, std::vector<std::string>* unusedB,
                                 const PartitionRequest* partition, bool bringOnline, bool refreshVolumes,
                                 int32_t retries) = 0;
    // scanLun over the list in order; the first failure is returned at once and the LUNs after it are not scanned.
    /* 19 */ virtual int scanLuns(std::vector<LunScanRecord>& luns, bool& skipRescan, std::vector<std::string>* unusedA,
                                  std::vector<std::string>* unusedB, bool bringOnline, bool refreshVolumes,
                                  int32_t retries);
    /* 20 */ virtual int fetchLunId(std::string deviceName, std::string& lunId) = 0;
    /* 21 */ virtual int removeLun(std::vector<LunDescriptor> luns, const void* unusedContext, bool staleDevices,
                                   bool mappedLuns, bool unusedFlag) = 0;
    /* 22 */ virtual int unmountLun(std::vector<LunDescriptor> luns) = 0;
    /* 23 */ virtual int offlineLun(std::vector<LunDescriptor> luns);
    /* 24 */ virtual int mountDev(std::string& metadata, std::vector<std::string>& mountTargets, const void* passedOnA,
                                  const void* passedOnB, std::string jobName, bool driveLetter) = 0;
    /* 25 */ virtual int mountDev(std::string volumeName, std::vector<std::string>& mountTargets,
                                  const std::string& unusedA, std::string jobName, const std::string& unusedB,
                                  bool driveLetter) = 0;
    /* 26 */ virtual int unusedSlot26();
    /* 27 */ virtual int fetchMountProperties(std::string volume, std::map<std::string, std::string>& properties) = 0;
    /* 28 */ virtual int lockDev(std::string volume, platform::HANDLE& lock) = 0;
    /* 29 */ virtual int unlockDev(std::string volume, platform::HANDLE& lock) = 0;
    /* 30 */ virtual int unmountMntpt(std::string mountPoint, bool allAccessPaths, bool unusedFlag) = 0;
    /* 31 */ virtual int exportVolume(std::string volumeUuid) = 0;
    /* 32 */ virtual int importVolume(std::string volumeUuid) = 0;
    /* 33 */ virtual int findLunExtents(std::string volume, std::vector<LunExtent>& extents) = 0;
    /* 34 */ virtual int getFsMetadataFromMappedLuns(const std::map<std::string, bool>& lunBootMap,
                                                     const std::map<std::string, std::string>& localIds,
                                                     std::vector<std::string>& metadata);
    // The base form goes to the one without the LUN-map list; the Windows manager turns this around.
    /* 35 */ virtual int getFsMetadata(std::string volumeName, const FsProp& prop, std::string mountPoint,
                                       const std::vector<DiskMapDetails>& diskMaps, std::vector<LunDescriptor>& lunMaps,
                                       std::string& metadata);
    /* 36 */ virtual int getFsMetadata(std::string volumeName, const FsProp& prop, std::string mountPoint,
                                       const std::vector<DiskMapDetails>& diskMaps, std::string& metadata) = 0;
    /* 37 */ virtual int snapshotVolume(std::string volume, std::string& snapshot) = 0;
    /* 38 */ virtual int querySnapshot(std::string volumeId, std::string value);
    /* 39 */ virtual int deleteSnapshot(std::string volume) = 0;
    /* 40 */ virtual int getNextFreeMountPoint(std::string jobName, std::string& mountPoint) = 0;
    /* 41 */ virtual bool getNextFreeDriveLetter(std::string startLetter, std::string& letter, bool upwards);
    /* 42 */ virtual int getBackupStagingMountPoint(std::string requested, std::string stagingName, std::string jobName,
                                                    std::string& mountPoint, std::string volumeName) = 0;
    /* 43 */ virtual int releaseMountPoint(std::string mountPoint, bool force, std::string jobName,
                                           std::string unused) = 0;
    /* 44 */ virtual void syncVolume(std::string mountPoint) = 0;
    /* 45 */ virtual int fetchConfigFiles(std::string volume, std::vector<std::string>& files) = 0;
    /* 46 */ virtual int getVolumeDetailsFromMetadata(std::string metadata, VolumeDetails& details) = 0;
    /* 47 */ virtual int updateVolumeWithLunMaps(std::string& metadata, const std::vector<DiskMapDetails>& diskMaps,
                                                 const std::map<std::string, std::string>& localIds, bool& changed) = 0;
    /* 48 */ virtual int scanVolumeAndUpdateMetadata(std::string& metadata, std::string& volumeName,
                                                     std::string& mountPoint,
                                                     const std::map<std::string, std::string>& unusedMap,
                                                     bool& skipRescan, bool mounted, std::vector<std::string>* unusedA,
                                                     std::vector<std::string>* unusedB) = 0;
    /* 49 */ virtual int removeVolume(std::string volumeUuid) = 0;
    /* 50 */ virtual int setVolumeMode(std::string volumeUuid, std::string volumeType, bool flag,
                                       std::string value) = 0;
    // The volumes of scanned LUNs, by the device name each was found as; this platform leaves them as the scan
    // left them: 0.
    /* 51 */ virtual int prepareVolumes(std::map<std::string, LunDescriptor> devices, bool mountVolumes,
                                        bool renameDiskGroup, std::string diskGroupName);
    /* 52 */ virtual bool isAgentMountPath(std::string path) = 0;
    /* 53 */ virtual int unusedSlot53();
    /* 54 */ virtual int LogonIscsiTarget(std::string targetName, std::string portal, bool logOff) = 0;
    // Devices left behind by LUNs that are no longer valid: those found go to staleLuns. 0.
    /* 55 */ virtual int cleanupStaleDevices(std::vector<LunDescriptor> validLuns,
                                             std::vector<LunDescriptor>& staleLuns,
                                             const std::vector<SanPortDetails>& sanPorts) = 0;
    /* 56 */ virtual int unmountByMetadata();
    /* 57 */ virtual int unmountZfsVolume(std::string volumeUuid) = 0;
    /* 58 */ virtual int fetchMountOptions(std::string metadata, std::vector<std::string> volumeMaps,
                                           std::string jobName, std::vector<std::string>& mountTargets,
                                           bool useSourceMountPoint, bool defaultDriveLetter) = 0;
    /* 59 */ virtual int fetchMountOptions(std::string metadata, std::string restoreOptions,
                                           const NameValueCollection& options, std::string jobName, std::string text,
                                           bool flag, std::vector<std::string>& mountTargets, const void* unused,
                                           bool& defaultDriveLetter) = 0;
    /* 60 */ virtual int prepareForMount(std::vector<std::string> mountPoints, std::vector<std::string>& prepared);
    /* 61 */ virtual int removeUnmountedEmptyDirectories();
    /* 62 */ virtual int unusedSlot62();
    /* 63 */ virtual int unusedSlot63();
    /* 64 */ virtual int unusedSlot64();
    /* 65 */ virtual bool querySourceVolumeFlagB(std::string sourceEntity);
    // What the hello reply announces, in this order: "multiple-staging-luns", "nas-nfs-mount", "nas-smb-mount",
    // "nas-nfs-export", "nas-smb-export", "quorlin-v1-capable", "persistent-mounts".
    /* 66 */ virtual bool supportsMultipleStagingLuns();
    /* 67 */ virtual bool supportsNfsMount();
    /* 68 */ virtual bool supportsSmbMount();
    /* 69 */ virtual bool supportsNfsExport();
    /* 70 */ virtual bool supportsSmbExport();
    /* 71 */ virtual bool supportsQuorlinV1();
    /* 72 */ virtual bool supportsPersistentMounts();
    /* 73 */ virtual bool querySourceVolumeFlagA(std::string sourceEntity);
    /* 74 */ virtual bool isFreezable(std::string& text, std::string mountPoint);
    /* 75 */ virtual int freezeFilesystem(std::string& text, std::string mountPoint, bool flag);
    /* 76 */ virtual int unfreezeFilesystem(std::string& text, std::string mountPoint);
    /* 77 */ virtual void recordStagingSize(const StagingVolumeDetails& staging, uint64_t size);
    /* 78 */ virtual int getVolumeMountPoints(std::string volume, std::vector<std::string>& mountPoints);
    /* 79 */ virtual int getVolumeForFile(std::string path, std::string& volume);
    /* 80 */ virtual int findLunUuidFromDeviceName(std::string diskName, std::string& lunId, std::string& scsiAddress);
    // The NAS operations. Clients and rules of an export cross as their XML texts (the export records lie above
    // the disk manager); an export's first text is the mount point of the volume exported. This platform mounts
    // and exports no NAS share (the supports... answers above are false): the mounts and unmounts answer 0 and do
    // nothing, the checks of the NFS client and server, the exports, the listings, the unexport and the export
    // notices answer 1; so a caller asks supportsNfsMount ... before it takes a 0 for a mount.
    // Whether this host can mount NFS (0 = yes), and whether the NFS server of that name can be used.
    /* 81 */ virtual int checkNasClient() = 0;
    /* 82 */ virtual int checkNasMountPoint(std::string mountPoint) = 0;
    /* 83 */ virtual int mountNfsShare(std::string share, std::string server, std::string options,
                                       std::string mountPoint, std::string& text);
    /* 84 */ virtual int unmountNfsShare(std::string mountPoint);
    /* 85 */ virtual int mountSmbShare(std::string share, std::string server, std::string userName,
                                       std::string password, std::string options, std::string mountPoint,
                                       std::string& text);
    /* 86 */ virtual int unmountSmbShare(std::string mountPoint);
    /* 87 */ virtual int unmountTestShare(std::string mountPoint);
    /* 88 */ virtual int validateNfsExports(std::string exportPath, std::vector<std::string> exports,
                                            std::string& text);
    /* 89 */ virtual int validateSmbExports(std::string exportPath, std::vector<std::string> exports,
                                            std::string& text);
    /* 90 */ virtual int exportNfsShare(std::string& text, std::string exportPath, std::vector<std::string> exports,
                                        bool flag);
    /* 91 */ virtual int exportSmbShare(std::string& text, std::string exportPath, std::vector<std::string> exports,
                                        bool flag);
    /* 92 */ virtual int unexportShare(std::string exportPath, bool flag);
    /* 93 */ virtual int completeNfsExport(std::string exportPath, std::vector<std::string> exports);
    /* 94 */ virtual int completeSmbExport(std::string exportPath, std::vector<std::string> exports);
    /* 95 */ virtual int offlineDisk(std::string diskName, bool reenumerateVolumes);
    /* 96 */ virtual int onlineDisk(std::string diskName, bool reenumerateVolumes);
    /* 97 */ virtual int loadExports(std::string& text);
    /* 98 */ virtual int removeExportEntry(std::string exportPath);
    /* 99 */ virtual int getLunLayoutInformation(std::string diskName, int32_t& partitionStyle, uint32_t& mbrSignature,
                                                 std::string& gptDiskId);
    /* 100 */ virtual bool isDriveLayoutIdUnique(std::string diskName);
    /* 101 */ virtual int findDisksOfVolume(std::string path, std::set<std::string>& disks);
    /* 102 */ virtual int setUniqueDiskSignature(std::string diskName);
    /* 103 */ virtual bool wasRebooted();
    /* 104 */ virtual bool isRemountRequired();
    /* 105 */ virtual void prepareRemount();
    /* 106 */ virtual int registerRemountVolume(std::string volumeName);
    /* 107 */ virtual int getVolumeLabel(std::string path, std::string& label);
    /* 108 */ virtual int setVolumeLabel(std::string path, std::string label);
    /* 109 */ virtual int queryVolumeFreeSpace(std::string volumeName, uint64_t& freeBytes);
    /* 110 */ virtual int queryCbtDriver(int32_t& state, std::string& version, std::string& message, std::string name);
    /* 111 */ virtual bool isCbtCapable();
    /* 112 */ virtual int unusedSlot112();
    /* 113 */ virtual int unusedSlot113();
    // True for two equal texts (letter case counts).
    /* 114 */ virtual bool isSameVolume(std::string first, std::string second);
    /* 115 */ virtual int lockDeviceManager();
    /* 116 */ virtual int unusedSlot116();
    /* 117 */ virtual int unlockDeviceManager();
    /* 118 */ virtual int lockBusRescan();
    /* 119 */ virtual int unlockBusRescan();
    /* 120 */ virtual std::string getBootVolume();
    /* 121 */ virtual std::string getSystemVolume();
    /* 122 */ virtual bool isBootVolumePath(std::string path);
    /* 123 */ virtual int onlineVolume(std::string volumeName, bool& mounted);
    /* 124 */ virtual int offlineVolume(std::string volumeName);
    /* 125 */ virtual int listFlaggedDisks(std::vector<std::string>& disks);
    /* 126 */ virtual int getAdditionalPageFileSpace(uint64_t& extraBytes);
    /* 127 */ virtual bool isClusteredVolume(std::string volume);
    /* 128 */ virtual int onlineDiskNoFlag(std::string diskName);
    /* 129 */ virtual AgentEventList getJobEvents(std::string jobName);
    /* 130 */ virtual int clearJobEvents(std::string jobName);
    /* 131 */ virtual int queryLunVolumes(const LunDescriptor& lun, std::vector<std::string>& volumes);
    /* 132 */ virtual bool isGptBootDisk();
    // Brings back the volumes a replayed mount had mounted (by the mounted volume ids of its saved reply); nothing
    // to do here, where a replayed mount mounts them itself. 0.
    /* 133 */ virtual int remountVolumes(std::vector<std::string> volumeIds);
    // The LUN lock, which storage-management work that removes LUNs holds around the removal; nothing to hold on
    // this platform, where the disk manager guards its own calls: 0 taken, 0 released.
    /* 134 */ virtual int lockLuns();
    /* 135 */ virtual int unlockLuns();
    // Further names of a device; this platform knows each disk by one name: 0 and none added.
    /* 136 */ virtual int getDevicePaths(std::string device, std::vector<std::string>& names);
    // The session that storage-management work on LUNs opens around a removal of LUNs (and keeps open until the
    // appliance's follow-up when asked to); this platform keeps nothing per session: 0 opened, 0 closed.
    /* 137 */ virtual int openSession();
    /* 138 */ virtual int closeSession();
    // The I/O test of a mounted share: 0 here, where nothing is mounted to test.
    /* 139 */ virtual int testNasIo(std::string mountPoint);
    // The rules in force for an export path, appended to the list as XML texts: 1 and none here.
    /* 140 */ virtual int getNfsExports(std::string exportPath, std::vector<std::string>& rules);
    /* 141 */ virtual int getSmbExports(std::string exportPath, std::vector<std::string>& rules);
    // Notices that a volume is about to be exported with rules, or is exported without rules or unexported: 1 here.
    /* 142 */ virtual int prepareVolumeExport(std::string mountPoint);
    /* 143 */ virtual int clearVolumeExport(std::string mountPoint);
};
