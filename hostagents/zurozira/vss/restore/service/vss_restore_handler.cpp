/*
 * Drives the application side of in-place restores, mounts and unmounts. Most steps first compare
 * the service's operation type with the one they serve and return 0 when it differs, then pass the
 * job's applications to the application services in list order and stop at the first failure. An
 * in-place restore goes through validateApplications before the data is written and
 * postProcessApplications after it, and with VSS restore these two hold the requestor's
 * initialize, prepare and complete calls, which must keep that order. A mount can roll SQL Server
 * logs forward through VssLogRestoreHandler, built on the same requestor, service and application
 * services. Failures travel as step codes, often with a text stored in the service.
 */
#include "hostagents/zurozira/vss/restore/service/vss_restore_handler.h"

#include "hostagents/zurozira/common/date_time_text.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/config_numbers.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/staging_volume.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/sql_names.h"
#include "hostagents/zurozira/vss/applications/application_vss_requestor.h"
#include "hostagents/zurozira/vss/restore/exch_app_service.h"
#include "hostagents/zurozira/vss/restore/generic_vss_app_service.h"
#include "hostagents/zurozira/vss/restore/hyperv_app_service.h"
#include "hostagents/zurozira/vss/restore/service/vss_restore_service.h"
#include "hostagents/zurozira/vss/restore/shp_app_service.h"
#include "hostagents/zurozira/vss/restore/system_state_app_service.h"
#include "hostagents/zurozira/vss/restore/windows_fs_app_service.h"
#include "hostagents/zurozira/vss/vss_requestor.h"
#include "rux/common/utils/string_utils.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cctype>
#include <exception>

namespace {

// What the requestor's restore road reads of the applications.
std::vector<BackupApplication> backupApplicationsOf(const VssRestoreHandler::ApplicationList& apps)
{
    // Null entries are dropped, so the result can be shorter than the application list and the two
    // must not be matched by index.
    std::vector<BackupApplication> records;
    for (const std::shared_ptr<Application>& application : apps)
        if (application)
            records.push_back(backupApplicationOf(*application));
    return records;
}

// The order here is the order in which the steps call the services, and it also decides
// findAppService, where the first service that supports a writer wins. The requestor and the
// service are handed to each of them as the same raw pointers.
VssRestoreHandler::AppServiceList defaultAppServices(VssRequestor* requestor, VssRestoreService* service)
{
    return {std::shared_ptr<AppService>(createSQLAppService(requestor, service)),
            std::make_shared<ShpAppService>(requestor, service),
            std::make_shared<ExchAppService>(requestor, service),
            std::make_shared<HyperVAppService>(requestor, service),
            std::make_shared<WindowsFSAppService>(requestor, service),
            std::make_shared<SystemStateAppService>(requestor, service),
            std::make_shared<GenericVssAppService>(requestor, service)};
}

// Compares exactly, so "Yes" or "TRUE" counts as not set. isTrueText, used for the provisioning
// options, ignores case but does not take "yes".
bool isFlagSet(const std::string& value) { return value == "yes" || value == "true"; }

// The service's setter clears the job's message for an empty text; a failure without a text of its own keeps it.
void addErrorText(VssRestoreService& service, const std::string& text)
{
    if (!text.empty())
        service.setErrorMsg(text);
}

} // namespace

VssRestoreHandler::VssRestoreHandler(VssRequestor* requestor, VssRestoreService* service)
    : VssRestoreHandler(requestor, service, defaultAppServices(requestor, service))
{}

// Takes the application services from the caller, which lets a second handler work with the same
// set. The steps use the requestor and the service without a null check, so both must be set and
// outlive the handler.
VssRestoreHandler::VssRestoreHandler(VssRequestor* requestor, VssRestoreService* service, AppServiceList appServices)
    : requestor_(requestor), service_(service), appServices_(std::move(appServices))
{}

VssRestoreHandler::~VssRestoreHandler() = default;

int VssRestoreHandler::notBuilt(const char* step)
{
    LOG_ERROR("VssRestoreHandler::%s - not available in this agent yet", step);
    return kUnclassified;
}

// Reaching this step counts as a failure and not as "nothing to do", hence the error code where
// other steps that do not apply return 0.
int VssRestoreHandler::initializeRestoreTargets(ExecutionResult&, const std::string&,
                                                const RestoreService::VolumeSetList&, const OpenFiles&)
{
    LOG_ERROR("VssRestoreHandler::initializeRestoreTargets - This shouldn't be called");
    return kUnclassified;
}

