/*
 * Takes one pre-flight request from its XML to a single reply. init parses the request and makes
 * the check step; executeCurrentPhase then starts the services, runs the step over them and sends
 * the reply, with phase_ moving on between events. The step reads the operation, the request text
 * and the services back from its controller and puts the disk records into results_, from which
 * buildResponse makes the rebalance reply. notifyQuit ends the job, and sends the failure reply
 * first when its code is not 0.
 */
#include "hostagents/zurozira/jobs/aux/preflight_check_controller.h"

#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/number_to_string.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/aux/job_replies.h"
#include "hostagents/zurozira/model/managed_entity.h"
#include "hostagents/zurozira/services/job_services.h"
#include "hostagents/zurozira/services/preflight_check_service.h"
#include "hostagents/zurozira/services/service_provider.h"
#include "hostagents/zurozira/services/service_provider_manager.h"
#include "hostagents/zurozira/session/async_event_completion_callback.h"
#include "hostagents/zurozira/session/dispatch_registry.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/request_masking.h"
#include "hostagents/zurozira/session/session_context.h"

namespace {

// Serves as both the dispatch key and the root element of both replies, so changing it changes
// which requests arrive here as well as what is answered.
constexpr const char* kPreflightCheckControllerRoot = "preflight";
constexpr const char* kPreflightCheckControllerOwner = "PreflightCheckController";

// The default covers codes that parsePreflightRequest does not return itself, which an override of
// it might.
const char* preflightCheckInitErrorText(int code)
{
    switch (code) {
    case PreflightCheckController::kErrorInvalidXml: return "Invalid XML syntax";
    case PreflightCheckController::kErrorMissingOperation: return "Missing Operation type";
    case PreflightCheckController::kErrorUnknownOperation: return "Unknown Operation";
    default: return "Unknown error from PreflightCheckController::init";
    }
}

// Empty texts are left out of the replies.
void setUnlessEmpty(XmlCommand& element, const char* name, const std::string& value)
{
    if (!value.empty())
        element.setAttribute(name, value);
}

ExecutionResult failed(int code) { return ExecutionResult(ExecutionResult::kStatusFailed, code); }

} // namespace

PreflightCheck::PreflightCheck(PreflightCheckController& controller)
    : BaseAgentState(controller), controller_(controller)
{}

void PreflightCheck::readRequest(std::string& kind, std::string& request)
{
    kind = PreflightCheckController::typeText(controller_.getOperation());
    request = controller_.getRequestText();
}

// Starts the check on each service first and waits once for the whole set, so no service waits for
// the one before it to finish.
ExecutionResult PreflightCheck::checkAll()
{
    std::string kind;
    std::string request;
    readRequest(kind, request);
    // typeText gives an empty text for an operation outside 0 to 3, so such a job stops here,
    // before any service is asked.
    if (kind.empty()) {
        LOG_WARN("PreflightCheck: no preflightcheck type defined");
        return failed(0);
    }
    LOG_INFO("PreflightCheck: opType %s", kind);
    // The request carries the application's credentials: only their masked form is logged; the services get them
    // as they came.
    LOG_INFO("PreflightCheck: pfoptions %s", maskRequestForLog(request));

    const int32_t operation = controller_.getOperation();
    // An operation of 0 to 2 is handed on as it is, so a rebalance goes out as 1. Other values
    // become 3, the number that typeText calls "unknown_type".
    const int type =
        operation >= PreflightCheckController::kSwitch && operation <= PreflightCheckController::kAppAwareMount
            ? operation
            : 3;
    // The set goes with the step: calls queued before a refusal finish on their own and are not read.
    StartedSet started;
    for (const std::unique_ptr<PreflightCheckService>& service : controller_.getServices()) {
        ACE_Future<ExecutionContext> future;
        const int code = service->preflightCheck(future, type, request.c_str());
        // The first refusal ends the loop. With three services of which the second returns 5999,
        // the third is never asked and the step fails with 5999.
        if (code != 0) {
            LOG_INFO("PreflightCheck for %s failed", kind);
            return failed(code);
        }
        started.addFuture(future);
    }
    const int code = waitForAsyncEvents(started, false, true, false);
    if (code != 0)
        return failed(code);
    // Reached only when the wait returned 0, so the records are read after the checks are over.
    // They keep the order of the services and, within one, its own order.
    if (operation == PreflightCheckController::kRebalance)
        for (const std::unique_ptr<PreflightCheckService>& service : controller_.getServices())
            for (const std::shared_ptr<ManagedEntity>& record : service->getDiskRecords())
                controller_.addResult(record);
    return ExecutionResult(ExecutionResult::kStatusSuccess, 0);
}

