/*
 * Runs the thread of a connector's service: it takes over the reactor, registers the session,
 * reports itself running, then serves requests until stopped. The running and closed marks set
 * here are what a job's waits in job_services look for.
 */
#include "hostagents/zurozira/services/provider_managed_service.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/services/service_provider.h"
#include "hostagents/zurozira/session/session_context.h"

#include <ace/Thread.h>

namespace {

// Bounds how long a stopped thread takes to notice its stop flag when the wake-up does not reach it.
constexpr int kDequeueWaitSeconds = 2;

} // namespace

ProviderManagedService::ProviderManagedService(ServiceProvider* provider, SessionContext* session)
    : BaseService(session), provider_(provider)
{}

ProviderManagedService::~ProviderManagedService() = default;

int ProviderManagedService::svc()
{
    getReactor()->owner(ACE_Thread::self());
    SessionContext::SessionRegistration registration(getSession());
    // Marked only after the reactor and session are set up, so a job that sees the service running
    // finds both in place.
    setRunning();
    const std::string providerName = provider_ ? provider_->getName() : std::string();
    const std::string serviceType = getServiceType();
    LOG_INFO("Begin eventloop ( Provider: %s ServiceType:%s )", providerName, serviceType);
    serveRequests(kDequeueWaitSeconds);
    LOG_INFO("End eventloop ( Provider: %s ServiceType:%s )", providerName, serviceType);
    return 0;
}

int ProviderManagedService::close(u_long)
{
    // Comes last, since a job waiting in freeWhenClosed may delete the service as soon as it reads
    // as closed.
    markClosed();
    return 0;
}

ServiceProvider* ProviderManagedService::getProvider() const { return provider_; }

void* ProviderManagedService::getAssociatedObject() const { return associatedObject_; }

void ProviderManagedService::setAssociatedObject(void* object) { associatedObject_ = object; }
