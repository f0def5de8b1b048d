/*
 * Runs the shared steps of a VSS backup job between the backup service, which supplies
 * applications, options and mode, and the requestor, which does the VSS work. Identify initialises
 * the requestor and lays out staging volumes, prepare readies the applications through an ordered
 * list of application services and runs any requested log backup, and the snapshot set is then
 * created and later deleted. Provider and persistence follow from the mode and one configuration
 * switch, which several steps ask for again. Failures come back as step codes, and captured
 * configuration streams belong to the handler until they are handed on.
 */
#include "hostagents/zurozira/vss/backup/vss_backup_handler.h"

#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/vss/vss_requestor.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/vss/backup/vss_backup_service.h"
#include "hostagents/zurozira/vss/backup/vss_log_backup_handler.h"
#include "hostagents/zurozira/vss/restore/exch_app_service.h"
#include "hostagents/zurozira/vss/restore/generic_vss_app_service.h"
#include "hostagents/zurozira/vss/restore/hyperv_app_service.h"
#include "hostagents/zurozira/vss/restore/shp_app_service.h"
#include "hostagents/zurozira/vss/restore/system_state_app_service.h"
#include "hostagents/zurozira/vss/restore/windows_fs_app_service.h"

#include "rux/common/utils/string_utils.h"

#include <cstdio>

namespace {

constexpr int32_t kInBandMode = 2;

} // namespace

const GUID VssBackupHandler::kSystemProviderId = {
    0xb5946137, 0x7b9f, 0x4925, {0xaf, 0x80, 0x51, 0xab, 0xd6, 0x0b, 0x20, 0xd5}};
const GUID VssBackupHandler::kTalProviderId = {
    0xc78003cb, 0xc172, 0x4e22, {0x8e, 0xba, 0x69, 0x61, 0xb4, 0x5f, 0xf7, 0x55}};

// Both pointers are borrowed: the destructor does not delete them, so they must be non-null and
// outlive the handler. The application services receive the same pair and so work on the same job.
VssBackupHandler::VssBackupHandler(VssRequestor* requestor, VssBackupService* service)
    : requestor(requestor), service(service)
{
    // The order decides which service answers for a writer: the generic one, which takes every writer, is last.
    appServices.push_back(std::shared_ptr<AppService>(createSQLAppService(requestor, service)));
    appServices.push_back(std::make_shared<ShpAppService>(requestor, service));
    appServices.push_back(std::make_shared<ExchAppService>(requestor, service));
    appServices.push_back(std::make_shared<HyperVAppService>(requestor, service));
    appServices.push_back(std::make_shared<WindowsFSAppService>(requestor, service));
    appServices.push_back(std::make_shared<SystemStateAppService>(requestor, service));
    appServices.push_back(std::make_shared<GenericVssAppService>(requestor, service));
}

VssBackupHandler::~VssBackupHandler()
{
    appServices.clear();
    for (auto& entry : configFiles)
        if (entry.second)
            std::fclose(entry.second);
    configFiles.clear();
}

void VssBackupHandler::keepConfigFile(const std::string& name, FILE* stream)
{
    // The new stream wins and belongs to the handler from here on. Handing in the stream already
    // held under the name must not close it, or the table would keep a dead stream that the
    // destructor closes a second time.
    auto held = configFiles.find(name);
    if (held != configFiles.end() && held->second && held->second != stream)
        std::fclose(held->second);
    configFiles[name] = stream;
}

void VssBackupHandler::takeOverFrom(VssBackupHandler& previous)
{
    // Where both handlers hold a name, keepConfigFile closes this handler's own stream. The other
    // table must then be emptied without closing, because its destructor would otherwise close
    // streams that now belong here.
    for (auto& entry : previous.configFiles)
        keepConfigFile(entry.first, entry.second);
    previous.clearConfigFiles();
    if (previous.isLogTruncated())
        setLogTruncated(true);
}

