#include "hostagents/zurozira/jobs/backup/engine_dialogue_state.h"

#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/number_to_string.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/backup/backup_controller.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/request_masking.h"
#include "hostagents/zurozira/session/session_context.h"

#include <memory>

namespace {

constexpr const char* kEventsElement = "events";

} // namespace

EngineDialogueState::EngineDialogueState(BackupController& controller, const Dialogue& dialogue)
    : BackupState(controller), dialogue_(dialogue)
{}

ExecutionResult EngineDialogueState::execute()
{
    LOG_INFO("%s: %s", dialogue_.stateName, dialogue_.openingLine);
    return replyAndWait(runSteps());
}

ExecutionResult EngineDialogueState::replyAndWait(int code)
{
    const int sent = sendReply(code);
    if (code != 0)
        return failed(code);
    // A reply that cannot reach the appliance is a lost link, whatever the send answered.
    if (sent != 0)
        return failed(kErrorConnectionLost);
    // A state that only replies has nothing to wait for.
    if (dialogue_.awaited == nullptr)
        return phaseDone();
    startWatchingSession();
    watchCancel();
    return waiting();
}

int EngineDialogueState::sendReply(int code)
{
    BackupController& controller = backupController();
    XmlCommand reply(dialogue_.reply);
    reply.setAttribute("value", code == 0 ? "OK" : "failed");
    reply.setAttribute("warningmessage", controller.getJobWarningMessage());
    // Events are handed out once: those left out here go with the next reply that carries events.
    if (dialogue_.eventsInReply)
        addEventElements(&reply, kEventsElement, controller.getJobEvents());
    if (code != 0) {
        reply.setAttribute("message", getErrorMessage(code));
        // A negative queuing result reads as its unsigned 32-bit value (-1 as 4294967295).
        reply.setAttribute("errorcode", uintToString(static_cast<uint32_t>(code)));
        reply.setAttribute("errormessage", controller.getJobErrorMessage());
    }
    addReplyContent(reply, code);
    const std::string text = reply.toXml(false);
    if (logsExchange())
        LOG_INFO("%s: Sending XML response to MEV engine: %s ", dialogue_.stateName, maskRequestForLog(text));
    return sendText(text, code != 0);
}

void EngineDialogueState::onInput(Messenger&, const std::string& text, uint32_t, uint32_t)
{
    // The wait is over whatever the request says; the dispatcher stays (detached) until the state goes, since
    // this call runs inside it.
    stopWatchingSession();

    std::string logged;
    std::unique_ptr<XmlCommand> request = parseRequest(text, logged);
    if (logsExchange())
        LOG_INFO("%s: Received MEV engine request: %s", dialogue_.stateName, logged);
    if (request)
        readAnyRequest(*request);
    int code = 0;
    // Only the request's name decides: its "value" and error attributes are not looked at.
    if (!request || request->name != dialogue_.awaited) {
        LOG_WARN("%s: Received invalid MEVEngine response : %s ", dialogue_.stateName, logged);
        code = dialogue_.wrongRequestCode;
    } else {
        code = readRequest(*request);
    }
    if (code != 0) {
        sendFailureReply(code);
        backupController().processStateResult(failed(code));
        return;
    }
    backupController().processStateResult(phaseDone());
}

std::unique_ptr<XmlCommand> EngineDialogueState::parseRequest(const std::string& text, std::string& logged)
{
    std::unique_ptr<XmlCommand> request;
    if (!text.empty()) {
        request = std::make_unique<XmlCommand>();
        request->parse(text);
    }
    // Secrets are masked by their names in every line that shows a request, a wrong one included.
    logged = request ? maskRequestForLog(*request, text) : maskRequestForLog(text);
    return request;
}

void EngineDialogueState::onHeartbeatTimeout(Messenger&)
{
    if (!heartbeatStillAnswered())
        backupController().processStateResult(failed(kErrorHeartbeatTimeout));
}

void EngineDialogueState::onCancelWatch()
{
    if (!backupController().hasSession() || !backupController().getSession().isCancelled())
        return;
    LOG_WARN("%s: the job was cancelled while it waited for %s", dialogue_.stateName, dialogue_.awaited);
    stopWatchingSession();
    sendFailureReply(kErrorJobCancelled);
    backupController().processStateResult(failed(kErrorJobCancelled));
}

void EngineDialogueState::onSessionClosed(Messenger& messenger)
{
    // A close that a heartbeat still gets through is a passing one: the state goes on waiting.
    MevEngineMessenger* engine = backupController().getSession().getMessenger();
    if (engine != nullptr && &messenger == engine && engine->rsendHeartBeat() == 0)
        return;
    LOG_WARN("%s: MEVEngine session got terminated", dialogue_.stateName);
    stopWatchingSession();
    backupController().processStateResult(failed(kErrorConnectionLost));
}

void EngineDialogueState::sendFailureReply(int code)
{
    BackupController& controller = backupController();
    XmlCommand reply(dialogue_.failureReply ? dialogue_.failureReply : dialogue_.awaited);
    reply.setAttribute("value", "failed");
    reply.setAttribute("message", getErrorMessage(code));
    reply.setAttribute("errorcode", intToString(code));
    reply.setAttribute("errormessage", controller.getJobErrorMessage());
    reply.setAttribute("warningmessage", controller.getJobWarningMessage());
    if (dialogue_.eventsInFailureReply)
        addEventElements(&reply, kEventsElement, controller.getJobEvents());
    const std::string text = reply.toXml(false);
    if (logsExchange())
        LOG_INFO("%s:onInput(): Sending XML response to MEV engine: %s ", dialogue_.stateName, maskRequestForLog(text));
    sendText(text, true);
}

int EngineDialogueState::sendText(const std::string& text, bool failure)
{
    MevEngineMessenger* engine = backupController().getSession().getMessenger();
    if (engine == nullptr) {
        LOG_WARN("%s: No connection to the MEV engine, reply not sent", dialogue_.stateName);
        return -1;
    }
    // A failed job does not wait for the appliance to reconnect: its reply goes once, and the job is over.
    if (failure) {
        engine->setJobEnd(true);
        return engine->send(text, nullptr, nullptr, true);
    }
    return engine->rsend(text);
}
