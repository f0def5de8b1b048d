#pragma once
// Phase 10: brings the live volumes of an in-place restore back.
#include "hostagents/zurozira/jobs/restore/restore_state.h"

class RemountLiveVolumes : public RestoreState {
public:
    explicit RemountLiveVolumes(RestoreController& controller);

    // Runs for an in-place restore only.
    ExecutionResult newResult() override;
};
