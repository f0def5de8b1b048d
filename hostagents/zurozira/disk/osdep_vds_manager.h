#pragma once
// The disk manager of this platform: one object per process, reached through OsdepVdsManager::instance or
// getVdsManager and called through the VdsManager interface. It keeps what it enumerated of the host's disks and
// volumes (the object cache), the locks that guard it, the libraries it loads at start-up, and its hold on the
// Virtual Disk Service. Operations whose work is not built in this agent yet log so and fail (-1, false or an
// empty answer), so no caller mistakes them for done.
#include "hostagents/platform/module_table.h"
#include "hostagents/platform/vds_objects.h"
#include "hostagents/zurozira/disk/disk_object.h"
#include "hostagents/zurozira/disk/job_mount_record.h"
#include "hostagents/zurozira/disk/partition_object.h"
#include "hostagents/zurozira/disk/pci_lun_desc.h"
#include "hostagents/zurozira/disk/readers_writer_lock.h"
#include "hostagents/zurozira/disk/reg_dev_node.h"
#include "hostagents/zurozira/disk/vds_manager.h"
#include "hostagents/zurozira/disk/vds_service_object.h"
#include "hostagents/zurozira/disk/volume_object.h"

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class XmlCommand;

class OsdepVdsManager : public VdsManager {
public:
    OsdepVdsManager();
    ~OsdepVdsManager() override;

    // The process-wide manager, made on first use; null with errno ENOMEM when it cannot be allocated.
    static OsdepVdsManager* instance();

    // Creates the mount folder (the Windows folder's "tal"), enumerates the disks and volumes, loads the iSCSI
    // initiator and HBA libraries where they are installed and deletes snapshot sets left from an earlier run. 0,
    // also on a second call (which does nothing); -1 when the mount folder cannot be created. Fault point
    // "OsdepVdsManager::initialize" (its code is returned).
    int initialize() override;
    // Lets the Virtual Disk Service go; always 0 (fault point "OsdepVdsManager::uninitialize"). Until initialize
    // runs again every call that would reach VDS fails (below); initialize makes a new hold on VDS and loads the
    // service again when VDS is in use.
    int uninitialize() override;
    bool isInitialized() const { return initialized_; }
    std::string getMountRoot() const { return mountRoot_; }
    // Whether the path lies in the agent's own mount folder (where it mounts staging volumes), or names a volume
    // that is mounted there too (a staging volume that also has a drive letter). Before initialize the folder is
    // the one initialize would make. A path whose volume cannot be read is judged by its text alone.
    bool isUnderMountRoot(const std::string& path) const;

    // The hold on VDS; none once uninitialize has let it go. Shared, so a thread amid a call keeps it alive.
    std::shared_ptr<VdsServiceObject> getVdsServiceObject() const;
    // Answer of a VDS call made without a hold on VDS: HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE).
    static constexpr int32_t kVdsServiceGone = static_cast<int32_t>(0x80070426);
    // Makes one call (or a few that belong together) on the Virtual Disk Service under its critical section. Without
    // a hold on VDS nothing is called: WARN "<operation> - the VDS service is not held (the disk manager was shut
    // down)" and kVdsServiceGone.
    platform::HRESULT callVdsService(const char* operation, const std::function<platform::HRESULT()>& call);
    // Set once enumeration works through VDS; never cleared.
    bool isVdsInUse() const { return vdsInUse_.load(); }
    void setVdsInUse() { vdsInUse_.store(true); }

    // The block change-tracking driver's details (the third text is its version). No such driver is part of this
    // agent: always 1, the texts left empty.
    int getCbtDriverInfo(std::string& name, std::string& state, std::string& driverVersion) { return 1; }

    // The name of a VDS file-system type number ("NTFS" for 4 ...); empty for a number the table lacks.
    std::string getFsTypeName(int32_t type) const;

    // The object cache. The lookups take no lock of their own: the caller holds cacheLock.
    ReadersWriterLock& getCacheLock() { return cacheLock_; }
    std::shared_ptr<DiskObject> getDiskFromDeviceName(const std::string& name) const;
    std::shared_ptr<VolumeObject> getVolumeFromDeviceName(const std::string& name) const;
    void cacheDisk(std::shared_ptr<DiskObject> disk);
    void cacheVolume(std::shared_ptr<VolumeObject> volume);
    // The VDS id of the disk, else the volume, of that name (all zero for neither), under a shared cacheLock.
    VdsObjectId getVdsObjectIdFromName(const std::string& name);
    // Stores the id on the disk, else the volume, of that name; false for neither. The caller holds cacheLock.
    bool setVdsObjectId(const std::string& name, const VdsObjectId& id);
    // Adds the partition to its disk's list and points it at the disk; a partition whose disk is not cached keeps
    // no disk. The caller holds cacheLock.
    void linkPartitionToDisk(const std::shared_ptr<PartitionObject>& partition);
    // A partition for each of the volume's disk extents, in order, each linked to its disk.
    struct DiskExtentOfVolume {
        int32_t diskNumber = 0;
        uint64_t startingOffset = 0;
        int64_t length = 0;
    };
    void addPartitionsFromExtents(const std::shared_ptr<VolumeObject>& volume,
                                  const std::vector<DiskExtentOfVolume>& extents);

