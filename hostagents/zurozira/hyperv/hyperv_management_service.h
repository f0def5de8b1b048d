#pragma once
// Virtual-machine management of the local Hyper-V host through its WMI provider. A caller creates one service
// object for the work it needs, on a thread with COM initialised, and destroys it afterwards; construction
// connects to "root\virtualization\v2" (Windows 6.2 and later) or "root\virtualization". The operations never
// throw: they answer false, an empty pointer or an empty list and log why.
#include "hostagents/zurozira/hyperv/virtual_machine_management_service.h"
#include "hostagents/zurozira/hyperv/vm_backup_file.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class WmiInstance;
class WmiRequestor;
struct VmNetworkInterface;
struct WmiMethodResult;

class HypervManagementService : public VirtualMachineManagementService {
public:
    using Factory = std::function<std::unique_ptr<HypervManagementService>()>;

    HypervManagementService();
    ~HypervManagementService() override;
    HypervManagementService(const HypervManagementService&) = delete;
    HypervManagementService& operator=(const HypervManagementService&) = delete;

    // A new service object (never null).
    static std::shared_ptr<HypervManagementService> create();
    // Replaces what create makes (tests); an empty factory brings back the WMI service.
    static void setFactory(Factory factory);

    // The root's properties, settings and manifest, and each manifest adapter's element named "_<instance>_" in
    // lower case; the name is taken only into a record without one, and the first adapters of the record are
    // overwritten before new ones are appended.
    int getVMObjectFromVMConfig(const std::string& configPath, const std::shared_ptr<VirtualMachine>& machine) override;
    bool isAppConsistencySupported(const std::string& componentPath, const std::string& uuid) override;
    std::shared_ptr<VirtualMachine> getVirtualMachine(const std::string& name, const std::string& uuid) override;
    bool isReplicaVM(const std::string& name, const std::string& uuid) override;
    std::vector<std::string> unassignedEntry5(std::shared_ptr<VirtualMachine> machine) override;
    // Defines a machine named by the record (its location as data root, generation 2 in the newer namespace), then
    // sets its memory and processors and adds its adapters; the record then carries the new machine's name and
    // uuid. False when any step failed: a machine already defined then stays, named by the record.
    bool createVirtualMachine(const std::shared_ptr<VirtualMachine>& machine) override;
    // Shuts a running machine down first; false (and the machine kept) when it would not stop.
    bool removeVirtualMachine(const std::shared_ptr<VirtualMachine>& machine) override;
    bool startVirtualMachine(const std::shared_ptr<VirtualMachine>& machine) override;
    // Turns the machine off.
    bool stopVirtualMachine(const std::shared_ptr<VirtualMachine>& machine) override;
    // Asks the guest to shut down, waits for it (bounded) and turns the machine off when it did not; true when the
    // machine ended off (or does not exist).
    bool shutdownVirtualMachine(const std::shared_ptr<VirtualMachine>& machine) override;
    std::shared_ptr<VirtualMachine> unassignedEntry11(std::shared_ptr<VirtualMachine> machine) override;
    std::vector<std::string> unassignedEntry12() override;
    std::vector<std::string> unassignedEntry13(std::shared_ptr<VirtualMachine> machine) override;
    int getHypervisorsFromSCVMM(const std::string& hostFilter, const std::wstring& userName,
                                const std::wstring& password, const std::string& id, const std::string& requester,
                                const std::string& prefix,
                                std::vector<std::shared_ptr<Hypervisor>>& hypervisors) override;
    // Runs the removal script for the record's uuid as the record's account; 0 once the script ran and exited with
    // 0, 5513 when it exited with another code (logged), else RunScript's code.
    int removeVirtualMachineFromSCVMM(const std::shared_ptr<VirtualMachine>& machine) override;
    // Runs one of the virtual-machine manager's scripts (from the installation's "tal_scripts" folder) through
    // powershell as the given account, for at most VMMInfoTimeout minutes. The report is "<prefix>_VMInfo.xml"
    // in the tmpdata folder and the log "<prefix>_<logName>" in the log folder (logName is replaced by that path);
    // the prefix is "Thread_<n>" when empty. Each value binds to its parameter as "-<name>:<value>"
    // (addPowershellParameter). 0 with reportPath set once the script ran (its exit code then in `exitCode` when
    // given), else 5510 (log-on refused), 5511 (not started, a value holding a line break, or a report or log of
    // an earlier run of the name that could not be deleted first), 5512 (no DNS name), 5513 (wait failed) or 181
    // (ended at the time-out).
    static int RunScript(const std::string& scriptName, std::string& reportPath, std::string& logName,
                         const std::wstring& userName, const std::wstring& password, const std::string& id,
                         const std::string& requester, const std::string& prefix, int* exitCode = nullptr);
    // A recovery checkpoint (application-consistent or crash-consistent) of a running machine, renamed when a name
    // is given; empty on any failure, and the failure of Hyper-V's checkpoint job is left in the thread's error
    // record (error_record.h), which is emptied first. Needs the newer namespace.
    std::shared_ptr<VirtualMachineSnapshot> createSnapshot(const std::shared_ptr<VirtualMachine>& machine,
                                                           bool applicationConsistent,
                                                           const std::string& name) override;
    // Needs the newer namespace; true when Hyper-V removed the checkpoint.
    bool deleteSnapshot(const std::shared_ptr<VirtualMachineSnapshot>& snapshot) override;
    std::vector<std::shared_ptr<VirtualMachineSnapshot>>
    getRecoveryCheckpoints(const std::shared_ptr<VirtualMachine>& machine) override;
    // The machine's virtual hard disks (with the flag set, its pass-through disks after them), each with its parent
    // chain; the boot disk is marked and the record's details completed on the way. Disks that cannot be described
    // (shared, missing file) are left out; empty when the machine is not found.
    std::vector<std::shared_ptr<VirtualDisk>> getVirtualMachineDisks(const std::shared_ptr<VirtualMachine>& machine,
                                                                     int flag) override;
    // Attaches each disk at the first free slot of the machine's SCSI controllers (adding a controller when none
    // has one) and refreshes its record from the new resource; a machine without any disk or DVD drive takes the
    // disks' own placement instead (addDisksToEmptyVirtualMachine). Stops at the first disk that cannot be
    // attached: those before it stay attached, and a drive whose file was refused is removed again.
    bool addDisksToVirtualMachine(const std::shared_ptr<VirtualMachine>& machine,
                                  const std::vector<std::shared_ptr<VirtualDisk>>& disks) override;
    // Takes each listed disk that the machine holds out of it with its drive (a virtual hard disk, by its file in
    // any case) or its pass-through drive (by host disk); disks it does not hold are passed over. False at the
    // first removal that fails, the disks before it staying removed.
    bool removeDiskFromVirtualMachine(const std::shared_ptr<VirtualMachine>& machine,
                                      const std::vector<std::shared_ptr<VirtualDisk>>& disks) override;
    bool isEmulatedIdeController(const std::shared_ptr<VirtualDisk>& disk) override;
    // Needs the calling thread's job (its session's job name, one plain name): the description is
    // "<tmpdata>\<job>\vm_device_blob". A ".vmcx" configuration, or one the map does not cover, is described by
    // it; an older XML configuration is read with the configuration of its backup snapshot. -1 for every failure
    // found here (a file that is missing, empty or no XML, a disk the files do not name, a snapshot name that is
    // not one plain name, a snapshot folder that leaves the mounted data root, a configuration, disk or parent that
    // does not stay in the mounted copy), or the code of the step that failed.
    int populateVmConfiguration(std::string& configPath, std::vector<std::shared_ptr<VirtualDisk>> disks,
                                std::shared_ptr<VirtualMachine> machine, const PathMap* pathMap) override;
    int populateVmConfigurationFromBlob(const std::string& descriptionPath,
                                        std::vector<std::shared_ptr<VirtualDisk>> disks,
                                        std::shared_ptr<VirtualMachine> machine, const PathMap* pathMap) override;
    // Rewrites the path's longest key of the map (compared without letter case) to its mounted place: 0, or -1
    // (path unchanged) when no key begins it, there is no map, or the rest of the path holds ".." (it could leave
    // the mounted copy).
    static int findMountedFile(const PathMap* pathMap, std::string& path);
    // Whether a file taken from a mounted backup (a path findMountedFile gave) is one of the mounted copy's own: it
    // lies below a mounted place of the map by its text, without "..", and the file itself, links and reparse
    // points followed, is there too. A backed-up link may lead to any file of this host. False for a file that is
    // not there: it cannot be told.
    static bool staysInMountedCopy(const PathMap* pathMap, const std::string& path);
    // 0 when every parent of each disk's differencing chain stays in the mounted copy (staysInMountedCopy); -1
    // (logged) for the first that does not.
    int checkParentsMounted(const char* operation, const std::vector<std::shared_ptr<VirtualDisk>>& disks,
                            const PathMap* pathMap);
    // The configuration of the backup snapshot that an older (XML) machine configuration names, in place of the
    // configuration's path: "<data root>Snapshots\<name>-BackupSnapshot.xml", else "...\<snapshot>.xml". A
    // configuration naming no backup snapshot is kept as it is (0).
    int getBackupConfigFile(std::string& configPath, const PathMap* pathMap);
    // The virtual hard disks of an older machine configuration, each with its controller and slot.
    int findVhdFromConfig(const std::string& configPath, std::vector<VirtualDisk>& records);
    // The parent file of a differencing disk as Hyper-V reads it from the file (repairing the file's permissions
    // once when it is refused access): true and its path, or false and empty for a base disk or a failure.
    bool getParent(const std::string& diskPath, std::string& parentPath) override;
    // "Memory" sets the machine's memory to the record's memorySize (with dynamic memory on: its reservation,
    // limit and buffer too), "Processor" its processors to processorCount and the processor feature limit; in the
    // newer namespace a generation 2 machine's secure boot is set from the record first. True when Hyper-V took
    // the settings.
    bool addResourceToVirtualMachine(const std::shared_ptr<VirtualMachine>& machine,
                                     const std::string& resource) override;
    // Adds a synthetic adapter for each of the record's interfaces and connects it to the switch its altSwitchName
    // (else its switchName) names; an adapter whose switch is missing stays unconnected. False when an adapter
    // could not be added.
    bool addSyntheticNetworkInterface(const std::shared_ptr<VirtualMachine>& machine);
    // The disks' own placement (IDE controller by number and slot; SCSI disks of one controllerIdentifier on one
    // new SCSI controller; a generation 1 boot disk at IDE 0 slot 0) on a machine without any disk or DVD drive,
    // which must be as Hyper-V defines one: generation 1 with its two IDE controllers, generation 2 with none.
    // Sets the record's generation from the machine's settings.
    bool addDisksToEmptyVirtualMachine(const std::shared_ptr<VirtualMachine>& machine,
                                       const std::vector<std::shared_ptr<VirtualDisk>>& disks);
    // Applies the machine's settings (NUMA spanning off, with what the caller put on them); true when Hyper-V took
    // them.
    bool modifyVirtualSystemSettingData(const std::shared_ptr<WmiInstance>& settings);
    // Removes one resource of the machine; true once Hyper-V's removal completed.
    bool removeSystemResource(const std::shared_ptr<WmiInstance>& managementService,
                              const std::shared_ptr<WmiInstance>& computerSystem,
                              const std::shared_ptr<WmiInstance>& resource);
    // A synthetic network adapter named by the interface's friendlyName, with a new identifier and a dynamic MAC
    // address; empty on failure. Needs the newer namespace.
    std::shared_ptr<WmiInstance> addNetworkAdapter(const std::shared_ptr<WmiInstance>& managementService,
                                                   const std::shared_ptr<WmiInstance>& computerSystem,
                                                   VmNetworkInterface networkInterface);
    // Connects the adapter to the host's switch of that name (the first switch for an empty name); the new Ethernet
    // connection, or empty when the switch or the connection cannot be had. Needs the newer namespace.
    std::shared_ptr<WmiInstance> addVirtualSwitch(const std::shared_ptr<WmiInstance>& managementService,
                                                  const std::shared_ptr<WmiInstance>& computerSystem,
                                                  const std::string& adapterPath, const std::string& switchName);

