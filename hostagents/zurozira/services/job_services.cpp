/*
 * Polls a job's services until they run or close, and joins what they report to the job's own
 * texts and events. Both public waits share one polling loop; when the start wait fails,
 * notRunningText reads the start-failed flags again to word the error. The two text functions
 * clear nothing themselves, whereas takeEvents clears each source after reading it.
 */
#include "hostagents/zurozira/services/job_services.h"

#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/session/base_agent_controller.h"

namespace job_services {

namespace {

template <typename Condition>
bool waitFor(Condition condition, int pollMs, int limitMs)
{
    // The condition is tested before the deadline, so a limit of 0 still gets one look and a
    // change during the last sleep still counts. With a poll of 2000 and a limit of 5000 the looks
    // fall near 0, 2000, 4000 and 6000 ms, so a wait can overrun by about one poll.
    const int64_t deadline = platform::steadyMs() + limitMs;
    while (!condition()) {
        if (platform::steadyMs() >= deadline)
            return false;
        platform::sleepMs(pollMs);
    }
    return true;
}

} // namespace

bool waitUntilRunning(const BaseService& service, int pollMs, int limitMs, const char* owner)
{
    // A failed start also ends the wait, sparing the job the rest of the limit; isRunning is
    // therefore asked again to tell the two outcomes apart.
    if (waitFor([&] { return service.isRunning() || service.startFailed(); }, pollMs, limitMs) && service.isRunning())
        return true;
    if (service.startFailed())
        LOG_WARN("%s: Service %s could not be started, aborting the job", owner, service.getServiceType());
    else
        LOG_WARN("%s: Service %s did not start within %d seconds, aborting the job", owner, service.getServiceType(),
                 limitMs / 1000);
    return false;
}

std::string notRunningText(const ServiceList& services, const std::string& owner, const std::string& kind, int limitMs)
{
    // One failed start anywhere in the list decides the wording, even if the wait gave up on
    // another service.
    for (const BaseService* service : services) {
        if (service->startFailed())
            return owner + ": A " + kind + " service could not be started";
    }
    return owner + ": A " + kind + " service did not start within " + std::to_string(limitMs / 1000) + " seconds";
}

bool waitUntilClosed(const BaseService& service, int pollMs, int limitMs, const char* owner)
{
    if (waitFor([&] { return service.isClosed(); }, pollMs, limitMs))
        return true;
    LOG_WARN("%s: Service %s did not close within %d seconds, leaving it", owner, service.getServiceType(),
             limitMs / 1000);
    return false;
}

std::string errorMessages(const BaseAgentController& job, const ServiceList& services)
{
    std::string text = job.getErrorMsg();
    for (const BaseService* service : services)
        text += service->getErrorMsg();
    return text;
}

std::string warningMessages(const BaseAgentController& job, const ServiceList& services)
{
    std::string text = job.getWarningMsg();
    for (const BaseService* service : services)
        text += service->getWarningMsg();
    return text;
}

AgentEventList takeEvents(BaseAgentController& job, const ServiceList& services, const std::string& jobName)
{
    AgentEventList events;
    for (const BaseAgentController::EventRecord& event : job.getEvents())
        events.push_back(AgentEvent{event.type, event.id, event.message});
    for (BaseService* service : services) {
        events.splice(events.end(), service->getEvents());
        service->clearEvents();
    }
    job.clearEvents();
    // The disk manager keeps a job's events until they are taken: several replies of a job carry events, and each
    // event belongs in one of them.
    if (OsdepVdsManager* manager = getVdsManager()) {
        events.splice(events.end(), manager->getJobEvents(jobName));
        manager->clearJobEvents(jobName);
    }
    return events;
}

} // namespace job_services