    // --- the interface ---
    int getDiskMappings(bool refresh, std::string ignored, std::map<std::string, std::string>& local,
                        std::map<std::string, std::string>& appliance) override;
    int queryFcHbaPorts(std::vector<HbaPortInfo>& ports) override;
    int queryIscsiAdapters(std::vector<IscsiAdapterInfo>& adapters) override;
    int queryHbaAttributes() override;
    int queryConnectorStats() override;
    int findVolumeUuid(std::string path, std::string& mountPoint, bool ignored) override;
    int computeSize(std::string path, uint64_t& size, uint64_t* freeBytes) override;
    int getFSProp(std::string path, FsProp& prop, std::string& volume) override;
    int makeFS(std::string volumeName, std::string label, const FsProp& requested, FsProp& made) override;
    using VdsManager::fetchPartition;
    int fetchPartition(const StagingVolumeDetails& staging, const PartitionRequest& request, std::string& volumeName,
                       bool repartitionWhenMisaligned, bool& repartitioned, bool& secondFlag, uint8_t unusedFlag,
                       std::string jobName) override;
    // Prepares a staging disk that could boot: the boot loader's partition laid out like the host's boot disk (MBR:
    // a "System Reserved" partition; GPT: reserved and EFI partitions) before the data partition, by diskpart.
    int fetchPartitionBootableVolume(StagingVolumeDetails staging, const PartitionRequest& request,
                                     std::string& volumeName,
                                     std::vector<std::shared_ptr<AuxVolumeDetails>>& auxVolumes,
                                     bool repartitionWhenMisaligned, bool& repartitioned, bool& secondFlag,
                                     bool& thirdFlag, uint8_t unusedFlag, std::string jobName) override;
    int scanLun(LunDescriptor& lun, std::string& name, bool& skipRescan, std::vector<std::string>* unusedA,
                std::vector<std::string>* unusedB, const PartitionRequest* partition, bool bringOnline,
                bool refreshVolumes, int32_t retries) override;
    // This platform reads no LUN identifier this way: 0, the identifier left as it was.
    int fetchLunId(std::string deviceName, std::string& lunId) override;
    int removeLun(std::vector<LunDescriptor> luns, const void* unusedContext, bool staleDevices, bool mappedLuns,
                  bool unusedFlag) override;
    int unmountLun(std::vector<LunDescriptor> luns) override;
    int offlineLun(std::vector<LunDescriptor> luns) override;
    int mountDev(std::string& metadata, std::vector<std::string>& mountTargets, const void* passedOnA,
                 const void* passedOnB, std::string jobName, bool driveLetter) override;
    int mountDev(std::string volumeName, std::vector<std::string>& mountTargets, const std::string& unusedA,
                 std::string jobName, const std::string& unusedB, bool driveLetter) override;
    int fetchMountProperties(std::string volume, std::map<std::string, std::string>& properties) override;
    int lockDev(std::string volume, platform::HANDLE& lock) override;
    int unlockDev(std::string volume, platform::HANDLE& lock) override;
    int unmountMntpt(std::string mountPoint, bool allAccessPaths, bool unusedFlag) override;
    int exportVolume(std::string volumeUuid) override;
    int importVolume(std::string volumeUuid) override;
    int findLunExtents(std::string volume, std::vector<LunExtent>& extents) override;
    int getFsMetadataFromMappedLuns(const std::map<std::string, bool>& lunBootMap,
                                    const std::map<std::string, std::string>& localIds,
                                    std::vector<std::string>& metadata) override;
    int getFsMetadata(std::string volumeName, const FsProp& prop, std::string mountPoint,
                      const std::vector<DiskMapDetails>& diskMaps, std::vector<LunDescriptor>& lunMaps,
                      std::string& metadata) override;
    // Goes to the form with the LUN-map list, with an empty list of its own.
    int getFsMetadata(std::string volumeName, const FsProp& prop, std::string mountPoint,
                      const std::vector<DiskMapDetails>& diskMaps, std::string& metadata) override;
    int snapshotVolume(std::string volume, std::string& snapshot) override;
    int deleteSnapshot(std::string volume) override;
    int getNextFreeMountPoint(std::string jobName, std::string& mountPoint) override;
    bool getNextFreeDriveLetter(std::string startLetter, std::string& letter, bool upwards) override;
    int getBackupStagingMountPoint(std::string requested, std::string stagingName, std::string jobName,
                                   std::string& mountPoint, std::string volumeName) override;
    int releaseMountPoint(std::string mountPoint, bool force, std::string jobName, std::string unused) override;
    void syncVolume(std::string mountPoint) override;
    int fetchConfigFiles(std::string volume, std::vector<std::string>& files) override;
    int getVolumeDetailsFromMetadata(std::string metadata, VolumeDetails& details) override;
    int updateVolumeWithLunMaps(std::string& metadata, const std::vector<DiskMapDetails>& diskMaps,
                                const std::map<std::string, std::string>& localIds, bool& changed) override;
    int scanVolumeAndUpdateMetadata(std::string& metadata, std::string& volumeName, std::string& mountPoint,
                                    const std::map<std::string, std::string>& unusedMap, bool& skipRescan, bool mounted,
                                    std::vector<std::string>* unusedA, std::vector<std::string>* unusedB) override;
    int removeVolume(std::string volumeUuid) override;
    int setVolumeMode(std::string volumeUuid, std::string volumeType, bool flag, std::string value) override;
    // True for a path under the mount root; otherwise whether one of the mount points of the path's volume is.
    bool isAgentMountPath(std::string path) override;
    int LogonIscsiTarget(std::string targetName, std::string portal, bool logOff) override;
    int cleanupStaleDevices(std::vector<LunDescriptor> validLuns, std::vector<LunDescriptor>& staleLuns,
                            const std::vector<SanPortDetails>& sanPorts) override;
    int unmountZfsVolume(std::string volumeUuid) override;
    int fetchMountOptions(std::string metadata, std::vector<std::string> volumeMaps, std::string jobName,
                          std::vector<std::string>& mountTargets, bool useSourceMountPoint,
                          bool defaultDriveLetter) override;
    int fetchMountOptions(std::string metadata, std::string restoreOptions, const NameValueCollection& options,
                          std::string jobName, std::string text, bool flag, std::vector<std::string>& mountTargets,
                          const void* unused, bool& defaultDriveLetter) override;
    int removeUnmountedEmptyDirectories() override;
    bool supportsQuorlinV1() override;
    bool supportsPersistentMounts() override;
    int getVolumeMountPoints(std::string volume, std::vector<std::string>& mountPoints) override;
    int getVolumeForFile(std::string path, std::string& volume) override;
    int findLunUuidFromDeviceName(std::string diskName, std::string& lunId, std::string& scsiAddress) override;
    int checkNasClient() override;
    int checkNasMountPoint(std::string mountPoint) override;
    int offlineDisk(std::string diskName, bool reenumerateVolumes) override;
    int onlineDisk(std::string diskName, bool reenumerateVolumes) override;
    int getLunLayoutInformation(std::string diskName, int32_t& partitionStyle, uint32_t& mbrSignature,
                                std::string& gptDiskId) override;
    bool isDriveLayoutIdUnique(std::string diskName) override;
    int findDisksOfVolume(std::string path, std::set<std::string>& disks) override;
    int setUniqueDiskSignature(std::string diskName) override;
    int getVolumeLabel(std::string path, std::string& label) override;
    int setVolumeLabel(std::string path, std::string label) override;
    int queryVolumeFreeSpace(std::string volumeName, uint64_t& freeBytes) override;
    std::string getBootVolume() override;
    std::string getSystemVolume() override;
    bool isBootVolumePath(std::string path) override;
    // Whether the disk Windows booted from is partitioned GPT (false when WMI cannot tell).
    virtual bool isBootDiskGPT();
    int onlineVolume(std::string volumeName, bool& mounted) override;
    int offlineVolume(std::string volumeName) override;
    int listFlaggedDisks(std::vector<std::string>& disks) override;
    int getAdditionalPageFileSpace(uint64_t& extraBytes) override;
    bool isClusteredVolume(std::string volume) override;
    int onlineDiskNoFlag(std::string diskName) override;
    // Events that operations done for a job leave for the job's reply.
    void addJobEvent(const std::string& jobName, AgentEvent event);
    AgentEventList getJobEvents(std::string jobName) override;
    int clearJobEvents(std::string jobName) override;
    bool isGptBootDisk() override;

