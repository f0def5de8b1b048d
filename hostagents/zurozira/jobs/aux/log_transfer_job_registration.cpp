/*
 * Ties the log transfer request name to a factory that makes a new controller for the session it
 * is given and hands over ownership, so each request starts with fresh options and phase.
 */
#include "hostagents/zurozira/jobs/aux/log_transfer_job_registration.h"

#include "hostagents/zurozira/constants/job_names.h"
#include "hostagents/zurozira/jobs/aux/log_transfer_controller.h"
#include "hostagents/zurozira/session/dispatch_registry.h"

#include <memory>

void registerLogTransferJob()
{
    DispatchRegistry::instance().registerController(JobProtocolNames::kRootLogTransferStart,
                                                    [](SessionContext& session) -> std::unique_ptr<BaseController> {
                                                        return std::make_unique<LogTransferController>(session);
                                                    });
}
