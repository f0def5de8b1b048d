#pragma once
// Phase 10: brings the live volumes of an in-place restore back once their data is restored. In-band, every
// restore service first imports its live volumes again (the appliance had them exported); then every service
// mounts them. The state never waits for the appliance: in-band it answers restore-mount when the remount failed;
// out-of-band it never answers, the clean-up phase does.
#include "hostagents/zurozira/jobs/restore/restore_state.h"

class RemountLiveVolumes : public RestoreState {
public:
    explicit RemountLiveVolumes(RestoreController& controller);

    // Runs for an in-place restore only.
    ExecutionResult newResult() override;
    // Phase done, or failed: out-of-band with the remount's code, in-band with 1 once the failure reply was due
    // (kErrorConnectionLost when it did not go).
    ExecutionResult execute() override;

protected:
    // Every service mounts its live volumes; 0, the first refusal or the services' failure.
    virtual int remountVolumes();
    // Every service imports its live volumes; 0, the first refusal or the services' failure.
    virtual int importVolumes();
    // Sends restore-mount "failed" with the code and answers 1, or kErrorConnectionLost when it did not go; nothing
    // and 0 for code 0.
    virtual int sendFailureResponse(int code);
};
