/*
 * Takes the request a session's messenger delivers, finds from its root element what is wanted,
 * and either has it answered directly or creates a controller and takes it through init and start.
 * Until then a request timer runs against the session; the first request cancels it and
 * unsubscribes the dispatcher, while a time-out or a close ends the session. After init, the
 * process-wide session list settles how the job stands to others on the same application: some
 * jobs are refused while one runs, the rest first ask older ones to end. The list's lock covers
 * each search together with the entry that follows it.
 */
#include "hostagents/zurozira/session/job_dispatcher.h"

#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/constants/conn_config_names.h"
#include "hostagents/zurozira/constants/connector_mgmt_names.h"
#include "hostagents/zurozira/constants/hello_connector_names.h"
#include "hostagents/zurozira/constants/job_names.h"
#include "hostagents/zurozira/constants/request_option_names.h"
#include "hostagents/zurozira/constants/storage_mgmt_names.h"
#include "hostagents/zurozira/core/config_numbers.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/session/base_controller.h"
#include "hostagents/zurozira/session/dispatch_registry.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/request_masking.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/session/session_limits.h"
#include "hostagents/zurozira/session/session_list.h"
#include "hostagents/zurozira/session/session_log.h"
#include "hostagents/zurozira/session/time_messenger.h"
#include "rux/common/utils/string_utils.h"
#include "zurozira/version.h"

#include <algorithm>

namespace {

// Pairs a request's root element name with the action it selects. The first row with an equal name
// wins, so a root listed twice would reach only its upper row.
struct TableRow {
    const char* root;
    int action;
};

// In the order the roots are compared.
const TableRow kDispatchTable[] = {
    {JobProtocolNames::kRootDiscover, JobDispatcher::kDiscover},
    {JobProtocolNames::kRootBackupStart, JobDispatcher::kBackupStart},
    {JobProtocolNames::kRootRestoreInit, JobDispatcher::kRestoreInit},
    {JobProtocolNames::kRootLogTruncateStart, JobDispatcher::kLogTruncateStart},
    {HelloConnectorNames::kCbt, JobDispatcher::kCbt},
    {StorageMgmtNames::kStorageMgmt, JobDispatcher::kStorageMgmt},
    {ConnectorMgmtNames::kPackageMgmt, JobDispatcher::kPackageMgmt},
    {JobProtocolNames::kRootLogTransferStart, JobDispatcher::kLogTransferStart},
    {ConnectorMgmtNames::kClusterNodeValidate, JobDispatcher::kClusterNodeValidate},
    {ConnectorMgmtNames::kClusterMgmt, JobDispatcher::kClusterMgmt},
    {ConnectorMgmtNames::kUploadStart, JobDispatcher::kUploadStart},
    {HelloConnectorNames::kHelloConnector, JobDispatcher::kHelloConnector},
    {JobProtocolNames::kRootReconnectStart, JobDispatcher::kReconnectStart},
    {JobProtocolNames::kRootHypervisorMount, JobDispatcher::kHypervisorMount},
    {RequestOptionNames::kJobCancel, JobDispatcher::kJobCancel},
    {RequestOptionNames::kRemoteCallStart, JobDispatcher::kRemoteCallStart},
    {RequestOptionNames::kPreflight, JobDispatcher::kPreflight},
    {JobProtocolNames::kRootCatalogFileScan, JobDispatcher::kCatalogFileScan},
    {ConnConfigNames::kConnectorConfiguration, JobDispatcher::kConnectorConfiguration},
};

// Two jobs name one application whatever the letter case: Oracle on Windows takes a SID in any case, so "orcl" is the
// database ORCL (as Windows takes the names of volumes and SQL Server databases).
bool sameApplication(const std::string& one, const std::string& other) { return equalsNoCase(one, other); }

// True for actions carried out by a controller from the registry. An action in the table but not
// here needs a case in the switch at the end of dispatchRequest, or the request is answered with
// kErrorUnknownCommand.
bool startsJob(int action)
{
    switch (action) {
    case JobDispatcher::kDiscover:
    case JobDispatcher::kBackupStart:
    case JobDispatcher::kRestoreInit:
    case JobDispatcher::kLogTruncateStart:
    case JobDispatcher::kStorageMgmt:
    case JobDispatcher::kLogTransferStart:
    case JobDispatcher::kClusterNodeValidate:
    case JobDispatcher::kClusterMgmt:
    case JobDispatcher::kUploadStart:
    case JobDispatcher::kHypervisorMount:
    case JobDispatcher::kCbt:
    case JobDispatcher::kPreflight:
    case JobDispatcher::kPackageMgmt: return true;
    default: return false;
    }
}

// Jobs after whose controller the disk manager logs the process's statistics.
bool logsDiskStatistics(int action)
{
    return action == JobDispatcher::kDiscover || action == JobDispatcher::kBackupStart ||
           action == JobDispatcher::kRestoreInit || action == JobDispatcher::kHypervisorMount;
}

const char* reportText(int code)
{
    // The text sent to the peer beside the numeric code; a code without a case of its own still
    // gets a sentence.
    switch (code) {
    case JobDispatcher::kErrorInvalidXml: return "Invalid XML syntax";
    case JobDispatcher::kErrorUnknownCommand: return "Unknown command";
    default: return "Unknown error from JobDispatcher";
    }
}

} // namespace

