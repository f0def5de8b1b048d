/*
 * Answers a request for the nodes of clustered applications, from reading the XML to sending the
 * reply. init parses the request and creates the state object only when it is accepted; a refused
 * one is answered at once. Later the phase moves from start to discover, where the state computes
 * a code, sends it as the reply and returns a result that ends up in processStateResult. The state
 * reads the application list and the session through its reference to the controller, so it must
 * not outlive it.
 */
#include "hostagents/zurozira/jobs/aux/cluster_mgmt_controller.h"

#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/connector_mgmt_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/aux/job_replies.h"
#include "hostagents/zurozira/session/dispatch_registry.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_context.h"

namespace {

constexpr const char* kDiscoverNodesText = "discovernodes";

const char* clusterMgmtInitErrorText(int code)
{
    switch (code) {
    case ClusterMgmtController::kErrorInvalidXml: return "Invalid XML syntax";
    case ClusterMgmtController::kErrorMissingOpcode: return "Missing opcode";
    case ClusterMgmtController::kErrorUnknownOpcode: return "Unknown opcode";
    default: return "Unknown error from ClusterMgmtController::init";
    }
}

} // namespace

// Checks in a fixed order and stops at the first gap: an element with neither name nor type
// returns kErrorMissingName, and its type is never read.
int ClusterApplication::parse(const XmlCommand& element)
{
    name_ = element.getAttribute("name");
    if (name_.empty()) {
        LOG_WARN("ClusterApplication: appName attr missing");
        return ClusterMgmtController::kErrorMissingName;
    }
    type_ = element.getAttribute("type");
    if (type_.empty()) {
        LOG_WARN("ClusterApplication: apptype attr missing");
        return ClusterMgmtController::kErrorMissingType;
    }
    options_ = element.getAttribute("options");
    if (options_.empty())
        LOG_WARN("ClusterApplication: appoptions attr missing");
    return 0;
}

DiscoverNodes::DiscoverNodes(ClusterMgmtController& controller) : BaseAgentState(controller), controller_(controller) {}

ExecutionResult DiscoverNodes::execute()
{
    // sendReply folds two outcomes into one value, so a 1 here means either that the reply did not
    // go out or that it carried an error code.
    if (sendReply(discoverNodes()) == 1)
        return ExecutionResult(ExecutionResult::kStatusFailed, 1);
    return ExecutionResult();
}

int DiscoverNodes::discoverNodes()
{
    LOG_INFO("DiscoverNodes: Discovering nodes");
    // A request with two applications gives 5117, one with an empty list gives 5116; the names and
    // types make no difference.
    return controller_.getApplications().empty() ? ClusterMgmtController::kErrorNoApplications
                                                 : ClusterMgmtController::kErrorNoAsmInstance;
}

int DiscoverNodes::sendReply(int code)
{
    XmlCommand reply(ConnectorMgmtNames::kClusterMgmt);
    reply.setIntAttribute("errorcode", code);
    reply.setAttribute("message", getErrorMessage(code));
    reply.setAttribute("opcode", kDiscoverNodesText);
    reply.setAttribute("value", code == 0 ? "OK" : "failed");
    const std::string text = reply.toXml(false);
    LOG_INFO("%s", text);
    // Without a session or a messenger the send counts as failed with -1, so the job still gets a
    // result instead of a null access.
    MevEngineMessenger* messenger = controller_.hasSession() ? controller_.getSession().getMessenger() : nullptr;
    const int sent = messenger ? messenger->send(text, nullptr, nullptr, true) : -1;
    // A delivered reply is not enough for 0: sent 0 with code 5117 still gives 1.
    return sent != 0 || code != 0 ? 1 : 0;
}

ClusterMgmtController::ClusterMgmtController(SessionContext& session) : BaseAgentController(session) {}

ClusterMgmtController::~ClusterMgmtController() = default;

int ClusterMgmtController::init(const std::string& request)
{
    const int code = parseRequest(request);
    // Returning here leaves state_ null, which is why a refused request must not reach the
    // discover phase.
    if (code != 0)
        return refuseRequest(*this, "ClusterMgmtController", code, clusterMgmtInitErrorText(code));
    initStates();
    return 0;
}

int ClusterMgmtController::parseRequest(const std::string& request)
{
    if (request.empty())
        return kErrorInvalidXml;
    XmlCommand root;
    root.parse(request);
    // The parse call's outcome is judged by the root element: no name means that nothing usable
    // was read.
    if (root.name.empty())
        return kErrorInvalidXml;
    const std::string opcode = root.getAttribute("opcode");
    if (opcode.empty())
        return kErrorMissingOpcode;
    if (opcode != kDiscoverNodesText)
        return kErrorUnknownOpcode;
    opcode_ = kDiscoverNodes;
    LOG_DEBUG("ClusterMgmtController opcode = %s - %d", opcode, opcode_);
    // Collected locally and moved into the member only after every application has parsed, so a
    // request refused halfway leaves applications_ and request_ unchanged.
    std::vector<ClusterApplication> applications;
    // Elements with other names are skipped, not refused. Several "applications" lists in one
    // request are merged in document order.
    for (const XmlCommand* list = root.firstChild; list; list = list->nextSibling) {
        if (list->name != "applications")
            continue;
        for (const XmlCommand* element = list->firstChild; element; element = element->nextSibling) {
            if (element->name != "application")
                continue;
            ClusterApplication application;
            if (const int code = application.parse(*element))
                return code;
            applications.push_back(application);
        }
    }
    applications_ = std::move(applications);
    request_ = request;
    return 0;
}

int ClusterMgmtController::initStates()
{
    // Must run before the discover phase, because discoverNodes uses state_ without a null test.
    state_ = std::make_unique<DiscoverNodes>(*this);
    return 0;
}

void ClusterMgmtController::executeCurrentPhase()
{
    // The start phase has no work. nextPhase leads from 0 to 1 and then stays at 1.
    if (phase_ == kPhaseDiscover)
        discoverNodes();
}

void ClusterMgmtController::discoverNodes()
{
    LOG_INFO("ClusterMgmtController: Discover details of cluster node for application");
    LOG_INFO("Entering DiscoverNodes");
    processStateResult(state_->execute());
}

void registerClusterMgmtJob()
{
    // Registers a factory, not an object: each call of it makes a new controller bound to the
    // session it is given, so jobs share no parsed request.
    DispatchRegistry::instance().registerController(ConnectorMgmtNames::kClusterMgmt,
                                                    [](SessionContext& session) -> std::unique_ptr<BaseController> {
                                                        return std::make_unique<ClusterMgmtController>(session);
                                                    });
}
