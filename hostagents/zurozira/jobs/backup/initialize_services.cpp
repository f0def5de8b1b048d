/*
 * Offers the job's items to the services, then drops the items no service protects and compares
 * the list's size before and after. Dropped items with skipping allowed give a warning, and other
 * drops or a counted wait error end in fail(). On the good path, services without applications are
 * removed before the job's parameters are passed on, so the parameters reach just the services
 * that stay. The steps share the controller's item, service and application lists and change them
 * in place.
 */
#include "hostagents/zurozira/jobs/backup/initialize_services.h"

#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/number_to_string.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/request_masking.h"
#include "hostagents/zurozira/session/session_context.h"

ExecutionResult InitializeServices::execute()
{
    LOG_INFO("InitializeServices: Initializing provider services with application details of the job");
    BackupController& controller = backupController();
    const std::string policyOptions = controller.getPolicyOptions();
    // Every service is called: what one cannot take, another may. A refusal (never to be answered) is not waited
    // for, and its code is below what counts here. One service at a time: a service may rewrite the job's item
    // list (the VSS service expands instances and the system state) while another would be reading it.
    const int waited = runOnEveryService(
        [&](BackupService& service, const BackupService::Started& started) {
            service.setPolicyOptions(policyOptions);
            return service.addAppsForSnapshot(started, controller.getBackupItems(), controller.getVirtualDisks());
        },
        OnRefusal::kGoOn, nullptr, nullptr, true);
    // Codes up to 5000 are dropped here: 5000 leaves waitError at 0, while 5001 is kept and can
    // fail the job.
    int waitError = 0;
    if (waited > kLargestIgnoredWaitCode) {
        LOG_WARN("InitializeServices: Failed to add applications for snapshot, err %d. Some services may fail to "
                 "participate in the backup",
                 waited);
        waitError = waited;
    }

    const bool skipOffline = controller.getPolicyOption("skipofflineappsincongrp") == "yes";
    // This has to be a copy: removeOfflineItems erases from the controller's own list, and fail()
    // still reports the full set. It is taken after the services ran, so items they expanded are
    // in it.
    const BackupController::BackupItems requested = controller.getBackupItems();
    const size_t before = requested.size();
    const std::string offline = removeOfflineItems();
    const bool removed = controller.getBackupItems().size() != before;

    // An empty list fails even with the option set, as nothing would be left to back up. If one of
    // three items is offline, "yes" lets the job go on with two; without it the job fails with
    // 5011, or with the wait error when there is one.
    if (removed && skipOffline && !controller.getBackupItems().empty()) {
        const std::string warning = "Skipped backing up offline applications:" + offline;
        LOG_INFO("Backup option to skip offline applications in the consistency group is enabled");
        controller.addEvent({kSkippedEventType, kSkippedEventId, warning});
        LOG_WARN("%s", warning);
        controller.setWarningMsg(warning);
    } else if (removed || waitError != 0) {
        return fail(waitError != 0 ? waitError : kErrorOfflineApplications, offline, requested);
    }

    keepServicesWithApplications();
    passJobParameters();
    return phaseDone();
}

std::string InitializeServices::removeOfflineItems()
{
    BackupController& controller = backupController();
    BackupController::BackupItems& items = controller.getBackupItems();
    std::string offline;
    // The index moves on just past items that stay, because after an erase the next item has slid
    // into position i. With a, b, c and b unprotected, i stays 1 and c is tested next. If the
    // controller has no services, every item is dropped.
    for (size_t i = 0; i < items.size();) {
        bool protectedByOne = false;
        for (const std::unique_ptr<BackupService>& service : controller.getServices())
            if (service->isAppProtected(items[i])) {
                protectedByOne = true;
                break;
            }
        if (protectedByOne) {
            ++i;
            continue;
        }
        offline += " " + items[i].getType() + " application " + items[i].getName();
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return offline;
}

ExecutionResult InitializeServices::fail(int code, const std::string& offlineText,
                                         const BackupController::BackupItems& requested)
{
    BackupController& controller = backupController();
    const std::string text = "Found offline applications:" + offlineText;
    controller.setErrorMsg(text);
    for (const std::unique_ptr<BackupService>& service : controller.getServices()) {
        // Each service gets a fresh copy of the code, so a change made by one reaches neither the
        // next service nor the reply.
        int32_t reported = code;
        service->reportUnprotectedApplications(reported, requested);
    }
    XmlCommand reply("backup-start");
    reply.setAttribute("value", "failed");
    reply.setAttribute("message", getErrorMessage(code));
    reply.setAttribute("errorcode", intToString(code));
    reply.setAttribute("errormessage", controller.getJobErrorMessage());
    reply.setAttribute("warningmessage", controller.getJobWarningMessage());
    const std::string xml = reply.toXml(false);
    LOG_ERROR("Application discovery failed with error %d, %s", code, text);
    LOG_INFO("Sending XML response to MEV engine: %s ", maskRequestForLog(xml));
    // Without a messenger no reply goes out, and the phase still fails with the same code.
    if (MevEngineMessenger* engine = controller.getSession().getMessenger())
        engine->send(xml, nullptr, nullptr, true);
    return failed(code);
}

void InitializeServices::keepServicesWithApplications()
{
    BackupController& controller = backupController();
    // Stopping has a pass of its own, so every service without applications has been told to stop
    // before the first one is removed.
    for (const std::unique_ptr<BackupService>& service : controller.getServices())
        if (service->getApplications().empty())
            service->stop();
    for (size_t i = 0; i < controller.getServices().size();) {
        BackupService& service = *controller.getServices()[i];
        if (service.getApplications().empty()) {
            // The reference taken above must not be used after the removal. The index stays, as
            // the next service now sits at this position.
            controller.removeService(i);
            continue;
        }
        // An application takes the first item of its name.
        for (const std::shared_ptr<Application>& application : service.getApplications())
            for (const BackupItem& item : controller.getBackupItems())
                if (application->getName() == item.getName() && application->getBackupItem().getName().empty())
                    application->setBackupItem(item);
        // The pointers are shared, so the controller's list and the service refer to the same
        // application objects, backup item included.
        for (const std::shared_ptr<Application>& application : service.getApplications())
            controller.getApplications().push_back(application);
        ++i;
    }
}

void InitializeServices::passJobParameters()
{
    BackupController& controller = backupController();
    const bool mapped = controller.isMapped();
    const bool noUnmap = controller.isNoUnmap();
    // Any type other than exactly "full" counts as incremental, an empty one too.
    const bool incremental = controller.getBackupType() != "full";
    for (const std::unique_ptr<BackupService>& service : controller.getServices()) {
        service->setIncrementalBackup(incremental ? 1 : 0);
        service->setNoUnmap(noUnmap);
        LOG_INFO("Ignoring mapped, nounmap and nounmount flags on windows\n");
        service->setMapped(mapped);
        // The request's nounmount flag is not passed on: staging volumes are always unmounted when prepared.
        service->setNoUnmount(false);
    }
}