// Returns null when no service supports the writer. The callers that need SQL Server cast the
// result with dynamic_pointer_cast, which turns null into null, so their single check covers both
// a missing service and one of another type.
std::shared_ptr<AppService> VssRestoreHandler::findAppService(const std::string& writerName)
{
    for (const std::shared_ptr<AppService>& appService : appServices_)
        if (appService->supportsWriter(writerName))
            return appService;
    return nullptr;
}

// A recovery time outranks the recover option: with recover set to yes and a recovery time present
// the answer is false, and the requestor is told to leave the databases unrecovered. SQL Server
// applies no further logs to a database once it is recovered.
bool VssRestoreHandler::recoverDatabases(const std::string& restoreOptions)
{
    // Read as the option list it is: "norecover#yes", or another option whose value mentions recover, is not the
    // option; a recovery time means the logs are rolled forward first, so the databases stay unrecovered.
    std::string value;
    if (getOptionValue(restoreOptions, "recoverytime", value))
        return false;
    value.clear();
    return getOptionValue(restoreOptions, "recover", value) && isFlagSet(value);
}

// Returns the document unchanged when the job is not an in-place restore, when there is no SQL
// Server service or application, or when no server name is found. Otherwise it also changes the
// applications themselves: the list is const but its entries are shared, so the caller sees the
// new full paths.
std::string VssRestoreHandler::modifyBackupComponentsForSql(const ApplicationList& apps, const std::string& document)
{
    if (service_->getOperationType() != RestoreService::kOperationRestoreInPlace)
        return document;
    auto sqlService = std::dynamic_pointer_cast<SQLAppService>(findAppService(VssWriterNames::kSqlServerWriter));
    if (!sqlService)
        return document;
    // The first SQL Server application names the server for the whole document, while the path
    // loop further down asks for the name of each application separately.
    std::shared_ptr<Application> first;
    for (const std::shared_ptr<Application>& application : apps)
        if (application && application->getType() == VssWriterNames::kSqlServerWriter) {
            first = application;
            break;
        }
    if (!first)
        return document;
    const std::string serverName = getClusterNameForApplication(first);
    if (serverName.empty())
        return document;
    // The document is rewritten before the full paths change, so the SQL service still sees the
    // applications with the paths they came with. Swapping the two steps would hand it the moved
    // ones.
    std::string result = sqlService->modifyBackupMetadata(document, apps, serverName);
    // The literal "\\" is a single backslash, so database Sales on server SRV1 gets the full path
    // \SRV1\Sales.
    for (const std::shared_ptr<Application>& application : apps)
        if (application && application->getType() == VssWriterNames::kSqlServerWriter)
            application->setFullPath("\\" + getClusterNameForApplication(application) + "\\" +
                                     application->getName());
    return result;
}

// Checks and then prepares an in-place restore in a fixed order: load the document into the
// requestor, ask everyone whether the restore is possible, take applications offline, and let the
// requestor prepare last. Without VSS restore only the application services take part and the
// records stay empty.
int VssRestoreHandler::validateApplications(ExecutionResult&)
{
    if (service_->getOperationType() != RestoreService::kOperationRestoreInPlace)
        return 0;
    const ApplicationList apps = service_->getApplications();
    std::vector<BackupApplication> records;
    const bool useVssRestore = service_->getUseVssRestore();
    if (useVssRestore) {
        std::string document;
        // The document is read, adapted and put back before initializeRestore, so that the
        // requestor starts from the adapted text.
        requestor_->getBackupConfigXmlDoc(document);
        requestor_->setBackupConfigXmlDoc(modifyBackupComponentsForSql(apps, document));
        // Only now: a SQL Server database's full path may have just moved to its server.
        records = backupApplicationsOf(apps);
        // The result is an HRESULT: negative values are failures, while 0 and positive values are
        // success codes and let the restore go on. The later requestor calls that return one are
        // tested in the same way.
        int32_t hr = requestor_->initializeRestore(records, true);
        if (hr < 0) {
            LOG_ERROR("Failed to validate applications to be restored: %s", vssErrorName(hr));
            return kPrepareForRestoreFailed;
        }
    }
    const bool recover = recoverDatabases(service_->getRestoreOptions());

    // Every service and the requestor say whether the restore may go on before any service takes its
    // applications offline: a dismounted Exchange database loses its files, a stopped machine stays stopped, and a
    // later refusal would leave them so.
    for (const std::shared_ptr<AppService>& appService : appServices_)
        if (!appService->isRestoreSupported(apps))
            return kRestoreNotSupported;
    // The requestor's own code is returned as it is, unlike a refusal by an application service,
    // which becomes kRestoreNotSupported. Its text is copied into the job first, because the
    // caller sees only the code.
    if (useVssRestore) {
        int r = requestor_->isRestoreSupported(records);
        if (r != 0) {
            addErrorText(*service_, requestor_->getErrorMsg());
            return r;
        }
    }
    for (const std::shared_ptr<AppService>& appService : appServices_)
        if (appService->prepareApplicationsForRestore(apps) != 0)
            return kPrepareForRestoreFailed;

    // Comes after the services have prepared their applications, and gets the same records that
    // initializeRestore was given. The recover flag is false here when a recovery time is set,
    // which leaves room for the log replay in postProcessApplications.
    if (useVssRestore) {
        int32_t hr = requestor_->prepareRestore(recover, records, {}, {}, false);
        if (hr < 0) {
            LOG_ERROR("Failed to prepare applications for restore, error - 0x%08lx", static_cast<unsigned long>(
                                                                                          static_cast<uint32_t>(hr)));
            return kPrepareForRestoreFailed;
        }
    }
    return 0;
}

