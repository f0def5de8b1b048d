#pragma once
// Phase 7: mounts the staging volumes the appliance mapped to the host, and the applications on them.
#include "hostagents/zurozira/jobs/restore/restore_state.h"

class MountMappedVolumes : public RestoreState {
public:
    explicit MountMappedVolumes(RestoreController& controller);

    // Runs for a mount, and for an in-place restore of an out-of-band backup.
    ExecutionResult newResult() override;
};
