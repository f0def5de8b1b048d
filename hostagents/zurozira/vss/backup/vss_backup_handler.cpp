#include "hostagents/zurozira/vss/backup/vss_backup_handler.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/vss/backup/vss_backup_service.h"
#include "hostagents/zurozira/vss/restore/exch_app_service.h"
#include "hostagents/zurozira/vss/restore/generic_vss_app_service.h"
#include "hostagents/zurozira/vss/restore/hyperv_app_service.h"
#include "hostagents/zurozira/vss/restore/shp_app_service.h"
#include "hostagents/zurozira/vss/restore/system_state_app_service.h"
#include "hostagents/zurozira/vss/restore/windows_fs_app_service.h"

#include <cstdio>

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
    auto held = configFiles.find(name);
    if (held != configFiles.end() && held->second && held->second != stream)
        std::fclose(held->second);
    configFiles[name] = stream;
}

void VssBackupHandler::takeOverFrom(VssBackupHandler& previous)
{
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
    // The services explain the job's items themselves: an item found offline has no discovered application.
    int code = errorCode;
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

int VssBackupHandler::identifyBackupTargets(ExecutionResult&, ConfigFileTable)
{
    return stepNotAvailable("identifyBackupTargets");
}

int VssBackupHandler::prepareApplications(ExecutionResult&) { return stepNotAvailable("prepareApplications"); }

int VssBackupHandler::freezeApplications(ExecutionResult&) { return stepNotAvailable("freezeApplications"); }

int VssBackupHandler::unfreezeApplications(ExecutionResult&) { return stepNotAvailable("unfreezeApplications"); }

int VssBackupHandler::syncStagingVolumes(ExecutionResult&) { return stepNotAvailable("syncStagingVolumes"); }

int VssBackupHandler::cleanupPostSnapshot(ExecutionResult&) { return stepNotAvailable("cleanupPostSnapshot"); }

int VssBackupHandler::getBackupConfigFiles(ExecutionResult&, ConfigFileTable&)
{
    return stepNotAvailable("getBackupConfigFiles");
}

int VssBackupHandler::backupComplete() { return stepNotAvailable("backupComplete"); }

void VssBackupHandler::setLogSequenceTimes(const std::tm&, const std::tm&)
{
    LOG_WARN("VssBackupHandler::setLogSequenceTimes: log sequence times are not kept in this agent yet\n");
}
