#include "hostagents/zurozira/services/provider_managed_service.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/services/service_method_request.h"
#include "hostagents/zurozira/services/service_provider.h"
#include "hostagents/zurozira/session/session_context.h"

#include <ace/OS_NS_sys_time.h>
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
    setRunning();
    const std::string providerName = provider_ ? provider_->getName() : std::string();
    const std::string serviceType = getServiceType();
    LOG_INFO("Begin eventloop ( Provider: %s ServiceType:%s )", providerName, serviceType);
    while (!stopRequested()) {
        ACE_Time_Value deadline = ACE_OS::gettimeofday() + ACE_Time_Value(kDequeueWaitSeconds);
        std::unique_ptr<ACE_Method_Request> request(nextRequest(deadline));
        if (!request)
            continue;
        // A request still queued when the stop came is not run.
        if (stopRequested()) {
            if (auto* serviceRequest = dynamic_cast<ServiceMethodRequest*>(request.get()))
                serviceRequest->fail(kRequestNotRun);
            break;
        }
        request->call();
    }
    LOG_INFO("End eventloop ( Provider: %s ServiceType:%s )", providerName, serviceType);
    failQueuedRequests();
    return 0;
}

int ProviderManagedService::close(u_long)
{
    markClosed();
    return 0;
}

ServiceProvider* ProviderManagedService::getProvider() const { return provider_; }

void* ProviderManagedService::getAssociatedObject() const { return associatedObject_; }

void ProviderManagedService::setAssociatedObject(void* object) { associatedObject_ = object; }
