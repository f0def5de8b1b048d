/*
 * Loads a job's per-phase scripts from its XML request and runs the one that belongs to a phase
 * when asked. loadSuperScripts fills the credentials, the opname, the phase map and the
 * environment; SuperScripting looks a phase up in that map, validates the script and hands it to
 * executeScript with the loaded credentials. Loading therefore has to come first: with an empty
 * map a phase is skipped with a warning and reported as success.
 */
#include "hostagents/zurozira/common/connector_script_executor.h"

#include "hostagents/zurozira/common/base_script.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <memory>

namespace {

// Searches the given element and its later siblings only, not their children; null when none
// matches, also for a null start.
XmlCommand* findAmongSiblings(XmlCommand* first, const char* name)
{
    for (XmlCommand* element = first; element; element = element->nextSibling)
        if (element->name == name)
            return element;
    return nullptr;
}

} // namespace

std::string scriptFailureText(const std::string& path, int exitCode)
{
    return "script '" + path + "' execution failed with Error " + std::to_string(exitCode) + ".";
}

ConnectorScriptExecutor::ConnectorScriptExecutor()
    : scriptsFolder(InstallationPaths::instance()->installDir + "\\" + "scripts" + "\\")
{}

ConnectorScriptExecutor::~ConnectorScriptExecutor() = default;

int ConnectorScriptExecutor::loadSuperScripts(XmlCommand* firstChild)
{
    if (!firstChild) {
        LOG_WARN("No super scripts found in XML command.\n");
        return kErrorNoScriptDefinitions;
    }
    enabled = false;
    XmlCommand* scripts = findAmongSiblings(firstChild, "scripts");
    if (!scripts) {
        LOG_INFO("Superscripts not enabled.\n");
        return kErrorNoScriptsElement;
    }
    enabled = true;
    username = scripts->getAttribute("authusername");
    password = scripts->getAttribute("authpassword");
    // A password alone is refused, while a user name alone, or neither of them, goes on.
    if (username.empty() && !password.empty()) {
        LOG_WARN("Superscript username attribute missing, only password specified.\n");
        return kErrorNoUsername;
    }
    environment.clear();
    opname = scripts->getAttribute("opname");
    if (!scripts->firstChild) {
        LOG_WARN("Superscript script definitions missing.\n");
        return kErrorNoScriptDefinitions;
    }
    for (XmlCommand* child = scripts->firstChild; child; child = child->nextSibling) {
        if (child->name != "script")
            continue;
        if (!child->findAttribute("phase")) {
            LOG_WARN("Superscript command missing script phase attribute.\n");
            continue;
        }
        if (!child->findAttribute("path")) {
            LOG_WARN("Superscript command missing script path attribute.\n");
            continue;
        }
        auto script = std::make_shared<ConnectorScript>();
        script->parse(*child);
        // A later script for the same phase replaces the earlier one, so a phase runs one script
        // at most.
        scriptsByPhase[child->getAttribute("phase")] = script;
    }

    XmlCommand* metadata = findAmongSiblings(firstChild, "hostObjectMetadata");
    if (!metadata)
        return 0;
    XmlCommand* applications = metadata->firstChild;
    while (applications && applications->name != "applications")
        applications = applications->firstChild;
    if (!applications)
        return 0;
    // Each name is followed by a blank: applications A and B give "A B ", and an element without a
    // name adds nothing. With no usable name the variable is set to an empty text.
    std::string names;
    for (XmlCommand* application = applications->firstChild; application; application = application->nextSibling)
        if (application->name == "application" && application->findAttribute("name"))
            names += application->getAttribute("name") + " ";
    setEnvironment("TAL_APPNAME", names);
    return 0;
}

int ConnectorScriptExecutor::SuperScripting(const std::string& phase,
                                            const std::map<std::string, std::string>& variables, ScriptRunWatch* watch,
                                            std::string& failureText)
{
    auto found = scriptsByPhase.find(phase);
    if (found == scriptsByPhase.end() || !found->second) {
        LOG_WARN("SuperScripting: Script for %s phase not set. Skipping...\n", phase);
        return 0;
    }
    BaseScript& script = *found->second;
    LOG_INFO("SuperScripting (%s): Executing host side script (%s) for %s phase as user '%s'\n", opname, script.path,
             phase, username);
    int validationCode = 0;
    if (!script.validate(validationCode)) {
        // A script that fails validation is not run; its code goes both to the result and to the
        // caller, and failureText is left as it was.
        result.exitCode = validationCode;
        return validationCode;
    }
    const int outcome = executeScript(script, variables, result, watch, username, password, scriptsFolder, true);
    if (outcome == 0)
        return 0;
    // The text takes the exit code from the result, not the returned outcome, so the two numbers
    // can differ.
    failureText = scriptFailureText(script.path, result.exitCode);
    LOG_WARN("SuperScripting execution error message. %s", failureText);
    return outcome;
}
