/*
 * Runs a discovery job as a chain of phases: start the discovery services, look at platform,
 * agents and applications, build the reply, send it. init checks the request and creates one state
 * object for each of the four middle phases; the controller executes them and hands their results
 * to processStateResult. Entities passed to addEntity gather in the controller, where the
 * synthesizer reads them to write the reply that the last phase sends. A failure takes another
 * path: notifyQuit builds a "failed" reply from the code and the messages of the controller and
 * its services, which therefore stay alive until the destructor.
 */
#include "hostagents/zurozira/jobs/aux/discovery_controller.h"

#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/number_to_string.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/aux/agent_discoverer.h"
#include "hostagents/zurozira/jobs/aux/app_discoverer.h"
#include "hostagents/zurozira/jobs/aux/disc_metadata_synthesizer.h"
#include "hostagents/zurozira/jobs/aux/platform_discoverer.h"
#include "hostagents/zurozira/model/managed_entity.h"
#include "hostagents/zurozira/services/discovery_service.h"
#include "hostagents/zurozira/services/job_services.h"
#include "hostagents/zurozira/services/service_provider.h"
#include "hostagents/zurozira/services/service_provider_manager.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_context.h"

#include <cctype>

namespace {

struct LevelWord {
    const char* text;
    DiscoveryLevel level;
};

// Matched exactly: "WIDE" is no level.
constexpr LevelWord kLevels[] = {
    {"wide", kDiscoveryLevelWide},
    {"deep", kDiscoveryLevelDeep},
    {"authenticate", kDiscoveryLevelAuthenticate},
    {"appvols", kDiscoveryLevelAppVols},
};

// Compares byte by byte and needs no copy of either text. The casts matter: std::tolower is
// undefined for a negative char, which a non-ASCII byte can be.
bool equalsIgnoringCase(const std::string& text, const char* word)
{
    size_t i = 0;
    for (; i < text.size() && word[i] != '\0'; ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(word[i])))
            return false;
    // Both must end together: "falsey" against "false" leaves the loop at 5 with one character
    // over, so it does not match.
    return i == text.size() && word[i] == '\0';
}

// The "agentError" text of a request error.
const char* discoveryInitErrorText(int code)
{
    switch (code) {
    case DiscoveryController::kErrorInvalidXml: return "Invalid XML syntax";
    case DiscoveryController::kErrorMissingLevel: return "Missing level";
    case DiscoveryController::kErrorUnknownLevel: return "Unknown level";
    default: return "Unknown error from DiscoveryController::init";
    }
}

} // namespace

DiscoveryController::DiscoveryController(SessionContext& session) : BaseAgentController(session) {}

DiscoveryController::DiscoveryController() = default;

// The states go first, while the services and the rest of the controller they refer to still
// exist. Stopping the services here covers every way a job can end, including a start that failed
// partway.
DiscoveryController::~DiscoveryController()
{
    platformDiscoverer_.reset();
    agentDiscoverer_.reset();
    appDiscoverer_.reset();
    synthesizer_.reset();
    stopServices();
}

int DiscoveryController::init(const std::string& request)
{
    const int code = processInput(request);
    if (code != 0) {
        const char* text = discoveryInitErrorText(code);
        LOG_WARN("DiscoveryController::init: %s", text);
        // A controller without a session has nobody to answer, so the returned code is then the
        // only report.
        if (hasSession())
            if (MevEngineMessenger* messenger = getSession().getMessenger())
                messenger->sendError(code, text);
        return code;
    }
    parseRequest(request);
    // The phase methods use the state pointers without a null test, so the states must exist
    // before the first phase runs.
    initStates();
    return 0;
}

