#pragma once
// Phase 8: takes the live volumes of an in-place restore offline.
#include "hostagents/zurozira/jobs/restore/restore_state.h"

class UnmountLiveVolumes : public RestoreState {
public:
    explicit UnmountLiveVolumes(RestoreController& controller);

    // Runs for an in-place restore only.
    ExecutionResult newResult() override;
};
