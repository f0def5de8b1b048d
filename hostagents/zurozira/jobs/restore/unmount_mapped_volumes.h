#pragma once
// Phase 11: unmounts the applications mounted from the mapped volumes, then the mapped volumes themselves. It is
// also the clean-up phase of a job that failed earlier and cleans up on failure, so it answers the appliance for
// such a job too. It never waits for the appliance: it answers only when something failed, and the job goes on.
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
    // The unmounts (the volumes only when the applications went, but always in the clean-up of a failed mount) and,
    // when they or the job failed, the failure reply: phase done, or failed once a failure reply was due (one that
    // the job had answered already is not sent again): with 1, or kErrorConnectionLost when it did not go.
    ExecutionResult execute() override;

protected:
    // Every service unmounts the applications it mounted from the mapped volumes; 0 at once when the applications
    // were restored to their own places instead. 0, the first refusal or the services' failure.
    virtual int unmountApplications();
    // Every service unmounts its mapped volumes; 0, the first refusal or the services' failure.
    virtual int unmountVolumes();
    // A job that failed already answers with its own code whatever the code given. 0 when the code (so the job)
    // is 0 and nothing was sent, else 1 once the failure reply was built and went (or was answered already), or
    // kErrorConnectionLost when it did not go.
    virtual int sendReply(int code);
};
