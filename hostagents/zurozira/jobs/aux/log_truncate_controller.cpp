/*
 * Truncates application logs through the connectors' services and reports the outcome in one
 * reply. The controller reads the policy options, starts the services and owns them; its
 * TruncateAppLogs state queues the calls, waits for them and builds the reply from the services'
 * flags or error texts. The state is made in init, before any service exists, because
 * createServices also uses it to report services that did not start. It reads the services through
 * the controller, so it must not outlive it.
 */
#include "hostagents/zurozira/jobs/aux/log_truncate_controller.h"

#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/number_to_string.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/job_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/aux/job_replies.h"
#include "hostagents/zurozira/services/job_services.h"
#include "hostagents/zurozira/services/service_provider.h"
#include "hostagents/zurozira/services/service_provider_manager.h"
#include "hostagents/zurozira/services/truncate_app_logs_service.h"
#include "hostagents/zurozira/session/async_event_completion_callback.h"
#include "hostagents/zurozira/session/dispatch_registry.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_context.h"

namespace {

constexpr const char* kOwner = "LogTruncateController";

const char* logTruncateInitErrorText(int code)
{
    return code == LogTruncateController::kErrorInvalidXml ? "Invalid XML syntax"
                                                           : "Unknown error from LogTruncateController::init";
}

} // namespace

TruncateAppLogs::TruncateAppLogs(LogTruncateController& controller)
    : BaseAgentState(controller), controller_(controller)
{}

// The result describes the reply and not the truncation: if a service fails with some code and the
// reply reporting it is sent, the state still succeeds.
ExecutionResult TruncateAppLogs::execute()
{
    LOG_INFO("TruncateAppLogs: Truncating application logs");
    const int code = runServices();
    const int sent = sendResponse(code);
    if (sent != 0)
        return ExecutionResult(ExecutionResult::kStatusFailed, sent);
    return ExecutionResult(ExecutionResult::kStatusSuccess, 0);
}

int TruncateAppLogs::runServices()
{
    // The set goes with the step: calls queued before a refusal finish on their own and are not read.
    StartedSet started;
    for (const std::unique_ptr<TruncateAppLogsService>& service : controller_.getServices()) {
        // Each call gets its own future, which is added to the set only once the service has
        // accepted the call. The wait below therefore covers accepted calls only.
        ACE_Future<ExecutionContext> future;
        const int code = service->truncateAppLogs(future);
        if (code != 0) {
            LOG_WARN("TruncateAppLogsService::truncateAppLogs returned %d", code);
            // The first refusal ends the loop, so the services after it are not asked to truncate.
            return code;
        }
        started.addFuture(future);
    }
    // Reached only when every service accepted its call; a failure found while waiting becomes the
    // code that the reply reports.
    const int code = waitForAsyncEvents(started, false, true, false);
    if (code != 0) {
        LOG_WARN("TruncateAppLogs: Failed to truncate application logs, err %d", code);
        return code;
    }
    return 0;
}

// Also called by createServices when the services did not come to run, so it must work without
// runServices having been called. The service flags are read only for code 0.
int TruncateAppLogs::sendResponse(int code)
{
    XmlCommand reply("logtruncate-finish");
    if (code == 0) {
        reply.setAttribute("value", "OK");
        bool truncated = false;
        // Every call has finished: no service thread sets its flag any more.
        for (const std::unique_ptr<TruncateAppLogsService>& service : controller_.getServices())
            truncated = truncated || service->isLogTruncated() != 0;
        // One service that truncated is enough for "true"; with no services the answer is "false".
        reply.setAttribute("logtruncated", truncated ? "true" : "false");
    } else {
        reply.setAttribute("value", "failed");
        reply.setAttribute("message", getErrorMessage(code));
        // The catalogue text for the code goes in "message"; this adds the texts gathered from the
        // job and its services.
        reply.setAttribute("errormessage", controller_.errorText());
    }
    const std::string text = reply.toXml(false);
    LOG_INFO("TruncateAppLogs: Sending XML response to Mev engine: %s ", text);
    // A job without a session or messenger gives -1, which execute turns into a failed state.
    MevEngineMessenger* messenger = controller_.hasSession() ? controller_.getSession().getMessenger() : nullptr;
    return messenger ? messenger->send(text) : -1;
}

