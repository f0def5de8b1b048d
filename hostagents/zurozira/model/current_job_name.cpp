/*
 * Takes the job name from the calling thread's current session, if any.
 */
#include "hostagents/zurozira/model/current_job_name.h"

#include "hostagents/zurozira/session/session_context.h"

std::string getCurrentJobName()
{
    SessionContext* session = SessionContext::getCurrent();
    return session ? session->getJobName() : std::string();
}