namespace {

// An application service's failure as the step reports it: its text in the job's error message, and its own
// code unless it has none (-1 or 1), which becomes the step's.
int stepFailure(VssRestoreService& service, AppService& appService, int code, int stepCode)
{
    addErrorText(service, appService.getErrorMsg());
    // With step code kMountApplicationsFailed, a service code of 1 comes back as
    // kMountApplicationsFailed and a code of 42 as 42. A code of 0 would pass through as success,
    // so callers come here only after testing for a nonzero code.
    return code == -1 || code == 1 ? stepCode : code;
}

} // namespace

// Unlike its neighbours, this step does not look at the operation type, so the caller decides when
// it applies. No provisioning options means a mount without application handling, which is a
// success and not an error.
int VssRestoreHandler::prepareApplicationsForMount(ExecutionResult&, const ApplicationList& mountApps,
                                                   const OpenFiles& configFiles)
{
    const NameValueCollection provisioningOptions = service_->getProvisioningOptions();
    if (provisioningOptions.getCount() == 0) {
        LOG_DEBUG("VssRestoreHandler::prepareApplicationsForMount - No provisioning options specified. Skipping app "
                  "aware mount");
        return 0;
    }
    const bool mountReplaceRestore = service_->getMountReplaceRestore();
    for (const std::shared_ptr<AppService>& appService : appServices_) {
        const OpenFiles files = configFiles;
        int code = appService->prepareApplicationsForMount(mountApps, provisioningOptions, mountReplaceRestore, files);
        if (code != 0)
            return stepFailure(*service_, *appService, code, kPrepareForMountFailed);
    }
    return 0;
}

// rescanRequired is handed by reference to one service after another and is neither set nor reset
// here. The caller must initialise it, and it keeps that value when the step returns early.
int VssRestoreHandler::prepareMappedVolumes(ExecutionResult&, bool& rescanRequired)
{
    if (service_->getOperationType() != RestoreService::kOperationMount)
        return 0;
    const ApplicationList apps = service_->getApplications();
    const RestoreService::VolumeSetList volumeSets = service_->getVolumeSets();
    const NameValueCollection provisioningOptions = service_->getProvisioningOptions();
    const OpenFiles files = service_->getConfigFiles();
    if (provisioningOptions.getCount() == 0) {
        LOG_DEBUG("VssRestoreHandler::prepareApplicationsForMount - No provisioning options specified. Skipping "
                  "preapre mapped volumes");
        return 0;
    }
    for (const std::shared_ptr<AppService>& appService : appServices_) {
        int code = appService->prepareMappedVolumes(apps, volumeSets, files, provisioningOptions, rescanRequired);
        if (code != 0)
            return stepFailure(*service_, *appService, code, kMappedVolumesFailed);
    }
    return 0;
}

namespace {

bool isTrueText(const std::string& value) { return equalsNoCase(value, "true"); }

bool holdsSqlServerDatabase(const VssRestoreHandler::ApplicationList& apps)
{
    for (const std::shared_ptr<Application>& application : apps)
        if (application && application->getType() == VssWriterNames::kSqlServerWriter)
            return true;
    return false;
}

} // namespace