std::shared_ptr<AppService> VssBackupHandler::getAppService(const std::string& writerName) const
{
    for (const std::shared_ptr<AppService>& appService : appServices)
        if (appService && appService->supportsWriter(writerName))
            return appService;
    return nullptr;
}

std::shared_ptr<Application> VssBackupHandler::findApplication(const ApplicationList& applications,
                                                               const BackupItem& item)
{
    std::shared_ptr<AppService> appService = getAppService(item.getType());
    if (!appService)
        return nullptr;
    std::shared_ptr<Application> found = appService->findApplication(applications, item);
    if (found)
        return found;
    // An empty text is not passed on, so a plain miss does not wipe out an earlier error message.
    const std::string error = appService->getErrorMsg();
    if (!error.empty())
        service->setErrorMsg(error);
    return nullptr;
}

VssBackupHandler::ApplicationList VssBackupHandler::filterApplications(const ApplicationList& applications,
                                                                       const BackupItem&)
{
    // Discovery marks the applications of writers whose usage is not user data (system-level writers).
    ApplicationList systemLevel;
    for (const std::shared_ptr<Application>& application : applications)
        if (application && application->getFlag1())
            systemLevel.push_back(application);
    return systemLevel;
}

void VssBackupHandler::diagnoseOfflineApplications(int32_t& errorCode, const std::vector<BackupItem>& items,
                                                   const ApplicationList&)
{
    // The items themselves: the offline ones are those discovery did not find.
    int code = errorCode;
    // The services share one running code: a value set by one is what the next one sees, and the
    // value left after the last goes back to the caller.
    for (const std::shared_ptr<AppService>& appService : appServices)
        if (appService)
            appService->diagnoseOfflineApplications(&code, items);
    errorCode = code;
}

int VssBackupHandler::stepNotAvailable(const char* step)
{
    LOG_ERROR("VssBackupHandler::%s: this step of a VSS backup is not available in this agent yet\n",
              std::string(step));
    service->setErrorMsg(std::string("The VSS backup step ") + step + " is not available in this agent yet.");
    return kStepNotAvailable;
}

std::vector<std::shared_ptr<ManagedEntity>> VssBackupHandler::requestorApplications() const
{
    std::vector<std::shared_ptr<ManagedEntity>> entities;
    for (const std::shared_ptr<Application>& application : service->getApplications())
        entities.push_back(application);
    return entities;
}

bool VssBackupHandler::inBand() const { return service->getMode() == kInBandMode; }

bool VssBackupHandler::disableTalVssProvider() const
{
    // prepareApplications, createSnapshotSet and deleteSnapshotSet each ask this again, so the
    // setting and the mode must give the same answer throughout a job. A set created as persistent
    // is deleted only if both still say so.
    return ConnectorConfig::instance()->getBool(kConfigDisableTalVssProv);
}

void VssBackupHandler::reportVssFailure(int32_t code, bool withRequestorErrors)
{
    // One text: the service keeps the last text it is given, and the appliance needs both.
    std::string text = requestor->getVssErrorMessage(code);
    if (withRequestorErrors) {
        const std::string errors = requestor->getErrorMsg();
        if (!errors.empty())
            text += " " + errors;
    }
    service->setErrorMsg(text);
}

