#include "hostagents/zurozira/jobs/restore/restore_state.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/restore/restore_controller.h"

RestoreState::RestoreState(RestoreController& controller, const char* name)
    : BaseAgentState(controller), restore_(&controller), name_(name)
{}

ExecutionResult RestoreState::execute()
{
    LOG_WARN("%s: not available in this build, failing the job with %d", name_, kErrorNotCarried);
    return failed(kErrorNotCarried);
}
