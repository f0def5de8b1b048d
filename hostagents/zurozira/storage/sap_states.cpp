#include "hostagents/zurozira/storage/sap_states.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/files.h"
#include "hostagents/zurozira/common/path_component.h"
#include "hostagents/zurozira/common/powershell_command.h"
#include "hostagents/zurozira/common/script_run.h"
#include "hostagents/zurozira/common/secret_names.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/storage_mgmt_names.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/storage/storage_mgmt_controller.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* kSapConfigMethod = "SapConfig::sapConfig";
constexpr const char* kSapRestoreMethod = "SapRestore::sapRestore";
constexpr const char* kSapConfigLabel = "Sap Auto Config script";
constexpr const char* kSapRestoreLabel = "Sap Restore script";
// The restore scripts take the password of this parameter from their environment, never from their arguments.
constexpr const char* kSapEnvironmentParameter = "JovPassword";

struct SapParameter {
    std::string name;
    std::string value;
};

// A name the scripts can take as a parameter's and nothing else: PowerShell reads "-" and blanks in it as the
// start of further parameters.
bool isSapParameterName(const std::string& name)
{
    if (name.empty())
        return false;
    for (const char c : name) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(c >= '0' && c <= '9') && c != '_')
            return false;
    }
    return true;
}

// The parameter of each "arguments" child of the request, in document order: its attribute whose name sorts
// first (one written with an empty value counts, with that value); a child without attributes gives none. Each is
// logged, the values of secrets as `stars`. False, logged, at the first name that is not a parameter's.
bool readSapParameters(const XmlCommand& request, const char* method, const char* stars,
                       std::vector<SapParameter>& parameters)
{
    for (const XmlCommand* child = request.firstChild; child != nullptr; child = child->nextSibling) {
        if (child->name != StorageMgmtNames::kArguments)
            continue;
        SapParameter parameter;
        const bool valued = !child->attributes.empty();
        const bool empty = !child->emptyAttributes.empty();
        if (!valued && !empty)
            continue;
        if (valued && (!empty || child->attributes.begin()->first < *child->emptyAttributes.begin())) {
            parameter.name = child->attributes.begin()->first;
            parameter.value = child->attributes.begin()->second;
        } else {
            parameter.name = *child->emptyAttributes.begin();
        }
        if (!isSapParameterName(parameter.name)) {
            LOG_WARN("%s: Sap DB param name %s is not letters, digits and _ only; nothing is run", method,
                     parameter.name);
            return false;
        }
        if (isSecretName(parameter.name))
            LOG_INFO("%s: Adding Sap DB params %s=%s", method, parameter.name, stars);
        else
            LOG_INFO("%s: Adding Sap DB params %s=%s", method, parameter.name, parameter.value);
        parameters.push_back(std::move(parameter));
    }
    return true;
}

// Adds a secret parameter to the script's standard input as one "<name>=<value>" line: on a command line every
// process of the host would read it. False, logged, for a value with a line break, which would end the line early.
bool addSecretLine(const SapParameter& parameter, const char* method, std::string& input)
{
    if (parameter.value.find_first_of("\r\n") != std::string::npos) {
        LOG_WARN("%s: Sap DB param %s holds a line break; nothing is run", method, parameter.name);
        return false;
    }
    input += parameter.name + "=" + parameter.value + "\n";
    return true;
}

// Waits for a started SAP script and logs how it ended: 0 when it exited with 0, else `failure`. The exit code is
// stored only when the script ended on its own; one still running at the limit is ended first.
int awaitSapScript(ScriptRun& run, const char* method, const char* label, std::chrono::seconds limit, int failure,
                   int& exitCode)
{
    switch (run.wait(method, limit)) {
    case ScriptRun::kNotStarted:
    case ScriptRun::kStartFailed:
        return failure;
    case ScriptRun::kTimedOut:
        LOG_WARN("%s - %s %s still running after %d s. Terminating pid=%d\n", method, label, run.shown(),
                 static_cast<int>(limit.count()), run.pid());
        if (run.terminate() != 0)
            LOG_WARN("%s - %s %s could not be ended", method, label, run.shown());
        LOG_INFO("%s - %s %s output \n%s", method, label, run.shown(), run.output());
        return failure;
    case ScriptRun::kEnded:
        break;
    }
    LOG_INFO("%s - %s %s output \n%s", method, label, run.shown(), run.output());
    LOG_INFO("%s - %s %s completed successfully. Exit code: %d\n", method, label, run.shown(), run.exitCode());
    exitCode = run.exitCode();
    return exitCode != 0 ? failure : 0;
}

// The restore script's folder below tal_scripts for an "apptype"; empty for a kind without one.
std::string sapRestoreKindFolder(const std::string& appType)
{
    static const std::map<std::string, std::string> kFolders = {
        {"hana", "saphana"}, {"sybase", "sybase"}, {"sybaseiq", "sybaseiq"}, {"maxdb", "maxdb"}};
    const auto found = kFolders.find(appType);
    return found != kFolders.end() ? found->second : std::string();
}

void addScriptError(XmlCommand& reply, int exitCode)
{
    if (exitCode != 0)
        reply.setUIntAttribute(StorageMgmtNames::kScriptError, static_cast<uint32_t>(exitCode));
}

} // namespace

