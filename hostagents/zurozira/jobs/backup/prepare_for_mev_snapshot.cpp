/*
 * Readies scripts, staging volumes and applications before the freeze, then takes in what the next
 * request brings for the later phases. The steps run in a fixed order and stop at the first
 * failure. Request data goes two ways: credentials to the controller, and component entries into
 * the staging volume records, matched by uuid.
 */
#include "hostagents/zurozira/jobs/backup/prepare_for_mev_snapshot.h"

#include "hostagents/zurozira/common/connector_script_executor.h"
#include "hostagents/zurozira/common/script_execution_result.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/backup/backup_controller.h"
#include "hostagents/zurozira/model/backup_volume_set.h"

#include <vector>

PrepareForMevSnapshot::PrepareForMevSnapshot(BackupController& controller)
    : EngineDialogueState(controller, {"PrepareForMevSnapshot", "Preparing connectors for MEV snapshot",
                                       "backup-prepare", "backup-freeze", kErrorWrongRequest})
{}

int PrepareForMevSnapshot::runSteps()
{
    // With super-scripts the 'pre' super-script has taken the place of the application script's 'init'.
    if (!backupController().scriptExecutor().enabled)
        if (const int code = runInitScript())
            return code;
    // The staging volumes come before the applications; if they cannot be prepared, no service is
    // asked to prepare its applications.
    if (const int code = prepareStagingVolumes())
        return code;
    return prepareApplications();
}

int PrepareForMevSnapshot::runInitScript()
{
    LOG_INFO("PrepareForMevSnapshot: Executing init script");
    BackupController& controller = backupController();
    // The script's detailed result is dropped here; the returned code alone decides whether the
    // phase goes on.
    ScriptExecutionResult result;
    return controller.runApplicationScript(controller.getScriptInitTimeout(), BackupController::kPersonalityInit,
                                           result);
}

int PrepareForMevSnapshot::prepareStagingVolumes()
{
    LOG_INFO("PrepareForMevSnapshot: Preparing staging volumes");
    // A refusal by one service stops the round, in contrast to the calls in InitializeServices
    // that go on past it.
    return runOnEveryService(
        [](BackupService& service, const BackupService::Started& started) {
            return service.prepareStagingVolumes(started);
        },
        OnRefusal::kStop, nullptr, "PrepareForMevSnapshot: Failed to prepare staging volumes, err %d");
}

int PrepareForMevSnapshot::prepareApplications()
{
    LOG_INFO("PrepareForMevSnapshot: Preparing application for snapshot");
    return runOnEveryService([](BackupService& service,
                                const BackupService::Started& started) { return service.prepareApplications(started); },
                             OnRefusal::kStop, "BackupService::prepareApplications() returned %d",
                             "PrepareForMevSnapshot: Failed to prepare applications for backup, err %d");
}

// Both passwords are optional: an absent attribute leaves the controller's value alone. No content
// makes this method fail, as it returns 0 on every path.
int PrepareForMevSnapshot::readRequest(XmlCommand& request)
{
    BackupController& controller = backupController();
    std::string value;
    // Present with an empty value still replaces the password.
    if (request.lookupAttribute("sapdbpassword", value)) {
        controller.setSapDbPassword(value);
        LOG_INFO("PrepareForMevSnapshot: Adding SAP required attributes sapdbpassword");
    }
    if (request.lookupAttribute("jovpassword", value)) {
        controller.setJovPassword(value);
        LOG_INFO("PrepareForMevSnapshot: Adding SAP required attributes jovpassword");
    }
    // Several "appcomponents" elements are all read, in document order, so for two entries with
    // the same uuid the later one is applied on top of the earlier.
    for (XmlCommand* components = request.firstChild; components != nullptr; components = components->nextSibling) {
        if (components->name != "appcomponents")
            continue;
        for (XmlCommand* entry = components->firstChild; entry != nullptr; entry = entry->nextSibling)
            applyComponent(*entry);
    }
    return 0;
}

// Looks through every volume set, since an entry names its component by uuid alone and does not
// say which set holds it. An entry whose uuid matches no record changes nothing.
void PrepareForMevSnapshot::applyComponent(const XmlCommand& entry)
{
    const std::string compUuid = entry.getAttribute("compuuid");
    // Without a uuid the entry cannot be assigned, and an empty one could match records that have
    // no uuid themselves.
    if (compUuid.empty())
        return;
    const std::string indexFileList = entry.getAttribute("indexfilelist");
    const std::string changeLog = entry.getAttribute("changelogfilepath");
    const std::string filerPath = entry.getAttribute("filerpath");
    const std::string copyAcls = entry.getAttribute("copyacls");
    // Just the exact text "true" sets these flags; an absent attribute, "TRUE" or "1" gives false.
    const bool restartedJob = entry.getAttribute("restartedjob") == "true";
    const bool fullBackup = entry.getAttribute("fullbackup") == "true";
    for (const std::shared_ptr<BackupVolumeSet>& volumeSet : backupController().getVolumeSets()) {
        std::vector<StagingVolumeDetails> details;
        volumeSet->getStagingVolumeDetails(details);
        bool changed = false;
        for (StagingVolumeDetails& d : details) {
            // Each entry belongs to one staging volume: a change log given to another volume would have it copy
            // the wrong files.
            if (d.getUuid() != compUuid)
                continue;
            LOG_INFO("StagingVolume uuid %s changelogpath %s indexfile %s, copyAcls %s, useZpool %s, "
                     "zfscompression %s, zfsdedup %s",
                     compUuid, changeLog, indexFileList, copyAcls, d.getZpoolEnabled() ? "true" : "false",
                     d.getZfsCompression(), d.getZfsDedup());
            // Empty values are treated in two ways. An empty change log or filer path keeps the
            // record's value, and "copyacls" can switch copying on but not off. The index file
            // list and both flags are overwritten each time: an entry with nothing but a uuid
            // clears the list and sets both flags to false.
            if (!changeLog.empty())
                d.setChangeLogFilePath(changeLog);
            d.setIndexFileList(indexFileList);
            if (!filerPath.empty())
                d.setFilerPath(filerPath);
            if (copyAcls == "true")
                d.setCopyAcls(true);
            d.setRestartedJob(restartedJob);
            d.setFullBackup(fullBackup);
            changed = true;
        }
        // The edits were made in the local list, so they have to be handed back to take effect.
        // Sets without a match are not written.
        if (changed)
            volumeSet->setStagingVolumeDetails(details);
    }
}
