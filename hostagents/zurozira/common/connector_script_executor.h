#pragma once
// Runs the scripts of one job: the super-scripts that a job request defines, one per phase, run at the phase
// boundaries, and the single script of a script-execution request. Every agent job controller owns one from its
// construction to its end, and uses it on its own thread only.
#include "hostagents/zurozira/common/base_script_executor.h"
#include "hostagents/zurozira/common/script_execution_result.h"

#include <map>
#include <string>

class ConnectorScriptExecutor : public BaseScriptExecutor {
public:
    static constexpr int kErrorNoScriptsElement = 5100;
    static constexpr int kErrorNoUsername = 5103;
    static constexpr int kErrorNoScriptDefinitions = 5104;

    ConnectorScriptExecutor();
    ~ConnectorScriptExecutor() override;

    // Reads the "scripts" element and the application names among the root's children from firstChild on.
    // 0, or kErrorNoScriptsElement, kErrorNoUsername, kErrorNoScriptDefinitions.
    int loadSuperScripts(XmlCommand* firstChild) override;
    // Runs the script of the phase, if one is defined. 0 when there is none or it exited with 0 (also when it was
    // not started: getResult then holds 162 or 161); otherwise the validation code, kErrorScriptFailed, 164 or the
    // watch's stop code, with failureText set for a run that failed.
    virtual int SuperScripting(const std::string& phase, const std::map<std::string, std::string>& variables,
                               ScriptRunWatch* watch, std::string& failureText);
    virtual ScriptExecutionResult& getResult() { return result; }

    std::string username;
    // A protected value; decrypted only to start a script.
    std::string password;
    // The installation folder's "scripts" folder, with a trailing backslash.
    std::string scriptsFolder;
    std::string opname;
    ScriptExecutionResult result;
};

// The text that a failed script run reports: "script '<path>' execution failed with Error <code>.".
std::string scriptFailureText(const std::string& path, int exitCode);
