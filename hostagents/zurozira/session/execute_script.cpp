/*
 * Answers a script request in one pass. newResult() lets the state run only for the matching
 * holder value; execute() then calls exeScriptUtil(), which reads the request's attributes and
 * passes them to runScript(). The code that comes back goes straight to sendReply(), where 0 means
 * success and anything else is reported as the error code.
 */
#include "hostagents/zurozira/session/execute_script.h"

#include "hostagents/zurozira/common/base_script.h"
#include "hostagents/zurozira/common/connector_script_executor.h"
#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/script_execution_result.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/session/base_agent_controller.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/session/session_script_watch.h"
#include "hostagents/zurozira/session/storage_request_holder.h"

#include <map>
#include <memory>

namespace {

constexpr const char* kUtilName = "ExecuteScript::exeScriptUtil";

} // namespace

std::string requestedScriptFileName(const std::string& scriptName)
{
    // A trailing separator is dropped as path normalisation drops it, so "a\b\" names "b".
    size_t end = scriptName.find_last_not_of("\\/");
    // An empty name, or one made of separators alone, leaves no file name.
    if (end == std::string::npos)
        return std::string();
    // The search runs backwards from the last character kept. For "dir\run.sh/" end is 9 and the
    // separator is at 3, so start becomes 4 and the six characters "run.sh" remain.
    size_t start = scriptName.find_last_of("\\/", end);
    start = start == std::string::npos ? 0 : start + 1;
    return scriptName.substr(start, end + 1 - start);
}

ExecuteScript::ExecuteScript(BaseAgentController& controller, StorageRequestHolder& request)
    : BaseAgentState(controller), request_(request)
{}

ExecuteScript::~ExecuteScript() = default;

ExecutionResult ExecuteScript::newResult()
{
    if (request_.getResultValue() == kResultDone)
        return ExecutionResult(ExecutionResult::kStatusSuccess, 0);
    return ExecutionResult(ExecutionResult::kStatusUnset, 0);
}

ExecutionResult ExecuteScript::execute()
{
    // sendReply() returns true for trouble, not for success.
    if (sendReply(exeScriptUtil()))
        return ExecutionResult(ExecutionResult::kStatusFailed, 1);
    return ExecutionResult(ExecutionResult::kStatusUnset, 0);
}

int ExecuteScript::exeScriptUtil()
{
    const std::string text = request_.getRequestText();
    if (text.empty()) {
        LOG_INFO("%s: Failed to parse %s", kUtilName, text);
        errorCode_ = kErrorUnparsable;
        return kErrorUnparsable;
    }
    XmlCommand request;
    request.parse(text);
    const std::string scriptName = request.getAttribute("scriptname");
    const std::string user = request.getAttribute("username");
    const std::string password = request.getAttribute("password");
    // The password is left out of the log line on purpose of secrecy; keep it out when changing
    // the text.
    LOG_INFO("%s: script %s username (%s)", kUtilName, scriptName, user);
    if (scriptName.empty()) {
        LOG_INFO("%s: invalid parameter. Script name is empty.", kUtilName);
        errorCode_ = kErrorNoScriptName;
        return kErrorNoScriptName;
    }
    return runScript(scriptName, user, password);
}

int ExecuteScript::runScript(const std::string& scriptName, const std::string& user, const std::string& password)
{
    ConnectorScript script;
    // Directories in the requested name are dropped; the folder is passed separately, from the
    // executor's own scriptsFolder.
    script.path = requestedScriptFileName(scriptName);
    ConnectorScriptExecutor& executor = getController().scriptExecutor();
    // The executor is the controller's and is used by reference, so this flag stays set after the
    // call.
    executor.enabled = true;

    ScriptExecutionResult result;
    int outcome = 0;
    int validationCode = 0;
    // A script that fails validation is never started. Its code goes into both result and outcome,
    // so the failure branch below handles it like a failed run.
    if (!script.validate(validationCode)) {
        result.exitCode = validationCode;
        outcome = validationCode;
    } else {
        // The script has no time limit, so the run keeps the appliance informed and ends with its job.
        SessionScriptWatch watch(getController().getSession());
        outcome = executor.executeScript(script, std::map<std::string, std::string>(), result, &watch, user, password,
                                         executor.scriptsFolder, true);
    }
    if (outcome != 0 || result.exitCode != 0) {
        const std::string failure = scriptFailureText(script.path, result.exitCode);
        LOG_WARN("Script execution error message. %s", failure);
        errorCode_ = result.exitCode;
        // The script's exit code takes precedence. If the run failed with outcome 7 but the exit
        // code is 0, 7 is returned, so the reply still says "failed".
        return result.exitCode != 0 ? result.exitCode : outcome;
    }
    return 0;
}

bool ExecuteScript::sendReply(int code)
{
    XmlCommand reply("storagemgmt");
    reply.setAttribute("opcode", "executescript");
    if (code != 0) {
        reply.setAttribute("value", "failed");
        reply.setAttribute("message", getErrorMessage(code));
        reply.setIntAttribute("errorcode", code);
    } else {
        reply.setAttribute("value", "OK");
    }
    const std::string text = reply.toXml(false);
    LOG_INFO("ExecuteScript: Sending XML response to the client: %s", text);
    MevEngineMessenger* messenger = getController().getSession().getMessenger();
    // A session without a messenger counts as a reply that was not sent.
    const bool sent = messenger != nullptr && messenger->send(text) == 0;
    // A failed script gives true even when its reply was delivered.
    return code != 0 || !sent;
}