    // Job mount points: the targets (folders and drive letters) handed out to each job, so that two volumes of one
    // job never get the same folder and a job's folders can be given back. The folders lie under the mount root
    // unless a request names others. Each target also names the volume the job mounted there (job_mount_record.h).
    void addJobAssignedMountPoint(const std::string& jobName, const std::string& mountPoint);
    // Whether the target (exact text) was handed out to the job. The caller holds the job mount-point lock.
    bool isMountPointAssigned(const std::string& jobName, const std::string& target) const;
    // Whether the job may use the folder: it holds it already, or the folder is missing, stale, or empty and no
    // mount point.
    bool isMountPointValidForJob(const std::string& mountPoint, const std::string& jobName);
    // The first of base, base_1, base_2 ... that the job does not hold and that is missing (then created), stale
    // (then made afresh) or an empty folder; recorded for the job. A transaction-log volume's base ends in "_Log".
    // 0, or -1 with the mount point empty.
    int getNextVolumeMountPoint(std::string base, const std::string& jobName, std::string& mountPoint,
                                const std::string& volumeName);
    ReadersWriterLock& getJobMountPointsLock() { return jobMountPointsLock_; }
    // The job's targets in the order they were handed out.
    std::list<std::string> getJobMountPoints(const std::string& jobName);

    // --- who holds a volume (job_mount_record.cpp) ---
    // A mount point that a job mounted, and the volume mounted there, are that job's until it unmounts them: no
    // other job mounts that volume or mounts on that point, and no other job's unmount, mount or clean-up takes the
    // point. A mount made without a job name is the host's own (a volume put back where it was): nobody holds it.
    // Records the job's mount of the volume on the target before it is made (written to tmpdata first): 0; the
    // kVolumeHeldByAnotherJob or kTargetHeldByAnotherJob of JobMountRecord when another job holds either; -1 when
    // the record cannot be written (the mount must not be made then).
    int recordMount(const std::string& jobName, const std::string& target, const std::string& volumeName);
    // The job's mount on the target was not made after all.
    void forgetMount(const std::string& jobName, const std::string& target);
    // The mount point was deleted: whoever recorded a mount there holds it no more.
    void noteUnmounted(const std::string& target);
    // The job that holds the mount point, or the volume, when it is another job than the one named; empty when none.
    // The caller holds the job mount-point lock.
    std::string otherHolderOfTarget(const std::string& target, const std::string& jobName) const;
    std::string otherHolderOfVolume(const std::string& volumeName, const std::string& jobName) const;
    // The same, taking the lock.
    std::string holderOfTargetOtherThan(const std::string& target, const std::string& jobName);
    // A mount's first check, before any mount point of the volume is touched: 0, or kVolumeHeldByAnotherJob.
    int refuseVolumeOfAnotherJob(const std::string& volumeName, const std::string& jobName);
    // A restore job's mount of a backup image: the image is the job's from its restore-init on, and its mounts carry
    // the image's name. 0, or kVolumeHeldByAnotherJob when another job mounts the image or its mount stands.
    int claimImage(const std::string& jobName, const std::string& image);
    // An unmount of the image (or the removal of its LUNs) ends the mount another job made earlier: the image's
    // mounts become the job's. 0, or kVolumeHeldByAnotherJob while a job that is still running mounts the image.
    int takeOverImage(const std::string& jobName, const std::string& image);
    // The job ended: its claim goes; what it mounted stays recorded until it is unmounted.
    void endImageClaim(const std::string& jobName);
    // The appliance is told of the job's mounts (and the LUN claims and machines that go with them): they stay,
    // across restarts too, until their unmount. Written in one write before the reply that tells it; a reply that
    // could not be sent takes it back (false) before the mount is undone. False when the record could not be
    // written (a reply must not report what the record does not hold).
    bool markMountsReported(const std::string& jobName, bool reported = true);