JobDispatcher::JobDispatcher(SessionContext& session) : session_(session)
{
    MevEngineMessenger* messenger = session_.getMessenger();
    // Without a messenger there is nothing to observe and no timer is made, which is why the other
    // methods test requestTimer_ before using it.
    if (messenger == nullptr)
        return;
    messenger->addObserver(this);
    requestTimer_ = std::make_unique<TimeMessenger>(session_.getReactor());
    requestTimer_->makeOnline();
    requestTimer_->addObserver(this);
    // Until its first request the peer has proven nothing, so it gets no longer than the first-request limit,
    // however long the heartbeat interval.
    int32_t seconds = configIntInRange(kConfigHeartbeatInterval, kHeartbeatIntervalRange);
    // The shorter of the two wins: with a heartbeat of 300 seconds and a first-request limit of 60
    // the timer runs 60 seconds, with a heartbeat of 20 it runs 20.
    seconds = std::min<int32_t>(seconds, sessionLimits().firstRequestSeconds);
    requestTimer_->startTimer(ACE_Time_Value(seconds), nullptr);
}

JobDispatcher::~JobDispatcher()
{
    // The timer is stopped and detached before the rest is taken down, so a late time-out does not
    // call into a dispatcher that is partly gone.
    if (requestTimer_) {
        requestTimer_->cancelTimer();
        requestTimer_->removeObserver(this);
        requestTimer_->makeOffline(false);
        requestTimer_.reset();
    }
    releaseController();
    // Whatever the application name now, the list must never keep a session that is about to be freed.
    {
        // Other sessions walk the list's raw pointers under this same lock, so once the removal is
        // done under it no walk can still be holding a pointer to this session.
        std::lock_guard<std::recursive_mutex> lock(SessionList::instance().lock());
        if (SessionList::instance().remove(&session_) != 0)
            sessionLog(SessionLogLevel::INFO, "%s: removed session context from context list for %s",
                       "JobDispatcher::~JobDispatcher", session_.getJobName());
    }
    leaveMessenger();
    parameters_.clear();
}

// The result can be dropped here: by the time processCommand returns an error it has sent the
// report and ended the session itself.
void JobDispatcher::onInput(Messenger& messenger, const std::string& text, uint32_t code, uint32_t type)
{
    processCommand(messenger, text, code, type);
}

void JobDispatcher::onClose(Messenger&)
{
    // Unsubscribing comes first, so what the messenger reports while the session ends no longer
    // reaches this dispatcher.
    leaveMessenger();
    session_.endSession();
}

void JobDispatcher::onTimeout(Messenger& messenger, const void* argument) { onRequestTimeout(messenger, argument); }

void JobDispatcher::onRequestTimeout(Messenger& messenger, const void*)
{
    sessionLog(SessionLogLevel::INFO, "Timedout receiving the request, aborting the socket session");
    // The timer is cancelled only if the event came from this dispatcher's own one, told by its
    // address, and it is still set.
    if (requestTimer_ && &messenger == requestTimer_.get() && requestTimer_->hasTimer())
        requestTimer_->cancelTimer();
    leaveMessenger();
    session_.endSession();
}

// Called at several points of a session's life, so it can run more than once. The messenger is
// fetched anew each time because the session may no longer have one.
void JobDispatcher::leaveMessenger()
{
    if (MevEngineMessenger* messenger = session_.getMessenger())
        messenger->removeObserver(this);
}

