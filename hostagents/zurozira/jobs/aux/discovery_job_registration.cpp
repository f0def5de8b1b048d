/*
 * Maps the root discover job name to a factory in the process-wide dispatch registry; each call of
 * the factory builds a new DiscoveryController on the session it is given and passes ownership to
 * the caller.
 */
#include "hostagents/zurozira/jobs/aux/discovery_job_registration.h"

#include "hostagents/zurozira/constants/job_names.h"
#include "hostagents/zurozira/jobs/aux/discovery_controller.h"
#include "hostagents/zurozira/session/dispatch_registry.h"

#include <memory>

void registerDiscoveryJob()
{
    DispatchRegistry::instance().registerController(JobProtocolNames::kRootDiscover,
                                                    [](SessionContext& session) -> std::unique_ptr<BaseController> {
                                                        return std::make_unique<DiscoveryController>(session);
                                                    });
}
