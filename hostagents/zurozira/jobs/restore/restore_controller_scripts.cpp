// The restore job's super-scripts: the scripts the request attaches to the phases "init", "pre", "post", "final"
// and "abort", run through the controller's script executor with the job described in their environment.
#include "hostagents/zurozira/jobs/restore/restore_controller.h"

#include "hostagents/zurozira/common/connector_script_executor.h"
#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/common/script_execution_result.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/database_option_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/backup/records/restore_volume_metadata_map.h"
#include "hostagents/zurozira/session/session_script_watch.h"

#include <map>
#include <memory>
#include <vector>

namespace {

// The unmount side of a multi-restore names the mount points as the appliance knows them.
bool isUnmountOpName(const std::string& name) { return name == "unmount" || name == "scrub-unmount"; }

} // namespace

std::string RestoreController::superScriptJobType()
{
    const std::string& opname = scriptExecutor().opname;
    if (opname.empty())
        return getJobTypeName();
    if (opname == "promote" || (opname == "restore" && restoreType_ == "clone"))
        return "clone";
    return opname;
}

ExecutionResult RestoreController::executeSuperScript(const std::string& phase)
{
    const ExecutionResult nothingToReport(ExecutionResult::kStatusSuccess, 0);
    ConnectorScriptExecutor& executor = scriptExecutor();
    if (!executor.enabled)
        return nothingToReport;
    if (isLogBackup() && (opName_ == "unmount" || opName_ == "mount") && !appAware_) {
        LOG_INFO("%s - No-op for log backup during unmount, where appaware is false",
                 "RestoreController::executeSuperScript");
        return nothingToReport;
    }

    std::map<std::string, std::string> variables = {{"TAL_JOBTYPE", superScriptJobType()}};
    if (!multiRestoreOpName_.empty())
        variables["TAL_MULTI_OPNAME"] = opName_;
    if (mountReplaceRestore_)
        variables["TAL_MOUNT_REPLACERESTORE"] = "true";
    if (reprovision_)
        variables["TAL_MOUNT_REPROVISION"] = "true";
    if (multiRestoreEnd_)
        variables["TAL_MULTI_END"] = "true";
    if (rebootRemount_)
        variables["TAL_MOUNT_REMOUNT_REBOOT"] = "true";
    if (remount_)
        variables["TAL_MOUNT_REMOUNT"] = "true";
    variables["TAL_JOBNAME"] = jobName_;
    variables["TAL_PHASE"] = phase;
    std::string quorlinType;
    getOptionValue(policyOptions_, DatabaseOptionNames::kQuorlinType, quorlinType);
    if (!quorlinType.empty()) {
        variables["TAL_QUORLIN_TYPE"] = quorlinType;
        variables["TAL_DB_BACKUP_TYPE"] = quorlinType;
    }
    addMountPointsEnv(variables, phase);

    SessionScriptWatch watch(getSession());
    std::string output;
    // Each run reports its own outcome: a phase without a script must not take up an earlier phase's code.
    executor.getResult() = ScriptExecutionResult();
    int code = executor.SuperScripting(phase, variables, &watch, output);
    // A script that ran and failed fails the job with its own exit code, as the appliance shows it to the user.
    const int exitCode = executor.getResult().exitCode;
    if (code == 0 || (code == BaseScriptExecutor::kErrorScriptFailed && exitCode != 0))
        code = exitCode;
    return code == 0 ? nothingToReport : superScriptFailure(code, phase, output);
}

void RestoreController::addMountPointsEnv(std::map<std::string, std::string>& variables, const std::string& phase)
{
    // A mount's points exist once it has mounted ("post", "final"); an unmount's until it has unmounted.
    const bool unmounting = isUnmountOpName(multiRestoreOpName_);
    const bool afterMount = phase == "post" || phase == "final";
    if (unmounting == afterMount)
        return;

    std::vector<RestoreVolumeMetadataMap> maps;
    for (const std::shared_ptr<RestoreVolumeSet>& set : volumeSets_) {
        std::vector<RestoreVolumeMetadataMap> setMaps;
        if (set->getRestoreVolumeMetadataMaps(setMaps) != 0)
            break;
        maps.insert(maps.end(), setMaps.begin(), setMaps.end());
    }
    std::string points;
    for (RestoreVolumeMetadataMap& map : maps) {
        const std::string mountPoint = map.getCurrentVolumeDetails().getMountPoint();
        if (!unmounting) {
            points += mountPoint + ";";
            continue;
        }
        bool found = false;
        for (const std::string& text : appVolumes_) {
            XmlCommand vol;
            vol.parse(text);
            if (vol.getAttribute("backedupmountpoint") != mountPoint)
                continue;
            const std::string mounted = vol.getAttribute("mountedmountpoint");
            LOG_INFO("Translating mountpoint %s to %s for script env", mountPoint, mounted);
            points += mounted + ";";
            found = true;
            break;
        }
        if (!found)
            LOG_WARN("Failed to find mountedmap for %s", mountPoint);
    }
    variables["TAL_MOUNT_POINTS"] = points;
}

ExecutionResult RestoreController::superScriptFailure(int code, const std::string& phase, const std::string& output)
{
    const std::string message =
        "Superscript execution failed for " + phase + " phase. Current state " + currentRequestName_ + ": " + output;
    LOG_WARN("%s, error %d", message, code);
    ExecutionResult result(ExecutionResult::kStatusFailed, code);
    result.setMessage(message);
    return result;
}
