#include "hostagents/zurozira/jobs/restore/restore_job_registration.h"

#include "hostagents/zurozira/constants/job_names.h"
#include "hostagents/zurozira/jobs/restore/restore_controller.h"
#include "hostagents/zurozira/jobs/restore/restore_start_up_tasks.h"
#include "hostagents/zurozira/session/dispatch_registry.h"

#include <memory>

void registerRestoreJob()
{
    // No job runs yet: a saved set without every request and the reply is what a mount left that was refused,
    // failed or ended with its link or the agent, and no remount can come of it.
    removeUnremountableLeftovers();
    DispatchRegistry::instance().registerController(JobProtocolNames::kRootRestoreInit,
                                                    [](SessionContext& session) -> std::unique_ptr<BaseController> {
                                                        return std::make_unique<RestoreController>(session);
                                                    });
    installRestoreStartUpTasks();
}
