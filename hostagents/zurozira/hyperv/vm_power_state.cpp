// Starting, turning off, shutting down and removing machines. Every request reads its ReturnValue and waits for
// the job it started, so that a refusal or a failed job is reported as a failure, never as done.
#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/constants/hyperv_wmi_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"
#include "hostagents/zurozira/hyperv/wmi_variants.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"

namespace names = HyperVWmiNames;

namespace {

// This return value is neither success nor failure: the work goes on in a job, and the job's final
// state decides.
constexpr int32_t kVmPowerStateReturnJobStarted = 4096;
// Job states and machine states are separate scales. The 3 here means a job that has not finished,
// while the 3 of kStateOff below is a machine that is off, so the constants must not be exchanged.
constexpr int32_t kJobStarting = 3;
constexpr int32_t kJobRunning = 4;
constexpr int32_t kVmPowerStateJobCompleted = 7;
// The same numbers serve as the requested state and as the EnabledState read back, which is what
// lets changeVirtualMachineState compare the two directly.
constexpr uint16_t kStateRunning = 2;
constexpr uint16_t kStateOff = 3;
// The pause between two looks in both wait loops, for jobs and for the guest's shutdown. The
// limits are checked between pauses, so a wait can overrun its limit by about this much.
constexpr int64_t kPollMs = 1000;
// Hyper-V settles a machine it has just turned off before the next request on it.
constexpr int64_t kAfterTurnOffMs = 5000;

using hyperv_values::int32Value;

} // namespace

// Blocks until the job leaves its starting and running states or the limit passes, and returns the
// last state seen. Callers take kVmPowerStateJobCompleted as success and any other state as
// failure.
int32_t HypervManagementService::waitForJob(const std::shared_ptr<WmiInstance>& out)
{
    const std::string jobPath = out ? out->getStringProperty(names::kJob) : std::string();
    auto job = requestor->getInstance(jobPath, 0);
    // A job that cannot be read is reported as still starting, which callers count as not
    // completed, so an unknown outcome does not pass for success.
    if (!job)
        return kJobStarting;
    int32_t state = job->getIntProperty(names::kJobState);
    const int64_t started = platform::steadyMs();
    while (state == kJobStarting || state == kJobRunning) {
        // A steady clock is used so that a change of the system time cannot stretch or cut the
        // wait. On a timeout the state is still starting or running, so the caller reports failure
        // although the job itself is not cancelled here.
        if (platform::steadyMs() - started >= jobWaitLimitMs_) {
            LOG_WARN("waitForJob: job %s still in state %d after %d seconds; no longer waiting\n", jobPath, state,
                     (platform::steadyMs() - started) / 1000);
            break;
        }
        platform::sleepMs(kPollMs);
        job = requestor->getInstance(jobPath, 0);
        // If the job can no longer be read, the state from the last look stands, and that is an
        // unfinished one.
        if (!job)
            break;
        state = job->getIntProperty(names::kJobState);
    }
    return state;
}

// Turns a method's output into a yes or no: 0 is done, a started job is waited for, anything else
// is a refusal. This can block for as long as waitForJob does. Missing output counts as failure.
bool HypervManagementService::methodSucceeded(const std::shared_ptr<WmiInstance>& out, const std::string& methodName,
                                              const std::string& machineName)
{
    if (!out) {
        LOG_WARN("%s of vm %s gave no output parameters\n", methodName, machineName);
        return false;
    }
    const int32_t returnValue = out->getReturnValue();
    if (returnValue == 0)
        return true;
    if (returnValue == kVmPowerStateReturnJobStarted) {
        const int32_t state = waitForJob(out);
        if (state == kVmPowerStateJobCompleted)
            return true;
        LOG_WARN("%s job of vm %s ended in state %d\n", methodName, machineName, state);
        return false;
    }
    LOG_WARN("%s of vm %s was refused with return value %d\n", methodName, machineName, returnValue);
    return false;
}

