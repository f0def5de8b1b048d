#pragma once
// What every state of a backup job shares: its controller, the three kinds of result it hands the controller, and
// one step run on every backup service of the job.
//
// Results: waiting (the phase stays current until the state reports again), phase done (the controller moves on),
// failed (the job keeps the code and goes to its cleanup phase).
#include "hostagents/zurozira/services/backup_service.h"
#include "hostagents/zurozira/session/base_agent_state.h"

#include <functional>

class BackupController;

class BackupState : public BaseAgentState {
public:
    explicit BackupState(BackupController& controller);

    // An empty result: the state is to run.
    ExecutionResult newResult() override { return ExecutionResult(); }

    BackupController& backupController() const { return *backup_; }

    static ExecutionResult waiting() { return ExecutionResult(); }
    static ExecutionResult phaseDone() { return ExecutionResult(ExecutionResult::kStatusSuccess, 0); }
    static ExecutionResult failed(int code) { return ExecutionResult(ExecutionResult::kStatusFailed, code); }

protected:
    // One service's entry point, given a new future of the step.
    using EntryPoint = std::function<int(BackupService& service, const BackupService::Started& started)>;

    // What a step does with an entry point that refuses its request.
    enum class OnRefusal {
        // No further service is called and nothing is waited for: the step answers the refusal.
        kStop,
        // The other services are still called and waited for; the wait's failure, else the last refusal, is the
        // answer. For the steps that undo or finish what the job did.
        kGoOn,
    };

    // Calls the entry point of every service of the job in order, then waits for the calls (heartbeats and
    // progress to the appliance meanwhile). 0, the first failed call's code or a refusal's code (per onRefusal).
    // refusedLine ("... returned %d") is logged for a refusal and failedLine ("... err %d") for a failed wait, at
    // WARN, when given.
    // With oneAtATime each call is waited for before the next service is called: for a step whose services share
    // what the job hands them (adding applications, where a service may rewrite the job's item list), so that no
    // two services use it at once. Every service is still called; the first failed wait is the answer.
    int runOnEveryService(const EntryPoint& entryPoint, OnRefusal onRefusal, const char* refusedLine,
                          const char* failedLine, bool oneAtATime = false);

private:
    BackupController* backup_;
};
