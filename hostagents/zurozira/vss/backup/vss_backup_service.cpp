/*
 * Runs a VSS backup job by passing its steps on to one handler, chosen by whether the job backs up
 * logs and by its mode, and replaced without losing what earlier steps captured. Items are looked
 * up among the applications that discovery found, and the answers are cached. Targets,
 * preparation, freeze, thaw, copy and cleanup then go through the current handler. The service and
 * its handlers share one requestor, which has to outlive the handlers. Steps that the handler's
 * freeze already covers simply answer 0.
 */
#include "hostagents/zurozira/vss/backup/vss_backup_service.h"

#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/model/host.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/oracle/quorlin_processor.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/disk/disk_vss_services.h"
#include "hostagents/zurozira/vss/applications/application_vss_requestor.h"
#include "hostagents/zurozira/vss/backup/hyperv_rct_decision.h"
#include "hostagents/zurozira/vss/backup/vss_ib_app_backup_handler.h"
#include "hostagents/zurozira/vss/backup/vss_log_backup_handler.h"
#include "hostagents/zurozira/vss/backup/vss_oob_app_backup_handler.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>

namespace {

constexpr int32_t kInBand = 2;
constexpr int32_t kOutOfBand = 1;
constexpr int32_t kExchangeCopyOtherState = 3;

// When an item of one of these types turns out not to be protected, isAppProtected_Impl has the
// VSS diagnostics logged. The match there is exact, case included.
const char* const kWritersWorthDiagnosing[] = {
    AppService::kFileSystem,
    VssWriterNames::kSqlServerWriter,
    VssWriterNames::kExchangeWriter,
    VssWriterNames::kExchangeReplicaWriter,
    VssWriterNames::kHyperVWriter,
    VssWriterNames::kSharePointWriter,
};

// A name without a dot comes back whole, since find then gives npos; node1.example.com gives
// node1.
std::string shortName(const std::string& name) { return name.substr(0, name.find('.')); }

// Whether a copy of the Exchange database on this host is neither mounted nor healthy: first by full names, then,
// when none matched that way, by the names up to their first ".".
bool hasUnhealthyCopyHere(const Cluster::HostedApplication& record, const std::string& hostName)
{
    // The second round runs whenever the first found no copy in that state, so a copy recorded on
    // node1 can still match a host named node1.example.com.
    for (bool shortNames : {false, true}) {
        const std::string host = shortNames ? shortName(hostName) : hostName;
        for (const Cluster::ApplicationNode& copy : record.nodes) {
            const std::string server = shortNames ? shortName(copy.name) : copy.name;
            if (equalsNoCase(server, host) && copy.state == kExchangeCopyOtherState)
                return true;
        }
    }
    return false;
}

} // namespace

namespace {

// The job's requestor asks the disk manager about volumes (their files, the system volume, bringing one online).
std::unique_ptr<ApplicationVssRequestor> jobRequestor()
{
    std::unique_ptr<ApplicationVssRequestor> requestor = createApplicationVssRequestor();
    requestor->setDiskServices(diskManagerVssServices());
    return requestor;
}

} // namespace

VssBackupService::VssBackupService(ServiceProvider* provider, SessionContext* session)
    : VssBackupService(provider, session, jobRequestor())
{}

// A null requestor is replaced by the one jobRequestor makes. Inside the initializer's parentheses
// the name means the parameter, not the member.
VssBackupService::VssBackupService(ServiceProvider* provider, SessionContext* session,
                                   std::unique_ptr<ApplicationVssRequestor> requestor)
    : BackupService(provider, session),
      requestor(requestor ? std::move(requestor) : jobRequestor())
{
    // A job re-reads the failover cluster's picture as it begins.
    Cluster::getInstance(true);
}

VssBackupService::~VssBackupService()
{
    // The handler goes first: the log and out-of-band kinds were given a bare pointer to the
    // requestor, which has to be valid for as long as they live.
    handler.reset();
    requestor.reset();
    protectabilityCache.clear();
    snapshotApplications.clear();
    discoveredApplications.clear();
}

bool VssBackupService::disableTalVssProvider() const
{
    return ConnectorConfig::instance()->getBool(kConfigDisableTalVssProv);
}

std::shared_ptr<QuorlinProcessor> VssBackupService::createQuorlinProcessor() const
{
    // Made and initialised anew on each call, so the answer follows what getPolicyOptions returns
    // at that moment.
    auto processor = std::make_shared<QuorlinProcessor>(getPolicyOptions());
    processor->init();
    return processor;
}