// Requests a state and waits for the outcome. True means that nothing is left to do: the change
// completed, the machine was already in that state, or it does not exist.
bool HypervManagementService::changeVirtualMachineState(const std::shared_ptr<VirtualMachine>& machine,
                                                        uint32_t requestedState)
{
    if (!connected || !machine)
        return false;
    auto computerSystem = findComputerSystem(machine->name, machine->uuid);
    // A machine that does not exist needs no state change; one that could not be looked up may.
    if (!computerSystem && lookupFailed) {
        LOG_WARN("Couldn't retrieve Virtual machine with name: %s\n", machine->name);
        return false;
    }
    if (!computerSystem) {
        LOG_INFO("VM: %s not found\n", machine->name);
        return true;
    }
    // Hyper-V refuses a request for the state the machine is already in; that is no failure for the caller.
    if (computerSystem->getUInt16Property(names::kEnabledState) == requestedState)
        return true;
    auto in = requestor->getMethodInParameters(names::kComputerSystem, names::kRequestStateChange);
    // WMI carries a CIM uint32 as a signed 32-bit variant, hence the cast; the states used here, 2
    // and 3, are the same either way.
    if (!in || in->put(names::kRequestedState, int32Value(static_cast<int32_t>(requestedState))) != 0)
        return false;
    std::shared_ptr<WmiInstance> out;
    // The HRESULT tells only whether the call went through. Hyper-V's own answer is in the
    // output's ReturnValue, which methodSucceeded reads.
    platform::HRESULT hr = requestor->execMethod(computerSystem->getRelPath(), names::kRequestStateChange, in, out);
    if (!platform::succeeded(hr)) {
        LOG_WARN("CCould not execute method. Error code = 0x%x\n", static_cast<uint32_t>(hr));
        return false;
    }
    return methodSucceeded(out, names::kRequestStateChange, machine->name);
}

// Also true for a machine that does not exist, so the result alone does not prove that the machine
// is running.
bool HypervManagementService::startVirtualMachine(const std::shared_ptr<VirtualMachine>& machine)
{
    return changeVirtualMachineState(machine, kStateRunning);
}

// Turns the machine off without asking the guest; shutdownVirtualMachine is the way that asks
// first.
bool HypervManagementService::stopVirtualMachine(const std::shared_ptr<VirtualMachine>& machine)
{
    return changeVirtualMachineState(machine, kStateOff);
}

// Tells whether the machine is known to be off. A machine that no longer exists counts as off, but
// a failed lookup or a missing connection gives false, so that doubt is not taken for a stopped
// machine.
bool HypervManagementService::endedOff(const std::shared_ptr<VirtualMachine>& machine)
{
    if (!connected || !machine)
        return false;
    auto computerSystem = findComputerSystem(machine->name, machine->uuid);
    if (!computerSystem)
        return !lookupFailed;
    return computerSystem->getUInt16Property(names::kEnabledState) == kStateOff;
}

// Asks the guest to shut down, waits for it, and turns the machine off if it is still on. The
// result comes from endedOff rather than from the requests, so true means the machine was seen off
// or gone. The call can block for the job limit, the shutdown limit and the pause after turning
// off together.
bool HypervManagementService::shutdownVirtualMachine(const std::shared_ptr<VirtualMachine>& machine)
{
    if (!machine)
        return false;
    bool requested = false;
    std::shared_ptr<WmiInstance> computerSystem;
    std::shared_ptr<WmiInstance> component;
    std::shared_ptr<WmiInstance> in;
    // A step that fails here leaves its pointer null and so skips the steps that need it. There is
    // no early return, because the turn-off at the end must still be reached.
    if (connected) {
        in = requestor->getMethodInParameters(names::kShutdownComponent, names::kInitiateShutdown);
        if (!in)
            LOG_WARN("Couldn't retrieve InitiateShutdown Method from ShutdownComponent: 0x%x\n",
                     static_cast<uint32_t>(requestor->getLastError()));
    }
    if (in) {
        in->putBool(names::kForce, true);
        in->putString(names::kReason, "Shutdown requested by Talvoro");
        computerSystem = findComputerSystem(machine->name, machine->uuid);
        if (!computerSystem)
            LOG_WARN("Couldn't retrieve Virtual machine with name: %s\n", machine->name);
    }
    // A machine that is not running has no guest to ask.
    if (computerSystem && computerSystem->getUInt16Property(names::kEnabledState) == kStateRunning) {
        auto components = requestor->associatorsOf(computerSystem->getRelPath(), names::kSystemDevice, "", "",
                                                   names::kShutdownComponent, "", "");
        component = components ? components->next(-1) : nullptr;
        if (!component)
            LOG_WARN("Couldn't retrieve Shutdown Component for vm: %s\n", machine->name);
    }
    if (component) {
        LOG_INFO("Initiating Shutdown of VM %s(%s)\n", machine->name, machine->uuid);
        std::shared_ptr<WmiInstance> out;
        platform::HRESULT hr = requestor->execMethod(component->getRelPath(), names::kInitiateShutdown, in, out);
        if (!platform::succeeded(hr)) {
            LOG_WARN("Could not execute method InitiateShutdown. Error code = 0x%x\n", static_cast<uint32_t>(hr));
        } else if (!out || out->getReturnValue() == 0) {
            // Missing output is accepted here, unlike in methodSucceeded, because this answer
            // decides only whether to wait for the guest; the state is checked afterwards in any
            // case.
            LOG_INFO("Shutdown virtual machine %s successfully\n", machine->name);
            requested = true;
        } else if (out->getReturnValue() == kVmPowerStateReturnJobStarted) {
            // A completed job means the request was carried out, not that the guest has stopped,
            // so the wait below is still needed.
            requested = waitForJob(out) == kVmPowerStateJobCompleted;
            if (!requested)
                LOG_WARN("Shutdown job failed for vm %s\n", machine->name);
        } else {
            LOG_WARN("Shutdown of vm %s was refused with return value %d\n", machine->name, out->getReturnValue());
        }
    }
    // The guest takes its time; it is turned off only when it has not stopped within the limit.
    if (requested) {
        const int64_t started = platform::steadyMs();
        // The state is checked before the first pause, so a machine already off costs no delay. A
        // failed lookup counts as not off and is tried again until the limit.
        while (!endedOff(machine) && platform::steadyMs() - started < shutdownWaitLimitMs_)
            platform::sleepMs(kPollMs);
    }
    // This also ends the method for a machine that was off or gone from the start, before any
    // turn-off is sent.
    if (endedOff(machine))
        return true;
    if (requested)
        LOG_WARN("vm %s did not shut down within %d seconds; turning it off\n", machine->name,
                 shutdownWaitLimitMs_ / 1000);
    // The result is not used: the state is read again after the pause, and that reading decides.
    stopVirtualMachine(machine);
    platform::sleepMs(kAfterTurnOffMs);
    return endedOff(machine);
}

