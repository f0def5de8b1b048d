#include "hostagents/zurozira/jobs/restore/unmount_mapped_volumes.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/restore/restore_controller.h"
#include "hostagents/zurozira/jobs/restore/restore_reply.h"

#include <ace/Future.h>

#include <memory>

UnmountMappedVolumes::UnmountMappedVolumes(RestoreController& controller)
    : RestoreState(controller, "UnmountMappedVolumes")
{}

ExecutionResult UnmountMappedVolumes::shouldRun(bool jobFailed)
{
    const RestoreController& job = restoreController();
    switch (job.getOperationType()) {
    case RestoreController::Restore: return job.isOutOfBandRestore() ? runs() : passes();
    case RestoreController::Unmount: return runs();
    case RestoreController::Mount:
        return (job.getRestoreLocations().isSet() && !job.isLogBackup()) || jobFailed ? runs() : passes();
    default: return passes();
    }
}

ExecutionResult UnmountMappedVolumes::execute()
{
    const RestoreController& job = restoreController();
    int code = unmountApplications();
    // Volumes under applications still mounted stay as they are, but for the clean-up of a mount that failed: what
    // runs there is the failed mount's own, and a failed mount leaves nothing mounted.
    const bool failedMount =
        job.getOperationType() == RestoreController::Mount && job.getExecutionResult().isFailed();
    if (code == 0 || failedMount) {
        const int volumes = unmountVolumes();
        if (code == 0)
            code = volumes;
    }
    if (code == 0)
        restoreController().imageUnmounted();
    // The job goes on at once either way: nothing here waits for the appliance.
    const int answered = sendReply(code);
    return answered != 0 ? failed(answered) : phaseDone();
}

int UnmountMappedVolumes::unmountApplications()
{
    const RestoreController& job = restoreController();
    // Those applications went to their own places, not onto the mapped volumes.
    if (job.isOutOfBandRestore() ||
        (job.getOperationType() == RestoreController::Mount && job.getRestoreLocations().isSet()))
        return 0;
    LOG_INFO("UnmountMappedVolumes: unmounting mapped applications");
    return runOnEveryService(
        [](RestoreService& service, ACE_Future<ExecutionContext>& started) {
            return service.unmountMappedApplications(started);
        },
        nullptr, "UnmountMappedVolumes: Failed to unmount mapped volumes , err %d");
}

int UnmountMappedVolumes::unmountVolumes()
{
    LOG_INFO("UnmountMappedVolumes: unmounting mapped volumes");
    return runOnEveryService(
        [](RestoreService& service, ACE_Future<ExecutionContext>& started) {
            return service.unmountMappedVolumes(started);
        },
        nullptr, "UnmountMappedVolumes: Failed to unmount mapped volumes , err %d");
}

int UnmountMappedVolumes::sendReply(int code)
{
    RestoreController& job = restoreController();
    const ExecutionResult jobResult = job.getExecutionResult();
    if (jobResult.isFailed())
        code = jobResult.getErrorCode();
    if (code == 0)
        return 0;
    XmlCommand reply(job.getOperationType() == RestoreController::Unmount ? "restore-unmount" : "restore-mount");
    fillRestoreReply(reply, job, code);
    for (const std::unique_ptr<RestoreService>& service : job.getProviderServices()) {
        if (service->getRebalanceCompleted()) {
            reply.setAttribute("rebalancecompleted", "yes");
            break;
        }
    }
    // A reply that does not go takes the link offline, and the job fails with the lost link; else with 1.
    const int sent = sendRestoreElement(job, reply, "UnmountMappedVolumes");
    return sent != 0 ? sent : 1;
}
