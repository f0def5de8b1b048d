#include "hostagents/zurozira/jobs/restore/restore_live_volumes.h"

#include "hostagents/zurozira/jobs/restore/restore_controller.h"

RestoreLiveVolumes::RestoreLiveVolumes(RestoreController& controller) : RestoreState(controller, "RestoreLiveVolumes")
{}

ExecutionResult RestoreLiveVolumes::newResult() { return restoreController().isOutOfBandRestore() ? runs() : passes(); }
