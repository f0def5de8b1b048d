/*
 * Takes the applications through freeze, snapshot and thaw, then syncs, saves and exports the
 * staging volumes before the reply goes out. The data movement mode decides whether the script's
 * 'thaw' runs here or in the post-commit phase; the services' thaw also depends on LVM change
 * tracking. The moment of consistency is recorded once, at one of two points, and shared with the
 * controller, the services and the reply. The frozen-by-script mark on the controller lets a job
 * that fails midway still be thawed.
 */
#include "hostagents/zurozira/jobs/backup/quiesce_for_mev_snapshot.h"

#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/common/number_to_string.h"
#include "hostagents/zurozira/common/script_execution_result.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/backup/backup_controller.h"

#include <ctime>
#include <map>
#include <memory>
#include <string>

QuiesceForMevSnapshot::QuiesceForMevSnapshot(BackupController& controller)
    : EngineDialogueState(controller, {"QuiesceForMevSnapshot", "Quiescing applications for MEV snapshot ",
                                       "backup-freeze", "backup-unfreeze", kErrorWrongRequest})
{}

bool QuiesceForMevSnapshot::outOfBand() const
{
    return backupController().getDataMovementMode() == BackupController::kDataMovementOutOfBand;
}

bool QuiesceForMevSnapshot::logsExchange() const { return outOfBand(); }

ExecutionResult QuiesceForMevSnapshot::execute()
{
    LOG_INFO("QuiesceForMevSnapshot: %s", dialogue().openingLine);
    // Nothing was frozen yet: the appliance learns of the failure from the job's end.
    if (const int code = preFreezeApplications())
        return failed(code);
    // From here on a failure code is not returned directly but handed to replyAndWait, so it goes
    // through the same dialogue path as a success.
    return replyAndWait(runSteps());
}

int QuiesceForMevSnapshot::runSteps()
{
    BackupController& controller = backupController();
    // False in one case: a scripted database without LVM change tracking. Its time is then taken
    // after syncStagingVolumes; in the other cases it is taken right after the snapshot and the
    // script's 'thaw'.
    const bool consistentAfterSnapshot = !controller.hasScriptedDatabaseApp() || controller.useLvmCbt();
    // From here to the sync, each step returns its code at once and the later ones do not run. A
    // failed snapshot, for example, skips the script's 'thaw' and leaves the frozen mark set.
    if (const int code = runQuiesceScript(true))
        return code;
    if (const int code = freezeApplications())
        return code;
    if (const int code = doSnapshot())
        return code;
    if (const int code = runQuiesceScript(false))
        return code;
    if (consistentAfterSnapshot)
        recordConsistencyTime();
    if (const int code = unfreezeApplications())
        return code;
    if (const int code = postFreezeApplications())
        return code;
    if (const int code = syncStagingVolumes())
        return code;
    // A scripted database is consistent only once its data was copied.
    if (!consistentAfterSnapshot)
        recordConsistencyTime();
    // The export runs even after a failed save, so the staging volumes are not left behind.
    const int saved = saveApplicationMetadata();
    const int exported = exportStagingVolumes();
    // The save's code wins over the export's: 7 and 9 give 7, while 0 and 9 give 9.
    return saved != 0 ? saved : exported;
}

// Runs before the 'freeze' script, while the applications are still working, so time spent here
// does not lengthen the freeze.
int QuiesceForMevSnapshot::preFreezeApplications()
{
    LOG_INFO("QuiesceForMevSnapshot: fetch Metadata before freeze ");
    return runOnEveryService(
        [](BackupService& service, const BackupService::Started& started) {
            return service.preFreezeApplications(started);
        },
        OnRefusal::kStop, nullptr, "QuiesceForMevSnapshot: Failed to fetch metadata, err %d");
}

int QuiesceForMevSnapshot::runQuiesceScript(bool freeze)
{
    BackupController& controller = backupController();
    // In-band, the 'thaw' belongs to the post-commit phase.
    if (!freeze && !outOfBand())
        return 0;
    LOG_INFO(freeze ? "QuiesceForMevSnapshot: Executing freeze script"
                    : "QuiesceForMevSnapshot: Executing unfreeze script");
    ScriptExecutionResult result;
    int code = 0;
    if (freeze) {
        // From here on a failed job has to thaw the application through the script's 'abort'.
        controller.setFrozenByScript(true);
        // The mark was set before this call, so a script that froze the application and then
        // failed or timed out is covered too.
        code = controller.runApplicationScript(controller.getScriptFreezeTimeout(),
                                               BackupController::kPersonalityFreeze, result);
    } else {
        code = controller.runApplicationScript(controller.getScriptUnfreezeTimeout(),
                                               BackupController::kPersonalityThaw, result);
        // After a failed 'thaw' the mark stays, since the application may still be frozen.
        if (code == 0)
            controller.setFrozenByScript(false);
    }
    // The exit code feeds the job's error message; whether the step failed is decided by the
    // returned code alone.
    if (result.exitCode != 0)
        controller.setErrorMsg("Executing freeze script failed with scriptexecretcode " + intToString(result.exitCode));
    return code;
}

int QuiesceForMevSnapshot::freezeApplications()
{
    LOG_INFO("QuiesceForMevSnapshot: Freezing applications for snapshot");
    // The services freeze after the script's 'freeze' has succeeded, and the snapshot is taken
    // once this round has returned 0.
    return runOnEveryService([](BackupService& service,
                                const BackupService::Started& started) { return service.freezeApplications(started); },
                             OnRefusal::kStop, nullptr, "QuiesceForMevSnapshot: Failed to freeze applications, err %d");
}

