#include "hostagents/zurozira/jobs/restore/restore_job_registration.h"

#include "hostagents/zurozira/constants/job_names.h"
#include "hostagents/zurozira/jobs/restore/restore_controller.h"
#include "hostagents/zurozira/jobs/restore/restore_start_up_tasks.h"
#include "hostagents/zurozira/session/dispatch_registry.h"
#include "hostagents/zurozira/session/job_files.h"

#include <memory>

void registerRestoreJob()
{
    // No job runs yet: a restore-init saved without any later request of its image is what a mount left that was
    // refused or ended with the agent, and no remount can come of it.
    removeLoneSavedRestoreInits();
    DispatchRegistry::instance().registerController(JobProtocolNames::kRootRestoreInit,
                                                    [](SessionContext& session) -> std::unique_ptr<BaseController> {
                                                        return std::make_unique<RestoreController>(session);
                                                    });
    installRestoreStartUpTasks();
}