    // A configuration version whose parts are not decimal numbers counts as older than 6.2.
    int getCheckpointType(const std::string& name, const std::string& uuid) override;
    std::shared_ptr<VirtualMachineSnapshot>
    convertToReferencePoint(const std::shared_ptr<VirtualMachineSnapshot>& snapshot,
                            std::vector<std::pair<std::string, std::string>>& disks) override;
    std::vector<std::shared_ptr<VirtualMachineSnapshot>>
    getReferencePoint(const std::shared_ptr<VirtualMachine>& machine) override;
    bool destroyReferencePoint(const std::shared_ptr<VirtualMachineSnapshot>& referencePoint) override;
    // Sets a checkpoint's ElementName through ModifySystemSettings; true when Hyper-V took it.
    bool renameSnapshot(const std::shared_ptr<WmiInstance>& checkpoint, const std::string& name);
    // Everything a backup of the machine holds, each file with its volume: configuration files, runtime states and
    // disks of the state backed up and of each checkpoint (mode: kVmBackupWithoutCheckpoint,
    // kVmBackupFromCheckpoint). False at the first failure, with what was gathered so far left in the list.
    virtual bool getFilesToBackup(const std::shared_ptr<VirtualMachine>& machine, uint32_t mode,
                                  std::vector<VmBackupFile>& files);

