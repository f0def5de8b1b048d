#pragma once
// The five steps of a hypervisor-mount job, one per kind of operation, and the taking back of a mount that the
// appliance never heard of. Each hands its work to every hypervisor mount service of the job, on the services' own
// threads, and waits for all of them; only the step of the request's kind runs, the others pass.
#include "hostagents/zurozira/session/base_agent_state.h"

#include <ace/Future.h>

#include <cstdint>

class ExecutionContext;
class HypervisorMountController;
class HypervisorMountService;

class HypervisorMountState : public BaseAgentState {
public:
    // "Encountered unsupported command": no connector of this host offers the service that would do the work.
    static constexpr int kErrorNoService = 5002;

    // The texts of one step's log lines.
    struct Lines {
        const char* initializing; // INFO, as the step begins
        const char* failed;       // WARN, followed by ", err" and the code
    };

    HypervisorMountState(HypervisorMountController& controller, int32_t kind, Lines lines);

    // Runs (unset) for the request's kind of operation; passes (success) for any other.
    ExecutionResult newResult() override;
    // action(): a failed result with its code, or success (the job goes on).
    ExecutionResult execute() override;

protected:
    // Whether the step does work that only a service can do: without one it fails rather than answer for work
    // never done. Listing a machine's disks goes on without any, and lists none.
    virtual bool needsService() const { return true; }
    // Queues the step's call on one service with the future to set; 0 or the code of the refusal.
    virtual int queue(HypervisorMountService& service, const ACE_Future<ExecutionContext>& started) = 0;
    // After every call succeeded.
    virtual void afterCalls() {}

    HypervisorMountController& mountController() { return controller_; }

private:
    // The step's work: a heartbeat, the call queued on every service, and the wait for all; 0 or a code.
    int action();

    HypervisorMountController& controller_;
    int32_t kind_;
    Lines lines_;
};

class HypervisorMountVolumes : public HypervisorMountState {
public:
    explicit HypervisorMountVolumes(HypervisorMountController& controller);

protected:
    int queue(HypervisorMountService& service, const ACE_Future<ExecutionContext>& started) override;
};

class HypervisorAddRdmLuns : public HypervisorMountState {
public:
    explicit HypervisorAddRdmLuns(HypervisorMountController& controller);

protected:
    int queue(HypervisorMountService& service, const ACE_Future<ExecutionContext>& started) override;
};

class HypervisorRemoveRdmLuns : public HypervisorMountState {
public:
    explicit HypervisorRemoveRdmLuns(HypervisorMountController& controller);

protected:
    int queue(HypervisorMountService& service, const ACE_Future<ExecutionContext>& started) override;
};

class HypervisorRemoveVm : public HypervisorMountState {
public:
    explicit HypervisorRemoveVm(HypervisorMountController& controller);

protected:
    int queue(HypervisorMountService& service, const ACE_Future<ExecutionContext>& started) override;
};

class HypervisorGetVmDisks : public HypervisorMountState {
public:
    explicit HypervisorGetVmDisks(HypervisorMountController& controller);

protected:
    bool needsService() const override { return false; }
    int queue(HypervisorMountService& service, const ACE_Future<ExecutionContext>& started) override;
    // The job's disks followed by every service's, in service order; with parentdisk each by its last parent file.
    void afterCalls() override;
};

// Not a step of the table: at the end of a job that failed after its mount step ran, every service takes back a mount
// or clone it made in full, since the appliance, never told of it, would never unmount it (the service knows
// whether it made one).
class HypervisorUndoMount : public HypervisorMountState {
public:
    explicit HypervisorUndoMount(HypervisorMountController& controller);

protected:
    bool needsService() const override { return false; }
    int queue(HypervisorMountService& service, const ACE_Future<ExecutionContext>& started) override;
};
