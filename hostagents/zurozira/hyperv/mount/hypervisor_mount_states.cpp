/*
 * Carries out one step of the job by handing the same call to every hypervisor mount service and
 * waiting until the queued calls are over. The base class holds the common course, and each
 * derived class supplies its request kind, its log lines and the service call to queue.
 * newResult() lets a step pass when the request is of another kind, and execute() turns the code
 * of action() into the step's outcome. The calls work on data owned by the controller, which is
 * why a step does not return while one it queued is still running.
 */
#include "hostagents/zurozira/hyperv/mount/hypervisor_mount_states.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/hyperv/mount/hypervisor_mount_controller.h"
#include "hostagents/zurozira/model/records/virtual_disk.h"
#include "hostagents/zurozira/services/hypervisor_mount_service.h"
#include "hostagents/zurozira/session/async_event_completion_callback.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_context.h"

HypervisorMountState::HypervisorMountState(HypervisorMountController& controller, int32_t kind, Lines lines)
    : BaseAgentState(controller), controller_(controller), kind_(kind), lines_(lines)
{}

// A request of another kind gets a finished success with code 0, so the step passes without
// touching a service.
ExecutionResult HypervisorMountState::newResult()
{
    if (controller_.request().kind == kind_)
        return ExecutionResult();
    return ExecutionResult(ExecutionResult::kStatusSuccess, 0);
}

ExecutionResult HypervisorMountState::execute()
{
    const int code = action();
    if (code != 0)
        return ExecutionResult(ExecutionResult::kStatusFailed, code);
    return ExecutionResult(ExecutionResult::kStatusSuccess, 0);
}

// Returns 0 only when every service took the call and the wait reported no error. Otherwise the
// code goes through execute() and becomes the one the job fails with.
int HypervisorMountState::action()
{
    LOG_INFO("%s", lines_.initializing);
    // A controller without a session, or a session without a messenger, skips the heartbeat and
    // still does the step.
    if (MevEngineMessenger* messenger = controller_.hasSession() ? controller_.getSession().getMessenger() : nullptr) {
        const uint32_t type = 0;
        messenger->sendHeartBeat(std::string(), &type, false);
    }
    // Without this test the loop would queue nothing and the step could pass for work nobody did.
    // A state whose needsService() is false accepts that and goes on.
    if (controller_.getServices().empty() && needsService()) {
        controller_.setErrorMsg(std::string(lines_.failed) + ": no connector of this host offers the hypervisor mount "
                                "service");
        LOG_WARN("%s, err %d", lines_.failed, kErrorNoService);
        return kErrorNoService;
    }
    StartedSet started;
    int refused = 0;
    for (const std::unique_ptr<HypervisorMountService>& service : controller_.getServices()) {
        // Each call needs its own future. Copies of an ACE_Future share one result, so the copy
        // kept in the set sees what the service puts into the one it was given.
        ACE_Future<ExecutionContext> future;
        refused = queue(*service, future);
        // A refused call never enters the set, as nothing would complete its future. If the second
        // of three services refuses, the first is still waited for and the third is not asked.
        if (refused != 0)
            break;
        started.addFuture(future);
    }
    // The calls queued before a refusal still work on the machine: the job tells its outcome once they are over.
    int code = waitForAsyncEvents(started, false, true, false);
    // The refusal outranks the outcome of the wait: earlier calls that ended with 0 must not turn
    // the step into a success.
    if (refused != 0)
        code = refused;
    if (code != 0) {
        LOG_WARN("%s, err %d", lines_.failed, code);
        return code;
    }
    // Reached only when all calls succeeded and no service is at work on them, so their results
    // can be read.
    afterCalls();
    return 0;
}

HypervisorMountVolumes::HypervisorMountVolumes(HypervisorMountController& controller)
    : HypervisorMountState(controller, kMountKindMount,
                           {"mountVolumes: Initializing and mounting volumes for Restore",
                            "mountVolumes: Failed to mount volumes for restore"})
{}

