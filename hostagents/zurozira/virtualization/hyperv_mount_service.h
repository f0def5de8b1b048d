#pragma once
// The hypervisor connector's mount service for Hyper-V: builds, clones, changes and removes virtual machines from
// the backed-up volumes that the appliance maps to the host as LUNs. The request carries no volume-set metadata,
// so the service asks the disk manager what the mapped LUNs hold and makes one volume set per volume found; those
// sets are scanned, mounted and unmounted by the restore volume-set code, and where each backed-up volume lies now
// is kept in a map from its old path to its new mount point.
//
// mountVolumes runs ten steps in order (the numbers are those of getMountStep); the first that fails ends the
// request, and only what this request made is undone: the machine it created, the files its clone copied and the
// volumes it mounted. Before any step, a mount or clone claims the request's mapped LUNs for the job, and an unmount
// checks that each LUN is free or held by a mount of its own job or machine (MappedLunClaims); either is refused
// with kLunInUse otherwise. A mount keeps its claim until its unmount ends it; so does a failed one whose undo could
// not unmount everything. addrdm claims its LUNs as pass-through disks, refused with kLunInUse while anything
// holds one, and removerdm ends its own claims.
#include "hostagents/platform/security_descriptor.h"
#include "hostagents/zurozira/hyperv/path_map.h"
#include "hostagents/zurozira/services/hypervisor_mount_service.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hostagents/zurozira/model/records/syncer_volume_metadata_map.h"

class RestoreVolumeSet;
class VolumeSyncer;

class HypervMountService : public HypervisorMountService {
public:
    using VolumeSetList = std::vector<std::shared_ptr<RestoreVolumeSet>>;

    static constexpr int kHypervCallFailed = 1;
    static constexpr int kCloneVmFailed = 562;
    static constexpr int kLunNotVisible = 5062;
    static constexpr int kVmNotFound = 5276;
    static constexpr int kAddVirtualDisksFailed = 5306;
    static constexpr int kCloneInvalidArguments = 1;
    static constexpr int kCloneCancelled = 5140;
    static constexpr int kDatastorePathMissing = 5214;
    static constexpr int kDiskFileExists = 5304;
    static constexpr int kTargetFull = 5305;
    // A mapped LUN of the request is held by another mount of this host ("Mounting an already mounted
    // filesystem"): mounted and not yet unmounted, or still being mounted.
    static constexpr int kLunInUse = 5470;
    // The copy engine's exit status 20, the target full, as a syncer reports it.
    static constexpr int kVelmorTargetFull = 5078;
    // getMountStep once every step of mountVolumes has run.
    static constexpr int32_t kMountStepsDone = 10;

    // What one mounted volume gives to a clone: its files, and where each is to land.
    struct CloneCopyPlan {
        std::shared_ptr<RestoreVolumeSet> volumeSet;
        SyncerVolumeMetadataMap map;
        std::string mountPath; // ending with a backslash
        std::vector<std::string> files;
        std::vector<std::string> destinations;
    };

    HypervMountService(ServiceProvider* provider, SessionContext* session);
    ~HypervMountService() override;

    int mountVolumes(ExecutionResult& result, const std::string& operation, const std::string& configFilePath,
                     const VirtualMachinePtr& virtualMachine, const DiskMapList& diskMappings, const LunIdMap& lunIdMap,
                     const VirtualDiskList& virtualDisks, bool deleteVm, bool powerOn, bool* vmDeleted) override;
    int addRdmLuns(ExecutionResult& result, const VirtualMachinePtr& virtualMachine, const LunList& luns) override;
    int removeRdmLuns(ExecutionResult& result, const VirtualMachinePtr& virtualMachine, const LunList& luns) override;
    int removeVM(ExecutionResult& result, const VirtualMachinePtr& virtualMachine) override;
    int getVmDisks(ExecutionResult& result, const VirtualMachinePtr& virtualMachine) override;
    // After a mount or clone that succeeded: the undo of a failed one (undoMountVolumes), its volumes unmounted and
    // its LUNs let go of; they stay held when a volume does not unmount. 0, or the last unmount's code.
    int undoMount(ExecutionResult& result) override;
    // At the start, before the volumes of unreported mounts are undone: every machine a mount of an earlier run made
    // and never reported is removed, as the undo of a mount whose reply was lost removes it, each logged. One that
    // cannot be removed keeps its record, and its job's volumes stay mounted under it. How many were removed.
    static int undoMachinesOfUnreportedMounts();