// Best-effort cleanup after a failed mount: a service that fails is only logged and the next one
// still gets its turn, so the caller can return the error that started the cleanup. cleanupMessage
// is a format string and must hold exactly one integer placeholder for the code.
void VssRestoreHandler::takeDownMountedApplications(const MountedApplicationMap& mountedApplications,
                                                    const NameValueCollection& provisioningOptions,
                                                    const char* cleanupMessage)
{
    ApplicationList mounted;
    for (const auto& [application, backedUp] : mountedApplications)
        mounted.push_back(application);
    for (const std::shared_ptr<AppService>& appService : appServices_)
        if (int code = appService->unmountMappedApplications(mounted, provisioningOptions, {}); code != 0)
            LOG_DEBUG(cleanupMessage, code);
}

// Mounts the applications and then, in this order, replays logs, renames database files and
// restores logins, the last three only when asked for. The entries collected in
// mountedApplications are what the later stages work on and what the cleanup takes down.
int VssRestoreHandler::mountMappedApplications(ExecutionResult& result, MountedApplicationMap& mountedApplications)
{
    if (service_->getOperationType() != RestoreService::kOperationMount)
        return 0;
    const ApplicationList apps = service_->getApplications();
    const RestoreService::VolumeSetList volumeSets = service_->getVolumeSets();
    const NameValueCollection provisioningOptions = service_->getProvisioningOptions();
    const SessionContext* session = service_->getSession();
    // The session may be absent; the job name is then empty and the mount goes on.
    const std::string jobName = session ? session->getJobName() : std::string();
    const OpenFiles configFiles = service_->getConfigFiles();
    if (provisioningOptions.getCount() == 0) {
        LOG_DEBUG("VssRestoreHandler::mountMappedApplications - No provisioning options specified. Skipping app "
                  "aware mount");
        return 0;
    }

    std::string recoveryTime;
    getOptionValue(service_->getRestoreOptions(), "recoverytime", recoveryTime);
    const bool recoverOption = isTrueText(provisioningOptions.getValue("recover", ""));
    // With recover "true" and a recovery time given, this is false: the databases are mounted
    // unrecovered so that logs can still be applied. The log handler reads the recover option
    // again by itself and passes it to the replay, so recovery can follow there.
    const bool recover = recoverOption && recoveryTime.empty();
    const bool mountReplaceRestore = service_->getMountReplaceRestore();

    for (const std::shared_ptr<AppService>& appService : appServices_) {
        int code = appService->mountMappedApplications(apps, volumeSets, configFiles, provisioningOptions,
                                                       mountedApplications, mountReplaceRestore, recover);
        if (code != 0)
            return stepFailure(*service_, *appService, code, kMountApplicationsFailed);
    }

    // From here on a failure takes the mounted applications down before its code is returned. In
    // log model 1 neither the replay nor the log-replayed mark is touched. The mark is worked out
    // from recoverOption and not from recover, since a recovery time turns recover off although
    // the replay has run by then.
    const bool logModel1 = service_->getLogModel() == 1;
    if (!logModel1 && !recoveryTime.empty()) {
        int code = 0;
        {
            // The log handler does nothing until replay is switched on. It gets a copy of the
            // result and an empty map of its own, so mountedApplications still holds just what the
            // mount stage recorded if the cleanup has to use it.
            VssLogRestoreHandler logHandler(requestor_, service_, appServices_);
            logHandler.setLogReplayEnabled(true);
            ExecutionResult copy = result;
            MountedApplicationMap rolledForward;
            code = logHandler.mountMappedApplications(copy, rolledForward);
        }
        if (code != 0) {
            takeDownMountedApplications(mountedApplications, provisioningOptions,
                                        "VssRestoreHandler::mountMappedApplications - while cleanup "
                                        "unmountMappedApplications failed %d");
            return code;
        }
    }

    // Databases mounted without recovery wait for more logs: their logs are not replayed yet.
    if (!logModel1)
        service_->setLogReplayed(!(holdsSqlServerDatabase(apps) && !recoverOption));

    if (isTrueText(provisioningOptions.getValue("renamedatabasefiles", ""))) {
        for (const std::shared_ptr<AppService>& appService : appServices_) {
            // Any nonzero code ends the whole mount, including the work of services that had
            // already succeeded. The service's code is not passed on; only its error text is, next
            // to the fixed kRenameDatabaseFilesFailed.
            if (appService->renameSqlDatabaseFiles(apps, volumeSets, configFiles, provisioningOptions,
                                                   mountedApplications, mountReplaceRestore, recover, jobName) == 0)
                continue;
            LOG_WARN("mountMappedApplications - Failed to rename  sql database files ");
            addErrorText(*service_, appService->getErrorMsg());
            takeDownMountedApplications(mountedApplications, provisioningOptions,
                                        "mountMappedApplications - while cleanup unmountMappedApplications failed %d");
            return kRenameDatabaseFilesFailed;
        }
    }

    // Compared exactly: "True" does not ask for the logins.
    if (provisioningOptions.getValue("userlogins", "") == "true") {
        for (const std::shared_ptr<AppService>& appService : appServices_) {
            if (appService->restoreSqlSecurities(apps, volumeSets, configFiles, provisioningOptions,
                                                 mountedApplications, mountReplaceRestore, recover, jobName) == 0)
                continue;
            LOG_WARN("mountMappedApplications - Failed to restore user logins of the applications ");
            addErrorText(*service_, appService->getErrorMsg());
            takeDownMountedApplications(mountedApplications, provisioningOptions,
                                        "VssRestoreHandler::mountMappedApplications - while cleanup "
                                        "unmountMappedApplications failed %d");
            return kUserLoginsFailed;
        }
    }
    return 0;
}

