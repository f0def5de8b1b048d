#pragma once
// Runs user scripts as child processes: checked first by the caller, started as the program itself under the
// job's account, with the job's variables, from the scripts folder; waited for within the script's time limit
// while the appliance is kept informed; their output goes to the job-status log.
#include "hostagents/zurozira/common/child_process.h"

#include <map>
#include <memory>
#include <string>

class BaseScript;
class ScriptExecutionResult;
class ScriptRunWatch;
class XmlCommand;

class BaseScriptExecutor {
public:
    // The script ran and ended with an exit code other than 0.
    static constexpr int kErrorScriptFailed = 5579;
    // Seconds between two heartbeats while a script runs.
    static constexpr int kHeartbeatSeconds = 120;

    BaseScriptExecutor() = default;
    virtual ~BaseScriptExecutor() = default;
    BaseScriptExecutor(const BaseScriptExecutor&) = delete;
    BaseScriptExecutor& operator=(const BaseScriptExecutor&) = delete;

    // Reads the scripts of a job request (the first child of its root element); 0 or an error code.
    virtual int loadSuperScripts(XmlCommand* firstChild) = 0;
    // Adds variables for every script; a name already present keeps its value.
    virtual void addEnvironment(const std::map<std::string, std::string>& variables);
    // The same for one variable, its value without trailing white space.
    virtual void setEnvironment(const std::string& name, const std::string& value);
    virtual std::map<std::string, std::string> getEnvironment() const { return environment; }
    virtual std::map<std::string, std::string>& getEnvironmentRef() { return environment; }

    // Runs a script that its caller has validated, unless the executor is disabled (then 0 and nothing else).
    // 0 when it ended with exit code 0 or was not started (the result says which), kErrorScriptFailed for another
    // exit code, 164 at its time limit, or the watch's stop code when the job gave it up. Variables: the caller's
    // first, then the script's, then the executor's (the first given of a name wins). With heartbeats, the watch
    // sends one every kHeartbeatSeconds of the run and one at its end. A run without a time limit ends when the
    // watch asks it to stop.
    virtual int executeScript(BaseScript& script, const std::map<std::string, std::string>& variables,
                              ScriptExecutionResult& result, ScriptRunWatch* watch, const std::string& user,
                              const std::string& protectedPassword, const std::string& workingDirectory,
                              bool heartbeats);

    bool enabled = false;
    ChildProcess process;
    std::map<std::string, std::string> environment;
    std::map<std::string, std::shared_ptr<BaseScript>> scriptsByPhase;
};
