#include "hostagents/zurozira/jobs/restore/unmount_live_volumes.h"

#include "hostagents/zurozira/jobs/restore/restore_controller.h"

UnmountLiveVolumes::UnmountLiveVolumes(RestoreController& controller) : RestoreState(controller, "UnmountLiveVolumes")
{}

ExecutionResult UnmountLiveVolumes::newResult()
{
    return restoreController().getOperationType() == RestoreController::Restore ? runs() : passes();
}
