#pragma once
// The agent's interface to a hypervisor's management layer. The order of the operations below is the order of the
// virtual table, which callers rely on: new operations go at the end of the implementation, never in between.
#include "hostagents/zurozira/hyperv/path_map.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

class Hypervisor;
struct VirtualDisk;
struct VirtualMachine;
struct VirtualMachineSnapshot;

class VirtualMachineManagementService {
public:
    virtual ~VirtualMachineManagementService() = default;

    // Fills the record from a machine's configuration file: 0 when it was read, 1 when it cannot be opened, is
    // empty or is not XML.
    virtual int getVMObjectFromVMConfig(const std::string& configPath,
                                        const std::shared_ptr<VirtualMachine>& machine) = 0;
    // Whether an application-consistent backup of the machine of that writer component path is possible.
    virtual bool isAppConsistencySupported(const std::string& componentPath, const std::string& uuid) = 0;
    // The machine of that uuid (or, without one, that display name) with its details; empty when none matches.
    virtual std::shared_ptr<VirtualMachine> getVirtualMachine(const std::string& name, const std::string& uuid) = 0;
    // True for the recovery side of a replication.
    virtual bool isReplicaVM(const std::string& name, const std::string& uuid) = 0;
    // Kept for its place in the table; an empty list.
    virtual std::vector<std::string> unassignedEntry5(std::shared_ptr<VirtualMachine> machine) = 0;
    virtual bool createVirtualMachine(const std::shared_ptr<VirtualMachine>& machine) = 0;
    virtual bool removeVirtualMachine(const std::shared_ptr<VirtualMachine>& machine) = 0;
    virtual bool startVirtualMachine(const std::shared_ptr<VirtualMachine>& machine) = 0;
    virtual bool stopVirtualMachine(const std::shared_ptr<VirtualMachine>& machine) = 0;
    virtual bool shutdownVirtualMachine(const std::shared_ptr<VirtualMachine>& machine) = 0;
    // Kept for their places in the table: an empty pointer, an empty list, an empty list.
    virtual std::shared_ptr<VirtualMachine> unassignedEntry11(std::shared_ptr<VirtualMachine> machine) = 0;
    virtual std::vector<std::string> unassignedEntry12() = 0;
    virtual std::vector<std::string> unassignedEntry13(std::shared_ptr<VirtualMachine> machine) = 0;
    // The hosts (and their machines) that the virtual-machine manager knows; 0 or an error code.
    virtual int getHypervisorsFromSCVMM(const std::string& hostFilter, const std::wstring& userName,
                                        const std::wstring& password, const std::string& id,
                                        const std::string& requester, const std::string& prefix,
                                        std::vector<std::shared_ptr<Hypervisor>>& hypervisors) = 0;
    // 0 or an error code.
    virtual int removeVirtualMachineFromSCVMM(const std::shared_ptr<VirtualMachine>& machine) = 0;
    // A checkpoint of the machine for a backup; empty on failure.
    virtual std::shared_ptr<VirtualMachineSnapshot> createSnapshot(const std::shared_ptr<VirtualMachine>& machine,
                                                                   bool applicationConsistent,
                                                                   const std::string& name) = 0;
    // True when the checkpoint was removed.
    virtual bool deleteSnapshot(const std::shared_ptr<VirtualMachineSnapshot>& snapshot) = 0;
    // The machine's recovery checkpoints, each once; empty on any failure.
    virtual std::vector<std::shared_ptr<VirtualMachineSnapshot>>
    getRecoveryCheckpoints(const std::shared_ptr<VirtualMachine>& machine) = 0;
    // The machine's virtual hard disks and, with the flag set, its pass-through disks.
    virtual std::vector<std::shared_ptr<VirtualDisk>>
    getVirtualMachineDisks(const std::shared_ptr<VirtualMachine>& machine, int flag) = 0;
    virtual bool addDisksToVirtualMachine(const std::shared_ptr<VirtualMachine>& machine,
                                          const std::vector<std::shared_ptr<VirtualDisk>>& disks) = 0;
    virtual bool removeDiskFromVirtualMachine(const std::shared_ptr<VirtualMachine>& machine,
                                              const std::vector<std::shared_ptr<VirtualDisk>>& disks) = 0;
    // Whether the disk's controller is the emulated IDE controller.
    virtual bool isEmulatedIdeController(const std::shared_ptr<VirtualDisk>& disk) = 0;
    // The machine's settings and each disk's controller and slot from the backed-up files, each disk's fileName
    // moved onto its mounted copy through the path map; 0 or an error code. The first reads the machine's own
    // configuration (configPath in: its path on the protected host; out: the configuration read), the second the
    // description the agent wrote at backup time.
    virtual int populateVmConfiguration(std::string& configPath, std::vector<std::shared_ptr<VirtualDisk>> disks,
                                        std::shared_ptr<VirtualMachine> machine, const PathMap* pathMap) = 0;
    virtual int populateVmConfigurationFromBlob(const std::string& descriptionPath,
                                                std::vector<std::shared_ptr<VirtualDisk>> disks,
                                                std::shared_ptr<VirtualMachine> machine, const PathMap* pathMap) = 0;
    // The parent file of a differencing disk.
    virtual bool getParent(const std::string& diskPath, std::string& parentPath) = 0;
    // Sets the machine's memory ("Memory") or processor ("Processor") quantity from the record.
    virtual bool addResourceToVirtualMachine(const std::shared_ptr<VirtualMachine>& machine,
                                             const std::string& resource) = 0;
    // Whether the machine can take production checkpoints: 0 when it can; 1 a checkpoint setting of no known kind,
    // 2 checkpoints disabled, 3 machine not found, 4 standard checkpoints only before configuration version 6.2,
    // 5 setting 0.
    virtual int getCheckpointType(const std::string& name, const std::string& uuid) = 0;
    // Turns the checkpoint into a reference point, appending (virtual disk identifier, change tracking identifier)
    // for each of its disks; the new point, or empty (and the list as it was).
    virtual std::shared_ptr<VirtualMachineSnapshot>
    convertToReferencePoint(const std::shared_ptr<VirtualMachineSnapshot>& snapshot,
                            std::vector<std::pair<std::string, std::string>>& disks) = 0;
    // Every reference point of the machine; empty on any failure.
    virtual std::vector<std::shared_ptr<VirtualMachineSnapshot>>
    getReferencePoint(const std::shared_ptr<VirtualMachine>& machine) = 0;
    // True when the reference point was removed.
    virtual bool destroyReferencePoint(const std::shared_ptr<VirtualMachineSnapshot>& referencePoint) = 0;
};