    // Each disk's parents, nearest first, by asking getParent from its file on.
    void addSnapshotDisk(const std::vector<std::shared_ptr<VirtualDisk>>& disks);
    // Marks the disk the machine boots from: by IDE position for generation 1, by the settings' boot order
    // otherwise; false when none was marked.
    bool identifyBootDisk(const std::shared_ptr<VirtualMachine>& machine,
                          const std::vector<std::shared_ptr<VirtualDisk>>& disks);
    // Appends what one settings object (the machine's or a checkpoint's) contributes by the bits: 1 its
    // configuration, 2 its runtime state, 4 its disks, 8 those disks as current disks (else checkpoint disks).
    bool collectSettingsFiles(const std::shared_ptr<WmiInstance>& settings, uint32_t bits,
                              std::vector<VmBackupFile>& files);

    // The slots of up to four SCSI controllers of one disk-adding run: row r slot s at r * 64 + s (1 used), and
    // each controller's row by its InstanceID, handed out in the order the controllers are met.
    using ScsiSlotMap = std::array<uint8_t, 256>;
    using ScsiControllerRows = std::map<std::string, int32_t>;
    void initializeScsiMap(const std::vector<std::shared_ptr<WmiInstance>>& diskResources, ScsiSlotMap& slots,
                           ScsiControllerRows& rows);
    // The first free slot of the first controller (in list order) that has one, marked used; empty (slot
    // untouched) when none has.
    std::shared_ptr<WmiInstance> findFreeScsiSlot(const std::vector<std::shared_ptr<WmiInstance>>& controllers,
                                                  ScsiSlotMap& slots, ScsiControllerRows& rows, uint32_t& slot);
    std::shared_ptr<WmiInstance> addScsiController(const std::shared_ptr<WmiInstance>& managementService,
                                                   const std::shared_ptr<WmiInstance>& computerSystem);
    std::shared_ptr<WmiInstance> addSyntheticDisk(const std::shared_ptr<WmiInstance>& managementService,
                                                  const std::shared_ptr<WmiInstance>& computerSystem,
                                                  const std::shared_ptr<WmiInstance>& controller, uint32_t slot);
    std::shared_ptr<WmiInstance> addVirtualHardDisk(const std::shared_ptr<WmiInstance>& managementService,
                                                    const std::shared_ptr<WmiInstance>& computerSystem,
                                                    const std::shared_ptr<WmiInstance>& drive,
                                                    const std::shared_ptr<VirtualDisk>& disk);
    std::shared_ptr<WmiInstance> addPhysicalDisk(const std::shared_ptr<WmiInstance>& managementService,
                                                 const std::shared_ptr<WmiInstance>& computerSystem,
                                                 const std::shared_ptr<WmiInstance>& controller, uint32_t slot,
                                                 const std::shared_ptr<VirtualDisk>& disk);
    // Describes one disk resource of a machine (virtual hard disk or pass-through drive); false for another kind,
    // a shared disk or a virtual disk whose file is gone.
    bool initializeVirtualDisk(const std::shared_ptr<WmiInstance>& resource, const std::shared_ptr<VirtualDisk>& disk);
    // The mount point of the volume that holds the file (a share's root for a network path); empty when unknown.
    std::string getVolumeForFile(const std::string& path);
    // The host's Msvm_DiskDrive of a device name "\\.\PHYSICALDRIVE<n>" (any case, n decimal); empty otherwise.
    std::shared_ptr<WmiInstance> findHostDiskDrive(const std::string& deviceName);
    std::vector<std::shared_ptr<WmiInstance>> listHostDiskDrives();
    // Whether a pass-through drive's HostResource entry names the host disk drive: by the drive's full object path,
    // as Hyper-V reports it, or by the relative path a drive is attached with (letter case aside).
    static bool namesHostDisk(const std::string& hostResource, const WmiInstance& drive);

