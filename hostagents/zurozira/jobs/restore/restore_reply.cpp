#include "hostagents/zurozira/jobs/restore/restore_reply.h"

#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/velmor_exit_codes.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/restore/restore_controller.h"
#include "hostagents/zurozira/session/base_agent_state.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/request_masking.h"
#include "hostagents/zurozira/session/session_context.h"

#include <string>

void fillRestoreReply(XmlCommand& reply, RestoreController& controller, int code)
{
    addEventElements(&reply, "events", controller.collectEvents());
    if (code != 0) {
        setRestoreFailure(reply, controller, code);
        return;
    }
    reply.setAttribute("warningmessage", controller.collectWarningMessages());
    reply.setAttribute("value", "OK");
}

namespace {

// The error table's text of the copy engine's "target full" names the staging disk, its target in a backup; in a
// restore the target is the volume or share the copy writes back to.
constexpr const char* kRestoreTargetFullMessage = "Talvoro Connector: The restore target is full";

} // namespace

void setRestoreFailure(XmlCommand& reply, RestoreController& controller, int code)
{
    reply.setAttribute("value", "failed");
    reply.setAttribute("message",
                       code == kVelmorTargetFull ? std::string(kRestoreTargetFullMessage) : getErrorMessage(code));
    reply.setIntAttribute("errorcode", code);
    reply.setAttribute("errormessage", controller.collectErrorMessages());
    reply.setAttribute("warningmessage", controller.collectWarningMessages());
}

void addMountedMap(XmlCommand& reply, const std::string& map)
{
    LOG_INFO("Adding mountedmap to the xml response");
    if (map.empty())
        return;
    auto* applications = new XmlCommand();
    applications->parse(map);
    reply.addChild(applications);
}

int sendRestoreReply(RestoreController& controller, const std::string& root, int code, const std::string& who,
                     const std::string& what)
{
    XmlCommand reply(root);
    fillRestoreReply(reply, controller, code);
    return sendRestoreElement(controller, reply, who, what);
}

int sendRestoreElement(RestoreController& controller, const XmlCommand& reply, const std::string& who,
                       const std::string& what)
{
    const std::string text = reply.toXml(false);
    // One failure, one failure reply: the clean-up of a failed job fails too, or repeats the failure's code, long
    // after the appliance had the answer to its request.
    const bool failure = reply.getAttribute("value") == "failed";
    if (failure && controller.getFailureAnswered()) {
        LOG_INFO("%s: the job's failure was answered already; not sending %s: %s ", who, what,
                 maskRequestForLog(reply, text));
        return 0;
    }
    LOG_INFO("%s: Sending %s to MEV engine: %s ", who, what, maskRequestForLog(reply, text));
    MevEngineMessenger* messenger = controller.getSession().getMessenger();
    if (messenger == nullptr || messenger->send(text, nullptr, nullptr, true) != 0)
        return BaseAgentState::kErrorConnectionLost;
    if (failure)
        controller.setFailureAnswered();
    return 0;
}
