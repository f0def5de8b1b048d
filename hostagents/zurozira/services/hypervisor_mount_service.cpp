/*
 * Moves hypervisor mount work from the caller's thread to the service thread. Each entry operation
 * logs a line, packs its arguments into a request object and queues it; when the request runs, it
 * calls the matching work method of the service, such as mountVolumes or addRdmLuns, and passes on
 * that method's return code. The request classes differ only in the values they carry and the
 * method they call. The caller learns the outcome through the future, not from the entry
 * operation's return value.
 */
#include "hostagents/zurozira/services/hypervisor_mount_service.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/services/service_method_request.h"

namespace {

using VirtualMachinePtr = HypervisorMountService::VirtualMachinePtr;
using LunList = HypervisorMountService::LunList;

// What every hypervisor-mount request holds besides its own values: the service and the machine.
class HypervisorRequest : public ServiceMethodRequest {
public:
    HypervisorRequest(HypervisorMountService* service, const ACE_Future<ExecutionContext>& started,
                      const VirtualMachinePtr& virtualMachine)
        : ServiceMethodRequest(started), service_(service), virtualMachine_(virtualMachine)
    {}

protected:
    // Plain pointer without ownership: the service has to outlive each request queued for it.
    HypervisorMountService* service_;
    // Held by value although the constructor takes a reference, because the caller's variable may
    // be gone by the time run uses it.
    VirtualMachinePtr virtualMachine_;
};

// Copies the strings, containers and flags when it is made, so the caller may change or drop its
// own once hypervisorMountVolumes has returned. The exceptions are service_ and vmDeleted_, which
// stay pointers to objects owned elsewhere.
class HypervisorMountVolumes_MO : public HypervisorRequest {
public:
    HypervisorMountVolumes_MO(HypervisorMountService* service, const ACE_Future<ExecutionContext>& started,
                              const std::string& operation, const std::string& configFilePath,
                              const VirtualMachinePtr& virtualMachine,
                              const HypervisorMountService::DiskMapList& diskMappings,
                              const HypervisorMountService::LunIdMap& lunIdMap,
                              const HypervisorMountService::VirtualDiskList& virtualDisks, bool deleteVm, bool powerOn,
                              bool* vmDeleted)
        : HypervisorRequest(service, started, virtualMachine), operation_(operation), configFilePath_(configFilePath),
          diskMappings_(diskMappings), lunIdMap_(lunIdMap), virtualDisks_(virtualDisks), deleteVm_(deleteVm),
          powerOn_(powerOn), vmDeleted_(vmDeleted)
    {}

protected:
    int run(ExecutionResult& result) override
    {
        // The containers passed here are the request's own, so the caller's containers are not the
        // ones the mount works on. What the caller gets back comes through result and through
        // vmDeleted_.
        return service_->mountVolumes(result, operation_, configFilePath_, virtualMachine_, diskMappings_, lunIdMap_,
                                      virtualDisks_, deleteVm_, powerOn_, vmDeleted_);
    }

private:
    std::string operation_;
    std::string configFilePath_;
    HypervisorMountService::DiskMapList diskMappings_;
    HypervisorMountService::LunIdMap lunIdMap_;
    HypervisorMountService::VirtualDiskList virtualDisks_;
    bool deleteVm_;
    bool powerOn_;
    // Points at the caller's own variable, which must stay alive until the request has finished. A
    // local of a function that returns right after queuing would leave this pointer dangling. It
    // is passed on unchecked, so a null reaches mountVolumes as null.
    bool* vmDeleted_;
};

// Adding and removing pass-through LUNs carry the same values.
class RdmLunsRequest : public HypervisorRequest {
public:
    RdmLunsRequest(HypervisorMountService* service, const ACE_Future<ExecutionContext>& started,
                   const VirtualMachinePtr& virtualMachine, const LunList& luns)
        : HypervisorRequest(service, started, virtualMachine), luns_(luns)
    {}

protected:
    // Protected and not private, because the run methods of both derived requests read it.
    LunList luns_;
};

// Adds no field, so the inherited constructor is enough; run alone decides what happens to the
// LUNs.
class HypervisorAddRdmLuns_MO : public RdmLunsRequest {
public:
    using RdmLunsRequest::RdmLunsRequest;

protected:
    int run(ExecutionResult& result) override { return service_->addRdmLuns(result, virtualMachine_, luns_); }
};

// Takes exactly the same arguments as the adding request, so the compiler cannot notice if one is
// queued in place of the other.
class HypervisorRemoveRdmLuns_MO : public RdmLunsRequest {
public:
    using RdmLunsRequest::RdmLunsRequest;

protected:
    int run(ExecutionResult& result) override { return service_->removeRdmLuns(result, virtualMachine_, luns_); }
};

class HypervisorRemoveVm_MO : public HypervisorRequest {
public:
    using HypervisorRequest::HypervisorRequest;

protected:
    // The work method is spelled removeVM, while the entry operation is hypervisorRemoveVm.
    int run(ExecutionResult& result) override { return service_->removeVM(result, virtualMachine_); }
};

class HypervisorGetVmDisks_MO : public HypervisorRequest {
public:
    using HypervisorRequest::HypervisorRequest;

protected:
    int run(ExecutionResult& result) override { return service_->getVmDisks(result, virtualMachine_); }
};

// Derives from ServiceMethodRequest directly and keeps its own service pointer, because an undo
// names no machine. The request carries no values, so whatever undoMount needs must already be in
// the service.
class HypervisorUndoMount_MO : public ServiceMethodRequest {
public:
    HypervisorUndoMount_MO(HypervisorMountService* service, const ACE_Future<ExecutionContext>& started)
        : ServiceMethodRequest(started), service_(service)
    {}

protected:
    int run(ExecutionResult& result) override { return service_->undoMount(result); }

private:
    HypervisorMountService* service_;
};

} // namespace