    // Asks for a RequestStateChange state (2 running, 3 off) and waits for its job; true when the machine got it,
    // was already in it, or does not exist.
    virtual bool changeVirtualMachineState(const std::shared_ptr<VirtualMachine>& machine, uint32_t requestedState);
    // Whether the machine a writer component names ("<backup type>\<name>") can be backed up application-
    // consistently: true for a machine that is not running, false (after "VM: %s(%s) not found") for none.
    virtual bool isAppConsistentBackupPossible(const std::string& componentName, const std::string& path);
    // Waits, 1-second polls up to the job wait limit, for the job a method started; its last JobState (3 when it
    // cannot be fetched at all).
    int32_t waitForJob(const std::shared_ptr<WmiInstance>& out);
    // How long waitForJob, the wait for any other job and for a lookup's answer, and the wait for a guest's
    // shutdown may take.
    void setJobWaitLimitMs(int64_t limitMs);
    void setShutdownWaitLimitMs(int64_t limitMs) { shutdownWaitLimitMs_ = limitMs; }

    // The machine's Msvm_ComputerSystem by uuid, else (without one) by display name; empty when none, and then
    // lookupFailed tells whether the query itself failed (so nothing is known of the machine).
    std::shared_ptr<WmiInstance> findComputerSystem(const std::string& name, const std::string& uuid);
    std::shared_ptr<WmiInstance> getManagementService();
    std::shared_ptr<WmiInstance> getActiveSettingData(const std::shared_ptr<WmiInstance>& computerSystem);
    // Appends the settings' resource settings of that class whose subtype matches in any letter case ("All" in any
    // case: every one); the machine's active settings are fetched when `settings` is empty.
    void getResourceSettings(const std::shared_ptr<WmiInstance>& computerSystem, std::shared_ptr<WmiInstance> settings,
                             const std::string& className, const std::string& subType,
                             std::vector<std::shared_ptr<WmiInstance>>& out);
    // The same by ElementName.
    void listVmComponentsByName(const std::shared_ptr<WmiInstance>& computerSystem,
                                std::shared_ptr<WmiInstance> settings, const std::string& className,
                                const std::string& elementName, std::vector<std::shared_ptr<WmiInstance>>& out);
    // The default settings of a resource subtype: through its primordial pool's capabilities (the template whose
    // ValueRole is 0), or through the capabilities of the subtype (the template of that subtype in any case whose
    // InstanceID ends in "Default" in any case) as resource allocation settings or synthetic port settings. Empty
    // when none is found.
    std::shared_ptr<WmiInstance> getDefaultSettingsFromPool(const std::string& subType);
    std::shared_ptr<WmiInstance> getDefaultResourceSettings(const std::string& subType);
    std::shared_ptr<WmiInstance> getDefaultSyntheticPortSettings(const std::string& subType);
    // Adds the filled settings to the machine through the management service; the new resource, or empty with
    // the failure (code -1) in the thread's error record (error_record.h).
    std::shared_ptr<WmiInstance> addSystemResource(const std::shared_ptr<WmiInstance>& managementService,
                                                   const std::shared_ptr<WmiInstance>& computerSystem,
                                                   const std::shared_ptr<WmiInstance>& settings);

