#include "hostagents/zurozira/jobs/restore/unmount_mapped_volumes.h"

#include "hostagents/zurozira/jobs/restore/restore_controller.h"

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
