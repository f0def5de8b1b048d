#include "hostagents/zurozira/common/collect_script_run.h"

#include "hostagents/platform/clock.h"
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
    : quotedScript_(collectScriptQuoted(script))
{
    child_.start(std::vector<std::string>{quotedScript_, outputFolder});
    launched_ = platform::clock().steadyNow();
    launchLine_ = "Launched collect script " + quotedScript_ + " with arguments ";
    const std::string shown[] = {quotedScript_, collectScriptQuoted(outputFolder)};
    for (size_t i = 0; i < 2; ++i)
        launchLine_ += "[" + std::to_string(i) + "]=" + shown[i] + " ";
    launchLine_ += "pid " + std::to_string(child_.getChildPid());
    LOG_INFO("%s", launchLine_);
}

CollectScriptRun::Outcome CollectScriptRun::wait(const char* method, std::chrono::seconds limit)
{
    const Outcome outcome = poll(method, limit);
    if (output_.size() > kKeptOutputBytes)
        output_.erase(0, output_.size() - kKeptOutputBytes);
    return outcome;
}

CollectScriptRun::Outcome CollectScriptRun::poll(const char* method, std::chrono::seconds limit)
{
    std::string chunk;
    for (;;) {
        int code = 0;
        const int state = child_.readOutput(chunk, &code);
        keep(chunk);
        if (state == ChildProcess::kNotStarted) {
            LOG_WARN("%s - collect script %s not started\n", method, quotedScript_);
            return kNotStarted;
        }
        if (state == ChildProcess::kStartFailed) {
            LOG_WARN("%s - collect script %s failed to start\n", method, quotedScript_);
            return kStartFailed;
        }
        if (state == ChildProcess::kEnded) {
            exitCode_ = code;
            return kEnded;
        }
        if (platform::clock().steadyNow() - launched_ >= limit)
            return kTimedOut;
    }
}

void CollectScriptRun::keep(const std::string& chunk)
{
    output_ += chunk;
    // Trimmed in steps of the kept size, so that a long run moves each byte a bounded number of times; the end of
    // the text is what is kept.
    if (output_.size() > 2 * kKeptOutputBytes)
        output_.erase(0, output_.size() - kKeptOutputBytes);
}
