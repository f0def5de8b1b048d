/*
 * Runs one script as a child process, passes its output line by line to the job-status log, and
 * stops it when its time limit is reached or its job no longer wants it. Values given to
 * addEnvironment and setEnvironment beforehand stay for later runs of the same executor.
 * executeScript starts the process and reads its output in one loop until an end is reached. A
 * return of 0 alone does not prove success: a script that never started also gives 0, and only the
 * result object tells.
 */
#include "hostagents/zurozira/common/base_script_executor.h"

#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/common/base_script.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/common/running_children.h"
#include "hostagents/zurozira/common/script_execution_result.h"
#include "hostagents/zurozira/common/script_run_watch.h"
#include "hostagents/zurozira/core/job_hooks.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <cctype>
#include <vector>

namespace {

// Sends each complete line of the buffer (without its line feed) to the job-status log and keeps the rest; with
// all, the rest too.
void forwardOutput(std::string& pending, bool all)
{
    // With "a\nb\nc" in the buffer, a and b are sent and c waits for its line feed.
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
        job_hooks::statusLine(RuxLogLevel::INFO, "Script: " + pending.substr(start, end - start));
    pending.erase(0, start);
    if (all && !pending.empty()) {
        job_hooks::statusLine(RuxLogLevel::INFO, "Script: " + pending);
        pending.clear();
    }
}

} // namespace

// emplace keeps the first value of a name, here and in setEnvironment, so whoever sets a variable
// first wins.
void BaseScriptExecutor::addEnvironment(const std::map<std::string, std::string>& variables)
{
    for (const auto& [name, value] : variables)
        environment.emplace(name, value);
}

void BaseScriptExecutor::setEnvironment(const std::string& name, const std::string& value)
{
    std::string trimmed = value;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())))
        trimmed.pop_back();
    environment.emplace(name, trimmed);
}

int BaseScriptExecutor::executeScript(BaseScript& script, const std::map<std::string, std::string>& variables,
                                      ScriptExecutionResult& result, ScriptRunWatch* watch, const std::string& user,
                                      const std::string& protectedPassword, const std::string& workingDirectory,
                                      bool heartbeats)
{
    // A disabled executor returns 0 without touching result.
    if (!enabled)
        return 0;

    // The script file is the program; its arguments travel as they are, never split again on their way.
    std::vector<std::string> argv;
    argv.push_back("\"" + resolveScriptPath(script.path) + "\"");
    // Phase "pre" becomes the script's first argument; without a phase, script.arguments start
    // there.
    if (!script.phase.empty())
        argv.push_back(script.phase);
    argv.insert(argv.end(), script.arguments.begin(), script.arguments.end());

    // The process object outlives this call, so variables of an earlier run have to go first.
    process.clearEnvironment();
    process.addEnvironment(variables);
    process.addEnvironment(script.environment);
    process.addEnvironment(environment);

    // Made before the start and kept until this method returns, so the registration spans the
    // child's whole run.
    RunningChildRegistration registration(process);
    const std::string password = protectedPassword.empty() ? std::string() : decryptString(protectedPassword);
    const int pid = process.start(argv, user, password, workingDirectory);
    if (pid < 0) {
        LOG_INFO("%s", process.getOutput());
        result.message = "Script not started";
        result.exitCode = ScriptExecutionResult::kNotStarted;
        return 0;
    }

    std::string launched = "Launched script with arguments ";
    for (size_t i = 0; i < argv.size(); ++i)
        launched += "[" + std::to_string(i) + "]=" + argv[i] + " ";
    LOG_INFO("%s", launched + "pid " + std::to_string(pid));

    const int64_t startMs = platform::steadyMs();
    int64_t lastHeartbeatMs = startMs;
    std::string pending;
    std::string output;
    int exitCode = 0;
    int stopCode = 0;
    bool timedOut = false;
    for (;;) {
        const int state = process.readOutput(output, &exitCode);
        // An unfinished line from the last read is joined with the new text, so a line split over
        // two reads is logged whole.
        pending += output;
        if (state == ChildProcess::kNotStarted || state == ChildProcess::kStartFailed) {
            const bool never = state == ChildProcess::kNotStarted;
            result.message = never ? "Script not started" : "Script failed to start";
            result.exitCode = never ? ScriptExecutionResult::kNotStarted : ScriptExecutionResult::kFailedToStart;
            LOG_INFO("%s", result.message);
            return 0;
        }
        if (state == ChildProcess::kEnded)
            break;
        forwardOutput(pending, false);
        const int64_t nowMs = platform::steadyMs();
        // Whole seconds count: with a limit of 600, 599999 ms still goes on and 600000 ms stops.
        // While a limit is set, the watch is not asked for a stop code.
        if (script.timeout != 0 && (nowMs - startMs) / 1000 >= script.timeout) {
            timedOut = true;
            break;
        }
        // A run without a limit lasts only as long as its job: otherwise nothing would ever end it.
        if (script.timeout == 0 && watch && (stopCode = watch->stopCode()) != 0)
            break;
        if (heartbeats && watch && nowMs - lastHeartbeatMs >= kHeartbeatSeconds * 1000LL) {
            watch->sendHeartbeat();
            lastHeartbeatMs = nowMs;
        }
    }
    // Text that came with the end state was not forwarded in the loop; this sends it, along with a
    // final line that has no line feed.
    forwardOutput(pending, true);
    if (heartbeats && watch)
        watch->sendHeartbeat();

    if (timedOut || stopCode != 0) {
        const std::string line = (timedOut ? "Script timed out. Terminating script (pid="
                                           : "Script no longer wanted by its job. Terminating script (pid=") +
                                 std::to_string(pid) + ")";
        LOG_INFO("%s", line);
        process.terminate();
        result.message = line;
        result.exitCode = timedOut ? ScriptExecutionResult::kTimedOut : stopCode;
        return result.exitCode;
    }
    LOG_INFO("Script execution completed. Exit code: %d", exitCode);
    result.exitCode = exitCode;
    // The script's own exit code goes into result; the caller gets one fixed error for any nonzero
    // code.
    return exitCode != 0 ? kErrorScriptFailed : 0;
}
