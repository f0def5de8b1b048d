#pragma once
// What every agent job controller has beyond the phase engine: the session it belongs to, a script executor for
// the job's scripts, the job's error and warning texts and the events that its replies carry.
#include "hostagents/zurozira/session/base_controller.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ConnectorScriptExecutor;
class SessionContext;

class BaseAgentController : public BaseController {
public:
    // One event of the job, written into replies as an "event" element (type, id, eventmsg).
    struct EventRecord {
        int32_t type = 0;
        int32_t id = 0;
        std::string message;
    };

    explicit BaseAgentController(SessionContext& session);
    ~BaseAgentController() override;

    // The session's job reactor (none without a session).
    ACE_Reactor* getReactor() override;
    // A failure (code not 0) is logged and raises the quit event of the calling thread's current session, which
    // long-running work polls; then the controller is finished and its session ends.
    void notifyQuit(int code) override;

    virtual void setSession(SessionContext& session);
    // Only for a controller that has a session.
    virtual SessionContext& getSession();
    bool hasSession() const { return session_ != nullptr; }
    // Appends the text directly to the job's error text, unless the text is empty or the error text already holds
    // it (then a job-status line says it was skipped).
    virtual void setErrorMsg(const std::string& text);
    virtual std::string getErrorMsg() const;
    // The same rule for the warning text.
    virtual void setWarningMsg(const std::string& text);
    virtual std::string getWarningMsg() const;
    virtual void addEvent(const EventRecord& event);
    virtual std::vector<EventRecord> getEvents() const;
    virtual void clearEvents();

    ConnectorScriptExecutor& scriptExecutor() { return *scriptExecutor_; }

protected:
    // A controller that serves no session: another job runs some of its states directly and reads their results,
    // and never starts it.
    BaseAgentController();

private:
    SessionContext* session_;
    std::unique_ptr<ConnectorScriptExecutor> scriptExecutor_;
    std::string errorMessage_;
    std::string warningMessage_;
    std::vector<EventRecord> events_;
};
