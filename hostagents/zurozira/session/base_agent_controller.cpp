/*
 * Keeps what a job gathers for its replies and carries the job's end to its session. The error and
 * warning texts only grow while the controller lives, whereas events stay until clearEvents, and
 * getEvents hands out a copy. notifyQuit marks the controller finished before it ends the session.
 * Made without a session, a controller still collects texts and events but gives a null reactor.
 */
#include "hostagents/zurozira/session/base_agent_controller.h"

#include "hostagents/zurozira/common/connector_script_executor.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/session/session_log.h"

namespace {

// Appends the text unless it is empty or already part of the stored text; whether it was appended. Repeats are
// dropped so that a message reported by several steps reaches the appliance once.
bool appendUnlessRepeated(std::string& stored, const std::string& text)
{
    // An empty text is found at position 0 of any string, so it is dropped here too. The match is
    // by substring: once "disk full" is stored, "disk" is skipped, while the reverse order stores
    // both, with no separator between them.
    if (stored.find(text) != std::string::npos)
        return false;
    stored += text;
    return true;
}

} // namespace

BaseAgentController::BaseAgentController(SessionContext& session)
    : session_(&session), scriptExecutor_(std::make_unique<ConnectorScriptExecutor>())
{}

BaseAgentController::BaseAgentController()
    : session_(nullptr), scriptExecutor_(std::make_unique<ConnectorScriptExecutor>())
{}

BaseAgentController::~BaseAgentController()
{
    events_.clear();
    errorMessage_.clear();
    warningMessage_.clear();
    scriptExecutor_.reset();
}

ACE_Reactor* BaseAgentController::getReactor() { return session_ ? session_->getJobReactor() : nullptr; }

void BaseAgentController::notifyQuit(int code)
{
    if (code != 0) {
        LOG_WARN("Notifying quit event, errcode %d", code);
        // The status goes to the calling thread's current session, if it has one, whereas the
        // session ended below is the controller's own.
        if (SessionContext* current = SessionContext::getCurrent())
            current->setJobStatus(1);
    }
    setFinished(1);
    if (session_)
        session_->endSession();
}

void BaseAgentController::setSession(SessionContext& session) { session_ = &session; }

SessionContext& BaseAgentController::getSession() { return *session_; }

void BaseAgentController::setErrorMsg(const std::string& text)
{
    if (!appendUnlessRepeated(errorMessage_, text))
        sessionLog(SessionLogLevel::INFO, "setErrorMsg: Skipping repeated error message %s.", text);
}

std::string BaseAgentController::getErrorMsg() const { return errorMessage_; }

void BaseAgentController::setWarningMsg(const std::string& text)
{
    if (!appendUnlessRepeated(warningMessage_, text))
        sessionLog(SessionLogLevel::INFO, "setWarningMsg: Skipping repeated warning message %s.", text);
}

std::string BaseAgentController::getWarningMsg() const { return warningMessage_; }

void BaseAgentController::addEvent(const EventRecord& event) { events_.push_back(event); }

std::vector<BaseAgentController::EventRecord> BaseAgentController::getEvents() const { return events_; }

void BaseAgentController::clearEvents() { events_.clear(); }