// Takes applications down both at the end of a mount job and in an unmount job of its own. The two
// differ in where the list comes from: the service's map of mounted applications for the first,
// the discovered application texts for the second. A failing service ends the step, unlike in
// takeDownMountedApplications.
int VssRestoreHandler::unmountMappedApplications(ExecutionResult&)
{
    const int32_t type = service_->getOperationType();
    if (type != RestoreService::kOperationMount && type != RestoreService::kOperationUnmount)
        return 0;
    const NameValueCollection provisioningOptions = service_->getProvisioningOptions();
    if (provisioningOptions.getCount() == 0) {
        LOG_DEBUG("VssRestoreHandler::unmountMappedApplications - No provisioning options specified. Skipping app "
                  "tear down");
        return 0;
    }

    ApplicationList apps;
    if (type == RestoreService::kOperationMount) {
        // Within a mount job only the databases attached from the image are detached; the file systems stay
        // until the volumes themselves are taken away.
        for (const auto& [application, backedUp] : service_->getMountedApplicationMap())
            if (application && application->getType() == VssWriterNames::kSqlServerWriter)
                apps.push_back(application);
    } else {
        // A text that does not load still stands for an application the services may know how to take down.
        for (const std::string& text : service_->getDiscoveredApplications()) {
            auto application = std::make_shared<VssApplication>("", "", "", "", "", "");
            application->loadFromMetadata(text);
            apps.push_back(application);
        }
    }
    const RestoreService::VolumeSetList volumeSets = service_->getVolumeSets();
    LOG_INFO("Found %d application for unmounting", static_cast<int>(apps.size()));
    for (const std::shared_ptr<AppService>& appService : appServices_) {
        int code = appService->unmountMappedApplications(apps, provisioningOptions, volumeSets);
        if (code != 0)
            return stepFailure(*service_, *appService, code, kUnmountApplicationsFailed);
    }
    return 0;
}

// Finishes an in-place restore: first the requestor completes the VSS restore, then the logs are
// replayed, then the services do their own follow-up work. Logs are replayed here only for a VSS
// restore in a log model other than 1.
int VssRestoreHandler::postProcessApplications(ExecutionResult& result)
{
    if (service_->getOperationType() != RestoreService::kOperationRestoreInPlace)
        return 0;
    if (service_->getUseVssRestore()) {
        int32_t hr = requestor_->completeRestore(true);
        if (hr < 0) {
            LOG_ERROR("Failed postprocessing restored applications, error - 0x%08lx",
                      static_cast<unsigned long>(static_cast<uint32_t>(hr)));
            return kPostRestoreFailed;
        }
        if (service_->getLogModel() != 1) {
            VssLogRestoreHandler logHandler(requestor_, service_, appServices_);
            logHandler.setLogReplayEnabled(true);
            // Returns 0 when the restore options hold no recovery time, so an ordinary restore
            // passes through without any replay. A failure keeps its own code and does not become
            // kPostRestoreFailed.
            if (int code = logHandler.syncLiveVolumesFromStagingVolumes(result); code != 0)
                return code;
        }
    }
    const ApplicationList apps = service_->getApplications();
    const OpenFiles files = service_->getConfigFiles();
    const std::string powerOnVm = service_->getPowerOnVm();
    const std::string restoreOptions = service_->getRestoreOptions();
    for (const std::shared_ptr<AppService>& appService : appServices_)
        if (appService->processApplicationsPostRestore(apps, powerOnVm, restoreOptions, files) != 0)
            return kPostRestoreFailed;
    return 0;
}

// Nothing to do in this handler; the log handler's version of the step is the one that replays
// logs.
int VssRestoreHandler::syncLiveVolumesFromStagingVolumes(ExecutionResult&) { return 0; }