    // The steps of mountVolumes, each on the service's fields; a step that does not apply to the operation
    // answers 0 at once. 0 or the step's code.
    int populateVmConfiguration();
    int copyVirtualDisks(ExecutionResult& result);
    int createVirtualMachine();
    int addDisksToVM();
    int removeDisksFromVM();
    int changeVmPowerState();
    int deleteVirtualMachine();

    // Defines the machine in its location (made when missing) from the configuration: 0; 1 when it exists
    // already or Hyper-V refuses it; 5214 for an empty location or one that cannot be made.
    int createVM(const VirtualDiskList& disks, const VirtualMachinePtr& machine, const PathMap& mountPoints);
    // 0, or 1 when Hyper-V did not attach (detach) them all.
    int addDisksToVM(const VirtualMachinePtr& machine, const VirtualDiskList& disks);
    int removeDisksFromVM(const VirtualMachinePtr& machine, const VirtualDiskList& disks);
    // The machine's virtual hard disks that lie on this request's LUNs; deleteVm is cleared when one lies
    // elsewhere or cannot be told. 0, or the code of the first lookup that failed.
    int findMountedVirtualDisks(const VirtualMachinePtr& machine, VirtualDiskList& found);
    // 0 (also for a machine that is not there), or 1.
    int deleteVM(const VirtualMachinePtr& machine);
    // Starts a machine that is off; a failed start is a warning of the service, not a failure. 0.
    int changePowerState(const VirtualMachinePtr& machine);
    // After a failed step: the machine this request created, the files its clone copied, then the volumes it
    // mounted, each set unmounted and its LUNs let go of as an unmount does. True when nothing of it stays mounted;
    // false when a volume could not be unmounted, or the machine on them could not be removed (its volumes stay).
    bool undoMountVolumes();
    void deleteClonedFiles();
    // The files below the mount points of the sets' staging volumes; symbolic links and folders are not listed,
    // and folders that cannot be read are passed over with a warning.
    std::vector<std::string> listMountedFiles() const;

    // Takes the request's values into the service's fields, as mountVolumes does before its first step.
    void takeMountRequest(const std::string& operation, const std::string& configFilePath,
                          const VirtualMachinePtr& virtualMachine, const DiskMapList& diskMappings,
                          const LunIdMap& lunIdMap, const VirtualDiskList& virtualDisks, bool deleteVm, bool powerOn);

    // Step 0 of every operation: one volume set per file-system volume the disk manager finds on the mapped LUNs,
    // given the request's mappings; only the sets that take part in the restore are kept. 0, or the code of the
    // metadata fetch or of a set's mapping update.
    int prepareMappedVolumes();
    // Step 1 of a mount or a clone: scans and mounts every set, then records where each backed-up volume lies
    // now. 0, or the failing scan's or mount's code (the sets before it stay mounted, those after it untouched).
    int mountMappedVolumes();
    // Step 8 of an unmount: every set is unmounted, also after one failed, and its LUNs let go of. 0, or the code
    // of the last unmount that failed.
    int unmountMappedVolumes();
    // The first `count` sets unmounted, also after one failed, and their LUNs let go of: 0, or the code of the last
    // failure. An unmount request (findMountsFirst) finds where each set is mounted first and lets go of every set's
    // LUNs; the undo of a failed mount keeps the LUNs of a set it could not unmount.
    int unmountVolumeSets(bool findMountsFirst, size_t count);
    // The "volumeSet" document for the metadata text of one volume found on the mapped LUNs, named
    // "generic_volume_<index>". An empty text leaves `output` as it was. Always 0.
    static int buildVolumeSetXml(const std::string& metadata, unsigned index, std::string& output);
    // Fills mountPointMap from the sets' volumes: the backed-up object identity of the mapping whose mapped LUN
    // holds the volume's first extent, to the folder where the volume is mounted now.
    void buildMountPointMap();