void JobDispatcher::releaseController()
{
    if (!controller_)
        return;
    // Gives the controller a last call while it is still whole, before its destructor runs.
    controller_->beforeRelease();
    controller_.reset();
}

int JobDispatcher::sendErrorReport(int code, const std::string& text)
{
    MevEngineMessenger* messenger = session_.getMessenger();
    return messenger == nullptr ? -1 : messenger->sendError(code, text);
}

// Returns non-zero only when the dispatch itself fails. A job that is refused, or whose init or
// start fails, ends the session and still gives 0, so the result does not tell whether a job is
// running.
int JobDispatcher::processCommand(Messenger&, const std::string& text, uint32_t, uint32_t)
{
    // The request came through the gate whole: the peer is no longer held to the deadline of unproven peers.
    session_.markPeerProven();
    // Parsed once: a masked copy of the tree is logged, the tree itself dispatched.
    XmlCommand request;
    // Empty text is not parsed; the request is still logged and then answered with
    // kErrorInvalidXml below.
    if (!text.empty())
        request.parse(text);
    sessionLog(SessionLogLevel::INFO, "Processing command %s\n", maskRequestForLog(request, text));

    // From here on the request deadline no longer applies, so a job may run longer than it.
    if (requestTimer_)
        requestTimer_->cancelTimer();
    // One request per session: nothing later reaches the dispatcher.
    leaveMessenger();

    std::string jobName;
    int result = text.empty() ? kErrorInvalidXml : dispatchRequest(request, text, jobName);
    if (result != 0) {
        // The report goes out through the session's messenger, so it has to be sent before the
        // session is ended.
        sendErrorReport(result, reportText(result));
        session_.endSession();
        return result;
    }
    // Success without a controller means the request needed no job, so nothing is left to keep the
    // session open for.
    if (!controller_) {
        session_.endSession();
        return 0;
    }

    // Set before the session enters the list, where other sessions read this name to say which job
    // they replace or are refused for.
    session_.setJobName(jobName);
    sessionLog(SessionLogLevel::INFO, "Connector version %s", ZUROZIRA_VERSION);
    // Init comes before any search of the list, so a request that fails here neither stops an
    // older job nor enters the list itself.
    if (initController(text) != 0) {
        session_.endSession();
        return 0;
    }

    std::string oldJobName;
    if (controller_->refusesSecondJob()) {
        // On refusal the controller, already initialised, gets the name of the running job to
        // answer with; start is never called.
        if (!enterAsOnlyJob(oldJobName)) {
            sessionLog(SessionLogLevel::WARN, "Job %s refused: job %s of application %s is running\n", jobName,
                       oldJobName, session_.getApplicationName());
            controller_->refuseAsSecondJob(oldJobName);
            session_.endSession();
            return 0;
        }
        if (startController() != 0)
            session_.endSession();
        return 0;
    }
    bool stopped = true;
    {
        // One hold from the search to this job's entry (see stopOlderJob).
        std::lock_guard<std::recursive_mutex> lock(SessionList::instance().lock());
        // stopOlderJob takes the same lock again, which works because the mutex is recursive. The
        // lock stays held through its pauses too, so other sessions that need the list wait that
        // long.
        stopped = stopOlderJob(jobName, oldJobName);
        // A job without an application name stays out of the list, since no other job could be
        // matched against it.
        if (!session_.getApplicationName().empty())
            SessionList::instance().add(&session_);
    }
    if (!stopped)
        sessionLog(SessionLogLevel::WARN,
                   "Unable to kill old job %s, but attempting to continue with new job %s for application %s\n",
                   oldJobName, jobName, session_.getApplicationName());

    // Started after the lock is released, so a long start does not hold up other sessions. An
    // older job that did not stop in time does not prevent it.
    if (startController() != 0)
        session_.endSession();
    return 0;
}

