// The restore job's super-scripts: the scripts the request attaches to the phases "init", "pre", "post", "final"
// and "abort", run through the controller's script executor.
#include "hostagents/zurozira/jobs/restore/restore_controller.h"

#include "hostagents/zurozira/common/connector_script_executor.h"
#include "hostagents/zurozira/common/script_execution_result.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/session/session_script_watch.h"

#include <map>

ExecutionResult RestoreController::executeSuperScript(const std::string& phase)
{
    const ExecutionResult nothingToReport(ExecutionResult::kStatusSuccess, 0);
    ConnectorScriptExecutor& executor = scriptExecutor();
    if (!executor.enabled)
        return nothingToReport;
    const std::map<std::string, std::string> variables = {{"TAL_JOBNAME", jobName_}, {"TAL_PHASE", phase}};
    SessionScriptWatch watch(getSession());
    std::string output;
    // Each run reports its own outcome: a phase without a script must not take up an earlier phase's code.
    executor.getResult() = ScriptExecutionResult();
    int code = executor.SuperScripting(phase, variables, &watch, output);
    if (code == 0)
        code = executor.getResult().exitCode;
    return code == 0 ? nothingToReport : superScriptFailure(code, phase, output);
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