namespace {

constexpr const char* kNoSqlService = "Application service for SQL Server not found. Aborting log backup";

// Milliseconds since 1970 in decimal, as whole seconds (the remainder dropped). A leading 0 is decimal too: read
// as octal it named another time.
bool parseRecoveryTime(const std::string& text, int64_t& seconds)
{
    // For example, "1700000000999" gives 1700000000, and "-1" is refused. On failure seconds is
    // left as it was.
    int64_t milliseconds = 0;
    if (!parseDecimal(text, milliseconds) || milliseconds < 0)
        return false;
    seconds = milliseconds / 1000;
    return true;
}

// Reads two characters from position at, so the text must reach at least to at + 1; the caller
// makes sure by checking the length first. "07" gives 7, and value is written only on success.
bool twoDigits(const std::string& text, size_t at, int& value)
{
    // The cast matters: std::isdigit is undefined for negative values, which a plain char can hold
    // for characters outside ASCII.
    if (!std::isdigit(static_cast<unsigned char>(text[at])) || !std::isdigit(static_cast<unsigned char>(text[at + 1])))
        return false;
    value = (text[at] - '0') * 10 + (text[at + 1] - '0');
    return true;
}

} // namespace

// Rolls the databases of a mounted image forward to the recovery time. It needs the SQL Server
// service even before it looks at the provisioning options, so a missing service fails the step
// while missing options merely skip it.
int VssLogRestoreHandler::mountMappedApplications(ExecutionResult&, MountedApplicationMap& mountedApplications)
{
    if (service_->getOperationType() != RestoreService::kOperationMount || !logReplayEnabled_)
        return 0;
    auto sql = std::dynamic_pointer_cast<SQLAppService>(findAppService(VssWriterNames::kSqlServerWriter));
    if (!sql) {
        LOG_WARN(kNoSqlService);
        return kPrepareForMountFailed;
    }
    const NameValueCollection provisioningOptions = service_->getProvisioningOptions();
    if (provisioningOptions.getCount() == 0) {
        LOG_DEBUG("VssLogRestoreHandler::mountMappedApplications - No provisioning options are specified. Skipping "
                  "log restore");
        return 0;
    }
    const ApplicationList apps = service_->getApplications();
    const ApplicationList mounted = sql->getMountedApplications(apps, provisioningOptions, mountedApplications,
                                                                service_->getMountReplaceRestore());
    // A roll-forward that finds none of the request's databases on the image would report them at a recovery
    // time they never reached.
    if (mounted.empty() && holdsSqlServerDatabase(apps)) {
        LOG_WARN("VssLogRestoreHandler::mountMappedApplications - none of the databases was found on the mounted "
                 "image");
        addErrorText(*service_, sql->getErrorMsg());
        return kPrepareForMountFailed;
    }
    DatabaseMap databaseMap;
    for (const auto& [backedUp, mountedApplication] : mountedApplications)
        databaseMap[mountedApplication].push_back(backedUp);

    // The credentials and the recover flag come from the provisioning options here, with "true" as
    // the flag's text. The in-place path in restoreLogsFromRestoreOptions takes them from the
    // restore options, where the text is "yes".
    const std::string user = provisioningOptions.getValue("username", "");
    const std::string password = decryptString(provisioningOptions.getValue("password", ""));
    const bool recover = equalsNoCase(provisioningOptions.getValue("recover", ""), "true");
    return restoreLogsToRecoveryTime(mounted, user, password, recover, databaseMap) ? 0 : kPrepareForMountFailed;
}

int VssLogRestoreHandler::syncLiveVolumesFromStagingVolumes(ExecutionResult&)
{
    if (!logReplayEnabled_)
        return 0;
    return restoreLogsFromRestoreOptions() ? 0 : kLogReplayFailed;
}

// The in-place counterpart of the mount replay: it works on the job's own applications and passes
// an empty database map, as nothing was mounted under another identity. Without a recovery time it
// succeeds without touching any database.
bool VssLogRestoreHandler::restoreLogsFromRestoreOptions()
{
    const std::string options = service_->getRestoreOptions();
    std::string user;
    std::string password;
    std::string recoverText;
    std::string recoveryTime;
    getOptionValue(options, "username", user);
    getDecryptedOptionValue(options, "password", password);
    getOptionValue(options, "recover", recoverText);
    getOptionValue(options, "recoverytime", recoveryTime);
    const bool recover = equalsNoCase(recoverText, "yes");
    if (recoveryTime.empty())
        return true;
    const ApplicationList apps = service_->getApplications();
    if (!restoreLogsToRecoveryTime(apps, user, password, recover, DatabaseMap()))
        return false;
    // Availability groups are dealt with only once the replay has succeeded and the databases were
    // to be recovered; without recovery they are left alone.
    if (recover) {
        auto sql = std::dynamic_pointer_cast<SQLAppService>(findAppService(VssWriterNames::kSqlServerWriter));
        if (!sql) {
            LOG_WARN(kNoSqlService);
            return false;
        }
        if (sql->addOrRemoveAvailabilityGroupDatabase(apps, true) != 0) {
            addErrorText(*service_, sql->getErrorMsg());
            return false;
        }
    }
    return true;
}