bool VssBackupService::isLogBackupJob() const
{
    std::shared_ptr<QuorlinProcessor> processor = createQuorlinProcessor();
    return processor->isEnabled() && equalsNoCase(processor->getLogType(), "log");
}

std::string VssBackupService::getJobAppId() const
{
    SessionContext* session = getSession();
    return session ? session->getApplicationId() : std::string();
}

// Makes a handler without installing it. The in-band one gets the requestor's smart pointer, the
// other two a bare pointer, so these rely on the service to keep the requestor alive.
std::shared_ptr<VssBackupHandler> VssBackupService::makeHandler(VssBackupHandler::Kind kind)
{
    switch (kind) {
    case VssBackupHandler::Kind::Log: return std::make_shared<VssLogBackupHandler>(requestor.get(), this);
    case VssBackupHandler::Kind::InBand: return std::make_shared<VssIBAppBackupHandler>(requestor, this);
    case VssBackupHandler::Kind::OutOfBand: break;
    }
    return std::make_shared<VssOOBAppBackupHandler>(requestor.get(), this);
}

void VssBackupService::replaceHandler(VssBackupHandler::Kind kind)
{
    std::shared_ptr<VssBackupHandler> successor = makeHandler(kind);
    // What the earlier steps captured (the system state's files, the log-truncated mark) stays with the job.
    if (handler)
        successor->takeOverFrom(*handler);
    // Assigned last, because the earlier handler has to live until its state has been taken over.
    handler = std::move(successor);
}

void VssBackupService::setMode(int32_t mode)
{
    // An unchanged mode leaves the handler alone; if the job is a log job after all, getHandler
    // still switches it.
    if (mode == getMode())
        return;
    // A log job gets the log handler whatever the mode. Otherwise mode 2 gets the in-band one,
    // unless the provider is disabled; then, as in mode 1, it stays out-of-band.
    VssBackupHandler::Kind wanted = VssBackupHandler::Kind::OutOfBand;
    if (isLogBackupJob())
        wanted = VssBackupHandler::Kind::Log;
    else if (mode == kInBand && !disableTalVssProvider())
        wanted = VssBackupHandler::Kind::InBand;
    // A handler of the wanted kind is kept: going from mode 1 to mode 2 with the provider disabled
    // replaces nothing.
    if (!handler || handler->kind() != wanted)
        replaceHandler(wanted);
    // Stored even when the handler's kind does not follow the mode, as cleanupPostSnapshot_Impl
    // decides by the mode.
    BackupService::setMode(mode);
}

// A step may come before setMode has made a handler, so a missing one is made here, as log or
// out-of-band. An existing one is replaced only when the job proves to be a log job, so an in-band
// handler chosen by setMode otherwise stays.
std::shared_ptr<VssBackupHandler> VssBackupService::getHandler()
{
    const bool logJob = isLogBackupJob();
    if (!handler)
        handler = makeHandler(logJob ? VssBackupHandler::Kind::Log : VssBackupHandler::Kind::OutOfBand);
    else if (logJob && handler->kind() != VssBackupHandler::Kind::Log)
        replaceHandler(VssBackupHandler::Kind::Log);
    return handler;
}

// Collects into a local list and publishes it only after the queries have succeeded. On a failure
// the former list and the flag stay as they were, so the next item that isProtectableApp looks up
// tries again.
void VssBackupService::discover(const std::vector<BackupItem>& items, bool singleItem)
{
    // A failed attempt may have left part of its findings: every attempt starts afresh.
    VssRequestor::ApplicationList found;
    if (requestor->discoverApplications(found, true, true, items) != 0)
        return;
    // Volumes are queried for a single item whatever its type, and for a list only when it holds a
    // file system or the system state.
    bool fileSystemsWanted = singleItem;
    for (const BackupItem& item : items)
        if (item.getType() == AppService::kFileSystem || item.getType() == AppService::kSystemState)
            fileSystemsWanted = true;
    if (fileSystemsWanted && requestor->discoverLogicalVolumes(found) != 0)
        return;
    discoveredApplications.clear();
    for (const std::shared_ptr<ManagedEntity>& entity : found)
        if (auto application = std::dynamic_pointer_cast<Application>(entity))
            discoveredApplications.push_back(application);
    applicationsDiscovered = true;
}