// The operation word goes along because mount, unmount and clone all arrive here. The deleted flag
// is passed by pointer, so a service can set it for the job to read afterwards.
int HypervisorMountVolumes::queue(HypervisorMountService& service, const ACE_Future<ExecutionContext>& started)
{
    HypervisorMountRequest& request = mountController().request();
    return service.hypervisorMountVolumes(started, request.operation, request.filesetPath, request.machine,
                                          request.diskMaps, request.localLunMap, request.virtualDisks,
                                          request.deleteVm, request.powerOn, mountController().deletedFlag());
}

HypervisorAddRdmLuns::HypervisorAddRdmLuns(HypervisorMountController& controller)
    : HypervisorMountState(controller, kMountKindAddRdm,
                           {"addRdmLuns: Initializing add rdm luns", "addRdmLuns: Failed to add rdm luns"})
{}

// The disks are those read from the request's LUN list, with the prefix before the first dot
// already cut; removal gets the same list.
int HypervisorAddRdmLuns::queue(HypervisorMountService& service, const ACE_Future<ExecutionContext>& started)
{
    HypervisorMountRequest& request = mountController().request();
    return service.hypervisorAddRdmLuns(started, request.machine, request.stagingDisks);
}

HypervisorRemoveRdmLuns::HypervisorRemoveRdmLuns(HypervisorMountController& controller)
    : HypervisorMountState(controller, kMountKindRemoveRdm,
                           {"removeRdmLuns: Initializing remove rdm luns", "removeRdmLuns: Failed to remove rdm luns"})
{}

int HypervisorRemoveRdmLuns::queue(HypervisorMountService& service, const ACE_Future<ExecutionContext>& started)
{
    HypervisorMountRequest& request = mountController().request();
    return service.hypervisorRemoveRdmLuns(started, request.machine, request.stagingDisks);
}

HypervisorRemoveVm::HypervisorRemoveVm(HypervisorMountController& controller)
    : HypervisorMountState(controller, kMountKindClean,
                           {"removeVm: Initializing remove VM", "removeVm: Failed to remove VM"})
{}

// The machine is always set here, since parsing a clean request creates one even when its
// attributes are empty.
int HypervisorRemoveVm::queue(HypervisorMountService& service, const ACE_Future<ExecutionContext>& started)
{
    return service.hypervisorRemoveVm(started, mountController().request().machine);
}

HypervisorGetVmDisks::HypervisorGetVmDisks(HypervisorMountController& controller)
    : HypervisorMountState(controller, kMountKindGetVmDisks,
                           {"getVmDisks: Initializing getVmDisks", "getVmDisks: Failed to get VM Disks"})
{}

int HypervisorGetVmDisks::queue(HypervisorMountService& service, const ACE_Future<ExecutionContext>& started)
{
    return service.hypervisorGetVmDisks(started, mountController().request().machine);
}

// Gathers the disks into the request, which is where the reply takes them from. Parsing leaves
// that list empty for getvmdisks, so the reply shows what the services found, in service order; a
// disk found by two services appears twice.
void HypervisorGetVmDisks::afterCalls()
{
    HypervisorMountRequest& request = mountController().request();
    std::vector<std::shared_ptr<VirtualDisk>> disks = request.virtualDisks;
    for (const std::unique_ptr<HypervisorMountService>& service : mountController().getServices())
        for (const std::shared_ptr<VirtualDisk>& disk : service->getVmDiskList())
            disks.push_back(disk);
    // Done after the merge, so that the disks of every service are covered.
    if (request.parentDisk)
        useLastParentFiles(disks);
    request.virtualDisks = disks;
}

// Shares the kind of the mount step, so it acts for mount, unmount and clone and passes for the
// rest.
HypervisorUndoMount::HypervisorUndoMount(HypervisorMountController& controller)
    : HypervisorMountState(controller, kMountKindMount,
                           {"undoMount: Taking back what the job mounted", "undoMount: Failed to take back the mount"})
{}

// Only the future is handed over: what there is to take back must be known to the service itself
// from its earlier mount call, so this has to reach the same service objects.
int HypervisorUndoMount::queue(HypervisorMountService& service, const ACE_Future<ExecutionContext>& started)
{
    return service.hypervisorUndoMount(started);
}
