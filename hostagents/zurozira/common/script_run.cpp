#include "hostagents/zurozira/common/script_run.h"

#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <utility>

ScriptRun::ScriptRun(std::string label, std::string shown) : label_(std::move(label)), shown_(std::move(shown)) {}

int ScriptRun::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                     std::string input)
{
    child_.addEnvironment(environment);
    if (!input.empty())
        child_.setStandardInput(std::move(input));
    const int pid = child_.start(argv);
    // Nothing more is written: a script that reads its input sees the end instead of waiting for it.
    child_.closeStdin();
    launched_ = platform::clock().steadyNow();
    return pid;
}

ScriptRun::Outcome ScriptRun::wait(const char* method, std::chrono::seconds limit)
{
    const Outcome outcome = poll(method, limit);
    if (output_.size() > kKeptOutputBytes)
        output_.erase(0, output_.size() - kKeptOutputBytes);
    return outcome;
}

ScriptRun::Outcome ScriptRun::poll(const char* method, std::chrono::seconds limit)
{
    std::string chunk;
    for (;;) {
        int code = 0;
        const int state = child_.readOutput(chunk, &code);
        keep(chunk);
        if (state == ChildProcess::kNotStarted) {
            LOG_WARN("%s - %s %s not started\n", method, label_, shown_);
            return kNotStarted;
        }
        if (state == ChildProcess::kStartFailed) {
            LOG_WARN("%s - %s %s failed to start\n", method, label_, shown_);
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

void ScriptRun::keep(const std::string& chunk)
{
    output_ += chunk;
    // Trimmed in steps of the kept size, so that a long run moves each byte a bounded number of times; the end of
    // the text is what is kept.
    if (output_.size() > 2 * kKeptOutputBytes)
        output_.erase(0, output_.size() - kKeptOutputBytes);
}