PreflightCheckController::PreflightCheckController(SessionContext& session) : BaseAgentController(session) {}

PreflightCheckController::~PreflightCheckController()
{
    // The step holds a reference to this controller and reaches the services through it, so it
    // goes before they are stopped.
    state_.reset();
    job_services::stopAndFree(services_, kServiceClosePollMs, kServiceCloseLimitMs, kPreflightCheckControllerOwner);
}

std::string PreflightCheckController::typeText(int type)
{
    switch (type) {
    case kSwitch: return "switch";
    case kRebalance: return "rebalance";
    case kAppAwareMount: return "appawaremount";
    // No Operation member has this value; it is what checkAll hands the services for an operation
    // out of range.
    case 3: return "unknown_type";
    default: return "";
    }
}

int PreflightCheckController::nextPhase(int phase)
{
    switch (phase) {
    case kPhaseStart: return kPhaseCreateServices;
    case kPhaseCreateServices: return kPhaseCheck;
    // The check phase leads to the end by this branch, and the end stays where it is, so a further
    // transition cannot start the job over.
    default: return kPhaseEnd;
    }
}

int PreflightCheckController::init(const std::string& request)
{
    // The step is made only for a request that was accepted; a refused one leaves state_ empty.
    const int code = parsePreflightRequest(request);
    if (code != 0)
        return refuseRequest(*this, kPreflightCheckControllerOwner, code, preflightCheckInitErrorText(code));
    initStates();
    return 0;
}

// Both members are written only once op is known to be one of the three kinds, so a refused
// request leaves operation_ and requestText_ as they were.
int PreflightCheckController::parsePreflightRequest(const std::string& request)
{
    if (request.empty())
        return kErrorInvalidXml;
    XmlCommand root;
    // The outcome of the parse is judged by op alone: text that yields no op ends as
    // kErrorMissingOperation, while kErrorInvalidXml is kept for an empty request.
    root.parse(request);
    const std::string op = root.getAttribute("op");
    if (op.empty())
        return kErrorMissingOperation;
    if (op == "switch")
        operation_ = kSwitch;
    else if (op == "rebalance")
        operation_ = kRebalance;
    else if (op == "appawaremount")
        operation_ = kAppAwareMount;
    else
        return kErrorUnknownOperation;
    requestText_ = request;
    return 0;
}

int PreflightCheckController::initStates()
{
    state_ = std::make_unique<PreflightCheck>(*this);
    return 0;
}

std::string PreflightCheckController::warningText() const
{
    return job_services::warningMessages(*this, job_services::listOf(services_));
}

void PreflightCheckController::addResult(std::shared_ptr<ManagedEntity> record)
{
    // buildResponse calls toXml on each record without a check of its own, so null must be kept
    // out here.
    if (record)
        results_.push_back(std::move(record));
}

// Feeds both replies: the same text is "message" on success and "errormessage" on failure.
std::string PreflightCheckController::resultMessage() const
{
    for (const std::unique_ptr<PreflightCheckService>& service : services_) {
        std::string message = service->getResultMessage();
        if (!message.empty())
            return message;
    }
    return "";
}

// Overridable so that the job can run on other connectors than the loaded ones, as WithProviders
// does.
std::vector<ServiceProvider*> PreflightCheckController::listProviders()
{
    return ServiceProviderManager::instance()->getProviders();
}

void PreflightCheckController::executeCurrentPhase()
{
    switch (phase_) {
    case kPhaseCreateServices: createServices(); break;
    case kPhaseCheck: preCheck(); break;
    // The reply is sent before notifyQuit runs, and the result of the send becomes the job's code:
    // without a messenger that is -1, which takes the failure path.
    case kPhaseEnd: notifyQuit(sendReply(buildResponse())); break;
    default: break;
    }
}