// Enters the session in the list unless a live one already has the application; then it returns
// false with that job's name. The remote host does not count here, unlike in stopOlderJob: while a
// job on "orcl" runs for one host, one on "ORCL" from another host is refused.
bool JobDispatcher::enterAsOnlyJob(std::string& oldJobName)
{
    const std::string application = session_.getApplicationName();
    // Without an application name there is nothing to compete for: the job may run, but is not
    // entered.
    if (application.empty())
        return true;
    // Looked for and entered under one hold of the lock: of two such jobs starting at once, one is refused.
    SessionList& list = SessionList::instance();
    std::lock_guard<std::recursive_mutex> lock(list.lock());
    for (SessionContext* other : list.entries()) {
        // Sessions that are done or have lost their messenger do not block, although their entries
        // may still be in the list.
        if (other != &session_ && sameApplication(other->getApplicationName(), application) && !other->isDone() &&
            other->messengerRef()) {
            oldJobName = other->getJobName();
            return false;
        }
    }
    list.add(&session_);
    return true;
}

// Asks every live session with the same application and remote host to end, then looks again after
// a pause, up to kOlderJobStopPasses times. If an old job loses its messenger during the first
// pause, pass 0 marks it, pass 1 finds none running and the result is true. The result is false if
// each pass still found one.
bool JobDispatcher::stopOlderJob(const std::string& newJobName, std::string& oldJobName)
{
    const std::string application = session_.getApplicationName();
    if (application.empty())
        return true;
    const std::string remoteHost = session_.getRemoteHost();
    SessionList& list = SessionList::instance();
    std::lock_guard<std::recursive_mutex> lock(list.lock());

    for (int pass = 0; pass < kOlderJobStopPasses; ++pass) {
        bool running = false;
        for (SessionContext* other : list.entries()) {
            if (other == &session_ || !sameApplication(other->getApplicationName(), application) ||
                other->getRemoteHost() != remoteHost)
                continue;
            // A session without its messenger has ended; its entry goes once the lock is free.
            std::shared_ptr<MevEngineMessenger> messenger = other->messengerRef();
            // The shared pointer keeps the messenger alive for the call below, even if the other
            // session lets go of it meanwhile.
            if (!messenger)
                continue;
            other->setSuperseded();
            messenger->setJobEnd(true);
            oldJobName = other->getJobName();
            // Logged once, for the first match of the first pass. With several matches oldJobName
            // ends up as the last one found.
            if (!running && pass == 0)
                sessionLog(SessionLogLevel::WARN, "Killing old job %s to allow new job %s for same application %s\n",
                           oldJobName, newJobName, application);
            running = true;
        }
        if (!running) {
            // On pass 0 nothing had to be stopped, so there is no success to log.
            if (pass > 0)
                sessionLog(SessionLogLevel::WARN,
                           "Old job %s successfully killed, so continuing with new job %s for application %s\n",
                           oldJobName, newJobName, application);
            return true;
        }
        platform::sleepMs(kOlderJobPassMs);
    }
    return false;
}

// For a caller that has only the text. processCommand has already parsed it for the log and calls
// dispatchRequest directly, which saves a second parse.
int JobDispatcher::parseRequest(const std::string& text, std::string& jobName)
{
    if (text.empty())
        return kErrorInvalidXml;
    XmlCommand request;
    request.parse(text);
    return dispatchRequest(request, text, jobName);
}

