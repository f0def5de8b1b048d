// The backup controller's application script: the one script a backup-start request (or an "LVM Volume"
// application) names, checked when the request is read and run by the job's states with a personality word.
#include "hostagents/zurozira/jobs/backup/backup_controller.h"

#include "hostagents/platform/files.h"
#include "hostagents/zurozira/common/base_script.h"
#include "hostagents/zurozira/common/base_script_executor.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/common/script_execution_result.h"
#include "hostagents/zurozira/common/user_authentication.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/session/session_script_watch.h"

#include <cerrno>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr int kErrorScriptNotFound = 5560;
constexpr int kErrorScriptStatus = 5561;
constexpr int kErrorScriptNotExecutable = 5562;
constexpr int kErrorInvalidPersonality = 1;
constexpr int kErrorScriptFailed = 165;

// Runs the application script as a child of its own: the executor's run loop (time limit, heartbeats, the
// registry of running children) without the super-scripts' definitions and variables.
class ApplicationScriptExecutor : public BaseScriptExecutor {
public:
    ApplicationScriptExecutor() { enabled = true; }
    int loadSuperScripts(XmlCommand*) override { return 0; }
};

} // namespace

const char* BackupController::personalityWord(int personality)
{
    static const char* const kWords[] = {"init", "freeze", "thaw", "fini", "abort"};
    if (personality < kPersonalityInit || personality > kPersonalityAbort)
        return nullptr;
    return kWords[personality];
}

std::string BackupController::getAppScriptPath() const { return resolveScriptPath(appScriptName_); }

bool BackupController::checkAppScript(int& code)
{
    code = 0;
    const std::string path = getAppScriptPath();
    if (path.empty()) {
        if (!appScriptMandatory_)
            return false;
        LOG_WARN("Script not found");
        code = kErrorScriptNotFound;
        return true;
    }
    // The name comes from the request: like a super-script, the script lies in the scripts folder or below it.
    if (appScriptName_ != BaseScript::kOptimScriptName && !staysInScriptsFolder(appScriptName_)) {
        LOG_WARN("Script name %s does not stay in the scripts folder; refused", appScriptName_);
        code = kErrorScriptNotFound;
        return true;
    }
    platform::FileStatus status;
    if (!platform::files().getStatus(path, status)) {
        const int error = errno;
        SystemError failure;
        if (error == ENOENT) {
            LOG_WARN("Script not found at %s", path);
            code = kErrorScriptNotFound;
        } else {
            LOG_WARN("Cannot stat script %s: %s [%d]", path, failure, error);
            code = kErrorScriptStatus;
        }
        if (appScriptMandatory_)
            return true;
        LOG_WARN("Ignoring script execution");
        return false;
    }
    if (!status.isRegular || (status.mode & 0111) == 0) {
        LOG_WARN("Script file %s does not have executable permissions", path);
        if (!appScriptMandatory_) {
            LOG_WARN("Ignoring script execution");
            return false;
        }
        code = kErrorScriptNotExecutable;
    }
    return true;
}

bool BackupController::authenticateScriptUser()
{
    if (scriptUser_.empty()) {
        LOG_INFO("User credentials not provided. Running quiesce/unquiesce scripts as default user");
        return true;
    }
    std::unique_ptr<UserAuthenticator> authenticator =
        UserAuthenticatorFactory::instance()->create(scriptUser_, decryptString(scriptPassword_));
    if (!authenticator) {
        LOG_INFO("Failed to create an authenticator for this backup session. User %s not authenticated, ignoring "
                 "script execution",
                 scriptUser_);
        return false;
    }
    if (const uint32_t error = authenticator->authenticate()) {
        SystemError failure(static_cast<int32_t>(error));
        LOG_WARN("Failed to authenticate user %s (%s), ignoring script execution", scriptUser_, failure);
        return false;
    }
    LOG_INFO("User %s successfully authenticated for script execution", scriptUser_);
    return true;
}

int BackupController::runApplicationScript(int timeoutSeconds, int personality, ScriptExecutionResult& result)
{
    if (!appScriptConfigured_)
        return 0;
    const char* word = personalityWord(personality);
    if (word == nullptr) {
        LOG_WARN("Invalid script personality specified");
        return kErrorInvalidPersonality;
    }
    // The script's arguments travel as a vector to the script itself: the application id is one argument that
    // no command interpreter reads.
    BaseScript script;
    script.path = appScriptName_;
    script.phase = word;
    script.arguments.push_back(appId_);
    // The executor reads 0 as no limit at all; a limit of 0 seconds has passed as soon as the script runs.
    script.timeout = timeoutSeconds != 0 ? timeoutSeconds : -1;

    std::map<std::string, std::string> variables = {
        {"TAL_JOBNAME", jobName_},
        {"TAL_APPNAME", getSession().getApplicationName()},
    };
    if (!sapDbPassword_.empty())
        variables["SRC_USER_PASSWD"] = sapDbPassword_;
    if (!jovPassword_.empty())
        variables["JovPassword"] = jovPassword_;

    ApplicationScriptExecutor executor;
    SessionScriptWatch watch(getSession());
    const int outcome =
        executor.executeScript(script, variables, result, &watch, scriptUser_, scriptPassword_, std::string(), true);
    if (outcome == ScriptExecutionResult::kTimedOut) {
        LOG_WARN(" %s", result.message);
        return outcome;
    }
    if (outcome == 0 && result.exitCode == ScriptExecutionResult::kNotStarted) {
        LOG_WARN("Script not started");
        result.message = "Script not strated";
        return ScriptExecutionResult::kNotStarted;
    }
    if (outcome == 0 && result.exitCode == ScriptExecutionResult::kFailedToStart) {
        LOG_WARN(" Script failed to start");
        result.message = "Script failed to start";
        return ScriptExecutionResult::kFailedToStart;
    }
    LOG_INFO(" %s%d", "Script completed successfully. Exit code: ", result.exitCode);
    return result.exitCode != 0 ? kErrorScriptFailed : 0;
}
