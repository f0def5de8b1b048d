#pragma once
// The hypervisor-mount family: mounting backed-up virtual machines and their disks, pass-through LUNs, removal of a
// machine and the listing of its disks, each queued by the hypervisor-mount job and run on the service thread.
// The job and the service share the machine and disk records; vmDeleted is the job's own flag, which it keeps alive
// until the result has arrived.
#include "hostagents/zurozira/disk/records/disk_map_details.h"
#include "hostagents/zurozira/jobs/backup/records/staging_disk_details.h"
#include "hostagents/zurozira/services/provider_managed_service.h"
#include "hostagents/zurozira/session/execution_context.h"

#include <ace/Future.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

struct VirtualMachine;
struct VirtualDisk;

class HypervisorMountService : public ProviderManagedService {
public:
    using VirtualMachinePtr = std::shared_ptr<VirtualMachine>;
    using DiskMapList = std::vector<DiskMapDetails>;
    using LunIdMap = std::map<std::string, std::string>;
    using VirtualDiskList = std::vector<std::shared_ptr<VirtualDisk>>;
    using LunList = std::vector<StagingDiskDetails>;

    HypervisorMountService(ServiceProvider* provider, SessionContext* session);
    ~HypervisorMountService() override;

    std::string getServiceType() const override;

    // Entry operations: each copies its values into its request, queues it and gives 0, or 5042 when the queue
    // refuses it (the future is then never set).
    virtual int hypervisorMountVolumes(const ACE_Future<ExecutionContext>& started, const std::string& operation,
                                       const std::string& configFilePath, const VirtualMachinePtr& virtualMachine,
                                       const DiskMapList& diskMappings, const LunIdMap& lunIdMap,
                                       const VirtualDiskList& virtualDisks, bool deleteVm, bool powerOn,
                                       bool* vmDeleted);
    virtual int hypervisorAddRdmLuns(const ACE_Future<ExecutionContext>& started,
                                     const VirtualMachinePtr& virtualMachine, const LunList& luns);
    virtual int hypervisorRemoveRdmLuns(const ACE_Future<ExecutionContext>& started,
                                        const VirtualMachinePtr& virtualMachine, const LunList& luns);
    virtual int hypervisorRemoveVm(const ACE_Future<ExecutionContext>& started,
                                   const VirtualMachinePtr& virtualMachine);
    virtual int hypervisorGetVmDisks(const ACE_Future<ExecutionContext>& started,
                                     const VirtualMachinePtr& virtualMachine);
    virtual int hypervisorUndoMount(const ACE_Future<ExecutionContext>& started);

    // The connector's work, on the service thread, the shared result first: 0 or an error code.
    virtual int mountVolumes(ExecutionResult& result, const std::string& operation, const std::string& configFilePath,
                             const VirtualMachinePtr& virtualMachine, const DiskMapList& diskMappings,
                             const LunIdMap& lunIdMap, const VirtualDiskList& virtualDisks, bool deleteVm, bool powerOn,
                             bool* vmDeleted) = 0;
    virtual int addRdmLuns(ExecutionResult& result, const VirtualMachinePtr& virtualMachine, const LunList& luns) = 0;
    virtual int removeRdmLuns(ExecutionResult& result, const VirtualMachinePtr& virtualMachine,
                              const LunList& luns) = 0;
    virtual int removeVM(ExecutionResult& result, const VirtualMachinePtr& virtualMachine) = 0;
    // A connector that cannot list a machine's disks lists none: 0.
    virtual int getVmDisks(ExecutionResult& result, const VirtualMachinePtr& virtualMachine);
    // Takes back a mount or clone that this service's mountVolumes made in full but that the appliance never heard
    // of (the job could not tell it): nobody would ever unmount it. 0 when there is nothing to take back (so here).
    virtual int undoMount(ExecutionResult& result);

    // The request's disks, or those the last operation found (getVmDisks replaces them, the pass-through LUN
    // operations append to them); set on the service thread, read by the job once that call has finished.
    virtual const VirtualDiskList& getVmDiskList() const { return virtualDisks_; }

protected:
    void setVmDiskList(const VirtualDiskList& disks) { virtualDisks_ = disks; }

    // What the request gave: "mount", "clone" or "unmount"; the backed-up configuration file of the machine; the
    // machine; the object mappings (backed-up identity to mapped LUN); mapped LUN id to the id seen on this host.
    std::string operation_;
    std::string configFilePath_;
    VirtualMachinePtr virtualMachine_;
    DiskMapList diskMappings_;
    LunIdMap lunIdMap_;
    VirtualDiskList virtualDisks_;
};