SapConfig::SapConfig(StorageMgmtController& controller)
    : StorageMgmtState(controller, 16, "SapConfig: Sending XML response to the client: %s ")
{}

int SapConfig::step()
{
    LOG_INFO("SapConfig: SAP Auto Configuration");
    scriptExitCode_ = 0;
    std::unique_ptr<XmlCommand> request = parsedStorageRequest(storageController(), kSapConfigMethod);
    if (!request)
        return kErrorUnparsable;
    const std::string appType = request->getAttribute(StorageMgmtNames::kAppType);
    const std::string optionType = request->getAttribute(StorageMgmtNames::kOptionType);
    const char* scriptName = nullptr;
    if (optionType == StorageMgmtNames::kCleanup)
        scriptName = "cleanup-jov.ps1";
    else if (appType == "sqlserver" || appType == "filesystem")
        scriptName = "configurePrerequisites.ps1";
    else {
        // Nothing to run: PowerShell would be handed the installation folder as its script.
        LOG_WARN("%s: No Sap Auto Config script for apptype %s and optiontype %s", kSapConfigMethod, appType,
                 optionType);
        scriptExitCode_ = kErrorScriptMissing;
        return kErrorScriptMissing;
    }
    std::string script = InstallationPaths::instance()->installDir;
    appendPathComponent(script, std::string("tal_scripts\\sap\\") + scriptName);
    const std::string shown = "powershell.exe -ExecutionPolicy Bypass -File \"" + script + "\" ";
    createDirectories(InstallationPaths::instance()->logDir);

    std::vector<SapParameter> parameters;
    if (!readSapParameters(*request, kSapConfigMethod, "*******", parameters))
        return kErrorUnparsable;
    std::vector<std::string> argv = {"powershell.exe", "-ExecutionPolicy", "Bypass", "-File", script};
    std::string input;
    for (const SapParameter& parameter : parameters) {
        if (!isSecretName(parameter.name))
            addPowershellParameter(argv, parameter.name, parameter.value);
        else if (!addSecretLine(parameter, kSapConfigMethod, input))
            return kErrorUnparsable;
    }
    ScriptRun run(kSapConfigLabel, shown);
    run.start(argv, {}, std::move(input));
    LOG_INFO("Launched Sap DB config script %s with arguments pid %d", shown, run.pid());
    return awaitSapScript(run, kSapConfigMethod, kSapConfigLabel, kScriptLimit, kErrorScriptFailed, scriptExitCode_);
}

void SapConfig::addReplyContent(XmlCommand& reply, int) { addScriptError(reply, scriptExitCode_); }

SapRestore::SapRestore(StorageMgmtController& controller)
    : StorageMgmtState(controller, 17, "SapRestore: Sending XML response to the client: %s ")
{}

int SapRestore::step()
{
    LOG_INFO("SapRestore: SAP Restore");
    scriptExitCode_ = 0;
    std::unique_ptr<XmlCommand> request = parsedStorageRequest(storageController(), kSapRestoreMethod);
    if (!request)
        return kErrorUnparsable;
    const std::string appType = request->getAttribute(StorageMgmtNames::kAppType);
    std::string script = InstallationPaths::instance()->installDir;
    if (appType == "filesystem")
        appendPathComponent(script, "tal_scripts\\filesystem\\automation\\configurePrerequisites.sh");
    else
        appendPathComponent(script, "tal_scripts\\" + sapRestoreKindFolder(appType) + "\\automation\\Restore\\restore.sh");
    platform::FileStatus status;
    if (!platform::files().getStatus(script, status)) {
        LOG_INFO("SapRestore: SAP Restore script %s file does not exists", script);
        scriptExitCode_ = kErrorScriptMissing;
        return kErrorScriptMissing;
    }
    createDirectories(InstallationPaths::instance()->logDir);

    std::vector<SapParameter> parameters;
    if (!readSapParameters(*request, kSapRestoreMethod, "******", parameters))
        return kErrorUnparsable;
    // The path is the program, read as a command line: quoted, since the installation folder holds blanks.
    std::vector<std::string> argv = {"\"" + script + "\""};
    std::map<std::string, std::string> environment;
    std::string input;
    for (const SapParameter& parameter : parameters) {
        if (parameter.name == kSapEnvironmentParameter)
            environment.emplace(parameter.name, parameter.value);
        else if (!isSecretName(parameter.name))
            argv.push_back(parameter.name + "=" + parameter.value);
        else if (!addSecretLine(parameter, kSapRestoreMethod, input))
            return kErrorUnparsable;
    }
    ScriptRun run(kSapRestoreLabel, script);
    run.start(argv, environment, std::move(input));
    LOG_INFO("Launched Sap Restore script %s with arguments pid %d", script, run.pid());
    return awaitSapScript(run, kSapRestoreMethod, kSapRestoreLabel, kScriptLimit, kErrorScriptFailed,
                          scriptExitCode_);
}

int SapRestore::sendResponse(int code)
{
    const int outcome = StorageMgmtState::sendResponse(code);
    platform::clock().sleepFor(kEndDelay);
    return outcome;
}

void SapRestore::addReplyContent(XmlCommand& reply, int) { addScriptError(reply, scriptExitCode_); }
