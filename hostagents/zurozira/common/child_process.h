#pragma once
// One child process with its standard input on a pipe (or the null device) and its standard output and error on
// one shared pipe, optionally run as another account. The owner polls it for output and for its end.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace platform {
class LaunchedProcess;
struct LogonToken;
} // namespace platform

// Wall-clock interval or point, as seconds and microseconds.
struct ChildTimeValue {
    int64_t seconds = 0;
    int64_t microseconds = 0;
};

// What shut-down needs to end a child: shared between the ChildProcess and the registry of running children, so
// that ending a registered child stays safe after its owner has gone.
class RunningChild {
public:
    // Ends the running child and its process group, and waits for it. 0 when it has ended or was not running,
    // -1 when ending it failed.
    int terminate();
    // Shut-down: ends the child and makes sure a child its owner starts afterwards is ended at once.
    int endForShutDown();
    int pid();

private:
    friend class ChildProcess;
    std::shared_ptr<platform::LaunchedProcess> current();
    // False when shut-down has already ended this entry.
    bool setCurrent(std::shared_ptr<platform::LaunchedProcess> process);

    std::mutex mutex_;
    std::shared_ptr<platform::LaunchedProcess> process_;
    bool shutDown_ = false;
};

class ChildProcess {
public:
    enum State : int32_t { kNotStarted = 0, kStartFailed = 1, kRunning = 2, kEnded = 3 };

    // The usable length of a command line; a longer one is refused.
    static constexpr size_t kMaxCommandLine = 1023;
    static constexpr size_t kMaxEnvironmentEntry = 1023;
    static constexpr size_t kMaxEnvironmentBlock = 16384;
    static constexpr size_t kMaxEnvironmentEntries = 512;

    ChildProcess();
    virtual ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // argv[0] names the program and may hold a whole command line: words separated by blanks, a program path with
    // blanks in double quotes. Later elements are passed exactly as given. No shell is involved.
    // Returns the child's process id, -1 when a pipe, the null device or the process cannot be created (or the
    // command line is too long), -2 when the log-on as `user` fails.
    virtual int start(const std::vector<std::string>& argv, const std::string& user = std::string(),
                      const std::string& password = std::string(), const std::string& workingDirectory = std::string());
    // Null-terminated array form.
    int start(const char* const* argv, const std::string& user = std::string(),
              const std::string& password = std::string(), const char* workingDirectory = nullptr);
    // Ends the child with every process of its group. 0 when it has ended or was not running, -1 on failure.
    virtual int terminate();

    virtual int getStdinHandle() const { return stdinWrite; }
    virtual int getStdoutHandle() const { return stdoutRead; }
    virtual int getChildPid() const { return childPid; }
    virtual ChildTimeValue getStartTime() const { return startTime; }
    virtual ChildTimeValue getElapsedTime() const;
    virtual void addEnvironment(const std::map<std::string, std::string>& variables);
    virtual void setEnvironment(const std::string& name, const std::string& value);
    virtual void clearEnvironment();
    // A detached child is left running when the agent ends (the self-upgrade's watchdog, which replaces the agent);
    // every other child ends with the agent. Set before the start.
    void setDetached(bool value) { detached_ = value; }
    // Starts the child as the account of a token the caller already holds (a service's log-on for a user), in place
    // of a log-on with a user name and password. Set before the start.
    void setLogonToken(std::shared_ptr<platform::LogonToken> token) { logonToken_ = std::move(token); }
    // Text the child reads on its standard input, then the input's end: the way secrets reach a child, never on its
    // command line, where every process of the host reads them. PowerShell gets it too, in place of the null device.
    // Written whole at the start, so it is bounded by what a pipe holds without a reader (kMaxStandardInput; a longer
    // text fails the start), and wiped from the agent's memory once written. Set before the start.
    void setStandardInput(std::string text);
    static constexpr size_t kMaxStandardInput = 4096;

    // Empties `text` and fills it with output read. Returns the state: 0 never started, 1 start failed,
    // 2 running (text may be empty), 3 ended with nothing more to read (exitCode then set).
    int readOutput(std::string& text, int* exitCode);
    // The failure text of creation.
    std::string getOutput() const;
    // Closes the agent's end of the child's standard input, so the child reads its end.
    void closeStdin();
    int32_t getState() const { return state; }

    static bool isPowershellCommand(const std::vector<std::string>& argv);
    // The Windows-style command line of an argument vector: elements joined by blanks, those that hold a blank
    // or are empty in double quotes (the first element as given).
    static std::string commandLine(const std::vector<std::string>& argv);
    // Splits a command line at blanks outside double quotes; quotes are removed.
    static std::vector<std::string> splitCommandLine(const std::string& line);

    // The part of this object that the registry of running children keeps.
    std::shared_ptr<RunningChild> runningChild() const { return running_; }

protected:
    bool readPipe(std::string& text);

    int32_t state = kNotStarted;
    int32_t exitCode = 0;
    int stdinWrite = -1;
    int stdoutRead = -1;
    ChildTimeValue startTime;
    // When the child started, in real time whatever clock is installed (see readPipe).
    std::chrono::steady_clock::time_point realStart_;
    int32_t childPid = 0;
    int childStdin = -1;
    int childStdout = -1;
    std::vector<std::string> argv;
    std::map<std::string, std::string> environment;
    std::string workingDirectory;
    std::stringstream messages;

private:
    void closeAll();
    void wipeStandardInput();
    int failStart(const std::string& program, uint32_t error);

    std::shared_ptr<RunningChild> running_;
    std::shared_ptr<platform::LaunchedProcess> process_;
    std::shared_ptr<platform::LogonToken> logonToken_;
    bool detached_ = false;
    std::string standardInput_;
};
