#pragma once
// Phase 13: the job's final reply, with the mounted volumes and the configuration files.
#include "hostagents/zurozira/jobs/restore/restore_state.h"

class ProcessRestoreStatus : public RestoreState {
public:
    explicit ProcessRestoreStatus(RestoreController& controller);

    // Runs for every job but a file restore and a recover-files job.
    ExecutionResult newResult() override;
};
