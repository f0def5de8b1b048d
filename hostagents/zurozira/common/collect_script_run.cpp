/*
 * Starts the installation's collection script through the ScriptRun base and keeps the line that
 * was logged for it. The base holds the quoted script path, from which both the program element
 * and the logged text are taken.
 */
#include "hostagents/zurozira/common/collect_script_run.h"

#include "hostagents/zurozira/common/path_component.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <vector>

namespace {

std::string collectScriptQuoted(const std::string& text) { return "\"" + text + "\""; }

} // namespace

std::string CollectScriptRun::installedScript()
{
    std::string script = InstallationPaths::instance()->installDir;
    appendPathComponent(script, "tal_scripts\\p2v\\collect.bat");
    return script;
}

CollectScriptRun::CollectScriptRun(const std::string& script, const std::string& outputFolder)
    : ScriptRun("collect script", collectScriptQuoted(script))
{
    // Has to come before the launch line is built, because that line ends with the process id of
    // the started script.
    start(std::vector<std::string>{quotedScript(), outputFolder});
    launchLine_ = "Launched collect script " + quotedScript() + " with arguments ";
    const std::string shown[] = {quotedScript(), collectScriptQuoted(outputFolder)};
    for (size_t i = 0; i < 2; ++i)
        launchLine_ += "[" + std::to_string(i) + "]=" + shown[i] + " ";
    launchLine_ += "pid " + std::to_string(pid());
    LOG_INFO("%s", launchLine_);
}