// Asks in turn whether change tracking takes the machine, whether the application was found,
// whether it gives a reason against its protection and whether its Exchange copy on this host is
// in a bad state. The first objection ends the check with false.
bool VssBackupService::isProtectableApp(const BackupItem& item)
{
    if (equalsNoCase(item.getType(), VssWriterNames::kHyperVWriter)) {
        SessionContext* session = getSession();
        const std::string jobName = session ? session->getJobName() : std::string();
        if (useRctForVm(HyperVRctDecisionCache::instance(), jobName, item.getName(), item.getPath())) {
            // The change-tracking connector takes the machine; its absence here is no VSS fault.
            vssDiagnosticsPending = false;
            return false;
        }
    }
    LOG_TRACE("VssBackupService::isProtectableApp: appname %s apptype %s", item.getName(), item.getType());
    // Once a discovery has succeeded, later items are looked up in the same list without a new
    // one.
    if (!applicationsDiscovered)
        discover({item}, true);

    std::shared_ptr<Application> application = getHandler()->findApplication(discoveredApplications, item);
    if (!application) {
        LOG_DEBUG("VssBackupService::isProtectableApp: appname %s is not protectable by VSS connector. ",
                  item.getName());
        return false;
    }
    if (auto vssApplication = std::dynamic_pointer_cast<VssApplication>(application)) {
        // An empty reason means no objection; other text goes to the job's error message as well
        // as to the log.
        const std::string problem = vssApplication->getUnprotectableReason();
        if (!problem.empty()) {
            LOG_WARN("VssBackupService::isProtectableApp: appname %s is not protectable by VSS connector. Error %s",
                     item.getName(), problem);
            setErrorMsg("Application " + item.getName() + " cannot be protected as " + problem + ". ");
            return false;
        }
    }
    std::shared_ptr<Cluster::HostedApplication> record = application->getClusterApplication();
    // Only the two Exchange writers have their copies checked, and only with a cluster record;
    // without one the application passes.
    if (record && (isExchangeWriter(application->getType()) || isExchangeReplicaWriter(application->getType()))) {
        Host host;
        host.initialize();
        if (hasUnhealthyCopyHere(*record, host.getHostName())) {
            LOG_DEBUG("VssBackupService::isProtectableApp: appname %s it is not in Mounted or Healthy state. It is "
                      "not protectable by VSS connector. ",
                      item.getName());
            return false;
        }
    }
    return true;
}

// Computes the answer once for each name, type and path. A refusal is kept as well, as 0, so its
// queries and its error message are not repeated.
int VssBackupService::isProtectableAppCached(const BackupItem& item)
{
    // An existing entry is left as it is and returned, so one lookup serves both cases; a new one
    // holds kNotComputed until the answer is known.
    auto inserted = protectabilityCache.emplace(ItemKey(item.getName(), item.getType(), item.getPath()), kNotComputed);
    if (!inserted.second && inserted.first->second != kNotComputed)
        return inserted.first->second;
    const int answer = isProtectableApp(item) ? 1 : 0;
    // The map may have grown meanwhile, but std::map keeps its iterators.
    inserted.first->second = answer;
    return answer;
}

// Gives a refused item a second try under the partner of its Exchange writer, if it has one. The
// item is changed in place, so the caller sees the type that was tried last.
int VssBackupService::checkApplication(BackupItem& item)
{
    const int answer = isProtectableAppCached(item);
    if (answer != 0)
        return answer;
    bool replica = false;
    const std::string partner = exchangePartnerWriter(item.getType(), replica);
    if (partner.empty())
        return 0;
    // The job goes on with the writer its application was found under.
    item.setType(partner);
    // The new type makes a different cache key, so the refusal stored under the former type does
    // not answer here. The item keeps the new type even when this answer is 0.
    return isProtectableAppCached(item);
}

bool VssBackupService::isAppProtected_Impl(const BackupItem& item)
{
    if (getHandler()->findApplication(snapshotApplications, item))
        return true;
    LOG_DEBUG("VssBackupService::isAppProtected_Impl: appname %s is not protected by VSS connector. ", item.getName());
    const bool knownWriter = std::any_of(std::begin(kWritersWorthDiagnosing), std::end(kWritersWorthDiagnosing),
                                         [&](const char* writer) { return item.getType() == writer; });
    // The flag is cleared after the first report, so further missing items do not log the
    // diagnostics again. A machine left to change tracking clears it too.
    if (vssDiagnosticsPending && knownWriter) {
        requestor->logVssDiagnostics();
        vssDiagnosticsPending = false;
    }
    return false;
}

// The one freeze moment serves as both times.
void VssBackupService::setFreezeTime(const std::tm& localTime) { getHandler()->setLogSequenceTimes(localTime, localTime); }

void VssBackupService::reportUnprotectedApplications(int32_t& code, const Items& items)
{
    getHandler()->diagnoseOfflineApplications(code, items, discoveredApplications);
}

