/*
 * Serves one request by stepping through numbered phases. init parses the request into the
 * controller's fields and builds the one CbtOps state; phase 1 merely schedules the move to phase
 * 2, which executes that state, and phase 3 closes the link. The state reads type and op back
 * through its reference to the controller and sends the reply itself.
 */
#include "hostagents/zurozira/jobs/aux/cbt_ops_controller.h"

#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/jobs/aux/job_replies.h"
#include "hostagents/zurozira/session/dispatch_registry.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_context.h"

namespace {

constexpr const char* kRoot = "cbt";
constexpr const char* kBlockType = "block";

// Knows just the codes parseCbtRequest can return; the text goes into the refusal that init sends.
const char* cbtOpsInitErrorText(int code)
{
    switch (code) {
    case CbtOpsController::kErrorInvalidXml: return "Invalid XML syntax";
    case CbtOpsController::kErrorMissingOpcode: return "Missing opcode";
    case CbtOpsController::kErrorMissingType: return "Missing type";
    case CbtOpsController::kErrorMissingVolumes: return "Missing volume(s) to stop tracking";
    default: return "Unknown error from CbtOpsController::init";
    }
}

} // namespace

CbtOps::CbtOps(CbtOpsController& controller) : BaseAgentState(controller), controller_(controller) {}

ExecutionResult CbtOps::execute()
{
    // Parsing demands that a type is present but not which one, so another value gets this far and
    // fails the started job.
    if (controller_.getType() != kBlockType) {
        LOG_ERROR("CbtOps: Invalid op type %s\n", controller_.getType());
        return ExecutionResult(ExecutionResult::kStatusFailed, CbtOpsController::kErrorMissingOpcode);
    }
    const int code = handleBlockType();
    if (code != 0)
        return ExecutionResult(ExecutionResult::kStatusFailed, code);
    // A result that is not failed moves the job on to its end.
    return ExecutionResult(ExecutionResult::kStatusSuccess, 0);
}

// Returns the outcome of the send, not of the operation. An enable refused with 5002 whose
// "failed" reply goes out with 0 therefore lets execute report success, and the job ends in the
// normal way.
int CbtOps::handleBlockType()
{
    const std::string op = controller_.getOp();
    std::string failedVolumes;
    int code = 0;
    if (op == "enable") {
        code = enableBlockCbt();
    } else if (op == "disable") {
        code = disableBlockCbt();
    } else if (op == "stoptracking") {
        code = stopTrackingVolumes(failedVolumes);
    } else {
        LOG_ERROR("CbtOps::handleBlockType Invalid op name %s\n", op);
        return CbtOpsController::kErrorMissingOpcode;
    }
    return sendResponse(code, failedVolumes);
}

// Named volumes take precedence over the code's own text. Enabling without a driver, for example,
// arrives as 5002 with an empty list, so the message is the catalogue text for 5002 and no
// "failedvolumes" attribute is written.
int CbtOps::sendResponse(int code, const std::string& failedVolumes)
{
    XmlCommand reply(kRoot);
    if (code == 0) {
        reply.setAttribute("value", "OK");
    } else {
        reply.setAttribute("value", "failed");
        if (!failedVolumes.empty()) {
            reply.setAttribute("message", "failed to stoptracking on one or more volumes");
            reply.setAttribute("failedvolumes", failedVolumes);
        } else {
            reply.setAttribute("message", getErrorMessage(code));
        }
    }
    const std::string text = reply.toXml(false);
    LOG_INFO("CbtOps: Sending XML response to Mev engine: %s", text);
    // Without a session or a messenger the result is -1, which execute turns into a failed state.
    MevEngineMessenger* messenger = controller_.hasSession() ? controller_.getSession().getMessenger() : nullptr;
    return messenger ? messenger->send(text) : -1;
}

bool CbtOps::hasOverrideHostOsValidation()
{
    return controller_.getFlags().find("overridehostosvalidation") != std::string::npos;
}

int CbtOps::enableBlockCbt()
{
    if (isCbtCapable())
        return 0;
    LOG_WARN("CbtOps: this host has no block-level change-tracking driver; tracking cannot be enabled");
    return CbtOpsController::kErrorUnsupported;
}

int CbtOps::disableBlockCbt() { return 0; }

int CbtOps::stopTrackingVolumes(std::string&) { return 0; }

// A missing disk manager counts as having no driver, so enabling is then refused as well.
bool CbtOps::isCbtCapable()
{
    OsdepVdsManager* manager = getVdsManager();
    return manager != nullptr && manager->isCbtCapable();
}

CbtOpsController::CbtOpsController(SessionContext& session) : BaseAgentController(session) {}

CbtOpsController::~CbtOpsController() = default;

// The last phase maps to itself, so a further move cannot run past the end.
int CbtOpsController::nextPhase(int phase)
{
    switch (phase) {
    case 0: return 1;
    case 1: return 2;
    default: return kPhaseEnd;
    }
}

// Parsing comes first so that a refused request never builds a state. The state must exist before
// phase 2, because runCbtOps uses it without a null test.
int CbtOpsController::init(const std::string& request)
{
    const int code = parseCbtRequest(request);
    if (code != 0)
        return refuseRequest(*this, "CbtOpsController", code, cbtOpsInitErrorText(code));
    BaseController::parseRequest(request);
    initStates();
    return 0;
}

// The first missing attribute decides the code: a request with neither type nor op gets 5521, and
// type "block" with op "stoptracking" but no volumes gets 5522. An unknown op passes here and is
// caught in handleBlockType.
int CbtOpsController::parseCbtRequest(const std::string& request)
{
    if (request.empty())
        return kErrorInvalidXml;
    // Text that is not XML leaves the element without attributes: it is then missing its type.
    XmlCommand root;
    root.parse(request);
    if (!root.lookupAttribute("type", type_))
        return kErrorMissingType;
    if (!root.lookupAttribute("op", op_))
        return kErrorMissingOpcode;
    // Flags are optional, so the lookup's result is ignored.
    root.lookupAttribute("flags", flags_);
    if (op_ == "stoptracking" && !root.lookupAttribute("volumes", volumes_))
        return kErrorMissingVolumes;
    return 0;
}

int CbtOpsController::initStates()
{
    state_ = std::make_unique<CbtOps>(*this);
    return 0;
}

void CbtOpsController::executeCurrentPhase()
{
    switch (phase_) {
    case 1: scheduleTransition(); break;
    case kPhaseRun: runCbtOps(); break;
    case kPhaseEnd: closeLinkAndQuit(*this, 0); break;
    default: break;
    }
}

void CbtOpsController::runCbtOps()
{
    LOG_INFO("Entering cbtOps");
    processStateResult(state_->execute());
}

// The lambda captures nothing and makes a new controller per call, so jobs share no state. The key
// is the same root name the reply carries.
void registerCbtOpsJob()
{
    DispatchRegistry::instance().registerController(kRoot,
                                                    [](SessionContext& session) -> std::unique_ptr<BaseController> {
                                                        return std::make_unique<CbtOpsController>(session);
                                                    });
}
