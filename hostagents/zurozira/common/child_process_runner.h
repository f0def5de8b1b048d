#pragma once
// Runs one command to its end on the calling thread: registers the child, starts it (optionally as another
// account), feeds its standard input, hands its output line by line to a receiver, and ends it when the quit flag
// is raised or the time limit passes.
#include "hostagents/zurozira/common/child_process.h"
#include "hostagents/zurozira/common/child_process_io_receiver.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// An argument vector that the caller built itself: used unchanged, without the runner's quoting; its first element
// may hold a whole command line.
struct ChildArgumentVector {
    std::vector<std::string> elements;
};

class ChildProcessRunner : public ChildProcess {
public:
    enum Status : int32_t {
        kNotStarted = 0,
        kFailedToFork = 1,
        kStillRunning = 2,
        kExited = 3,
        kTimedOut = 4,
        kCancelled = 5,
        kNotAuthenticated = 6,
        kFailedToExec = 7,
    };

    ChildProcessRunner(const ChildArgumentVector& argumentVector, const std::string& user = std::string(),
                       const std::string& password = std::string());
    // A vector of the caller's with an input writer and an output receiver (either may be null).
    ChildProcessRunner(const ChildArgumentVector& argumentVector, ChildProcessIOReceiver* inputWriter,
                       ChildProcessIOReceiver* outputReceiver);
    ChildProcessRunner(const std::vector<std::string>& arguments, ChildProcessIOReceiver* inputWriter,
                       ChildProcessIOReceiver* outputReceiver, const std::string& user = std::string(),
                       const std::string& password = std::string());
    // Null-terminated array of C strings; no receivers.
    ChildProcessRunner(const char* const* arguments, const std::string& user = std::string(),
                       const std::string& password = std::string());
    ~ChildProcessRunner() override;

    // Runs the command; a time limit of 0 or less means none. Returns the final status and leaves exitCode and
    // output set.
    int run(int timeLimitSeconds);
    // Starts the command and writes the launch line, without registering, feeding, reading or waiting.
    // Returns the process id, -1 or -2.
    int start();
    using ChildProcess::start;

    std::string getStatusText() const;
    static const char* statusText(int status);
    void logLaunch(int result);
    // The launch line's form of one element, with the user names and passwords of database connect strings hidden.
    static std::string maskArgument(const std::string& element);

    // The child's exit code, meaningful when status is kExited.
    int32_t exitCode = 0;
    // The collected output (the output receiver's text after the run).
    std::string output;
    int32_t status = kNotStarted;
    // When raised while the run waits, the child is ended. Any thread may raise it.
    std::atomic<bool> quitRequested{false};

protected:
    // What the run hands to ChildProcess::start.
    std::vector<std::string> execArguments() const;

private:
    void quoteArguments(const std::vector<std::string>& raw);
    const std::string& firstArgument() const;

    // The displayed vector (after quoting) and the texts the child actually receives.
    std::vector<std::string> arguments;
    std::vector<std::string> rawArguments;
    std::string user;
    std::string password;
    ChildProcessIOReceiver* inputWriter = nullptr;
    ChildProcessIOReceiver* outputReceiver = nullptr;
};
