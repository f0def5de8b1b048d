#pragma once
// A job service: a task with one thread of its own and a queue of method requests. A job state calls an entry
// operation of the service on its session thread; the entry operation queues a request (enqueue) and the service
// thread runs the requests one at a time, in queue order. The controller that owns the service starts it, waits
// until isRunning, and at the end stops it, waits until isClosed and deletes it.
//
// No caller waits for ever: a request offered to a stopped service is refused at once (its futures are never
// set), and requests still queued when the service stops are not run but fail both their futures.
#include "hostagents/zurozira/common/agent_event.h"

#include <ace/Activation_Queue.h>
#include <ace/Reactor.h>
#include <ace/Task.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class SessionContext;
class ServiceMethodRequest;

class BaseService : public ACE_Task<ACE_MT_SYNCH> {
public:
    // The code with which a request that a stopped service will never run fails its futures.
    static constexpr int32_t kRequestNotRun = 5042;
    // What most entry operations answer when the queue refuses their request ("error enqueuing async request").
    static constexpr int32_t kEnqueueFailed = 5042;

    explicit BaseService(SessionContext* session);
    ~BaseService() override;
    BaseService(const BaseService&) = delete;
    BaseService& operator=(const BaseService&) = delete;

    int open(void* argument) override;
    int close(u_long flags) override;

    // Starts the service thread (detached); 0, or the activation's failure (logged) and the thread never runs.
    virtual int start();
    // Sets the stop flag and wakes the service thread; 0. A request that is running finishes first.
    virtual int stop();
    // The family's type text ("DISCOVERY", "BACKUP" ...).
    virtual std::string getServiceType() const = 0;
    virtual ACE_Reactor* getReactor();
    virtual bool isRunning() const;
    // The service thread has ended (or was never started and the service is stopped).
    virtual bool isClosed() const;
    // start() failed: the service never runs, and nobody need wait for it to.
    bool startFailed() const;

    // Replace the stored text, unless the text is part of it already (then logged as a repeat and kept); an empty
    // text clears it.
    virtual void setErrorMsg(const std::string& text);
    virtual void setWarningMsg(const std::string& text);
    virtual void addEvent(const AgentEvent& event);
    virtual void addEvents(const AgentEventList& events);
    virtual std::string getErrorMsg() const;
    virtual std::string getWarningMsg() const;
    virtual AgentEventList getEvents() const;
    virtual void clearErrorMsg();
    virtual void clearWarningMsg();
    virtual void clearEvents();
    virtual SessionContext* getSession() const;

    // What an entry operation does with its request: queues it (the service then owns it) and gives 0, or gives
    // -1 when the service is stopped or the queue refuses it (the request is deleted, its futures never set).
    int enqueue(ServiceMethodRequest* request);
    // enqueue as most entry operations answer it: 0 when queued, kEnqueueFailed when refused.
    int queueRequest(ServiceMethodRequest* request);

protected:
    bool stopRequested() const { return stop_.load(); }
    void setRunning() { running_.store(true); }
    // The last thing the service thread does: its owner may delete the service from here on.
    void markClosed() { closed_.store(true); }
    // The next request, or null when none came by the deadline (absolute) or the queue was woken.
    ACE_Method_Request* nextRequest(const ACE_Time_Value& deadline);
    // Fails the futures of every request still queued and deletes them.
    void failQueuedRequests();
    // The service thread's loop: runs each request as it comes until the stop flag is set, waiting at most
    // waitSeconds at a time so that a stop whose wake-up does not reach the thread is still seen. Requests still
    // queued at the stop are not run: their futures fail.
    void serveRequests(int waitSeconds);

private:
    void setText(std::string& stored, const std::string& text, const char* repeatFormat);

    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> closed_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> startFailed_{false};
    SessionContext* session_;
    std::unique_ptr<ACE_Reactor> reactor_;
    ACE_Activation_Queue requests_;
    mutable std::mutex textLock_;
    std::string errorMsg_;
    std::string warningMsg_;
    AgentEventList events_;
};
