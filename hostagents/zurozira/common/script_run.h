#pragma once
// One run of a script of the installation on the caller's thread: started as a child process, in the registry of
// running children from just before the start until the object goes, and polled until it ends or its time is up.
// Only the end of its output is kept, so a script that writes for an hour does not grow the agent.
#include "hostagents/zurozira/common/child_process.h"
#include "hostagents/zurozira/common/running_children.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

class ScriptRun {
public:
    enum Outcome { kNotStarted, kStartFailed, kTimedOut, kEnded };

    static constexpr size_t kKeptOutputBytes = 64 * 1024;

    // `label` names the kind of script in the log lines ("collect script"), `shown` the script itself there.
    ScriptRun(std::string label, std::string shown);
    ScriptRun(const ScriptRun&) = delete;
    ScriptRun& operator=(const ScriptRun&) = delete;

    // Starts the child (argv as ChildProcess::start takes it) with the variables added to the agent's own
    // environment and `input` on its standard input (ChildProcess::setStandardInput; none when empty); the time
    // limit of wait runs from here. The child's process id, or a negative value when it could not be started (wait
    // then tells so).
    int start(const std::vector<std::string>& argv,
              const std::map<std::string, std::string>& environment = std::map<std::string, std::string>(),
              std::string input = std::string());

    // Polls the script until it ends, or until `limit` has passed since the start (the platform clock); a timed
    // out script is still running and is the caller's to end (terminate). A script that never started or failed
    // to start is logged at WARN as "<method> - <label> <shown> not started" (or "failed to start").
    Outcome wait(const char* method, std::chrono::seconds limit);
    // Ends the script with its process group and waits for it; 0, or -1 when it could not be ended.
    int terminate() { return child_.terminate(); }

    int exitCode() const { return exitCode_; }
    int pid() const { return child_.getChildPid(); }
    // The last kKeptOutputBytes of what the script wrote to its standard output and error.
    const std::string& output() const { return output_; }
    const std::string& shown() const { return shown_; }

private:
    Outcome poll(const char* method, std::chrono::seconds limit);
    void keep(const std::string& chunk);

    ChildProcess child_;
    RunningChildRegistration registration_{child_};
    std::string label_;
    std::string shown_;
    std::string output_;
    int exitCode_ = 0;
    std::chrono::steady_clock::time_point launched_;
};
