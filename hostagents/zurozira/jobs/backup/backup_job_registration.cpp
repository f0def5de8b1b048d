/*
 * Ties the backup-start request name to a factory that builds a new BackupController on the
 * requesting session; the unique_ptr it returns hands ownership of the controller to the caller of
 * the factory.
 */
#include "hostagents/zurozira/jobs/backup/backup_job_registration.h"

#include "hostagents/zurozira/constants/job_names.h"
#include "hostagents/zurozira/jobs/backup/backup_controller.h"
#include "hostagents/zurozira/session/dispatch_registry.h"

#include <memory>

void registerBackupJob()
{
    DispatchRegistry::instance().registerController(JobProtocolNames::kRootBackupStart,
                                                    [](SessionContext& session) -> std::unique_ptr<BaseController> {
                                                        return std::make_unique<BackupController>(session);
                                                    });
}
