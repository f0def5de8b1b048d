#pragma once
// One run of a collection script of the installation (the system-state capture's and the conversion check's): the
// script path is the program, quoted because the child process reads its first element as a command line and the
// installation folder holds blanks, and the output folder is its one argument, passed as it stands. The run is in
// the registry of running children from just before the start until the object goes, and is polled on the
// caller's thread until the script ends or its time is up.
#include "hostagents/zurozira/common/child_process.h"
#include "hostagents/zurozira/common/running_children.h"

#include <chrono>
#include <cstddef>
#include <string>

class CollectScriptRun {
public:
    enum Outcome { kNotStarted, kStartFailed, kTimedOut, kEnded };

    // Only the end of the script's output is kept: a script that writes for an hour does not grow the agent.
    static constexpr size_t kKeptOutputBytes = 64 * 1024;

    // The collection script of the installation: <install>\tal_scripts\p2v\collect.bat.
    static std::string installedScript();

    // Starts the script and logs INFO "Launched collect script <quoted script> with arguments [0]=<quoted script>
    // [1]=<quoted folder> pid <pid>".
    CollectScriptRun(const std::string& script, const std::string& outputFolder);
    CollectScriptRun(const CollectScriptRun&) = delete;
    CollectScriptRun& operator=(const CollectScriptRun&) = delete;

    // Polls the script until it ends, or until `limit` has passed since the launch (the platform clock); a timed
    // out script is still running and is the caller's to end (terminate). A script that never started or failed
    // to start is logged at WARN as "<method> - collect script <quoted script> not started" (or "failed to
    // start").
    Outcome wait(const char* method, std::chrono::seconds limit);
    // Ends the script with its process group and waits for it; 0, or -1 when it could not be ended.
    int terminate() { return child_.terminate(); }

    int exitCode() const { return exitCode_; }
    int pid() const { return child_.getChildPid(); }
    // The last kKeptOutputBytes of what the script wrote to its standard output and error.
    const std::string& output() const { return output_; }
    const std::string& quotedScript() const { return quotedScript_; }
    const std::string& launchLine() const { return launchLine_; }

private:
    Outcome poll(const char* method, std::chrono::seconds limit);
    void keep(const std::string& chunk);

    ChildProcess child_;
    RunningChildRegistration registration_{child_};
    std::string quotedScript_;
    std::string launchLine_;
    std::string output_;
    int exitCode_ = 0;
    std::chrono::steady_clock::time_point launched_;
};
