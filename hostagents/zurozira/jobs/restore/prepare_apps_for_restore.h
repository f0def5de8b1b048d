#pragma once
// Phase 5: every restore service prepares its applications for the restore or mount, as its connector sees fit.
// Nothing is sent when they succeed; a failure answers the request the job is serving ("restore-mount",
// "restore-unmount", "restore-file-start") and fails the job with 1, the reply carrying the real code (with
// kErrorConnectionLost when the reply did not go).
#include "hostagents/zurozira/jobs/restore/restore_state.h"

class PrepareAppsForRestore : public RestoreState {
public:
    explicit PrepareAppsForRestore(RestoreController& controller);

    ExecutionResult execute() override;

protected:
    // 0, or the first refusal to queue (5042), or the services' failure.
    virtual int prepareApplications();
    // With a code other than 0, sends the failure reply and answers 1, or kErrorConnectionLost when it did not go;
    // with 0 sends nothing and answers 0.
    virtual int sendFailureResponse(int code);
};