    // --- the start, before any job runs (in this order) ---
    // (a) Every whole record of tmpdata is read into the table, no act made: what each job mounted, its LUN claims
    // and its machines. Temporary files that writes of a killed agent left are removed, never read.
    void holdRecordedJobs();
    // What the records read say of the image's mounts; and, for an image a clone still runs on that could not be
    // torn down, its unreported mounts are held as reported ones are (on the record too) and not undone: false when
    // that could not be written.
    ImageMounts imageMounts(const std::string& image);
    bool holdImageMounts(const std::string& image);
    // A job of an earlier run whose machine could not be taken away: its volumes stay mounted under the machine.
    void keepMountsOfJob(const std::string& jobName);
    // (c) Every recorded mount that was never reported is unmounted through the disk manager's road and its folder
    // given up, each logged; one that cannot be undone stays recorded for the next start and holds nothing meanwhile
    // (a job of this run that needs its volume tries again). Reported mounts are held as they were; the LUN mount
    // claims of jobs that reported nothing end. Returns how many mounts were undone.
    int undoUnreportedMounts();

    // --- the table, for the holds of other kinds (MappedLunClaims) ---
    using JobHoldTable = std::map<std::string, JobMountRecord>;
    // Changes holds under the table's lock: `change` edits the table and names the jobs whose holds it changed, and
    // their records are written before this returns. False, with the table (and the records) as they were, when a
    // record could not be written: the change must not be acted on.
    bool changeHolds(const std::function<std::vector<std::string>(JobHoldTable&)>& change);
    void readHolds(const std::function<void(const JobHoldTable&)>& read);

    // Unmounts one mount point that a job of an earlier run left: only while it still leads to the volume (any
    // volume when none is named), the point alone, its folder given up when it lies in the mount root. 0, also for a
    // point that leads elsewhere or nowhere any more; else the failure (it stays mounted).
    int undoLeftMount(const std::string& target, const std::string& volumeName);
    // A job of this run needs the volume or the mount point (either may be empty): the leftovers of earlier runs on
    // it (JobMountTarget::leftover) are tried again, each goes from the record once undone.
    void retryLeftMounts(const std::string& volumeName, const std::string& target);
    // Removes the values of System\MountedDevices that name the volume ("\\?\Volume{...}\"): its own and the
    // drive letters that carry the same device data. Always 0.
    int cleanupOSMountPointCache(std::string volumeName);

    // Not part of the interface: the drive letters that users of the host mapped to network shares, from WMI's
    // mapped logical disks and each user's "Network" key under HKEY_USERS.
    virtual std::set<std::string> getAllUsersNetworkDrives();

    // Volume lookups by path. Results given as HRESULTs are Win32 failures turned into HRESULTs.
    // The mount point of a path (a network path is its own); E_FAIL for an empty path.
    int getVolumeMountPoint(const std::string& path, std::string& mountPoint);
    // The volume GUID path behind a mount point; a shadow-copy device without one is its own.
    int getVolumeGuidFromVolumeMountPoint(const std::string& mountPoint, std::string& volumeName);
    // The cached volume of a path, refreshing the cache once when it is missing or has no size yet. The caller
    // holds cacheLock exclusively.
    std::shared_ptr<VolumeObject> getVolumeFromPath(const std::string& path);
    // Whether the path's volume lies on a disk of the failover cluster: 0 with the answer, or the failure.
    virtual int isClusteredPath(const std::string& path, bool& clustered);
    // Flushes the volume (its path ends in a backslash); 0 or the Win32 error code.
    int FlushVolume(const std::string& volumePath);
    bool isFixedDrive(const std::string& path);

    // Whether a drive letter ("E", "E:" or "E:\\") may be handed to a volume: not in use, not reserved by a cluster
    // disk partition, not a remembered or mapped network drive.
    bool isDriveLetterFree(const std::string& letter);
    // Whether the agent runs in the Windows preinstallation environment.
    bool isWinPE();

    // --- LUN extents and volume metadata ---
    // The volume's pieces on LUNs, one per partition whose disk is cached, in the volume's partition order; a
    // cluster shared volume without partitions is one whole-volume piece. 0 when at least one was appended, else
    // E_FAIL. The caller holds cacheLock.
    int getLunExtentsFromVolume(const std::shared_ptr<VolumeObject>& volume, std::vector<LunExtent>& extents);
    // A transient "Dummy" element holding one "hostObject" per extent (the last extent first), as a whole document.
    int getLunExtentMetadata(const std::vector<LunExtent>& extents, const std::string& pvUuid,
                             const std::vector<DiskMapDetails>& diskMaps, std::string& text);
    // The "LunExtent" element of one extent, as a whole document; always 0.
    int buildLunExtentXml(const LunExtent& extent, std::string& text);
    // One "hostObject" element into an extent appended to the list: 0, -1 when a required attribute is missing or
    // a number does not read, 1 when its LUN cannot be brought to a local form.
    int getLunExtentFromMetadata(const XmlCommand& hostObject, std::vector<LunExtent>& extents);