LogTruncateController::LogTruncateController(SessionContext& session) : BaseAgentController(session) {}

LogTruncateController::~LogTruncateController()
{
    // The state reaches the services through this controller, so it is freed before they are
    // stopped.
    state_.reset();
    job_services::stopAndFree(services_, kServiceClosePollMs, kServiceCloseLimitMs, kOwner);
}

int LogTruncateController::nextPhase(int phase)
{
    switch (phase) {
    case kPhaseStart: return kPhaseCreateServices;
    case kPhaseCreateServices: return kPhaseTruncate;
    default: return kPhaseEnd;
    }
}

int LogTruncateController::init(const std::string& request)
{
    const int code = parseTruncateRequest(request);
    // refuseRequest answers the request and supplies the return value; no state is made on this
    // path.
    if (code != 0)
        return refuseRequest(*this, kOwner, code, logTruncateInitErrorText(code));
    initStates();
    return 0;
}

int LogTruncateController::parseTruncateRequest(const std::string& request)
{
    if (request.empty())
        return kErrorInvalidXml;
    XmlCommand root;
    root.parse(request);
    // The lookup's result is ignored because the attribute is optional: without it the options
    // stay empty.
    root.lookupAttribute("policyoptions", policyOptions_);
    return 0;
}

int LogTruncateController::initStates()
{
    state_ = std::make_unique<TruncateAppLogs>(*this);
    return 0;
}

std::string LogTruncateController::errorText() const
{
    return job_services::errorMessages(*this, job_services::listOf(services_));
}

std::string LogTruncateController::warningText() const
{
    return job_services::warningMessages(*this, job_services::listOf(services_));
}

std::vector<ServiceProvider*> LogTruncateController::listProviders()
{
    return ServiceProviderManager::instance()->getProviders();
}

void LogTruncateController::executeCurrentPhase()
{
    switch (phase_) {
    case kPhaseCreateServices: createServices(); break;
    case kPhaseTruncate: truncateLogs(); break;
    // Ends with 0 even after a failed truncation, since the reply has already carried the failure.
    case kPhaseEnd: closeLinkAndQuit(*this, 0); break;
    default: break;
    }
}

void LogTruncateController::createServices()
{
    // The first lambda makes a provider's service for this session; the second gives it the policy
    // options from the request.
    job_services::createAndStart(
        listProviders(), kServiceTypeTruncateAppLogs,
        [&](ServiceProvider& provider, TruncateAppLogsService** service) {
            return provider.createTruncateAppLogsService(service, &getSession());
        },
        [&](TruncateAppLogsService& service) { service.setOptions(policyOptions_); }, services_);
    if (!job_services::waitUntilAllRunning(services_, kServiceStartPollMs, kServiceStartLimitMs, kOwner)) {
        // Set before the reply is built, because sendResponse takes its "errormessage" from
        // errorText, which includes the job's own error.
        setErrorMsg(job_services::notRunningText(services_, kOwner, "log truncation", kServiceStartLimitMs));
        // Told to the appliance like any failed truncation, then the link closes.
        if (state_->sendResponse(kErrorServiceNotStarted) != 0) {
            // With the reply unsent the job quits with the start error, not the send's code, and
            // schedules no further phase.
            notifyQuit(kErrorServiceNotStarted);
            return;
        }
        // Skips the truncation: the phase moves from 1 to 2 here, and nextPhase(2) then gives 3,
        // the end. Left at 1, the transition would run truncateLogs on services that are not
        // running and send a second reply.
        phase_ = kPhaseTruncate;
    }
    scheduleTransition();
}

void LogTruncateController::truncateLogs()
{
    LOG_INFO("Entering truncateLogs ");
    processStateResult(state_->execute());
}

void registerLogTruncateJob()
{
    DispatchRegistry::instance().registerController(JobProtocolNames::kRootLogTruncateStart,
                                                    [](SessionContext& session) -> std::unique_ptr<BaseController> {
                                                        return std::make_unique<LogTruncateController>(session);
                                                    });
}
