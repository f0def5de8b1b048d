/*
 * Runs one command as a child process and keeps its status and output. The constructors take
 * arguments either as prepared or raw; raw ones also get a quoted form for display, and
 * execArguments joins the two forms for the launch. run registers, starts and then serves the
 * child in a single loop that checks the quit flag and the time limit, feeds input and hands
 * output lines to the receiver. The start without parameters only launches and logs.
 */
#include "hostagents/zurozira/common/child_process_runner.h"

#include "hostagents/platform/process_launcher.h"
#include "hostagents/zurozira/common/running_children.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <memory>
#include <openssl/crypto.h>

namespace {

// Hides everything from each occurrence of `marker` up to the next "@" (or the end).
void maskAfter(std::string& text, const std::string& marker)
{
    // With the marker ".bat", "sqlplusShell.bat u/p@db" becomes "sqlplusShell.bat****@db". The
    // length does not change, so positions already found stay valid.
    size_t from = 0;
    for (size_t found; (found = text.find(marker, from)) != std::string::npos;) {
        size_t begin = found + marker.size();
        size_t at = text.find('@', begin);
        size_t end = at == std::string::npos ? text.size() : at;
        for (size_t i = begin; i < end; ++i)
            text[i] = '*';
        from = end;
    }
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

} // namespace

ChildProcessRunner::ChildProcessRunner(const ChildArgumentVector& argumentVector, const std::string& user,
                                       const std::string& password)
    : arguments(argumentVector.elements), rawArguments(argumentVector.elements), user(user), password(password)
{}

ChildProcessRunner::ChildProcessRunner(const ChildArgumentVector& argumentVector, ChildProcessIOReceiver* input,
                                       ChildProcessIOReceiver* outputSink)
    : arguments(argumentVector.elements), rawArguments(argumentVector.elements), inputWriter(input),
      outputReceiver(outputSink)
{}

ChildProcessRunner::ChildProcessRunner(const std::vector<std::string>& args, ChildProcessIOReceiver* input,
                                       ChildProcessIOReceiver* outputSink, const std::string& user,
                                       const std::string& password)
    : user(user), password(password), inputWriter(input), outputReceiver(outputSink)
{
    quoteArguments(args);
}

ChildProcessRunner::ChildProcessRunner(const char* const* args, const std::string& user, const std::string& password)
    : user(user), password(password)
{
    std::vector<std::string> copied;
    for (; args && *args; ++args)
        copied.emplace_back(*args);
    quoteArguments(copied);
}

ChildProcessRunner::~ChildProcessRunner()
{
    // The object holds the password until it goes, so the bytes are overwritten before the string
    // frees its memory.
    if (!password.empty())
        OPENSSL_cleanse(password.data(), password.size());
}

void ChildProcessRunner::quoteArguments(const std::vector<std::string>& raw)
{
    // An argument holding a blank or a single quote is shown (and, as the first one, handed over) in double
    // quotes; the child receives every argument exactly as given. Nothing in an argument is substituted.
    rawArguments = raw;
    arguments.clear();
    for (const std::string& arg : raw)
        arguments.push_back(arg.find_first_of(" '") != std::string::npos ? "\"" + arg + "\"" : arg);
}

std::vector<std::string> ChildProcessRunner::execArguments() const
{
    if (arguments.empty())
        return {};
    std::vector<std::string> exec;
    exec.push_back(arguments[0]); // split again by ChildProcess, so a quoted program path keeps its blanks
    // For the raw arguments "/opt/my app/run" and "a b", the first is passed in quotes and the
    // second without them, because only the first element is split again. Both vectors are filled
    // with the same number of elements, so begin() + 1 is valid here.
    exec.insert(exec.end(), rawArguments.begin() + 1, rawArguments.end());
    return exec;
}

const std::string& ChildProcessRunner::firstArgument() const
{
    // Static, because the function returns a reference that must outlive the call.
    static const std::string none;
    return arguments.empty() ? none : arguments[0];
}

const char* ChildProcessRunner::statusText(int value)
{
    switch (value) {
    case kNotStarted: return "Not Started";
    case kFailedToFork: return "Failed to fork";
    case kStillRunning: return "Still running";
    case kExited: return "Exited";
    case kTimedOut: return "Timedout";
    case kCancelled: return "cancelled";
    case kNotAuthenticated: return "Not authenticated";
    case kFailedToExec: return "Failed to exec";
    default: return "Unknown Status";
    }
}

std::string ChildProcessRunner::getStatusText() const { return statusText(status); }

std::string ChildProcessRunner::maskArgument(const std::string& element)
{
    std::string masked = element;
    if (contains(masked, "sqlplusShell.bat") || contains(masked, "rmanShell.bat")) {
        maskAfter(masked, ".bat");
        // The test reads the unmasked element, since the first pass may have overwritten the word.
        // "CATALOG" is also found inside "NOCATALOG", hence the exclusion. "rmanShell.bat a/b@c
        // CATALOG d/e@f" ends as "rmanShell.bat****@c CATALOG****@f".
        if (contains(element, "rmanShell.bat") && !contains(element, "NOCATALOG"))
            maskAfter(masked, "CATALOG");
    }
    return masked;
}

void ChildProcessRunner::logLaunch(int result)
{
    // Also written after a failed start; the pid shown is then the negative result.
    std::string line = "Launched process (pid " + std::to_string(result) + ") with arguments ";
    for (size_t i = 0; i < arguments.size(); ++i)
        line += "[" + std::to_string(i) + "]=" + maskArgument(arguments[i]) + " ";
    if (contains(line, "OracleAppMount"))
        return;
    LOG_INFO("%s\n", line);
}

int ChildProcessRunner::start()
{
    int result = start(execArguments(), user, password, std::string());
    logLaunch(result);
    return result;
}

int ChildProcessRunner::run(int timeLimitSeconds)
{
    std::unique_ptr<DefaultChildProcessIOReceiver> ownReceiver;
    ChildProcessIOReceiver* receiver = outputReceiver;
    if (!receiver) {
        ownReceiver = std::make_unique<DefaultChildProcessIOReceiver>();
        receiver = ownReceiver.get();
    }
    // Registered before the start, so that a shut-down in between is remembered and the child is
    // ended as soon as it starts.
    RunningChildRegistration registration(*this);

    int result = start(execArguments(), user, password, std::string());
    logLaunch(result);
    if (result < 0) {
        if (result == -2) {
            status = kNotAuthenticated;
            LOG_WARN("Authentication failed. Command: %s, pid: %d\n", firstArgument(), result);
        } else if (result == -3) {
            status = kFailedToExec;
            LOG_WARN("Failed to exec on child. Command: %s, pid: %d\n%s\n", firstArgument(), result, getOutput());
        } else {
            // Covers -1, which also stands for a missing pipe or a command line or environment
            // that was refused.
            status = kFailedToFork;
            LOG_WARN("Failed to fork. Command: %s, pid: %d\n%s\n", firstArgument(), result, getOutput());
        }
        output = receiver->getText();
        return status;
    }

    // The fallback receiver is not attached, as its attach does nothing.
    if (outputReceiver)
        outputReceiver->attach(*this, *this);
    std::string input;
    if (inputWriter) {
        inputWriter->attach(*this, *this);
        input = inputWriter->getText();
    }
    // The input is fed as the child takes it (a large text never blocks the reading of its output), and its end
    // is closed once everything is written, so a child that reads its input to the end does not wait forever.
    size_t inputOffset = 0;
    // There is no handle when PowerShell was given the null device or when setStandardInput text
    // was already written; nothing is fed then.
    bool feeding = getStdinHandle() >= 0;
    if (feeding)
        platform::setNonBlocking(getStdinHandle());
    auto feedInput = [&] {
        while (feeding && inputOffset < input.size()) {
            long n = platform::writeSome(getStdinHandle(), input.data() + inputOffset, input.size() - inputOffset);
            if (n <= 0) {
                // The pipe is full: feeding stays on and resumes at inputOffset on the next turn
                // of the loop.
                if (n < 0 && errno == EAGAIN)
                    return;
                inputOffset = input.size(); // the child stopped reading: the rest goes nowhere
            } else {
                inputOffset += static_cast<size_t>(n);
            }
        }
        if (feeding) {
            feeding = false;
            closeStdin();
        }
    };
    // With no input this closes the pipe at once, so the child reads the end of its input.
    feedInput();

    std::string pending;
    int turn;
    do {
        if (quitRequested.load()) {
            LOG_WARN("Received quit notification. Terminating process with pid: %d\n", getChildPid());
            terminate();
            status = kCancelled;
            break;
        }
        // Compares whole seconds: with a limit of 30, a run of 30.9 seconds goes on and one of 31
        // is ended. A limit of 0 or less means none.
        if (timeLimitSeconds > 0 && getElapsedTime().seconds > timeLimitSeconds) {
            terminate();
            status = kTimedOut;
            LOG_WARN("Timed out. Command: %s, pid: %d\n", firstArgument(), getChildPid());
            break;
        }
        feedInput();
        std::string text;
        // readOutput sets the code only when the child is not running, so on other turns the old
        // value is kept.
        int code = exitCode;
        turn = readOutput(text, &code);
        exitCode = code;
        // One read brings at most 256 bytes and can split a line. After "ab\ncd" the receiver gets
        // "ab\n" and "cd" waits; a following "ef\n" completes it to "cdef\n".
        pending += text;
        status = turn;
        if (turn == kNotStarted || turn == kFailedToFork) {
            LOG_WARN("failed to start %s\n", firstArgument());
            break;
        }
        receiver->deliverLines(pending, false);
    } while (turn == kStillRunning);
    // The input may carry a protected password: it does not outlive the run in this copy.
    if (!input.empty())
        OPENSSL_cleanse(input.data(), input.size());

    // Also reached after a cancel or a timeout, so text already read is handed over, including a
    // last line without a line feed.
    receiver->deliverLines(pending, true);
    output = receiver->getText();
    return status;
}