    // --- letting go of LUNs ---
    // The disk of a converted descriptor: by its identifier (type 0, not brought online) or its SCSI address
    // (type 1); 0, or a negative HRESULT.
    int findLunDisk(const LunDescriptor& lun, std::string& diskName);
    // The LUN's disk (into diskName when given) and the cached names of the volumes on its partitions, in order.
    // 0; -1 (also when a partition has no cached volume: the volumes before it stay in the list); or the
    // conversion's code. diskWalked tells whether the disk's partitions were walked.
    int findLunVolumes(LunDescriptor& lun, std::vector<std::string>& volumes, std::string* diskName = nullptr,
                       bool* diskWalked = nullptr);
    // removeLun's two roles: the traces of vanished dynamic disks cleared from VDS (0, or the code of the last
    // unusable descriptor), and mapped LUNs let go of before they are taken away (unmountLun's result).
    int removeStaleLuns(std::vector<LunDescriptor> luns);
    int removeMappedLuns(std::vector<LunDescriptor> luns);
    // Force-deletes the failed ones of the volumes and takes a missing disk out of its pack; failures are logged.
    void clearMissingDynamicDisk(const VdsObjectId& packId, const VdsObjectId& diskId,
                                 const std::vector<VdsObjectId>& volumeIds);
    // Its work, under the VDS service's critical section.
    void clearMissingDynamicDiskHeld(const VdsObjectId& packId, const VdsObjectId& diskId,
                                     const std::vector<VdsObjectId>& volumeIds);

    // --- finding volumes again from their metadata ---
    // The mounted road of scanVolumeAndUpdateMetadata: the cached volume whose partitions match every extent of the
    // text, written back with its name and mount points. 0, -1 for an empty or unusable text, 5179 when an extent
    // cannot be read or no cached volume matches.
    int scanMountedVolumeAndUpdateMetadata(std::string& metadata, std::string& volumeName, std::string& mountPoint);
    // Scans the LUN of each "hostObject" for its partition; all must lead to one volume. 0 with its name, -1, or the
    // failing scanLun's code. A converted PCI or Hyper-V "localId" is rewritten in its "hctl " form.
    int scanVolume(XmlCommand& volume, std::string& volumeName, bool& skipRescan);
    // The first cached volume with a partition that matches an extent (start key, length and LUN); none when no
    // partition matches. The caller holds cacheLock.
    std::shared_ptr<VolumeObject> findVolumeWithLunExtents(const std::vector<LunExtent>& extents);
    // A request's local LUN address into the descriptor: "pci " gives type 3 and "hypv " type 5 (prefixes in any
    // case), "hctl" type 1 when readHctl; anything else leaves the type 0 and no local id.
    static void setLunLocalIdFromText(const std::string& localId, bool readHctl, LunDescriptor& lun);

    // --- metadata of mapped LUNs ---
    // The disk of a mapped LUN, always brought online (a foreign pack imported) and its volumes re-enumerated when
    // a rescan was done: 0 with its name, -1, or the nonzero result of convertLunDesc.
    virtual int scanMappedLun(LunDescriptor& lun, std::string& diskName);

    // --- mounting ---
    // Mounts a volume (its GUID path) at the targets of the list: the Win32 way first, the VDS way when that fails
    // for another reason than a refused target. On success the list holds what was mounted.
    int mountVolume(const std::string& volumeName, std::vector<std::string>& mountTargets, const std::string& jobName,
                    bool driveLetter);
    int mountVolumeWithVolumeName(const std::string& volumeName, std::vector<std::string>& mountTargets,
                                  const std::string& jobName, bool driveLetter, std::string& assignedLetter);
    int mountVolumeWithVdsVolumeId(const VdsObjectId& volumeId, std::vector<std::string>& mountTargets,
                                   const std::string& jobName, bool driveLetter, std::string& assignedLetter);
    // Takes the disk of a volume that reads RAW offline and online again, unless another volume of the disk is
    // mounted somewhere.
    void cycleDiskOfRawVolume(const std::string& diskName, const std::string& volumeName);
    // Appends a drive letter given to a volume to the job's targets (the list is made for a new job).
    void addJobMountDrive(const char* caller, const std::string& jobName, const std::string& letter);
    // Removes every mount point of the volume (and, with removeFolders, their folders) but those another job than
    // the named one holds: 0, kMountPointHeld when such a point stays, or the HRESULT of the last deletion that
    // failed for another reason than a mount point already gone.
    int deleteVolumeMountPoints(const std::string& volumeName, bool removeFolders, const std::string& jobName);
    // deleteVolumeMountPoints' answer for a mount point another job holds (HRESULT_FROM_WIN32(ERROR_BUSY)).
    static constexpr int32_t kMountPointHeld = static_cast<int32_t>(0x800700AA);

    // File-system freezes: no file system of this host can be frozen, so isFreezeSupported is false and the
    // freeze and unfreeze calls answer 1 without touching the volume.
    virtual bool isFreezeSupported(const FsProp& properties, const std::string& mountPoint);
    virtual int freezeVolume(const FsProp& properties, const std::string& mountPoint, int32_t timeoutSeconds);
    virtual int unfreezeVolume(const FsProp& properties, const std::string& mountPoint);
    virtual void prepareNfsFreeze(const std::string& mountPoint);

    int rescanDisks(bool reenumerate, bool disks, bool volumes) override;
    int lockBusRescan() override;
    int unlockBusRescan() override;

    // --- enumeration ---
    // One enumeration pass over the host's disks and volumes into the cache; 0 or the first failing stage's result.
    virtual int reenumerate(bool disks, bool volumes, bool lock, bool logEntry);
    // A Plug and Play rescan of every bus; callers that waited while a rescan that started after their request ran
    // return without another. Always 0.
    int performSCSIBusRescan();
    // The disks from WMI into the cache (the caller holds cacheLock exclusively); 0 or E_FAIL.
    int reenumerateDisk();
    // The volumes from WMI with their extents into the cache (the caller holds cacheLock exclusively).
    int reenumerateVolumeAndPartition();
    // The file system of a volume just mounted or formatted, stored on its cached record; 0 or E_FAIL.
    int populateVolumeFsType(const std::string& volumeName, std::string& fileSystem);
    // The VDS refresh, a pause of 3 s and the walk; 0 or the failure.
    int vdsReenumerate(bool disks, bool volumes);
    int vdsRefresh();