    // Gives each file, then its folder, the agent's own account as owner (the computer's account where the volume
    // refuses that one) and an access list of full access for the host's administrators, the agent's account and
    // the computer's account where this host has one. Failures are logged and the work goes on; nothing is
    // returned. A folder holding several of the files is treated once for each.
    void setPermissionOnFiles(const std::vector<std::string>& files);
    // For log lines: "<domain>\<name>", the bare name without a domain, or "<unknown:<error>>".
    static std::string accountNameOfSid(const platform::Sid& sid);

    // Copies the disks' files and their parents out of the mounted volumes into the destination folder (made, and
    // left in its normal form), then points the disk records at the copies and gives the copies and their folders
    // their permissions. Everything is checked before anything is copied: 1 for bad arguments, a source and
    // destination that overlap, or a file that would leave its folder or is a link; 5214 when the folder cannot be
    // made; 5304 when a destination file is there already (letter case aside). A failed copy removes the copies,
    // leaves the records as they were and answers the failing syncer's code, 5140 for a cancel, 5305 for a full
    // target.
    int copyVirtualDisks(ExecutionResult& result, const VirtualDiskList& disks, std::string& destinationFolder,
                         const VolumeSetList& volumeSets);
    // The disk and parent files that lie on the volume mounted at mountPath (of all mountPaths, the longest a file
    // begins with), each once, per disk its own file first; fills a disk's parents when it has none.
    std::vector<std::string> getFilesToCopy(const VirtualDiskList& disks, const std::string& mountPath,
                                            const std::vector<std::string>& mountPaths);
    // Rewrites each disk's file and parents by the mount path each lies under to the destination folder. 0.
    static int updateClonedDisksPath(const VirtualDiskList& disks, const std::vector<std::string>& mountPaths,
                                     const std::string& destinationFolder);
    // Removes those of the copies that exist; a failed removal is logged and the others follow. 0.
    static int cleanupCopiedDisks(const std::vector<std::string>& copies);

    const VolumeSetList& getVolumeSets() const { return volumeSets_; }
    const PathMap& getMountPointMap() const { return mountPointMap_; }
    const std::string& getOperation() const { return operation_; }
    bool getDeleteVm() const { return deleteVm_; }
    bool getPowerOn() const { return powerOn_; }
    bool isVmCreated() const { return vmCreated_; }
    const std::vector<std::string>& getClonedFiles() const { return clonedFiles_; }
    int32_t getMountStep() const { return mountStep_; }

protected:
    // A new, empty volume set to be filled from a "volumeSet" document.
    virtual std::shared_ptr<RestoreVolumeSet> newVolumeSet();
    // The syncer that copies one volume's part of a clone.
    virtual std::unique_ptr<VolumeSyncer> makeCloneSyncer(const CloneCopyPlan& entry,
                                                          const std::string& destinationFolder);

private:
    // The session's job name: the holder of the claims this service makes.
    std::string jobName() const;
    // addRdmLuns once its LUNs are claimed: each LUN's disk found and taken offline, then all attached.
    int passLunsThrough(const VirtualMachinePtr& virtualMachine, const LunList& luns);
    int planCloneCopy(const VirtualDiskList& disks, const std::string& destinationFolder,
                      const VolumeSetList& volumeSets, std::vector<CloneCopyPlan>& plan);
    bool overlapsCloneSources(const std::string& destinationFolder, const VolumeSetList& volumeSets);
    int watchCloneSyncers(ExecutionResult& result, const std::vector<std::unique_ptr<VolumeSyncer>>& syncers);

    bool deleteVm_ = false;
    bool powerOn_ = false;
    VolumeSetList volumeSets_;
    PathMap mountPointMap_;
    bool vmCreated_ = false;
    int32_t mountStep_ = 0;
    bool* vmDeleted_ = nullptr;
    // What this request's clone wrote: only these are removed by the undo.
    std::vector<std::string> clonedFiles_;
    // How many sets mountMappedVolumes asked to mount, the last one maybe in part: only these are unmounted by the
    // undo.
    size_t mountAttempts_ = 0;
};
