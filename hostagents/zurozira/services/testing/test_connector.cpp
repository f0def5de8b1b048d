/*
 * Provides a connector whose services are test doubles, plus helpers that start and stop a service
 * and wait for its results. Scripts and switches on the connector decide which service types it
 * reports and which create calls succeed; the others return -1 and leave the caller's pointer
 * alone. StepService runs a function given by the test as a queued request, so arbitrary code can
 * be put through the normal service path. The helpers wait for a state to be reached, since
 * starting and stopping complete on another thread.
 */
#include "hostagents/zurozira/services/testing/test_connector.h"

#include "hostagents/zurozira/session/async_event.h"
#include "hostagents/zurozira/services/service_method_request.h"

namespace services_testing {

namespace {

// Carries the test's function through the queue; the code it returns becomes the code of the
// request.
class RunStep_MO : public ServiceMethodRequest {
public:
    RunStep_MO(const ACE_Future<ExecutionContext>& started, StepService::Step step)
        : ServiceMethodRequest(started), step_(std::move(step))
    {}

protected:
    int run(ExecutionResult& result) override { return step_(result); }

private:
    StepService::Step step_;
};

} // namespace

StepService::StepService(ServiceProvider* provider, SessionContext* session) : ProviderManagedService(provider, session)
{}

std::string StepService::getServiceType() const { return "DISCOVERY"; }

// The step is moved into the request and runs later, so whatever it captures by reference must
// live until the request has finished.
int StepService::runStep(const ACE_Future<ExecutionContext>& started, Step step)
{
    return queueRequest(new RunStep_MO(started, std::move(step)));
}

TestConnector::TestConnector() : ServiceProvider("TestConnector", "Test Connector") {}

bool TestConnector::supportsApplication(const std::string&) { return false; }

bool TestConnector::supportsServiceType(unsigned type)
{
    // Discovery is reported even without a script, although creating the service then fails.
    // Likewise refuseRestore_ is not consulted, so restore can be reported while its creation is
    // refused.
    return type == kServiceTypeDiscovery || (type == kServiceTypeRestore && offersRestore_) ||
           (type == kServiceTypeTruncateAppLogs && truncationScript_) ||
           (type == kServiceTypePreflight && preflightScript_);
}

int TestConnector::createDiscoveryService(DiscoveryService** service, SessionContext* session)
{
    if (!service || !discoveryScript_)
        return -1;
    *service = new TestDiscoveryService(this, session, discoveryScript_);
    return 0;
}

int TestConnector::createBackupService(BackupService**, SessionContext*) { return -1; }

int TestConnector::createTruncateAppLogsService(TruncateAppLogsService** service, SessionContext* session)
{
    if (!service || !truncationScript_)
        return -1;
    *service = new TestTruncateAppLogsService(this, session, truncationScript_);
    return 0;
}

int TestConnector::createPreflightCheckService(PreflightCheckService** service, SessionContext* session)
{
    if (!service || !preflightScript_)
        return -1;
    *service = new TestPreflightCheckService(this, session, preflightScript_);
    return 0;
}

int TestConnector::createStepService(StepService** service, SessionContext* session)
{
    if (!service)
        return -1;
    *service = new StepService(this, session);
    return 0;
}

int TestConnector::createRestoreService(RestoreService** service, SessionContext* session)
{
    // offersRestore_ also governs the reported type, whereas refuseRestore_ fails the creation
    // alone.
    if (service == nullptr || !offersRestore_ || refuseRestore_)
        return -1;
    auto* made = new TestRestoreService(this, session);
    int number = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Taken before the append, so the first service gets number 0 and the second 1. Both steps
        // share one lock, which keeps two creations from getting the same number.
        number = static_cast<int>(restoreServices_.size());
        restoreServices_.push_back(made);
    }
    // Runs outside the lock, so the callback may call restoreServices(), and before the caller
    // gets the service, so a test can script it before its first use.
    if (onRestoreService_)
        onRestoreService_(*made, number);
    *service = made;
    return 0;
}

// The copied list holds raw pointers, which do not keep the services alive; check that a service
// still exists before using its entry.
std::vector<TestRestoreService*> TestConnector::restoreServices() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return restoreServices_;
}

bool startService(BaseService& service)
{
    // A failed start returns at once without waiting. Otherwise true means that the service was
    // seen running within the time limit.
    return service.start() == 0 && eventually([&] { return service.isRunning(); });
}

bool stopService(BaseService& service)
{
    service.stop();
    // stop() is only a request here; the result tells whether the service closed in time, so
    // destroy it only after true.
    return eventually([&] { return service.isClosed(); });
}

ExecutionResult finishedResult(ACE_Future<ExecutionContext>& started)
{
    ExecutionContext context;
    ExecutionResult result;
    // The context must arrive first, since it holds the event whose future gives the result.
    // Without a context or an event the result stays default-constructed.
    if (waitFor(started, context) && context.getEvent())
        waitFor(context.getEvent()->getFuture(), result);
    return result;
}

} // namespace services_testing