    // --- VDS enumeration (the caller holds cacheLock exclusively) ---
    int doEnumeration(bool disks, bool volumes);
    int doSoftwareProviderEnumeration(bool disks, bool volumes);
    int doPackEnumeration(const std::shared_ptr<platform::VdsSwProvider>& provider, bool disks, bool volumes);
    int doDiskEnumeration(const std::shared_ptr<platform::VdsPack>& pack);
    int doVolumeEnumeration(const std::shared_ptr<platform::VdsPack>& pack);
    int doUnallocatedDiskEnumeration();
    int setVdsDiskObjectId(const std::shared_ptr<platform::VdsDisk>& disk);
    int setVdsVolumeObjectId(const std::shared_ptr<platform::VdsVolume>& volume);
    int addVdsDisk(const std::shared_ptr<platform::VdsDisk>& disk);
    int addVdsVolume(const std::shared_ptr<platform::VdsVolume>& volume);
    // "\\?\PhysicalDrive3" -> "\\.\PHYSICALDRIVE3" (the cache's key); other names only get their third character.
    static std::string toDiskDeviceName(const std::string& vdsName);
    // The file-system properties of a cached volume; 0, or E_FAIL for no record.
    int getFSPropFromVolume(const std::shared_ptr<VolumeObject>& volume, FsProp& prop);
    bool isDynamicDisk(const std::string& diskName, VdsObjectId& packId);
    virtual bool isDynamicVolume(const std::string& volumeName, std::string& packName);
    // The cut of a SCSI controller's device id that names the adapter in SCSI addresses.
    static std::string scsiAdapterText(const std::string& controllerDeviceId);

    // Opens a disk by its device path for the queries and changes of its state (read and write, shared).
    static platform::HANDLE openDiskDevice(const std::string& path);

    // --- LUN identity ---
    // The page-0x83 NAA identifier of a disk (opened by path when the handle is not valid); the placeholder
    // kNoPage83 when it reports none. 0, or -1 when the disk cannot be opened.
    int getLunUuid(const std::string& path, platform::HANDLE handle, std::string& lunId);
    // The disk of a LUN identifier, preferring an online one, optionally brought online; 0 or E_FAIL.
    int findDiskFromLunId(const std::string& lunId, std::string& diskName, bool bringOnline, bool refreshVolumes);
    static constexpr const char* kNoPage83 = "inquiry_vpd_page_83_not_supported";
    // An identifier that names one LUN: every disk without page-0x83 data carries the same placeholder (or none),
    // and two such disks are not known to be one LUN.
    static bool isUsableLunId(const std::string& lunId) { return !lunId.empty() && lunId != kNoPage83; }

    // --- LUN descriptors ---
    // Brings a descriptor into a form a disk can be looked up by: a PCI path (type 3) or a Hyper-V address (type 5)
    // becomes the local SCSI address form (type 1); other types are left alone. 0 when the descriptor is usable,
    // otherwise nonzero with the descriptor unchanged. The first conversion on a thread re-enumerates the disks at
    // once unless skipRescan; every retry does.
    virtual int convertLunDesc(LunDescriptor& lun, bool skipRescan);
    // The local SCSI address ("<adapter>:<bus>:<target>:<lun>") of a PCI path; 0 or -1.
    int convertPciToHCTL(const std::string& pciPath, bool skipRescan, std::string& localForm);
    // "<seg>:<bus>:<dev>.<fn>[|<dev>.<fn>...] <bus> <target> <lun>"; 0, or -1 for a malformed text.
    static int parsePciLunDesc(const std::string& text, PciLunDesc& parsed);
    // The cached disk at the first of the space-separated SCSI addresses that one has (letter case ignored); the
    // local id becomes that address. 0, or E_FAIL when none matched.
    int findDiskFromLunDesc(std::string& localId, std::string& diskName);
    // Whether the calling thread has already re-enumerated the disks for a LUN lookup; never cleared.
    static bool rescanDoneOnThread();
    static void setRescanDoneOnThread();

    // --- registry device nodes (the PCI bridges and SCSI adapters of the registry's device tree) ---
    // Reads the nodes afresh; 0, or the HRESULT of the last registry call that failed (the nodes read stay).
    int enumRegDevNodes();
    // The first node of the type at (device, function) whose instance name begins with the prefix.
    std::shared_ptr<RegDevNode> findRegDevNodeByLocation(int32_t type, const std::string& prefix, uint32_t device,
                                                         uint32_t function);
    // The adapter at (device, function) below the bridge, by the instance prefix of the bridge's slot information.
    std::shared_ptr<RegDevNode> findRegDevNodeBySlotInfo(const std::string& bridgePath, uint32_t device,
                                                         uint32_t function);
    // The node itself when present, else the present node with the same UINumber; none when there is none.
    std::shared_ptr<RegDevNode> findLiveRegDevNode(const std::shared_ptr<RegDevNode>& node);
    // Bus, device and function of a LocationInformation text; 0, or ERROR_BAD_FORMAT when one is missing.
    static int parseRegDevNodeLocInfo(const std::wstring& text, int32_t& bus, int32_t& device, int32_t& function);

    // --- foreign disks ---
    // Whether the disk sits in a pack of another host (offline, foreign or held by policy); false without VDS.
    bool isForeignDisk(const std::string& diskName);
    // Imports the disk's foreign pack into the host's online dynamic pack (made when there is none); S_OK also
    // when the disk is not foreign, else E_FAIL or the failing VDS result.
    int mergeForeignDisk(const std::string& diskName);