void PreflightCheckController::createServices()
{
    job_services::createAndStart(
        listProviders(), kServiceTypePreflight,
        [&](ServiceProvider& provider, PreflightCheckService** service) {
            return provider.createPreflightCheckService(service, &getSession());
        },
        [](PreflightCheckService&) {}, services_);
    // The limit of 60000 ms spans 6000 polls of 10 ms.
    if (!job_services::waitUntilAllRunning(services_, kServiceStartPollMs, kServiceStartLimitMs,
                                           kPreflightCheckControllerOwner)) {
        // The warning must be set before notifyQuit, which builds the failure reply at once and
        // takes its "warningmessage" from warningText.
        setWarningMsg(job_services::notRunningText(services_, kPreflightCheckControllerOwner, "pre-flight",
                                                   kServiceStartLimitMs));
        notifyQuit(kErrorServiceNotStarted);
        return;
    }
    // Only this path asks for the next phase; after notifyQuit above, the return keeps the checks
    // from being scheduled on services that do not run.
    scheduleTransition();
}

void PreflightCheckController::preCheck()
{
    LOG_INFO("PreflightCheckController: preCheck");
    // state_ comes from initStates, so this phase relies on an init that returned 0.
    processStateResult(state_->execute());
}

std::string PreflightCheckController::buildResponse()
{
    XmlCommand reply(kPreflightCheckControllerRoot);
    reply.setAttribute("op", typeText(operation_));
    setUnlessEmpty(reply, "message", resultMessage());
    reply.setAttribute("status", "OK");
    // A rebalance reply has a "disks" element even when no record was found; the other kinds have
    // none.
    if (operation_ == kRebalance) {
        auto* disks = new XmlCommand("disks");
        for (const std::shared_ptr<ManagedEntity>& record : results_) {
            std::string text;
            // A record that cannot be written as XML is left out and the rest still go into the
            // reply.
            if (record->toXml(text) != 0 || text.empty())
                continue;
            auto* element = new XmlCommand();
            element->parse(text);
            // An empty name means that the text did not parse. The element has not been handed to
            // addChild, so it must be deleted here.
            if (element->name.empty()) {
                delete element;
                continue;
            }
            disks->addChild(element);
        }
        reply.addChild(disks);
    }
    const std::string text = reply.toXml(false);
    LOG_INFO("PreflightCheck response xml: %s\n", text);
    return text;
}

std::string PreflightCheckController::buildFailureResponse(int code)
{
    XmlCommand reply(kPreflightCheckControllerRoot);
    reply.setAttribute("op", typeText(operation_));
    reply.setAttribute("value", "failed");
    reply.setIntAttribute("errorcode", code);
    // For 5042 the reply has the catalogue's text and the warnings as well as a service's message;
    // for 5999 the last of these stands alone.
    if (code != kErrorHostSpecificMessage) {
        setUnlessEmpty(reply, "message", getErrorMessage(code));
        setUnlessEmpty(reply, "warningmessage", warningText());
    }
    setUnlessEmpty(reply, "errormessage", resultMessage());
    const std::string text = reply.toXml(false);
    LOG_INFO("PrefligthCheck response xml: %s\n", text);
    return text;
}

void PreflightCheckController::notifyQuit(int code)
{
    // A job ends once: a failed send of the failure reply does not send it again.
    if (isFinished())
        return;
    if (code != 0)
        sendReply(buildFailureResponse(code));
    // The reply, either one, was the job's only message.
    closeLinkAndQuit(*this, code);
}

int PreflightCheckController::sendReply(const std::string& text)
{
    // The messenger is looked up at each send, and the session is touched only when there is one;
    // without either the result is -1, as for a failed send.
    MevEngineMessenger* messenger = hasSession() ? getSession().getMessenger() : nullptr;
    return messenger ? messenger->send(text) : -1;
}

void registerPreflightCheckJob()
{
    DispatchRegistry::instance().registerController(kPreflightCheckControllerRoot,
                                                    [](SessionContext& session) -> std::unique_ptr<BaseController> {
                                                        return std::make_unique<PreflightCheckController>(session);
                                                    });
}
