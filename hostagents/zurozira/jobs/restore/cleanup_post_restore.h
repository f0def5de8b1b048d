#pragma once
// Phase 12: the services finish their applications once the restore is over. A mount first gives up the mount
// points the disk manager reserved for the job (the middle part of a multi-restore keeps them for the parts to
// come). The appliance hears of this phase only when it fails.
#include "hostagents/zurozira/jobs/restore/restore_state.h"

class CleanupPostRestore : public RestoreState {
public:
    explicit CleanupPostRestore(RestoreController& controller);

    // Runs for every job but a file restore and a recover-files job.
    ExecutionResult newResult() override;
    // A failure is answered and fails the job with 1 (kErrorConnectionLost when the reply did not go).
    ExecutionResult execute() override;

    // The release of the mount points and every service's post-restore step; 0 or the first failure's code.
    virtual int postRestore();
    // Given a code (not 0), answers the appliance's last request ("restore-unmount" for an unmount, else
    // "restore-mount") with the failure and gives 1, or kErrorConnectionLost when the reply did not go; given 0,
    // sends nothing and gives 0.
    virtual int sendFailureResponse(int code);
};
