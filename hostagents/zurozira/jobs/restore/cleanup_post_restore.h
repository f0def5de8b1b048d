#pragma once
// Phase 12: the services' clean-up after the restore.
#include "hostagents/zurozira/jobs/restore/restore_state.h"

class CleanupPostRestore : public RestoreState {
public:
    explicit CleanupPostRestore(RestoreController& controller);

    // Runs for every job but a file restore and a recover-files job.
    ExecutionResult newResult() override;
};