    // --- LUN scan ---
    // scanLun's search for the wanted partition's volume on the disk it found: 0 with the volume's name, or -1.
    int scanLunPartition(const LunDescriptor& lun, const std::string& diskName,
                         const std::shared_ptr<PartitionObject>& wanted, bool didRescan, std::string& name);

    // --- staging partition ---
    // The volume of the first partition of the disk that matches the wanted one (its start key and length; a start
    // key of 0 takes any) and still has a volume; the wanted partition takes that partition's starting offset.
    // 0 with the volume's GUID path, or E_FAIL.
    int getVolumeFromPartitionInfo(const std::string& diskName, const std::shared_ptr<PartitionObject>& wanted,
                                   std::string& volumeName);
    // The staging volume on one disk: with create, the disk partitioned anew (offset 0); otherwise the volume of the
    // wanted partition waited for, brought online, checked for a dirty or unusable file system. 0 with the volume
    // and its starting offset, 5239, 5578, or -1 when the job was told to quit.
    int fetchPartition(const std::string& diskName, const PartitionRequest& request, int32_t style, bool create,
                       std::string& volumeName, uint64_t& offset, const std::string& jobName,
                       const std::string& stagingLun);
    // The dirty check of a found staging volume, repaired with chkdsk as the ChkDsk setting allows, the outcome left
    // as an event of the job: 0 when the volume may be used, -1 when it stays dirty.
    int checkStagingVolume(const std::string& volumeName, const std::string& jobName);
    // The partition style (0 MBR, 1 GPT) of the disk that holds the volume of the path; 0 when none is found.
    int32_t getPartitionStyleOfVolume(const std::string& path);

    // --- disk layouts ---
    // Reads the disk's partition table and state; 0, or -1 when it cannot be read.
    int getDriveLayout(const std::string& path, platform::HANDLE handle, int32_t& partitionStyle,
                       uint32_t& mbrSignature, VdsObjectId& gptDiskId, bool& systemPartition, int32_t& status,
                       bool& dynamic);

    // The number of the disk's EFI system partition, found by its GPT partition type: 0, or -1 when the disk cannot
    // be read, is not GPT or has none.
    virtual int findEfiSystemPartition(const std::string& diskName, uint32_t& partitionNumber);
    // Whether a whole-disk write would destroy something: the disk is the boot disk, dynamic, has a volume's
    // partition in the cache or a volume of the cache on it, its own partition table lists a partition, or a file
    // system's signature lies at its start (a volume written straight onto the disk). A disk that is not cached,
    // cannot be opened or whose table or start cannot be read answers true (the check fails closed).
    virtual bool diskHoldsData(const std::string& diskName);

    // --- disk state ---
    int setDiskStateWin32(const std::string& diskName, bool online, bool reenumerateVolumes);
    // The VDS way of onlineDisk and offlineDisk: 0 or -1.
    int changeDiskStateVds(const std::string& diskName, bool online, bool reenumerateVolumes);
    void clearReadOnlyVds(platform::VdsDisk& disk, const char* prefix);
    // QueryInterface for IVdsDiskOnline, its failure logged with the operation's prefix.
    platform::HRESULT queryDiskOnline(platform::VdsDisk& disk, const char* prefix);
    bool isDiskOnline(const std::string& diskName);
    bool isDiskOnlineWin32(const std::string& diskName, platform::HANDLE handle);
    // Reads the disk's layout facts again into its cached record; 0, or E_FAIL when it is not cached or unreadable.
    int refreshDisk(const std::string& diskName, bool reenumerateVolumes);
    static uint32_t randomDiskSignature();

    // --- partition creation (the disk is wiped) ---
    // Writes a new layout with the disk's device controls (MBR with one type-7 partition, or GPT with the reserved
    // and one data partition from 2 TiB on; style 1 goes to diskpart) and waits for the new volume: 0 with its
    // name, E_FAIL, or the HRESULT of the failing control.
    int createPartition(const std::string& diskName, int32_t style, std::string& volumeName);
    // The same through a diskpart script ("convert gpt" for style 1, else "convert mbr"): 0 or E_FAIL.
    int createPartitionDiskPart(const std::string& diskName, int32_t style, std::string& volumeName);
    // Whether the disk may be re-initialised, asked of the device: it names itself with a page-0x83 identifier, and
    // none of its volumes is the boot or system volume or is mounted outside the mount root. A refusal is logged
    // (WARN) with the operation's name.
    bool mayWipeDisk(const std::string& diskName, const char* operation);

    // --- bootable staging disks ---
    // After an MBR layout: a system reserved partition with less than 75 % free is made again at 8 MB and extended.
    // 0, or -1 when a diskpart run fails.
    int checkSystemReservedPartition(const std::string& deviceName, const std::string& selectDisk);
    // The search for the staging disk's partitions (51 passes, 3 s apart): the data volume into volumeName and the
    // system volume's target appended to the list; 0, or -1 when they never show.
    int findBootablePartitions(const std::string& deviceName, int32_t diskNumber, const std::string& systemVolume,
                               bool repartitioned, std::string& volumeName,
                               std::vector<std::shared_ptr<AuxVolumeDetails>>& auxVolumes);

