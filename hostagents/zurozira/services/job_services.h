#pragma once
// What a job controller does with the services it made for its job, whatever their family: waits for their threads
// to come to run, gathers their error and warning texts and their events with the job's own, and frees them once
// their threads have ended. No wait is unbounded: a thread that never runs, or never ends, is given up on.
#include "hostagents/zurozira/common/agent_event.h"
#include "hostagents/zurozira/services/base_service.h"
#include "hostagents/zurozira/services/job_service_bounds.h"
#include "hostagents/zurozira/services/service_provider.h"

#include <memory>
#include <string>
#include <vector>

class BaseAgentController;

namespace job_services {

using ServiceList = std::vector<BaseService*>;

// The services of a controller's list, in order.
template <typename Service>
ServiceList listOf(const std::vector<std::unique_ptr<Service>>& services)
{
    ServiceList list;
    for (const std::unique_ptr<Service>& service : services)
        list.push_back(service.get());
    return list;
}

// Asks every provider that supports the service type for a service (create: provider → code, with the new service
// through its second argument), hands each one made to prepare, starts it and appends it to the list. A provider
// that cannot make one is passed over; a start that fails leaves the service not running, which waitUntilAllRunning
// then reports.
template <typename Service, typename Create, typename Prepare>
void createAndStart(const std::vector<ServiceProvider*>& providers, unsigned type, Create create, Prepare prepare,
                    std::vector<std::unique_ptr<Service>>& services)
{
    for (ServiceProvider* provider : providers) {
        if (!provider->supportsServiceType(type))
            continue;
        Service* created = nullptr;
        if (create(*provider, &created) != 0 || created == nullptr)
            continue;
        std::unique_ptr<Service> service(created);
        prepare(*service);
        service->start();
        services.push_back(std::move(service));
    }
}

// Waits until the service's thread runs, looking every pollMs for at most limitMs; whether it runs. A wait that runs
// out is logged under the owner's name (the controller's).
bool waitUntilRunning(const BaseService& service, int pollMs, int limitMs, const char* owner);
// Waits until the stopped service has closed, looking every pollMs for at most limitMs; whether it has. A wait that
// runs out is logged under the owner's name.
bool waitUntilClosed(const BaseService& service, int pollMs, int limitMs, const char* owner);

// Frees the stopped service once it has closed (waitUntilClosed). One still busy then is left alive, since its
// thread still runs inside it, and let go of: false.
template <typename Service>
bool freeWhenClosed(std::unique_ptr<Service>& service, int pollMs, int limitMs, const char* owner)
{
    if (!waitUntilClosed(*service, pollMs, limitMs, owner)) {
        service.release();
        return false;
    }
    service.reset();
    return true;
}

// Whether every service's thread comes to run, each within limitMs (waitUntilRunning); the first that does not ends
// the wait.
template <typename Service>
bool waitUntilAllRunning(const std::vector<std::unique_ptr<Service>>& services, int pollMs, int limitMs,
                         const char* owner)
{
    for (const std::unique_ptr<Service>& service : services) {
        if (!waitUntilRunning(*service, pollMs, limitMs, owner))
            return false;
    }
    return true;
}

// Why waitUntilAllRunning gave up, for the job's error text: "<owner>: A <kind> service could not be started" when
// a start failed (no thread or reactor could be had for it), else "... did not start within <n> seconds".
std::string notRunningText(const ServiceList& services, const std::string& owner, const std::string& kind, int limitMs);
template <typename Service>
std::string notRunningText(const std::vector<std::unique_ptr<Service>>& services, const std::string& owner,
                           const std::string& kind, int limitMs)
{
    return notRunningText(listOf(services), owner, kind, limitMs);
}

// Stops every service first, so that they wind down together, then frees each once it has closed (freeWhenClosed)
// and empties the list.
template <typename Service>
void stopAndFree(std::vector<std::unique_ptr<Service>>& services, int pollMs, int limitMs, const char* owner)
{
    for (const std::unique_ptr<Service>& service : services)
        service->stop();
    for (std::unique_ptr<Service>& service : services)
        freeWhenClosed(service, pollMs, limitMs, owner);
    services.clear();
}

// The job's error (or warning) text followed directly by each service's, in list order.
std::string errorMessages(const BaseAgentController& job, const ServiceList& services);
std::string warningMessages(const BaseAgentController& job, const ServiceList& services);
// The events of the job, then of each service, then the disk manager's of the job name. Each is taken, so a
// later call gives only what arrived since.
AgentEventList takeEvents(BaseAgentController& job, const ServiceList& services, const std::string& jobName);

} // namespace job_services
