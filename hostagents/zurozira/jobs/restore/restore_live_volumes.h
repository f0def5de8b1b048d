#pragma once
// Phase 9: copies an out-of-band backup from the staging volumes onto the live volumes.
#include "hostagents/zurozira/jobs/restore/restore_state.h"

class RestoreLiveVolumes : public RestoreState {
public:
    explicit RestoreLiveVolumes(RestoreController& controller);

    // Runs for an in-place restore of an out-of-band backup only.
    ExecutionResult newResult() override;
};
