#pragma once
// Phase 9 of an in-place restore of an out-of-band backup: once phase 8 has taken the live volumes out of use,
// every restore service copies the data from the mapped staging volumes onto them and then restores its
// applications. The state answers restore-mount, with the mounted map when all went well, and waits for the
// appliance's restore-unmount, after which the live volumes are remounted and the staging volumes unmounted.
#include "hostagents/zurozira/jobs/restore/restore_state.h"

#include <cstdint>
#include <string>

class RestoreLiveVolumes : public RestoreState {
public:
    explicit RestoreLiveVolumes(RestoreController& controller);

    // Runs for an in-place restore of an out-of-band backup only.
    ExecutionResult newResult() override;
    // Waiting for restore-unmount once the OK reply went; else failed with kErrorConnectionLost when the reply did
    // not go, or with 1 (the reply carries the real code).
    ExecutionResult execute() override;
    // The appliance's restore-unmount, whatever its attributes; anything else fails the job.
    void onInput(Messenger& messenger, const std::string& text, uint32_t code, uint32_t type) override;

protected:
    // Every service copies its staging volumes onto its live volumes; 0, the first refusal or the services'
    // failure.
    virtual int restoreVolumes();
    // Every service restores its applications; 0, the first refusal or the services' failure.
    virtual int restoreApplications();
    // Sends restore-mount with the code, and with the mounted map when it is 0 (a map that cannot be built fails
    // the reply with its code). 0 when the reply went with code 0, kErrorConnectionLost when it did not go, else
    // 1.
    virtual int sendReply(int code);
};
