/*
 * Lets a job speak through its controller's session: two functions look up the messenger and
 * silently skip it when there is no session or messenger, and the third only turns a code into XML
 * text.
 */
#include "hostagents/zurozira/jobs/aux/job_replies.h"

#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/session/base_agent_controller.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_context.h"

int refuseRequest(BaseAgentController& controller, const char* controllerName, int code, const char* text)
{
    LOG_WARN("%s::init: %s %d", controllerName, text, code);
    if (controller.hasSession())
        if (MevEngineMessenger* messenger = controller.getSession().getMessenger())
            messenger->sendError(code, text);
    return code;
}

void closeLinkAndQuit(BaseAgentController& controller, int code)
{
    if (controller.hasSession())
        if (MevEngineMessenger* messenger = controller.getSession().getMessenger())
            messenger->makeOffline(false);
    // The qualified name calls the base version directly; an unqualified call would dispatch to an
    // overriding notifyQuit, which may be the caller, and recurse.
    controller.BaseAgentController::notifyQuit(code);
}

std::string outcomeReply(const std::string& name, int code)
{
    XmlCommand reply(name);
    // For example, code 5066 gives "failed", errorcode 5066 and its table text, while 0 gives the
    // value alone.
    if (code == 0) {
        reply.setAttribute("value", "OK");
    } else {
        reply.setAttribute("value", "failed");
        reply.setIntAttribute("errorcode", code);
        reply.setAttribute("message", getErrorMessage(code));
    }
    return reply.toXml(false);
}
