#pragma once
// Virtual-machine management of the local Hyper-V host through its WMI provider. A caller creates one service
// object for the work it needs, on a thread with COM initialised, and destroys it afterwards; construction
// connects to "root\virtualization\v2" (Windows 6.2 and later) or "root\virtualization". The operations never
// throw: they answer false, an empty pointer or an empty list and log why.
#include "hostagents/zurozira/hyperv/virtual_machine_management_service.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class WmiInstance;
class WmiRequestor;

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
    // Runs the removal script for the record's uuid as the record's account; 0 once the script ran, else
    // RunScript's code.
    int removeVirtualMachineFromSCVMM(const std::shared_ptr<VirtualMachine>& machine) override;
    // Runs one of the virtual-machine manager's scripts (from the installation's "tal_scripts" folder) through
    // powershell as the given account, for at most VMMInfoTimeout minutes. The report is "<prefix>_VMInfo.xml"
    // in the tmpdata folder and the log "<prefix>_<logName>" in the log folder (logName is replaced by that path);
    // the prefix is "Thread_<n>" when empty. 0 with reportPath set once the script ran (its exit code is not
    // read), else 5510 (log-on refused), 5511 (not started, or a value holding a double quote), 5512 (no DNS
    // name), 5513 (wait failed) or 181 (ended at the time-out).
    static int RunScript(const std::string& scriptName, std::string& reportPath, std::string& logName,
                         const std::wstring& userName, const std::wstring& password, const std::string& id,
                         const std::string& requester, const std::string& prefix);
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
    std::vector<std::shared_ptr<VirtualDisk>> getVirtualMachineDisks(const std::shared_ptr<VirtualMachine>& machine,
                                                                     int flag) override;
    bool addDisksToVirtualMachine(const std::shared_ptr<VirtualMachine>& machine,
                                  const std::vector<std::shared_ptr<VirtualDisk>>& disks) override;
    bool removeDiskFromVirtualMachine(const std::shared_ptr<VirtualMachine>& machine,
                                      const std::vector<std::shared_ptr<VirtualDisk>>& disks) override;
    bool isEmulatedIdeController(const std::shared_ptr<VirtualDisk>& disk) override;
    int populateVmConfiguration(const std::shared_ptr<VirtualMachine>& machine, const std::string& configPath) override;
    int populateVmConfigurationFromBlob(const std::shared_ptr<VirtualMachine>& machine,
                                        const std::string& blob) override;
    bool getParent(const std::string& diskPath, std::string& parentPath) override;
    // "Memory" sets the machine's memory to the record's memorySize, "Processor" its processors to processorCount.
    bool addResourceToVirtualMachine(const std::shared_ptr<VirtualMachine>& machine,
                                     const std::string& resource) override;
    // Adds each of the record's adapters to the machine and connects it to the switch its altSwitchName (else its
    // switchName) names; true when every adapter was added and connected.
    bool addSyntheticNetworkInterface(const std::shared_ptr<VirtualMachine>& machine);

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
    virtual bool getFilesToBackup(const std::shared_ptr<VirtualMachine>& machine, std::vector<std::string>& files);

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