    bool usesV2Namespace() const { return useV2Namespace; }
    WmiRequestor& wmi() { return *requestor; }

protected:
    // For test stand-ins that answer every operation themselves: no WMI connection is made.
    struct WithoutConnection {};
    explicit HypervManagementService(WithoutConnection);

private:
    // The ElementName or ResourceSubType matching of getResourceSettings and listVmComponentsByName.
    void listVmComponents(const std::shared_ptr<WmiInstance>& computerSystem, std::shared_ptr<WmiInstance> settings,
                          const std::string& className, const char* property, const std::string& value,
                          std::vector<std::shared_ptr<WmiInstance>>& out);
    // The longest wait for one answer of an enumeration: the job wait limit.
    int32_t lookupWaitMs() const;

    // The resource subtypes and slot property of the namespace in use.
    const char* virtualHardDiskSubType() const;
    const char* physicalDiskSubType() const;
    const char* ideControllerSubType() const;
    const char* scsiControllerSubType() const;
    const char* slotProperty() const;
    // A resource's drive or controller by its Parent (one attempt); empty when it has none or it is not found.
    std::shared_ptr<WmiInstance> parentOf(const std::shared_ptr<WmiInstance>& resource);
    // Fills the controller fields of the disk from its controller.
    void describeController(const std::shared_ptr<WmiInstance>& controller, VirtualDisk& disk);
    // One call of the parent query for the path: false when it could not be made, else its result and output.
    bool queryParent(const std::string& method, const std::string& path, std::shared_ptr<WmiInstance>& out,
                     WmiMethodResult& result);
    // The parents of a disk file by getParent, nearest first; a file met before ends the chain with a warning.
    std::vector<std::string> parentChain(const std::string& diskPath);

    // The management service and the machine's computer system for an operation that changes the machine; false,
    // with "<operation> - Couldn't retrieve ..." logged, when the service is not connected or either is missing.
    bool serviceAndMachine(const char* operation, const std::shared_ptr<VirtualMachine>& machine,
                           std::shared_ptr<WmiInstance>& service, std::shared_ptr<WmiInstance>& system);
    // Reads the method's ReturnValue and waits for its job; true for 0 or a completed job.
    bool methodSucceeded(const std::shared_ptr<WmiInstance>& out, const std::string& methodName,
                         const std::string& machineName);
    // Whether the machine is off or gone; false when it cannot be told.
    bool endedOff(const std::shared_ptr<VirtualMachine>& machine);

    std::unique_ptr<WmiRequestor> requestor;
    bool useV2Namespace = false;
    bool connected = false;
    bool lookupFailed = false;
    int64_t jobWaitLimitMs_;
    int64_t shutdownWaitLimitMs_;
};

// Fills the record's settings, guest items, adapters and addresses from the machine's objects, once per record.
void getGuestIpAddresses(HypervManagementService& service, const std::shared_ptr<WmiInstance>& computerSystem,
                         const std::shared_ptr<VirtualMachine>& machine);
