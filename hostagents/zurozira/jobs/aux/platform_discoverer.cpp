/*
 * Builds a Host, fills it through initialize, and adds it to the controller only when that
 * returned 0.
 */
#include "hostagents/zurozira/jobs/aux/platform_discoverer.h"

#include "hostagents/zurozira/model/host.h"

#include <memory>

ExecutionResult PlatformDiscoverer::execute()
{
    auto host = std::make_shared<Host>();
    if (const int code = host->initialize())
        return failed(code);
    discoveryController().addEntity(host);
    return done();
}
