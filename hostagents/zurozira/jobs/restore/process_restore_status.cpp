#include "hostagents/zurozira/jobs/restore/process_restore_status.h"

#include "hostagents/zurozira/jobs/restore/restore_controller.h"

ProcessRestoreStatus::ProcessRestoreStatus(RestoreController& controller)
    : RestoreState(controller, "ProcessRestoreStatus")
{}

ExecutionResult ProcessRestoreStatus::newResult() { return restoreController().isFileJob() ? passes() : runs(); }