// Deletes the machine after making sure it is not running. Unlike a state change, a machine that
// is not found gives false here.
bool HypervManagementService::removeVirtualMachine(const std::shared_ptr<VirtualMachine>& machine)
{
    if (!connected || !machine)
        return false;
    auto service = getManagementService();
    if (!service) {
        LOG_WARN("Couldn't retrieve VirtualSystemManagementService instance\n");
        return false;
    }
    auto computerSystem = findComputerSystem(machine->name, machine->uuid);
    if (!computerSystem) {
        LOG_WARN("Couldn't retrieve Virtual machine with name: %s\n", machine->name);
        return false;
    }
    // Only a running machine is shut down first. The right side is not evaluated for any other
    // state, and those go straight on to the removal.
    if (computerSystem->getUInt16Property(names::kEnabledState) == kStateRunning && !shutdownVirtualMachine(machine)) {
        LOG_WARN("removeVirtualMachine: vm %s(%s) is still running; it is not removed\n", machine->name, machine->uuid);
        return false;
    }
    // The method and its parameter are named differently in the two namespaces and have to be
    // chosen together.
    const char* method = useV2Namespace ? names::kDestroySystem : names::kDestroyVirtualSystem;
    const char* parameter = useV2Namespace ? names::kAffectedSystem : names::kComputerSystemParameter;
    auto in = requestor->getMethodInParameters(names::kVirtualSystemManagementService, method);
    // The shutdown above may have taken a while, so the machine is read again; if it has gone in
    // the meantime, the removal stops here.
    auto current = requestor->getInstance(computerSystem->getRelPath(), 0);
    if (!in || !current) {
        LOG_WARN("removeVirtualMachine: cannot prepare %s for vm %s\n", method, machine->name);
        return false;
    }
    if (in->putString(parameter, current->getRelPath()) != 0)
        return false;
    std::shared_ptr<WmiInstance> out;
    // The method belongs to the management service, so it runs on the service's path, and the
    // machine is passed as a parameter holding its path.
    platform::HRESULT hr = requestor->execMethod(service->getRelPath(), method, in, out);
    if (!platform::succeeded(hr)) {
        LOG_WARN("CCould not execute method. Error code = 0x%x\n", static_cast<uint32_t>(hr));
        return false;
    }
    // The removal may go on as a job, so true is returned only once the method reports 0 or its
    // job has completed.
    return methodSucceeded(out, method, machine->name);
}
