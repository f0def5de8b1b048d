#pragma once
// Phase 2: the clean-up before a restore. It only logs; it changes nothing on the host.
#include "hostagents/zurozira/jobs/restore/restore_state.h"

class RestorePreCleanup : public RestoreState {
public:
    explicit RestorePreCleanup(RestoreController& controller);

    // Runs in every job, after saying so in the log.
    ExecutionResult newResult() override;
    // Nothing to do: the phase is done and the job goes on.
    ExecutionResult execute() override { return phaseDone(); }
};