// The members are written only after all checks have passed, so a refused request leaves level,
// application switch and stored text as they were.
int DiscoveryController::processInput(const std::string& request)
{
    if (request.empty())
        return kErrorInvalidXml;
    // Text that does not parse leaves the element without attributes: it has no level.
    XmlCommand root;
    root.parse(request);
    const std::string level = root.getAttribute("level");
    if (level.empty())
        return kErrorMissingLevel;
    const LevelWord* found = nullptr;
    for (const LevelWord& word : kLevels)
        if (level == word.text)
            found = &word;
    if (found == nullptr)
        return kErrorUnknownLevel;
    level_ = found->level;
    // On unless switched off: a missing attribute reads as "true", and "False" or "FALSE" turns it
    // off, while "0" or "no" leaves it on.
    appDiscovery_ = !equalsIgnoringCase(root.getAttribute("appdiscovery", "true"), "false");
    request_ = request;
    return 0;
}

int DiscoveryController::initStates()
{
    platformDiscoverer_ = std::make_unique<PlatformDiscoverer>(*this);
    agentDiscoverer_ = std::make_unique<AgentDiscoverer>(*this);
    appDiscoverer_ = std::make_unique<AppDiscoverer>(*this);
    synthesizer_ = std::make_unique<DiscMetadataSynthesizer>(*this);
    return 0;
}

int DiscoveryController::nextPhase(int phase)
{
    // Steps by one up to the send phase and then stays there: synthesize leads to send, send to
    // send. A value outside the range also goes to send.
    if (phase >= kPhaseStart && phase < kPhaseSynthesize)
        return phase + 1;
    return kPhaseSend;
}

void DiscoveryController::moveToNextPhase() { phase_ = nextPhase(phase_); }

void DiscoveryController::executeCurrentPhase()
{
    switch (phase_) {
    case kPhaseStartServices: startServices(); break;
    case kPhasePlatform: discoverPlatform(); break;
    case kPhaseAgents: discoverAgents(); break;
    case kPhaseApplications: discoverApplications(); break;
    case kPhaseSynthesize: synthesizeMetadata(); break;
    case kPhaseSend: sendResponse(); break;
    default: break;
    }
}

std::vector<ServiceProvider*> DiscoveryController::listProviders()
{
    return ServiceProviderManager::instance()->getProviders();
}

void DiscoveryController::startServices()
{
    for (ServiceProvider* provider : listProviders()) {
        if (!provider->supportsServiceType(kServiceTypeDiscovery))
            continue;
        DiscoveryService* created = nullptr;
        // A provider that reports an error or hands back no service is passed over, and discovery
        // goes on with the others.
        if (provider->createDiscoveryService(&created, &getSession()) != 0 || created == nullptr)
            continue;
        // The provider returns a raw pointer that this controller must free, so it is put under
        // ownership before anything else is done with it.
        std::unique_ptr<DiscoveryService> service(created);
        // A start that fails leaves the service not running, which the wait below reports.
        service->start();
        // Kept even when its start failed: the wait must see it to report it, and stopServices
        // must free it.
        services_.push_back(std::move(service));
    }
    if (const int code = waitForServicesRunning()) {
        // The text has to be set before notifyQuit, which copies the collected error messages into
        // the failed reply.
        setErrorMsg(job_services::notRunningText(services_, "DiscoveryController", "discovery", kServiceStartLimitMs));
        notifyQuit(code);
        return;
    }
    // This phase has no state object whose result would go through processStateResult, so it asks
    // for the next phase itself.
    scheduleTransition();
}

// One service that is not running within the limit is enough for the error code.
int DiscoveryController::waitForServicesRunning()
{
    return job_services::waitUntilAllRunning(services_, kServiceStartPollMs, kServiceStartLimitMs, "DiscoveryController")
               ? 0
               : kErrorServiceNotStarted;
}

void DiscoveryController::stopServices()
{
    job_services::stopAndFree(services_, kServiceClosePollMs, kServiceCloseLimitMs, "DiscoveryController");
}

void DiscoveryController::discoverPlatform()
{
    LOG_INFO("Discovering platform details \n");
    processStateResult(platformDiscoverer_->execute());
}

