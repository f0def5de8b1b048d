#pragma once
// Virtual-machine management of the local Hyper-V host. A caller creates one service object for the query it
// needs and destroys it afterwards. No Hyper-V management is reachable on this platform: the built-in service
// knows no machine; tests install a factory of their own.
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct VirtualDisk;
struct VirtualMachine;

class HypervManagementService {
public:
    using Factory = std::function<std::unique_ptr<HypervManagementService>()>;

    virtual ~HypervManagementService() = default;

    // A new service object (never null), owned by the caller.
    static std::unique_ptr<HypervManagementService> create();
    // Replaces what create makes (tests); an empty factory brings back the built-in service.
    static void setFactory(Factory factory);

    // The machine of that name and configuration path; empty when not found.
    virtual std::shared_ptr<VirtualMachine> getVirtualMachine(const std::string& name, const std::string& path);
    // The machine's disks; the flag is passed on to the machine's disk query.
    virtual std::vector<std::shared_ptr<VirtualDisk>>
    getVirtualMachineDisks(const std::shared_ptr<VirtualMachine>& machine, int flag);
    // True for a Hyper-V replica of a machine.
    virtual bool isReplicaVM(const std::string& name, const std::string& path);
    // Whether the machine can take production checkpoints (and so be backed up through change tracking): 0 when it
    // can; 1 a checkpoint setting of no known kind, 2 checkpoints disabled, 3 machine not found, 4 standard
    // checkpoints before configuration version 6.2, 5 setting 0.
    virtual int getCheckpointType(const std::string& name, const std::string& path);
};