HypervisorMountService::HypervisorMountService(ServiceProvider* provider, SessionContext* session)
    : ProviderManagedService(provider, session)
{}

HypervisorMountService::~HypervisorMountService() = default;

std::string HypervisorMountService::getServiceType() const { return "HYPERVISORMOUNT"; }

int HypervisorMountService::hypervisorMountVolumes(const ACE_Future<ExecutionContext>& started,
                                                   const std::string& operation, const std::string& configFilePath,
                                                   const VirtualMachinePtr& virtualMachine,
                                                   const DiskMapList& diskMappings, const LunIdMap& lunIdMap,
                                                   const VirtualDiskList& virtualDisks, bool deleteVm, bool powerOn,
                                                   bool* vmDeleted)
{
    // Written before queueRequest is called, so the line also appears for a request that the queue
    // then refuses. It does not prove that the mount was accepted.
    LOG_INFO("mountVolumes: Queuing async request ");
    // deleteVm and powerOn are neighbouring bools, so swapping them would still compile. Their
    // order has to stay the same here, in the request's constructor and in the call to
    // mountVolumes.
    return queueRequest(new HypervisorMountVolumes_MO(this, started, operation, configFilePath, virtualMachine,
                                                      diskMappings, lunIdMap, virtualDisks, deleteVm, powerOn,
                                                      vmDeleted));
}

int HypervisorMountService::hypervisorAddRdmLuns(const ACE_Future<ExecutionContext>& started,
                                                 const VirtualMachinePtr& virtualMachine, const LunList& luns)
{
    LOG_INFO("addRdmLuns: Queuing async request ");
    // The list is copied into the request before this returns, so the caller may reuse its own
    // list for the next call.
    return queueRequest(new HypervisorAddRdmLuns_MO(this, started, virtualMachine, luns));
}

int HypervisorMountService::hypervisorRemoveRdmLuns(const ACE_Future<ExecutionContext>& started,
                                                    const VirtualMachinePtr& virtualMachine, const LunList& luns)
{
    LOG_INFO("removeRdmLuns: Queuing async request ");
    return queueRequest(new HypervisorRemoveRdmLuns_MO(this, started, virtualMachine, luns));
}

int HypervisorMountService::hypervisorRemoveVm(const ACE_Future<ExecutionContext>& started,
                                               const VirtualMachinePtr& virtualMachine)
{
    LOG_INFO("removeVm: Queuing async request ");
    // The return value tells only how the queuing went; whether the machine was removed arrives
    // through started.
    return queueRequest(new HypervisorRemoveVm_MO(this, started, virtualMachine));
}

int HypervisorMountService::hypervisorGetVmDisks(const ACE_Future<ExecutionContext>& started,
                                                 const VirtualMachinePtr& virtualMachine)
{
    LOG_INFO("getVmDisks: Queuing async request ");
    return queueRequest(new HypervisorGetVmDisks_MO(this, started, virtualMachine));
}

int HypervisorMountService::hypervisorUndoMount(const ACE_Future<ExecutionContext>& started)
{
    LOG_INFO("undoMount: Queuing async request ");
    return queueRequest(new HypervisorUndoMount_MO(this, started));
}

// Returns 0 without touching the result or the machine, so a 0 from this version does not mean
// that disks were listed.
int HypervisorMountService::getVmDisks(ExecutionResult&, const VirtualMachinePtr&) { return 0; }

// Does nothing and returns 0, so an undo request that reaches this version ends without an error
// code and leaves the mounts as they were.
int HypervisorMountService::undoMount(ExecutionResult&) { return 0; }
