/*
 * Drives a log transfer through its phases on one session. init reads the request's options into
 * fields and makes the state; executeCurrentPhase then does the work of the phase held in phase_.
 * The started services and the state belong to the controller and live until its destructor. init
 * has to succeed before the transfer phase, because transferLogs uses state_ without testing it.
 */
#include "hostagents/zurozira/jobs/aux/log_transfer_controller.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/aux/gather_and_transfer_logs.h"
#include "hostagents/zurozira/jobs/aux/log_collector.h"
#include "hostagents/zurozira/services/gather_app_logs_service.h"
#include "hostagents/zurozira/services/job_services.h"
#include "hostagents/zurozira/services/service_provider.h"
#include "hostagents/zurozira/services/service_provider_manager.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/common/xml_command.h"

#include <boost/algorithm/string/predicate.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

// An absent attribute leaves the flag as it was and gives false. A present one always sets it:
// "YES" and "1" give true, while any other text, such as "on" or an empty value, gives false.
bool readFlag(const XmlCommand& root, const char* name, bool& flag)
{
    std::string value;
    if (!root.lookupAttribute(name, value))
        return false;
    flag = boost::algorithm::iequals(value, "true") || boost::algorithm::iequals(value, "yes") || value == "1";
    return true;
}

// Decimal, with leading white space and a sign; reading stops at the first other character, no digits give 0.
void readInt(const XmlCommand& root, const char* name, int32_t& number)
{
    std::string value;
    if (!root.lookupAttribute(name, value))
        return;
    // The value is read as 64 bits and then clamped, so an oversized number saturates instead of
    // wrapping: "3000000000" becomes 2147483647.
    const long long parsed = std::strtoll(value.c_str(), nullptr, 10);
    number = static_cast<int32_t>(parsed < INT32_MIN ? INT32_MIN : parsed > INT32_MAX ? INT32_MAX : parsed);
}

// The base follows the prefix: "0x" hexadecimal, a leading "0" octal, else decimal.
void readUInt64(const XmlCommand& root, const char* name, uint64_t& number)
{
    std::string value;
    if (!root.lookupAttribute(name, value))
        return;
    // "0x10" gives 16 and "010" gives 8, so a decimal value padded with zeros is misread as octal.
    // A value too large for 64 bits gives the largest uint64_t.
    number = std::strtoull(value.c_str(), nullptr, 0);
}

} // namespace

LogTransferController::LogTransferController(SessionContext& session) : BaseAgentController(session) {}

LogTransferController::~LogTransferController()
{
    // The state was built with a reference to this controller, so it goes first, while the
    // services and the other members still exist.
    state_.reset();
    job_services::stopAndFree(services_, kServiceClosePollMs, kServiceClosePollLimitMs, "LogTransferController");
}

int LogTransferController::init(const std::string& request)
{
    // The options are read first, so a refused request returns before parseRequest runs and before
    // a state is made.
    const int code = parseLogTransferRequest(request);
    if (code != 0) {
        LOG_WARN("LogTransferController::init: Invalid XML syntax");
        // Without a messenger the refusal is only logged; the caller still gets the code.
        if (MevEngineMessenger* messenger = getSession().getMessenger())
            messenger->sendError(code, "Invalid XML syntax");
        return code;
    }
    parseRequest(request);
    initStates();
    return 0;
}

int LogTransferController::parseLogTransferRequest(const std::string& request)
{
    if (request.empty())
        return kErrorInvalidXml;
    XmlCommand root;
    root.parse(request);
    readFlag(root, "syslog", syslog_);
    readFlag(root, "applog", applog_);
    readFlag(root, "nonblocking", nonblocking_);
    readFlag(root, "core", core_);
    // An omitted number keeps its initial value, which is 1 for maxagentlogs_ and maxfilestreams_.
    // One that is present without digits replaces it with 0.
    readInt(root, "allagentlogs", allagentlogs_);
    readInt(root, "maxagentlogs", maxagentlogs_);
    readInt(root, "maxfilestreams", maxfilestreams_);
    readUInt64(root, "startdate", startdate_);
    readUInt64(root, "enddate", enddate_);
    return 0;
}

std::unique_ptr<LogCollector> LogTransferController::makeLogCollector() { return std::make_unique<LogCollector>(); }

int LogTransferController::initStates()
{
    // Runs from init and not from the constructor, so a derived class's makeLogCollector is the
    // one called. The state takes ownership of the collector.
    state_ = std::make_unique<GatherAndTransferLogs>(*this, makeLogCollector());
    return 0;
}

int LogTransferController::nextPhase(int phase)
{
    if (phase == kPhaseStart)
        return kPhaseStartServices;
    if (phase == kPhaseStartServices)
        return kPhaseTransfer;
    return kPhaseEnd;
}

void LogTransferController::moveToNextPhase() { phase_ = nextPhase(phase_); }

void LogTransferController::executeCurrentPhase()
{
    switch (phase_) {
    case kPhaseStartServices: startGatherAppLogsServices(); break;
    case kPhaseTransfer: transferLogs(); break;
    case kPhaseEnd: endJob(); break;
    // kPhaseStart has no work of its own and schedules nothing here.
    default: break;
    }
}

std::vector<ServiceProvider*> LogTransferController::listProviders()
{
    return ServiceProviderManager::instance()->getProviders();
}

void LogTransferController::startGatherAppLogsServices()
{
    // The services are made whatever applog says: without it they stay idle until the job ends.
    for (ServiceProvider* provider : listProviders()) {
        if (!provider->supportsServiceType(kServiceTypeGatherAppLogs))
            continue;
        GatherAppLogsService* created = nullptr;
        // A connector that returns an error or no service is passed over; the job goes on with the
        // others.
        if (provider->createGatherAppLogsService(&created, &getSession()) != 0 || created == nullptr)
            continue;
        // Owned from here on, so the service is freed even if starting or storing it throws.
        std::unique_ptr<GatherAppLogsService> service(created);
        service->start();
        services_.push_back(std::move(service));
    }
    if (!job_services::waitUntilAllRunning(services_, kServiceStartPollMs, kServiceStartLimitMs,
                                           "LogTransferController")) {
        // No transition is scheduled on this path, so the transfer phase is not entered. The
        // services already started stay in services_ for the destructor to stop.
        notifyQuit(kErrorServiceNotStarted);
        return;
    }
    scheduleTransition();
}

void LogTransferController::transferLogs()
{
    LOG_INFO("Entering transferLogs");
    // The state's result goes to processStateResult; this method schedules no transition itself.
    processStateResult(state_->execute());
}

void LogTransferController::endJob()
{
    // The transfer was the session's whole business: the agent closes the link itself.
    if (MevEngineMessenger* messenger = getSession().getMessenger())
        messenger->makeOffline(false);
    // The job ends with 0 whether or not there was a messenger to take offline.
    notifyQuit(0);
}
