#pragma once
// Phase 7: every restore service mounts the staging volumes that the appliance mapped to the host and then, except
// in an in-place restore of an out-of-band backup (whose applications the later phases restore), the applications
// on them; the state totals the bytes the services copied.
//
// One kind of job gets its answer here: a mount into restore locations of a backup that is not a log backup. It
// answers restore-mount with the statistics and the mounted map and waits for the appliance's restore-unmount,
// after which the unmount phases run. Every other job hears from this state only when it fails; its final reply
// comes at the end of the job.
#include "hostagents/zurozira/jobs/restore/restore_state.h"

#include <cstdint>
#include <string>

class MountMappedVolumes : public RestoreState {
public:
    // The next request is empty.
    static constexpr int32_t kErrorEmptyRequest = 5001;
    // The next request is not restore-unmount (or not XML): "Talvoro Connector: Encountered malformed mount
    // command".
    static constexpr int32_t kErrorMalformedCommand = 5028;
    // As many counters as a service keeps.
    static constexpr int kStatisticCount = 64;

    explicit MountMappedVolumes(RestoreController& controller);

    // Runs for a mount, and for an in-place restore of an out-of-band backup.
    ExecutionResult newResult() override;
    // The mounts and the reply: waiting for restore-unmount (the job that waits, once its reply went), phase done,
    // or failed: with kErrorConnectionLost when the reply did not go (a mount's OK reply lost marks the mount
    // unreported, see RestoreController::setMountReplyLost), else with 1 when a failure reply was due (the reply
    // carries the real code).
    ExecutionResult execute() override;
    // The appliance's restore-unmount, whatever its attributes; anything else fails the job.
    void onInput(Messenger& messenger, const std::string& text, uint32_t code, uint32_t type) override;

    // The state's total of a counter (only the bytes copied are ever added to).
    uint64_t statistic(int32_t id) const;

protected:
    // Every service mounts its mapped volumes; 0, the first refusal or the services' failure.
    virtual int mountVolumes();
    // Every service mounts its applications with its own copy of the job's disk maps and, once all succeeded, its
    // bytes copied are added to the state's; 0, the first refusal or the services' failure.
    virtual int mountApplications();
    // Sends the reply that the code calls for: the full one (statistics and, on success, the mounted map) to the
    // job that waits, the failure form to any other, none to another job that succeeded. 0 when no reply was due
    // or the reply went with code 0, kErrorConnectionLost when it did not go, else 1.
    virtual int PrepareRestoreTargets(int code);

private:
    // A mount into restore locations of a backup that is not a log backup.
    bool waitsForUnmount() const;

    uint64_t statistics_[kStatisticCount] = {};
};
