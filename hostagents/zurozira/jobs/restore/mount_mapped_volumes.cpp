#include "hostagents/zurozira/jobs/restore/mount_mapped_volumes.h"

#include "hostagents/zurozira/jobs/restore/restore_controller.h"

MountMappedVolumes::MountMappedVolumes(RestoreController& controller) : RestoreState(controller, "MountMappedVolumes")
{}

ExecutionResult MountMappedVolumes::newResult()
{
    const RestoreController& job = restoreController();
    return job.getOperationType() == RestoreController::Mount || job.isOutOfBandRestore() ? runs() : passes();
}
