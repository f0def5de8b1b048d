/*
 * Lets the phase run without testing the job's kind, so its log line precedes an execute() that
 * completes at once.
 */
#include "hostagents/zurozira/jobs/restore/restore_pre_cleanup.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/restore/restore_controller.h"

RestorePreCleanup::RestorePreCleanup(RestoreController& controller) : RestoreState(controller, "RestorePreCleanup") {}

ExecutionResult RestorePreCleanup::newResult()
{
    LOG_INFO("RestorePreCleanup: need to cleanup");
    return runs();
}