int VssBackupService::identifyBackupTargets_Impl(ExecutionResult& result, ConfigFileTable& targets)
{
    LOG_INFO("VssBackupService::identifyBackupTargets_Impl: Gathering affected volumes ");
    // The disk manager, its VDS hold renewed when VDS went away meanwhile, sees the volumes as they are now.
    if (OsdepVdsManager* manager = getVdsManager())
        manager->rescanDisks(true, true, true);
    // The handler gets its own copy of the table: the job's stays as the job made it.
    const int code = getHandler()->identifyBackupTargets(result, targets);
    // Done after a failed step too. The handler can be used directly from here on, as getHandler
    // has just made sure that there is one.
    for (const std::string& name : handler->takeReleasedJobConfigFiles())
        releaseConfigFile(name);
    // Passed on only after a success, so a failed step does not mark the job's logs as truncated.
    if (code == 0 && handler->isLogTruncated())
        setLogsTruncated(true);
    return code;
}

int VssBackupService::prepareApplications_Impl(ExecutionResult& result)
{
    LOG_INFO("VssBackupService::prepareApplications_Impl: Preparing applications for backup");
    const int code = getHandler()->prepareApplications(result);
    if (code == 0 && handler->isLogTruncated())
        setLogsTruncated(true);
    return code;
}

// The snapshot is taken in the handler's freeze: the base's separate snapshot, file-system freeze and thaw and
// export have nothing to do in a VSS job.
int VssBackupService::preFreezeApplications_Impl(ExecutionResult&) { return 0; }
int VssBackupService::freezeFilesystems_Impl(ExecutionResult&) { return 0; }
int VssBackupService::doSnapshot_Impl(ExecutionResult&) { return 0; }
int VssBackupService::exportStagingVolumes_Impl(ExecutionResult&) { return 0; }
int VssBackupService::unfreezeFilesystems_Impl(ExecutionResult&) { return 0; }

int VssBackupService::freezeApplications_Impl(ExecutionResult& result)
{
    LOG_INFO("VssBackupService::freezeApplications_Impl: Freezing applications for backup");
    return getHandler()->freezeApplications(result);
}

int VssBackupService::unfreezeApplications_Impl(ExecutionResult& result)
{
    LOG_INFO("VssBackupService::unfreezeApplications_Impl: Thawing applications for backup");
    // The freeze chose the handler; a thaw without one has nothing frozen to release.
    if (!handler) {
        LOG_INFO("VssBackupService::unfreezeApplications_Impl: no handler, nothing was frozen");
        return 0;
    }
    // Called directly, because getHandler could put a log handler in this one's place, and the
    // thaw has to reach the handler that froze.
    return handler->unfreezeApplications(result);
}

int VssBackupService::syncStagingVolumes_Impl(ExecutionResult& result)
{
    LOG_INFO("VssBackupService::syncStagingVolumes_Impl: Syncing staging volumes for backup");
    const int code = getHandler()->syncStagingVolumes(result);
    // The appliance reads the staging devices' sizes from these, also after a failed copy.
    copyStatistic(kStatApplicationReservedSize, kStatDeviceSize);
    // Both device statistics take the reserved size, not the used one: a volume of 100 GB with 70
    // GB in use is reported as 100 GB.
    copyStatistic(kStatApplicationReservedSize, kStatAllocatedDeviceSize);
    if (code == 0 && handler->isLogTruncated())
        setLogsTruncated(true);
    // Read even when the copy returned 0, so an error text the requestor holds reaches the job in
    // that case as well.
    const std::string errors = requestor->getErrorMsg();
    if (!errors.empty())
        setErrorMsg(errors);
    return code;
}

int VssBackupService::cleanupPostSnapshot_Impl(ExecutionResult& result, int32_t afterFailure)
{
    // The base's result is not used: the answer comes from the handler or is 0. The failure mark
    // goes to the base alone.
    BackupService::cleanupPostSnapshot_Impl(result, afterFailure);
    // An in-band job with the agent's own provider holds no snapshot of its own to clean up.
    if (getMode() == kOutOfBand || disableTalVssProvider())
        return getHandler()->cleanupPostSnapshot(result);
    // A log job in mode 2 with the provider enabled ends here too, since the test looks at the
    // mode and not at the handler's kind.
    return 0;
}

int VssBackupService::getBackupConfigFiles_Impl(ExecutionResult& result, ConfigFileTable& files)
{
    return getHandler()->getBackupConfigFiles(result, files);
}

// A job that ended before its first step has no handler yet; getHandler then makes one to take the
// outcome.
int VssBackupService::backupComplete(bool succeeded) { return getHandler()->backupComplete(succeeded); }
