#pragma once
// Phase 11: unmounts the applications mounted from the mapped volumes, then the mapped volumes themselves. It is
// also the clean-up phase of a job that failed earlier and cleans up on failure.
#include "hostagents/zurozira/jobs/restore/restore_state.h"

class UnmountMappedVolumes : public RestoreState {
public:
    explicit UnmountMappedVolumes(RestoreController& controller);

    // The entry check, told whether the job has failed already: runs for an in-place restore of an out-of-band
    // backup, for an unmount, and for a mount into restore locations of a backup that is not a log backup, or a
    // mount that has failed.
    virtual ExecutionResult shouldRun(bool jobFailed);
    // shouldRun for a job that has not failed.
    ExecutionResult newResult() override { return shouldRun(false); }
};
