#include "hostagents/zurozira/services/base_service.h"

#include "hostagents/platform/faults.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/services/service_method_request.h"
#include "hostagents/zurozira/session/rux_logger.h"

#include <ace/OS_NS_sys_time.h>

namespace {

constexpr int kJobStatusInfo = 9;

} // namespace

BaseService::BaseService(SessionContext* session) : session_(session), reactor_(std::make_unique<ACE_Reactor>()) {}

BaseService::~BaseService()
{
    // A service deleted with requests still queued (never started, say) lets their callers go.
    failQueuedRequests();
}

int BaseService::open(void*) { return 0; }

int BaseService::close(u_long) { return 0; }

int BaseService::start()
{
    // A reactor without its notification pipe is closed already: a thread made its owner could not use it.
    if (!reactor_->initialized()) {
        LOG_ERROR("BaseService::start - no reactor could be opened for the %s service\n", getServiceType());
        startFailed_.store(true);
        return -1;
    }
    int result = -1;
    // A whole-program test fails one kind of service by naming its type as the fault's object.
    if (!platform::injectedFault("ACE_Task::activate") &&
        !platform::injectedFaultOn("ACE_Task::activate", getServiceType()))
        result = activate(THR_NEW_LWP | THR_DETACHED, 1, 0, ACE_DEFAULT_THREAD_PRIORITY);
    if (result != 0) {
        LOG_ERROR("ACE_Task::activate() failed with an error %d\n", result);
        startFailed_.store(true);
        return result;
    }
    started_.store(true);
    return 0;
}

int BaseService::stop()
{
    stop_.store(true);
    requests_.queue()->pulse();
    if (!started_.load()) {
        // No thread will look at the queue: its requests fail here, and the service counts as ended.
        failQueuedRequests();
        closed_.store(true);
    }
    return 0;
}

ACE_Reactor* BaseService::getReactor() { return reactor_.get(); }

bool BaseService::isRunning() const { return running_.load(); }

bool BaseService::isClosed() const { return closed_.load(); }

bool BaseService::startFailed() const { return startFailed_.load(); }

void BaseService::setText(std::string& stored, const std::string& text, const char* repeatFormat)
{
    std::lock_guard<std::mutex> lock(textLock_);
    if (!text.empty() && stored.find(text) != std::string::npos) {
        RuxLogger::instance()->logf(kJobStatusInfo, repeatFormat, text);
        return;
    }
    stored = text;
}

void BaseService::setErrorMsg(const std::string& text)
{
    setText(errorMsg_, text, "setErrorMsg: Skipping repeated error message %s.");
}

void BaseService::setWarningMsg(const std::string& text)
{
    setText(warningMsg_, text, "setErrorMsg: Skipping repeated warning message %s.");
}

void BaseService::addEvent(const AgentEvent& event)
{
    std::lock_guard<std::mutex> lock(textLock_);
    events_.push_back(event);
}

void BaseService::addEvents(const AgentEventList& events)
{
    std::lock_guard<std::mutex> lock(textLock_);
    events_.insert(events_.end(), events.begin(), events.end());
}

std::string BaseService::getErrorMsg() const
{
    std::lock_guard<std::mutex> lock(textLock_);
    return errorMsg_;
}

std::string BaseService::getWarningMsg() const
{
    std::lock_guard<std::mutex> lock(textLock_);
    return warningMsg_;
}

AgentEventList BaseService::getEvents() const
{
    std::lock_guard<std::mutex> lock(textLock_);
    return events_;
}

void BaseService::clearErrorMsg()
{
    std::lock_guard<std::mutex> lock(textLock_);
    errorMsg_.clear();
}

void BaseService::clearWarningMsg()
{
    std::lock_guard<std::mutex> lock(textLock_);
    warningMsg_.clear();
}

void BaseService::clearEvents()
{
    std::lock_guard<std::mutex> lock(textLock_);
    events_.clear();
}

SessionContext* BaseService::getSession() const { return session_; }

int BaseService::enqueue(ServiceMethodRequest* request)
{
    std::unique_ptr<ServiceMethodRequest> owned(request);
    if (stop_.load())
        return -1;
    if (platform::injectedFault("ACE_Activation_Queue::enqueue") || requests_.enqueue(request) < 0)
        return -1;
    owned.release();
    // The service may have stopped meanwhile, its thread already past the queue: nobody else would fail what was
    // just queued. A stopped service runs nothing more, so failing here never races with a run.
    if (stop_.load())
        failQueuedRequests();
    return 0;
}

int BaseService::queueRequest(ServiceMethodRequest* request) { return enqueue(request) < 0 ? kEnqueueFailed : 0; }

ACE_Method_Request* BaseService::nextRequest(const ACE_Time_Value& deadline)
{
    ACE_Time_Value until = deadline;
    return requests_.dequeue(&until);
}

void BaseService::serveRequests(int waitSeconds)
{
    while (!stopRequested()) {
        ACE_Time_Value deadline = ACE_OS::gettimeofday() + ACE_Time_Value(waitSeconds);
        std::unique_ptr<ACE_Method_Request> request(nextRequest(deadline));
        if (!request)
            continue;
        if (stopRequested()) {
            if (auto* serviceRequest = dynamic_cast<ServiceMethodRequest*>(request.get()))
                serviceRequest->fail(kRequestNotRun);
            break;
        }
        request->call();
    }
    failQueuedRequests();
}

void BaseService::failQueuedRequests()
{
    for (;;) {
        // A deadline that has passed: take only what is there.
        ACE_Time_Value now = ACE_OS::gettimeofday();
        std::unique_ptr<ACE_Method_Request> request(requests_.dequeue(&now));
        if (!request)
            return;
        if (auto* serviceRequest = dynamic_cast<ServiceMethodRequest*>(request.get()))
            serviceRequest->fail(kRequestNotRun);
    }
}