void DiscoveryController::discoverAgents()
{
    LOG_INFO("Discovering agent details \n");
    processStateResult(agentDiscoverer_->execute());
}

void DiscoveryController::discoverApplications()
{
    LOG_INFO("Discoverying managed applications \n");
    processStateResult(appDiscoverer_->execute());
}

void DiscoveryController::synthesizeMetadata()
{
    LOG_INFO("Synthesizing discovered metadata \n");
    processStateResult(synthesizer_->execute());
}

void DiscoveryController::sendResponse()
{
    const int code = sendReply(response_);
    // A failed send gives a non-zero code, for which notifyQuit tries a "failed" reply. The link
    // may therefore go offline only after this call.
    notifyQuit(code);
    // The reply was the job's only message.
    if (MevEngineMessenger* messenger = hasSession() ? getSession().getMessenger() : nullptr)
        messenger->makeOffline(false);
}

// Returns -1 without a messenger, so a missing link looks like a failed send to the caller.
int DiscoveryController::sendReply(const std::string& text)
{
    MevEngineMessenger* messenger = hasSession() ? getSession().getMessenger() : nullptr;
    if (messenger == nullptr)
        return -1;
    return messenger->send(text, nullptr, nullptr, true);
}

void DiscoveryController::notifyQuit(int code)
{
    // A job ends once: a failed send of the failed reply does not send it again.
    if (isFinished())
        return;
    // Code 0 sends nothing here, because the success reply has already gone out in sendResponse.
    if (code != 0) {
        XmlCommand reply("discover");
        reply.setAttribute("level", levelText(level_));
        reply.setAttribute("value", "failed");
        // For this code the service's own text stands alone: the general message and the collected
        // warnings and errors are left out.
        if (code == kErrorHostSpecificMessage) {
            reply.setAttribute("errormessage", getHostSpecificMessage());
        } else {
            reply.setAttribute("message", getErrorMessage(code));
            reply.setAttribute("warningmessage", collectWarningMessages());
            reply.setAttribute("errormessage", collectErrorMessages());
        }
        reply.setAttribute("errorcode", intToString(code));
        const std::string text = reply.toDocument();
        // Only the log gets the masked form; the reply below is sent unmasked.
        LOG_INFO("Discovery response xml: %s\n", DiscMetadataSynthesizer::maskForLog(text));
        sendReply(text);
    }
    BaseAgentController::notifyQuit(code);
}

void DiscoveryController::addEntity(std::shared_ptr<ManagedEntity> entity) { entities_.push_back(std::move(entity)); }

// The controller's own text comes first, then each service's in the order they were created,
// joined without a separator: "a", "b" and "c" give "abc".
std::string DiscoveryController::collectErrorMessages() const
{
    std::string text = getErrorMsg();
    for (const std::unique_ptr<DiscoveryService>& service : services_)
        text += service->getErrorMsg();
    return text;
}

std::string DiscoveryController::collectWarningMessages() const
{
    std::string text = getWarningMsg();
    for (const std::unique_ptr<DiscoveryService>& service : services_)
        text += service->getWarningMsg();
    return text;
}

// The first service with a text wins and later ones are not asked. The result is empty when none
// has any.
std::string DiscoveryController::getHostSpecificMessage() const
{
    for (const std::unique_ptr<DiscoveryService>& service : services_) {
        std::string text = service->getDiscoveryText();
        if (!text.empty())
            return text;
    }
    return std::string();
}

// Any value not listed reads as "authenticate", so the result is never null and can go straight
// into an attribute.
const char* DiscoveryController::levelText(int level)
{
    switch (level) {
    case kDiscoveryLevelWide: return "wide";
    case kDiscoveryLevelDeep: return "deep";
    case kDiscoveryLevelAppVols: return "appvols";
    default: return "authenticate";
    }
}
