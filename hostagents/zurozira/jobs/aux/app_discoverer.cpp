#include "hostagents/zurozira/jobs/aux/app_discoverer.h"

#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/services/discovery_service.h"
#include "hostagents/zurozira/session/async_event_completion_callback.h"

#include <memory>

ExecutionResult AppDiscoverer::execute()
{
    if (discoveryController().isAppDiscoveryDisabled())
        return done();
    return discoverApplications();
}

int AppDiscoverer::depthOf(int level)
{
    switch (level) {
    case kDiscoveryLevelWide:
    case kDiscoveryLevelDeep:
    case kDiscoveryLevelAppVols: return level;
    default: return kDiscoveryLevelAuthenticate;
    }
}

AppDiscoverer::RequestAttributes AppDiscoverer::getRequestAttributes(const std::string& request)
{
    RequestAttributes attributes;
    attributes.options = request;
    if (request.empty())
        return attributes;
    XmlCommand root;
    root.parse(request);
    attributes.name = root.getAttribute("name");
    attributes.type = root.getAttribute("type");
    attributes.path = root.getAttribute("path");
    return attributes;
}

ExecutionResult AppDiscoverer::discoverApplications()
{
    DiscoveryController& controller = discoveryController();
    const int depth = depthOf(controller.getLevel());
    const RequestAttributes request = getRequestAttributes(controller.getRequest());
    // The set goes with the step: calls queued before a refusal finish on their own and are not read.
    StartedSet started;
    for (const std::unique_ptr<DiscoveryService>& service : controller.getServices()) {
        // The service itself tells the discovery of one instance (a name or a type) from the full one.
        ACE_Future<ExecutionContext> future;
        const int code =
            service->doDiscovery(future, depth, request.name, request.type, request.path, request.options.c_str());
        if (code != 0) {
            LOG_INFO("doDiscovery failed");
            return failed(code);
        }
        started.addFuture(future);
    }

    // Discovery reports nothing on the way: no progress, and no heartbeats that could cancel it.
    const int code = waitForAsyncEvents(started, true, true, true);
    if (code != 0) {
        LOG_WARN("AppDiscoverer: Failed to discover applications, err %s", getErrorMessage(code));
        return failed(code);
    }
    // Every call has finished: no service thread fills its list any more.
    for (const std::unique_ptr<DiscoveryService>& service : controller.getServices())
        for (const std::shared_ptr<ManagedEntity>& application : service->getApplications())
            controller.addEntity(application);
    return done();
}