    // --- formatting ---
    // Formats through VDS: the volume's access paths removed, then IVdsVolumeMF::Format polled to its end (1201
    // polls 3 s apart, then cancelled); an NTFS request with large file records goes to the Storage Management API
    // from Windows 6.2 on. The HRESULT; `made` is filled on success only.
    int makeFSWithVdsVolumeId(const VdsObjectId& volumeId, const std::string& volumeName, const std::string& label,
                              const FsProp& requested, uint64_t size, FsProp& made);
    // Formats through method "Format" of MSFT_Volume with the type, label and unit already adjusted; the HRESULT.
    int makeFsWithStorageManagementApi(const std::string& volumeName, int32_t type, const std::wstring& label,
                                       uint32_t blockSize, const FsProp& requested);
    // The label written on a staging volume: "Tal-Bkp-" and at most three label characters for FAT and FAT32,
    // "Talvoro-Backup-" and the label cut to 32 characters for the others; trailing backslashes removed.
    static std::wstring makeStagingLabel(int32_t type, const std::string& label);
    // The bytes of the cached volume's partitions; 0 for a volume that is not cached.
    uint64_t getCachedVolumeSize(const std::string& volumeName);

    // --- volumes online, offline, locked and unmounted ---
    // onlineVolume through VDS: read-only cleared, a permanent dismount undone (mounted set); 0 or -1.
    int onlineVolumeVds(const std::string& volumeName, bool& mounted);
    // The mount point's volume unmounted: every access path of it (all) or this mount point alone, then its file
    // system dismounted; the Win32 way first, VDS when that fails. 0, also for a mount point that leads nowhere any
    // more, else a negative HRESULT.
    int unmountVolume(const std::string& mountPoint, bool all);
    int unmountVolumeWin32(const std::string& mountPoint, bool all);
    int unmountVolumeVds(const std::string& mountPoint, bool all);

    // --- iSCSI initiators and Fibre Channel ports ---
    // The roads of queryIscsiAdapters and queryFcHbaPorts: the libraries loaded at start-up, and VDS. Each appends
    // what it found.
    int queryIscsiAdaptersLIB(std::vector<IscsiAdapterInfo>& adapters);
    int queryIscsiAdaptersVDS(std::vector<IscsiAdapterInfo>& adapters);
    int queryFcHbaPortsLIB(std::vector<HbaPortInfo>& ports);
    int queryFcHbaPortsVDS(std::vector<HbaPortInfo>& ports);
    // A portal text "<address>:<port>[,<tag>]" split as the iSCSI log-on takes it: the port is the digits after the
    // first ":" (3260 without them), the address the text before it (empty without a ":"). False for a port that
    // does not fit 16 bits.
    static bool splitIscsiPortal(const std::string& portal, std::string& address, uint16_t& port);
    // Eight bytes as sixteen upper-case hexadecimal digits.
    static std::string formatWwn(const uint8_t (&wwn)[8]);
    // The IscsiAdapter and HBAPort elements of the SAN-ports reply, each as a whole document; always 0.
    static int buildIscsiAdapterXml(const IscsiAdapterInfo& adapter, std::string& text);
    static int buildHbaPortXml(const HbaPortInfo& port, std::string& text);

    // --- diagnostics ---
    // The cache's disks and volumes with their partitions, into the log (the caller holds cacheLock shared).
    void dumpObjectCache();
    // Every volume of the host with its disk extents, into the log.
    void dumpVolumes();

    // For tests: the cached records, read under cacheLock.
    std::vector<std::shared_ptr<DiskObject>> cachedDisks();
    std::vector<std::shared_ptr<VolumeObject>> cachedVolumes();

protected:
    // Whether the disk is a disk resource of the failover cluster.
    virtual bool isClusterDisk(const std::string& diskName);
    // Appends the Path of every partition of the cluster's disks; the list stays as it was when the cluster
    // cannot be reached.
    virtual void enumerateClusterDiskPartitions(std::vector<std::string>& paths);

    // Polls for the volume of a just partitioned disk (51 attempts, 3 s apart): 0 with its name, else E_FAIL.
    int waitForNewVolume(const char* operation, const std::string& diskName, bool diskPartWay, std::string& volumeName);

private:
    bool initialized_ = false;
    std::string mountRoot_;
    std::map<std::string, std::shared_ptr<DiskObject>> diskMap_;
    std::map<std::string, std::shared_ptr<VolumeObject>> volumeMap_;
    std::map<std::string, JobMountRecord> jobMountPoints_;
    // The jobs of an earlier run whose mounts the start leaves mounted though they were never reported.
    std::set<std::string> jobsKeptAtStart_;
    std::map<std::string, AgentEventList> jobEvents_;
    std::map<int32_t, std::string> fsTypeNames_;
    ReadersWriterLock cacheLock_;
    ReadersWriterLock busRescanLock_;
    std::mutex mountPointNameLock_;
    ReadersWriterLock jobMountPointsLock_;
    ReadersWriterLock jobEventsLock_;
    std::atomic<uint32_t> mountPointSequence_{0};
    std::atomic<uint32_t> diskGeneration_{0};
    platform::HMODULE iscsiLibrary_ = nullptr;
    platform::HMODULE hbaLibrary_ = nullptr;
    bool bootDiskIsGpt_ = false;
    int64_t lastBusRescanTime_ = 0;

    // Conversions run on several service threads at once: a rebuild swaps in a whole new map under this lock, and
    // lookups walk it under the lock (nodes handed out stay valid through their shared pointers).
    std::map<std::string, std::shared_ptr<RegDevNode>> regDevNodes_;
    std::mutex regDevNodesLock_;

    mutable std::mutex vdsServiceObjectLock_; // guards the pointer, never a call on the service
    std::shared_ptr<VdsServiceObject> vdsServiceObject_;
    std::atomic<bool> vdsInUse_{false};
};

// The process-wide manager, after reloading VDS when it is in use and was restarted underneath the agent. Callers
// that are about to use VDS objects take the manager this way.
OsdepVdsManager* getVdsManager();
// Replaces the process-wide manager (not owned) for tests; null brings back the agent's own.
void setVdsManager(OsdepVdsManager* manager);
