#include "hostagents/zurozira/jobs/restore/remount_live_volumes.h"

#include "hostagents/zurozira/jobs/restore/restore_controller.h"

RemountLiveVolumes::RemountLiveVolumes(RestoreController& controller) : RestoreState(controller, "RemountLiveVolumes")
{}

ExecutionResult RemountLiveVolumes::newResult()
{
    return restoreController().getOperationType() == RestoreController::Restore ? runs() : passes();
}