// Gathers what a replay needs, namely the target time, the log volumes and the backup's
// consistency point, and then has the SQL service restore the logs of one database after another.
// The first failure ends the loop and returns false.
bool VssLogRestoreHandler::restoreLogsToRecoveryTime(const ApplicationList& apps, const std::string& user,
                                                     const std::string& password, bool recover,
                                                     const DatabaseMap& databaseMap)
{
    auto sql = std::dynamic_pointer_cast<SQLAppService>(findAppService(VssWriterNames::kSqlServerWriter));
    if (!sql) {
        LOG_WARN(kNoSqlService);
        return false;
    }
    std::string recoveryText;
    getOptionValue(service_->getRestoreOptions(), "recoverytime", recoveryText);
    // The mount path does not test for a recovery time itself, so this check is what makes a
    // missing one a success with no replay.
    if (recoveryText.empty())
        return true;
    int64_t recoveryTime = 0;
    if (!parseRecoveryTime(recoveryText, recoveryTime)) {
        LOG_WARN("VssLogRestoreHandler::restoreLogsToRecoveryTime - recoverytime %s is not a whole number of "
                 "milliseconds",
                 recoveryText);
        addErrorText(*service_, "The recovery time " + recoveryText + " is not a whole number of milliseconds");
        return false;
    }

    std::vector<std::string> logVolumes;
    // Log model 1 uses the mount point of a single staging volume; any other model uses the log
    // volumes the service lists as mounted.
    if (service_->getLogModel() == 1) {
        logVolumes.push_back(getLogStagingMountPoint());
    } else if (!getMountedLogVolumes(logVolumes)) {
        LOG_WARN("Failed to find the mounted transcation log volumes");
        return false;
    }

    for (const std::shared_ptr<Application>& application : apps) {
        if (!application || !equalsNoCase(application->getType(), VssWriterNames::kSqlServerWriter))
            continue;
        std::string consistencyPoint;
        std::string timeZone;
        bool isdst = false;
        // The result is not tested: if the metadata names no backup host, the blank defaults go on
        // to computeConsistencyPointTime. In log model 1 that accepts them and yields 0, because
        // it does not read the text at all.
        getBackupHostTimeInfo(consistencyPoint, timeZone, isdst);
        int64_t consistencyPointTime = 0;
        if (!computeConsistencyPointTime(consistencyPoint, timeZone, isdst, consistencyPointTime)) {
            LOG_WARN("VssLogRestoreHandler::restoreLogsToRecoveryTime - the consistency point \"%s\" (time zone "
                     "\"%s\") of the backup does not read as a time",
                     consistencyPoint, timeZone);
            addErrorText(*service_, "The backup's consistency point \"" + consistencyPoint +
                                        "\" does not read as a time; no log was replayed");
            return false;
        }
        // Both times are whole seconds since 1970 by now, the recovery time having been cut down
        // from milliseconds, so the SQL service gets them in the same unit.
        if (!sql->restoreLogs(application, user, password, logVolumes, consistencyPointTime, recoveryTime, timeZone,
                              isdst, recover, databaseMap)) {
            addErrorText(*service_, sql->getErrorMsg());
            LOG_WARN("Failed to restore transaction log for database %s", application->getName());
            return false;
        }
    }
    return true;
}

// Walks the volume sets in order and returns the mount point of the first staging volume that
// matches a metadata entry by its uuid. Null sets are skipped, and an empty text means that none
// was found.
std::string VssLogRestoreHandler::getLogStagingMountPoint()
{
    for (const std::shared_ptr<RestoreVolumeSet>& volumeSet : service_->getVolumeSets()) {
        if (!volumeSet)
            continue;
        std::vector<SyncerVolumeMetadataMap> maps;
        // A set whose staging volumes are not all known may hide the log volume behind another one.
        if (int code = volumeSet->getSyncerVolumeMetadataMaps(maps); code != 0) {
            LOG_WARN("VssLogRestoreHandler::getLogStagingMountPoint - Failed fetching syncer volume metadata maps, "
                     "err %d ",
                     code);
            return std::string();
        }
        for (const SyncerVolumeMetadataMap& map : maps)
            if (std::shared_ptr<StagingVolume> staging =
                    volumeSet->findStagingVolume(map.getVolumeDetails().getVolUuid()))
                return staging->getMountPoint();
    }
    return std::string();
}

