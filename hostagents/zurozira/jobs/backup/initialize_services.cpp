#include "hostagents/zurozira/jobs/backup/initialize_services.h"

#include "hostagents/zurozira/core/talvoro_logger.h"

ExecutionResult InitializeServices::execute()
{
    LOG_INFO("InitializeServices: Initializing provider services with application details of the job");
    return phaseDone();
}
