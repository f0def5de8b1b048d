/*
 * Has every restore service prepare its applications and ends the phase when all succeed.
 * Otherwise the first error code travels from prepareApplications() through execute() to
 * sendFailureResponse(), which puts it in the reply and gives back the code the job ends with.
 */
#include "hostagents/zurozira/jobs/restore/prepare_apps_for_restore.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/restore/restore_controller.h"
#include "hostagents/zurozira/jobs/restore/restore_reply.h"

#include <ace/Future.h>

PrepareAppsForRestore::PrepareAppsForRestore(RestoreController& controller)
    : RestoreState(controller, "PrepareAppsForRestore")
{}

ExecutionResult PrepareAppsForRestore::execute()
{
    const int code = prepareApplications();
    if (code == 0)
        return phaseDone();
    // The reply carries the real code; the job ends with 1, or with the lost link when the reply did not go.
    return failed(sendFailureResponse(code));
}

int PrepareAppsForRestore::prepareApplications()
{
    LOG_INFO("PrepareAppsForRestore: Preparing applications for the Restore");
    return runOnEveryService(
        [](RestoreService& service, ACE_Future<ExecutionContext>& started) {
            return service.prepareApplicationsForRestore(started);
        },
        nullptr, "PrepareAppsForRestore: Failed to prepare applications for restore, err %d");
}

int PrepareAppsForRestore::sendFailureResponse(int code)
{
    if (code == 0)
        return 0;
    RestoreController& job = restoreController();
    // PrepareVolumeSets::onInput() stores this name when it accepts a request, so that the failure
    // is sent under the name of the request it answers.
    const int sent = sendRestoreReply(job, job.getCurrentRequestName(), code, "PrepareAppsForRestore");
    return sent != 0 ? sent : 1;
}