// The parameter hides the handler's own table of the same name throughout this method. Its streams
// are left alone: the capture only looks up names in it.
int VssBackupHandler::identifyBackupTargets(ExecutionResult&, ConfigFileTable configFiles)
{
    const ApplicationList applications = service->getApplications();
    if (int code = captureSystemStateConfigFile(std::move(configFiles))) {
        LOG_ERROR("VssBackupHandler::identifyBackupTargets: Failed to Created SystemState Metadata: %d\n", code);
        return code;
    }

    std::vector<std::shared_ptr<ManagedEntity>> entities = requestorApplications();
    const bool full = !service->isIncrementalBackup();
    // The provider passed here does not depend on the mode. createSnapshotSet sets the provider
    // again before it creates the set.
    const int32_t code = requestor->initializeComponentsForBackup(entities, kTalProviderId, full, kContextBackup);
    // Failure is a negative code, as with an HRESULT: 0x80070005 read as int32_t is below zero and
    // ends the step, while 0 and positive codes such as S_FALSE (1) go on.
    if (code < 0) {
        LOG_ERROR("VssBackupHandler::identifyBackupTargets: Failed gathering logical volume list: %s\n",
                  vssErrorName(code));
        reportVssFailure(code, true);
        return kDiscoverFailed;
    }
    // A full backup lets Exchange truncate its logs once the backup completes.
    if (full)
        for (const std::shared_ptr<Application>& application : applications)
            if (application && (application->getType() == VssWriterNames::kExchangeWriter ||
                                application->getType() == VssWriterNames::kExchangeReplicaWriter)) {
                // One Exchange application is enough, so the search stops. An incremental backup
                // leaves the flag as it is, and a log backup in the prepare step can still raise
                // it.
                setLogTruncated(true);
                break;
            }
    return createStagingVolumeSet();
}

int VssBackupHandler::prepareApplications(ExecutionResult&)
{
    const ApplicationList applications = service->getApplications();
    const std::string policyOptions = service->getPolicyOptions();
    SessionContext* session = service->getSession();
    const std::string jobName = session ? session->getJobName() : std::string();

    // In band without the agent's provider the platform's provider keeps the snapshot: the backup starts again
    // in the persistent context, before the applications are prepared for it.
    if (inBand() && disableTalVssProvider()) {
        LOG_INFO("VssBackupHandler::prepareApplications: Setting context to persistent");
        std::vector<std::shared_ptr<ManagedEntity>> entities = requestorApplications();
        // Compared with identifyBackupTargets only the provider and the context change.
        // createSnapshotSet and deleteSnapshotSet test the same two conditions to treat the set as
        // persistent, so the three tests have to be changed together.
        const int32_t code = requestor->initializeComponentsForBackup(
            entities, kSystemProviderId, !service->isIncrementalBackup(), kContextAppRollback);
        if (code < 0) {
            LOG_ERROR("VssBackupHandler::prepareApplications: Failed gathering logical volume list: %s\n",
                      vssErrorName(code));
            reportVssFailure(code, true);
            return kDiscoverFailed;
        }
    }

    for (const std::shared_ptr<AppService>& appService : appServices) {
        // Each service gets the whole application list, not just the applications of its own
        // writers. The first non-zero code ends the loop and is returned unchanged, and later
        // services are not called.
        const int code = appService->prepareApplicationsForBackup(applications, policyOptions, jobName);
        if (code != 0) {
            service->setErrorMsg(appService->getErrorMsg());
            LOG_ERROR("Failed preparing applications for backup: %d", code);
            return code;
        }
    }
    if (!runLogBackupIfRequested()) {
        LOG_ERROR("Failed preparing applications for backup: %d", kLogBackupFailed);
        return kLogBackupFailed;
    }
    return 0;
}

bool VssBackupHandler::runLogBackupIfRequested()
{
    const std::string options = service->getPolicyOptions();
    std::string value;
    // With this option true the log backup is skipped whatever the other two say, and that counts
    // as success.
    if (getOptionValue(options, "quorlin", value) && equalsNoCase(value, "true"))
        return true;
    std::string truncateLog;
    std::string backupLog;
    // Both strings start empty, so an option the lookup does not fill counts as not requested.
    // Either one is enough: truncatelog "no" with backuplog "YES" goes on to the log backup, while
    // "true" for both does not.
    getOptionValue(options, "truncatelog", truncateLog);
    getOptionValue(options, "backuplog", backupLog);
    if (!equalsNoCase(truncateLog, "yes") && !equalsNoCase(backupLog, "yes"))
        return true;
    // The log handler asks the application services that prepared this job's applications.
    VssLogBackupHandler logHandler(requestor, service);
    logHandler.appServices = appServices;
    const bool done = logHandler.backupApplicationLogs();
    // The log handler ends with this call, so its flag has to be copied out. A failed log backup
    // leaves this handler's flag unchanged.
    if (done && logHandler.isLogTruncated())
        setLogTruncated(true);
    return done;
}