// Has two kinds of success: 0 with controller_ set means a job that the caller must still init and
// start, 0 without it means the request has been dealt with. Any other value is the error code to
// report.
int JobDispatcher::dispatchRequest(XmlCommand& request, const std::string& text, std::string& jobName)
{
    // Text the parser rejects leaves an element without a name. It is answered as every job's controller answers a
    // request it cannot parse, so the appliance hears one code for it whichever request it meant to send.
    if (request.name.empty())
        return kErrorInvalidXml;

    jobName = request.getAttribute(JobProtocolNames::kJobName);
    // A controller left from an earlier call is dropped first, so that controller_ afterwards
    // speaks for this request alone.
    releaseController();

    // Handled ahead of the host id, so an uninstall request never stores one.
    if (request.name == HelloConnectorNames::kUninstallConnector) {
        processUninstallRequest(request);
        return 0;
    }

    if (XmlCommand* hostProp = request.findChild(JobProtocolNames::kHostProp)) {
        const std::string hostUuid = hostProp->getAttribute(JobProtocolNames::kHostUuid);
        ConnectorConfig* config = ConnectorConfig::instance();
        // An agent keeps the first host id it is given, and takes it only from a peer that has proven itself (or
        // on a link the installation does not challenge): any request may carry one, a hello too.
        MevEngineMessenger* messenger = session_.getMessenger();
        // A session without a messenger counts as unproven.
        const bool trusted = messenger != nullptr && !messenger->awaitsChallenge();
        // None of these branches stops the request; an id that is ignored only leaves the
        // configuration as it was. An empty id passes through all of them silently, and so does an
        // acceptable one when an id is already stored: with "A" stored, a request carrying "B"
        // changes nothing.
        if (!hostUuid.empty() && !trusted) {
            sessionLog(
                SessionLogLevel::WARN,
                "JobDispatcher::parseRequest - a hostId from a peer that has not passed the challenge is ignored");
        } else if (hostUuid.size() > kMaxHostIdLength) {
            sessionLog(SessionLogLevel::WARN,
                       "JobDispatcher::parseRequest - a hostId of %d characters is longer than %d and is ignored",
                       hostUuid.size(), kMaxHostIdLength);
        } else if (!hostUuid.empty() && config->getValue(kConfigHostId).empty()) {
            if (config->setValue(kConfigHostId, hostUuid))
                sessionLog(SessionLogLevel::INFO, "This connector's hostId has been set to %s", hostUuid);
            else
                sessionLog(SessionLogLevel::WARN,
                           "JobDispatcher::parseRequest - could not store the hostId %s in %s: %s", hostUuid,
                           config->filePath(), SystemError().message());
        }
    }

    const int action = getJobType(request);
    if (startsJob(action)) {
        DispatchRegistry::ControllerFactory factory = DispatchRegistry::instance().controllerFactory(request.name);
        if (factory)
            controller_ = factory(session_);
        // Reached with null both when no factory is registered for this root and when the factory
        // gives nothing; the peer hears the same code for either.
        if (!controller_) {
            sessionLog(SessionLogLevel::WARN, "JobDispatcher::parseRequest - this agent carries no job for %s",
                       request.name);
            return kErrorUnknownCommand;
        }
        if (logsDiskStatistics(action)) {
            // Runs once the controller exists but before its init, and only if a hook is
            // registered.
            if (DispatchRegistry::StatisticsHook hook = DispatchRegistry::instance().statisticsHook())
                hook();
        }
        return 0;
    }

    switch (action) {
    case kReconnectStart: handleReconnect(text); return 0;
    case kHelloConnector: processHelloRequest(); return 0;
    case kJobCancel: processCancelRequest(text); return 0;
    case kRemoteCallStart:
    case kCatalogFileScan: {
        // Looked up here because the result of the process methods below is dropped; otherwise the
        // peer would not hear that the handler is absent.
        if (!DispatchRegistry::instance().handler(request.name)) {
            sessionLog(SessionLogLevel::WARN, "JobDispatcher::parseRequest - this agent carries no handler for %s",
                       request.name);
            return kErrorUnknownCommand;
        }
        if (action == kRemoteCallStart)
            processRemoteCallRequest(text);
        else
            processCatalogFileScanRequest(text);
        return 0;
    }
    case kConnectorConfiguration: processConnectorConfigurationRequest(text); return 0;
    default: return kErrorUnknownCommand;
    }
}

int JobDispatcher::getJobType(const XmlCommand& request)
{
    for (const TableRow& row : kDispatchTable) {
        if (request.name == row.root)
            return row.action;
    }
    // An unlisted root is not an error yet; dispatchRequest turns it into kErrorUnknownCommand.
    return kUnknown;
}

// A missing controller gives -1, which the caller treats like a failed init.
int JobDispatcher::initController(const std::string& text) { return controller_ ? controller_->init(text) : -1; }

int JobDispatcher::startController() { return controller_ ? controller_->start() : -1; }

int JobDispatcher::processRemoteCallRequest(const std::string& text)
{
    DispatchRegistry::RequestHandler handler =
        DispatchRegistry::instance().handler(RequestOptionNames::kRemoteCallStart);
    // The handler gets the session's messenger to answer through, and that may be null. 1 means no
    // handler is registered.
    return handler ? handler(text, session_.getMessenger()) : 1;
}

int JobDispatcher::processCatalogFileScanRequest(const std::string& text)
{
    DispatchRegistry::RequestHandler handler =
        DispatchRegistry::instance().handler(JobProtocolNames::kRootCatalogFileScan);
    return handler ? handler(text, session_.getMessenger()) : 1;
}