int QuiesceForMevSnapshot::doSnapshot()
{
    return runOnEveryService(
        [](BackupService& service, const BackupService::Started& started) { return service.doSnapshot(started); },
        OnRefusal::kStop, "BackupService::doSnapshot() returned %d",
        "QuiesceForMevSnapshot: Failed to perform application snapshot, err %d");
}

void QuiesceForMevSnapshot::recordConsistencyTime()
{
    // The clock is read once, so the controller, the services and the reply all refer to the same
    // second. The reply uses the Unix seconds kept in freezeTime_, the others the same moment
    // broken down into local time.
    freezeTime_ = platform::unixSeconds();
    const std::time_t seconds = static_cast<std::time_t>(freezeTime_);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    BackupController& controller = backupController();
    controller.setConsistencyTime(local);
    for (const std::unique_ptr<BackupService>& service : controller.getServices())
        service->setFreezeTime(local);
}

int QuiesceForMevSnapshot::unfreezeApplications()
{
    BackupController& controller = backupController();
    // Both conditions must hold: change tracking on and data moved out-of-band. In the other cases
    // this returns 0 and PostCommitMevSnapshot thaws the applications after "backup-unfreeze".
    if (!controller.useLvmCbt() || !outOfBand())
        return 0;
    LOG_INFO("QuiesceForMevSnapshot: Unfreezing applications for snapshot");
    return runOnEveryService(
        [](BackupService& service, const BackupService::Started& started) {
            return service.unfreezeApplications(started);
        },
        OnRefusal::kStop, nullptr, "QuiesceForMevSnapshot: Failed to unfreeze applications, err %d");
}

// Comes after the thaw, so a failure found here no longer holds up applications that were thawed
// in this phase.
int QuiesceForMevSnapshot::postFreezeApplications()
{
    LOG_INFO("QuiesceForMevSnapshot: verify LVM snapshots");
    return runOnEveryService(
        [](BackupService& service, const BackupService::Started& started) {
            return service.postFreezeApplications(started);
        },
        OnRefusal::kStop, nullptr, "QuiesceForMevSnapshot: Failed to verfy LVM snapshot volumes, err %d");
}

int QuiesceForMevSnapshot::syncStagingVolumes()
{
    return runOnEveryService([](BackupService& service,
                                const BackupService::Started& started) { return service.syncStagingVolumes(started); },
                             OnRefusal::kStop, nullptr,
                             "QuiesceForMevSnapshot: Failed to quiesce for snapshot, err %d");
}

int QuiesceForMevSnapshot::saveApplicationMetadata()
{
    LOG_INFO("QuiesceForMevSnapshot: Save application metadata");
    // The services are called directly, one after another, and the first failure ends the loop;
    // services later in the list have then saved nothing.
    for (const std::unique_ptr<BackupService>& service : backupController().getServices())
        if (const int code = service->saveLogicalVolumeMetadataSync()) {
            LOG_WARN("QuiesceForMevSnapshot: Failed to save application metadata, err %d", code);
            return code;
        }
    return 0;
}

int QuiesceForMevSnapshot::exportStagingVolumes()
{
    return runOnEveryService(
        [](BackupService& service, const BackupService::Started& started) {
            return service.exportStagingVolumes(started);
        },
        OnRefusal::kStop, nullptr, "QuiesceForMevSnapshot: Failed to export staging volumes, err %d");
}

// The code is ignored, so a failed reply carries the hints and both times as well.
void QuiesceForMevSnapshot::addReplyContent(XmlCommand& reply, int)
{
    for (const std::unique_ptr<BackupService>& service : backupController().getServices())
        for (const auto& hint : service->getFreezeRestartHints()) {
            auto child = std::make_unique<XmlCommand>("freezerestart-hint");
            child->setAttribute("appname", hint.first);
            // A size of 0 is left out of the hint, which then has the name alone.
            if (hint.second != 0)
                child->setAttribute("appsize", uint64ToString(hint.second));
            // The unique_ptr gives the element up to the reply here; it must not be freed or used
            // through child afterwards.
            reply.addChild(child.release());
        }
    reply.setAttribute("freezeTime", int64ToString(freezeTime_));
    // Read when the reply is built, not at the freeze: with freezeTime 1000 and curTime 1042, 42
    // seconds passed between the two.
    reply.setAttribute("curTime", int64ToString(platform::unixSeconds()));
}

void QuiesceForMevSnapshot::readAnyRequest(XmlCommand& request)
{
    // The credentials are taken from whatever element came, before its name is judged.
    BackupController& controller = backupController();
    std::string value;
    // As in PrepareForMevSnapshot, an attribute that is present but empty still replaces the
    // password, and an absent one leaves it alone.
    if (request.lookupAttribute("sapdbpassword", value)) {
        controller.setSapDbPassword(value);
        LOG_INFO("QuiesceForMevSnapshot: Adding SAP required attributes sapdbpassword");
    }
    if (request.lookupAttribute("jovpassword", value)) {
        controller.setJovPassword(value);
        LOG_INFO("QuiesceForMevSnapshot: Adding SAP required attributes jovpassword");
    }
}
