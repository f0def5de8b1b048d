/*
 * Ends the frozen state that the quiesce phase left behind: first the services thaw their
 * applications, then an in-band job may run the 'thaw' script. Which of the two steps does any
 * work depends on the data movement mode, the LVM change tracking option and the super-scripts.
 * The first non-zero code ends the steps and becomes their result.
 */
#include "hostagents/zurozira/jobs/backup/post_commit_mev_snapshot.h"

#include "hostagents/zurozira/common/connector_script_executor.h"
#include "hostagents/zurozira/common/script_execution_result.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/backup/backup_controller.h"

namespace {

bool inBand(const BackupController& controller)
{
    return controller.getDataMovementMode() == BackupController::kDataMovementInBand;
}

} // namespace

PostCommitMevSnapshot::PostCommitMevSnapshot(BackupController& controller)
    : EngineDialogueState(controller, {"PostCommitMevSnapshot", "Post commit MEV snapshot", "backup-unfreeze",
                                       "backup-cleanup", kErrorWrongRequest, nullptr, false, false})
{}

int PostCommitMevSnapshot::runSteps()
{
    BackupController& controller = backupController();
    if (!inBand(controller))
        LOG_INFO("PostCommitMevSnapshot: Unfreezing application postCommit MEV snapshot");
    // The services come first; if they fail, the script's 'thaw' is not run and the
    // frozen-by-script mark stays as it was.
    if (const int code = unfreezeApplications())
        return code;
    // Out-of-band the 'thaw' ran right after the snapshot; with super-scripts an in-band job has none.
    if (!controller.scriptExecutor().enabled && inBand(controller))
        return runThawScript();
    return 0;
}

// The skip condition is the exact counterpart of the one in
// QuiesceForMevSnapshot::unfreezeApplications. Change both together, or applications are thawed
// twice or not at all.
int PostCommitMevSnapshot::unfreezeApplications()
{
    BackupController& controller = backupController();
    // Thawed right after the snapshot already.
    if (controller.useLvmCbt() && controller.getDataMovementMode() == BackupController::kDataMovementOutOfBand)
        return 0;
    if (!inBand(controller))
        LOG_INFO("PostCommitMevSnapshot: Unfreeze application post snapshot");
    return runOnEveryService(
        [](BackupService& service, const BackupService::Started& started) {
            return service.unfreezeApplications(started);
        },
        OnRefusal::kStop, "BackupService::unfreezeApplications returned %d",
        "PostCommitMevSnapshot: Failed to unfreeze applications, err %d");
}

int PostCommitMevSnapshot::runThawScript()
{
    LOG_INFO("PostCommitMevSnapshot: Executing unfreeze script");
    BackupController& controller = backupController();
    ScriptExecutionResult result;
    const int code = controller.runApplicationScript(controller.getScriptUnfreezeTimeout(),
                                                     BackupController::kPersonalityThaw, result);
    // The mark is cleared on success alone, so after a failed 'thaw' the job still counts as
    // frozen by the script.
    if (code == 0)
        controller.setFrozenByScript(false);
    return code;
}
