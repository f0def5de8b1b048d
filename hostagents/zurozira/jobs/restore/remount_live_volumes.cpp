/*
 * Brings the live volumes back after a Restore by having the restore services import and then
 * mount them. The data movement mode decides whether the import runs and how a failed mount is
 * told: out-of-band its code fails the phase directly, in the other modes a restore-mount reply
 * carries it first.
 */
#include "hostagents/zurozira/jobs/restore/remount_live_volumes.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/restore/restore_controller.h"
#include "hostagents/zurozira/jobs/restore/restore_reply.h"

#include <ace/Future.h>

RemountLiveVolumes::RemountLiveVolumes(RestoreController& controller) : RestoreState(controller, "RemountLiveVolumes")
{}

// Other operations, such as Mount or Unmount, pass through this phase without running it.
ExecutionResult RemountLiveVolumes::newResult()
{
    return restoreController().getOperationType() == RestoreController::Restore ? runs() : passes();
}

ExecutionResult RemountLiveVolumes::execute()
{
    const int32_t mode = restoreController().getDataMovementMode();
    // A volume that does not come back in is one the remount then reports; the others are still worth mounting.
    if (mode == RestoreController::InBand)
        importVolumes();
    const int code = remountVolumes();
    // Out-of-band the job fails with the mount's own code and this phase sends no reply.
    if (mode == RestoreController::OutOfBand)
        return code != 0 ? failed(code) : phaseDone();
    const int result = sendFailureResponse(code);
    return result != 0 ? failed(result) : phaseDone();
}

int RemountLiveVolumes::importVolumes()
{
    LOG_INFO("%s: importing live volumes after restore", "RemountLiveVolumes::importVolumes");
    return runOnEveryService(
        [](RestoreService& service, ACE_Future<ExecutionContext>& started) {
            return service.importLiveVolumes(started);
        },
        "RemountLiveVolumes::importVolumes: Failed to import live volumes post restore, err %d",
        "RemountLiveVolumes::importVolumes: Failed to import live volumes post restore, err %d");
}

int RemountLiveVolumes::remountVolumes()
{
    LOG_INFO("RemountLiveVolumes: remounting live volumes after restore");
    return runOnEveryService(
        [](RestoreService& service, ACE_Future<ExecutionContext>& started) {
            return service.mountLiveVolumes(started);
        },
        nullptr, "RemountLiveVolumes: Failed to remount live volumes post restore, err %d");
}

// Zero sends nothing, since the answer to a successful job is left to ProcessRestoreStatus. With a
// mount code of 12 the reply carries 12, and the job then fails with 1 if it went out.
int RemountLiveVolumes::sendFailureResponse(int code)
{
    if (code == 0)
        return 0;
    // A reply that does not go takes the link offline, and the job fails with the lost link; else with 1.
    const int sent =
        sendRestoreReply(restoreController(), "restore-mount", code, "RemountLiveVolumes", "failure XML response");
    return sent != 0 ? sent : 1;
}