// All or nothing: one empty entry, unreadable entry or missing mount point fails the call, since
// SQL Server needs an unbroken chain of logs and the volume left out could hold a link of it. An
// empty list succeeds with no volumes. After a failure volumes may be partly filled and is not to
// be used.
bool VssLogRestoreHandler::getMountedLogVolumes(std::vector<std::string>& volumes)
{
    for (const std::string& entry : service_->getLogMountMapVolumes()) {
        if (entry.empty())
            return false;
        std::unique_ptr<XmlCommand> vol(XmlCommand::create(entry));
        // An entry that does not parse leaves both texts empty, so it ends in the same refusal as
        // one without a mount point.
        const std::string mountPoint = vol ? vol->getAttribute("mountedmountpoint") : std::string();
        const std::string volumeId = vol ? vol->getAttribute("mountedvolumeid") : std::string();
        LOG_INFO("getMountedLogVolumes - found log volume %s mounted at %s", volumeId, mountPoint);
        if (mountPoint.empty())
            return false;
        volumes.push_back(mountPoint);
    }
    return true;
}

// The first hostObjectMetadata element with a backupHost child wins. The three outputs are written
// only when true is returned; otherwise they keep the caller's values.
bool VssLogRestoreHandler::getBackupHostTimeInfo(std::string& consistencyPoint, std::string& timeZone, bool& isdst)
{
    const std::string metadata = service_->getBackupMetadata();
    if (metadata.empty())
        return false;
    std::unique_ptr<XmlCommand> root(XmlCommand::create(metadata));
    if (!root)
        return false;
    for (XmlCommand* hostMetadata = root->findChild("hostObjectMetadata"); hostMetadata;
         hostMetadata = root->findNextChild()) {
        // This search runs on the child element and not on root, so it does not disturb the
        // position that root's findNextChild continues from.
        if (XmlCommand* backupHost = hostMetadata->findChild("backupHost")) {
            consistencyPoint = backupHost->getAttribute("consistencyPoint");
            timeZone = backupHost->getAttribute("timeZone");
            isdst = isDaylightFlag(backupHost->getAttribute("isdst"));
            return true;
        }
    }
    return false;
}

// Turns the backup host's local time into seconds since 1970 in UTC. For example, "2024-01-15
// 10:00:00" reads as 1705312800; zone "GMT-0500" adds 18000 and gives 1705330800, which is 15:00
// UTC. With daylight saving set, 3600 comes off again and the result is 1705327200.
bool VssLogRestoreHandler::computeConsistencyPointTime(const std::string& consistencyPoint,
                                                       const std::string& timeZone, bool isdst, int64_t& seconds)
{
    seconds = 0;
    if (service_->getLogModel() == 1)
        return true;
    boost::posix_time::ptime point;
    // Boost throws on text it cannot parse, which is turned into a plain false here. Special
    // values such as not-a-date-time do not throw and are refused separately, as no number of
    // seconds can be taken from them.
    try {
        point = boost::posix_time::time_from_string(consistencyPoint);
    } catch (const std::exception&) {
        return false;
    }
    if (point.is_special())
        return false;
    const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    int64_t value = (point - epoch).total_microseconds() / 1000000;
    // "GMT-0500": the zone's name, the sign, hhmm; a zone of another length is taken as no offset.
    if (timeZone.size() == 8) {
        int hours = 0;
        int minutes = 0;
        if (!twoDigits(timeZone, 4, hours) || !twoDigits(timeZone, 6, minutes))
            return false;
        // "GMT+0530" gives 5 * 3600 + 30 * 60 = 19800 seconds.
        const int64_t offset = hours * 3600 + minutes * 60;
        // The sign is applied in reverse because the way goes from local time to UTC: a zone
        // behind UTC needs its offset added, a zone ahead of it needs it subtracted. Any other
        // character in this place leaves the value unshifted.
        if (timeZone[3] == '-')
            value += offset;
        else if (timeZone[3] == '+')
            value -= offset;
    }
    // The clock of a host on daylight saving time runs one hour ahead of its zone's standard
    // offset, so that hour is taken off as well. This also applies when the zone text gave no
    // offset.
    if (isdst)
        value -= 3600;
    seconds = value;
    return true;
}
