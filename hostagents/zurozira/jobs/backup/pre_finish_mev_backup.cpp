/*
 * Runs the 'fini' script and then the services' cleanup, and sorts the cleanup's result into
 * success, alert or failure. The alert travels through a member: runSteps sets it and returns 0,
 * and addReplyContent later turns it into two attributes of the reply.
 */
#include "hostagents/zurozira/jobs/backup/pre_finish_mev_backup.h"

#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/number_to_string.h"
#include "hostagents/zurozira/common/connector_script_executor.h"
#include "hostagents/zurozira/common/script_execution_result.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/backup/backup_controller.h"

PreFinishMevBackup::PreFinishMevBackup(BackupController& controller)
    : EngineDialogueState(controller, {"PreFinishMevBackup", "Prefinish backup application cleanup ", "backup-cleanup",
                                       "backup-finish", kErrorWrongRequest, "backup-cleanup"})
{}

int PreFinishMevBackup::runSteps()
{
    // A failing 'fini' script ends the steps here, so the services' cleanup is not started.
    if (const int code = runFiniScript())
        return code;
    const int code = cleanupPostSnapshot();
    // Code 5092 is turned into 0 and remembered in alert_; another non-zero code, say 5091, is
    // returned and fails the step.
    if (code == kAlertSnapshotsNotDeleted) {
        // The copy is good; only temporary snapshots were left behind, which the appliance reports as an alert.
        alert_ = true;
        return 0;
    }
    return code;
}

int PreFinishMevBackup::runFiniScript()
{
    BackupController& controller = backupController();
    // The test governs the log line alone: runApplicationScript is called with super-scripts
    // enabled as well.
    if (!controller.scriptExecutor().enabled)
        LOG_INFO("PreFinishMevBackup: Executing fini script");
    ScriptExecutionResult result;
    return controller.runApplicationScript(controller.getScriptFinishTimeout(), BackupController::kPersonalityFini,
                                           result);
}

int PreFinishMevBackup::cleanupPostSnapshot()
{
    LOG_INFO("PreFinishMevBackup: Cleanup application ");
    return runOnEveryService(
        [](BackupService& service, const BackupService::Started& started) {
            return service.cleanupPostSnapshot(started, kAfterSuccess);
        },
        OnRefusal::kStop, "BackupService::cleanupPostSnapshot returned %d",
        "PreFinishMevBackup: Failed to cleanup post snapshot, err %d");
}

void PreFinishMevBackup::addReplyContent(XmlCommand& reply, int code)
{
    // Both conditions are needed: a reply with a failure code carries no alert, even when the
    // cleanup had set one.
    if (!alert_ || code != 0)
        return;
    reply.setAttribute("alertmessage", getErrorMessage(kAlertSnapshotsNotDeleted));
    reply.setAttribute("alertcode", intToString(kAlertSnapshotsNotDeleted));
}
