#pragma once
// Phase 8: takes the live volumes of an in-place restore out of use through every restore service.
//
// Out-of-band, the agent copies the data back itself in the next phase: a good unmount goes on without a word, a
// failed one is answered with restore-unmount "failed". In-band, the appliance writes the data back: the services
// also export the live volumes, the state answers restore-unmount and waits for the appliance's restore-mount,
// which says the data is back and carries the restore options and the log-mount volumes the services remount with
// in phase 10.
#include "hostagents/zurozira/jobs/restore/restore_state.h"

#include <cstdint>
#include <string>
#include <vector>

class XmlCommand;

class UnmountLiveVolumes : public RestoreState {
public:
    explicit UnmountLiveVolumes(RestoreController& controller);

    // Runs for an in-place restore only.
    ExecutionResult newResult() override;
    // Out-of-band: phase done, or failed once the failure reply was due. In-band: waiting for restore-mount once
    // the OK reply went, else failed. A failure is kErrorConnectionLost when the reply did not go, else 1 (the
    // reply carries the real code).
    ExecutionResult execute() override;
    // The appliance's restore-mount: its restore options and log-mount volumes go to every service. Anything else
    // fails the job and leaves the services as they were.
    void onInput(Messenger& messenger, const std::string& text, uint32_t code, uint32_t type) override;
    void onSessionClosed(Messenger& messenger) override;

    // The "vol"s of the first "app" of the first "applications" of every "logmountmap" child of the request,
    // serialised, in document order.
    static std::vector<std::string> logMountVolumes(XmlCommand& request);

protected:
    // Every service unmounts its live volumes; 0, the first refusal or the services' failure.
    virtual int unmountVolumes();
    // Every service exports its live volumes; 0, the first refusal or the services' failure.
    virtual int exportVolumes();
    // Sends restore-unmount with the code; 0 when the code is 0 and the reply went, kErrorConnectionLost when it
    // did not go, else 1.
    virtual int sendReply(int code);
};