int VssBackupHandler::createSnapshotSet()
{
    const bool persistent = inBand() && disableTalVssProvider();
    // There are three outcomes: out of band takes the system provider and a non-persistent set, in
    // band takes the agent's provider and a non-persistent set, and in band with that provider
    // disabled takes the system provider and a persistent set. The choice must reach the requestor
    // before the set is created.
    const GUID& provider = inBand() && !persistent ? kTalProviderId : kSystemProviderId;
    requestor->setProviderId(provider);
    int32_t code = requestor->CreateVssSnapshotSet(snapshotSetId, persistent);
    if (code < 0) {
        LOG_ERROR("Failed creating vss snapshot set: %s\n", vssErrorName(code));
        reportVssFailure(code, false);
        return kCreateSnapshotSetFailed;
    }
    LOG_DEBUG("Adding affected logical volumes to the VSS SnapshotSet");
    code = requestor->prepareSnapshotSet();
    if (code < 0) {
        LOG_ERROR("Failed preparing applications for snapshot set: %s\n", vssErrorName(code));
        reportVssFailure(code, false);
        return kPrepareSnapshotSetFailed;
    }
    // The service learns the id only for a persistent set, and only after both creating and
    // preparing it succeeded.
    if (persistent)
        service->setPersistentSnapshotSetId(platform::toUtf8(platform::uuidToString(snapshotSetId)));
    return 0;
}

int VssBackupHandler::deleteSnapshotSet()
{
    // Only a persistent set outlives the requestor; the others go with it.
    if (!inBand() || !disableTalVssProvider())
        return 0;
    // Uses the id createSnapshotSet left in the member, so that call must have come first on this
    // same handler. A failure is logged and returned as 5638, but no text goes to the service.
    const int32_t code = requestor->DeleteVssSnapshotSet(snapshotSetId);
    if (code < 0) {
        LOG_WARN("Failed to delete vss snapshot set: %s\n", vssErrorName(code));
        return kDeleteSnapshotSetFailed;
    }
    return 0;
}

// A handler that takes no snapshot or copies nothing must not report a backup: these two fail unless a handler
// does them.
int VssBackupHandler::freezeApplications(ExecutionResult&) { return stepNotAvailable("freezeApplications"); }

int VssBackupHandler::syncStagingVolumes(ExecutionResult&) { return stepNotAvailable("syncStagingVolumes"); }

// Nothing to thaw or clean up unless the handler froze or made something of its own.
int VssBackupHandler::unfreezeApplications(ExecutionResult&) { return 0; }

int VssBackupHandler::cleanupPostSnapshot(ExecutionResult&) { return 0; }

int VssBackupHandler::backupComplete(bool) { return 0; }

void VssBackupHandler::setLogSequenceTimes(const std::tm& begin, const std::tm& end)
{
    // mktime reads its argument as local time and normalises it in place, hence the copies. With
    // the local zone at UTC, 1 January 1970 01:00:00 becomes 3600.
    std::tm localBegin = begin;
    std::tm localEnd = end;
    const uint64_t beginSeconds = static_cast<uint64_t>(std::mktime(&localBegin));
    const uint64_t endSeconds = static_cast<uint64_t>(std::mktime(&localEnd));
    for (const std::shared_ptr<Application>& application : service->getApplications())
        if (application && application->getType() == VssWriterNames::kSqlServerWriter)
            if (auto vssApplication = std::dynamic_pointer_cast<VssApplication>(application))
                vssApplication->setLogRange(beginSeconds, endSeconds);
}
