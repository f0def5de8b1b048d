#include "hostagents/zurozira/common/child_process.h"

#include "hostagents/platform/command_line.h"

#include "hostagents/platform/accounts.h"
#include "hostagents/platform/clock.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/process_launcher.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/common/impersonation.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <openssl/crypto.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <unistd.h>

namespace {

// How long a silent child is waited for in real time (see readPipe), and the step of each wait.
constexpr std::chrono::seconds kRealWaitPeriod{5};
constexpr int kPipeWaitMs = 10;

bool holdsBlank(const std::string& text) { return text.find_first_of(" \t") != std::string::npos; }

} // namespace

int RunningChild::terminate()
{
    std::shared_ptr<platform::LaunchedProcess> process = current();
    if (!process)
        return 0;
    if (process->terminate() != 0) {
        LOG_WARN("%s: could not terminate pid %d: %s\n", "ChildProcess::terminate", process->pid(),
                 SystemError(static_cast<int32_t>(platform::getLastError())));
        return -1;
    }
    return 0;
}

int RunningChild::pid()
{
    std::shared_ptr<platform::LaunchedProcess> process = current();
    return process ? process->pid() : 0;
}

std::shared_ptr<platform::LaunchedProcess> RunningChild::current()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return process_;
}

int RunningChild::endForShutDown()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shutDown_ = true;
    }
    return terminate();
}

bool RunningChild::setCurrent(std::shared_ptr<platform::LaunchedProcess> process)
{
    std::lock_guard<std::mutex> lock(mutex_);
    process_ = std::move(process);
    return !shutDown_;
}

ChildProcess::ChildProcess() : running_(std::make_shared<RunningChild>()) {}

ChildProcess::~ChildProcess()
{
    closeAll();
    wipeStandardInput();
}

void ChildProcess::closeAll()
{
    platform::closeDescriptor(stdinWrite);
    platform::closeDescriptor(stdoutRead);
    platform::closeDescriptor(childStdin);
    platform::closeDescriptor(childStdout);
}

void ChildProcess::closeStdin() { platform::closeDescriptor(stdinWrite); }

void ChildProcess::setStandardInput(std::string text)
{
    wipeStandardInput();
    standardInput_ = std::move(text);
}

void ChildProcess::wipeStandardInput()
{
    OPENSSL_cleanse(standardInput_.data(), standardInput_.size());
    standardInput_.clear();
}

bool ChildProcess::isPowershellCommand(const std::vector<std::string>& argv)
{
    static const char kPowershell[] = "POWERSHELL";
    if (argv.empty() || argv[0].size() < 10)
        return false;
    for (size_t i = 0; i < 10; ++i)
        if (std::toupper(static_cast<unsigned char>(argv[0][i])) != kPowershell[i])
            return false;
    return true;
}

std::string ChildProcess::commandLine(const std::vector<std::string>& argv)
{
    std::string line;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i > 0)
            line += ' ';
        const std::string& arg = argv[i];
        if (i == 0 || (!arg.empty() && !holdsBlank(arg))) {
            line += arg;
            continue;
        }
        line += '"';
        for (char c : arg) {
            if (c == '"')
                line += '\\';
            line += c;
        }
        line += '"';
    }
    return line;
}

std::vector<std::string> ChildProcess::splitCommandLine(const std::string& line)
{
    return platform::splitCommandLine(line);
}

int ChildProcess::failStart(const std::string& program, uint32_t error)
{
    messages << "Failed to start " << program << ": " << SystemError(static_cast<int32_t>(error)).message();
    state = kStartFailed;
    closeAll();
    platform::setLastError(error);
    return -1;
}

int ChildProcess::start(const char* const* args, const std::string& user, const std::string& password,
                        const char* directory)
{
    std::vector<std::string> vector;
    for (; args && *args; ++args)
        vector.emplace_back(*args);
    return start(vector, user, password, directory ? std::string(directory) : std::string());
}

int ChildProcess::start(const std::vector<std::string>& args, const std::string& user, const std::string& password,
                        const std::string& directory)
{
    argv = args;
    workingDirectory = directory;
    // A new start forgets the previous child; its pipes are closed here if its end was never seen.
    closeAll();

    std::vector<std::string> words = args.empty() ? std::vector<std::string>() : splitCommandLine(args[0]);
    for (size_t i = 1; i < args.size(); ++i)
        words.push_back(args[i]);
    // Named in the failure text as written: the first element up to its first blank outside double quotes.
    std::string program;
    if (!args.empty()) {
        bool quoted = false;
        for (char c : args[0]) {
            if (c == '"')
                quoted = !quoted;
            else if ((c == ' ' || c == '\t') && !quoted)
                break;
            program += c;
        }
    }

    // A command line or environment that does not fit is refused whole rather than passed in part: a child
    // started without its last arguments or a variable does something other than what was asked.
    if (commandLine(args).size() > kMaxCommandLine)
        return failStart(program, platform::ERROR_FILENAME_EXCED_RANGE);
    std::vector<std::string> extraEnvironment;
    size_t blockSize = 0;
    for (const auto& [name, value] : environment) {
        std::string entry = name + "=" + value;
        blockSize += entry.size() + 1;
        if (name.empty() || name.find('=') != std::string::npos || entry.size() > kMaxEnvironmentEntry)
            return failStart(program, platform::ERROR_INVALID_PARAMETER);
        extraEnvironment.push_back(std::move(entry));
    }
    if (extraEnvironment.size() > kMaxEnvironmentEntries || blockSize > kMaxEnvironmentBlock)
        return failStart(program, platform::ERROR_INSUFFICIENT_BUFFER);

    // A child without its pipes has failed to start, as the owner sees in its state and the last error.
    if (!platform::createPipe(stdoutRead, childStdout)) {
        const uint32_t error = platform::getLastError();
        LOG_WARN("Failed to create child stdout pipe. Error code: %d\n", static_cast<int>(error));
        return failStart(program, error);
    }
    if (standardInput_.size() > kMaxStandardInput)
        return failStart(program, platform::ERROR_INSUFFICIENT_BUFFER);
    if (isPowershellCommand(args) && standardInput_.empty()) {
        // PowerShell waits for its input to end; it gets the null device so that it never waits for us.
        childStdin = platform::openNullDevice(false);
        if (childStdin < 0) {
            const uint32_t error = platform::getLastError();
            LOG_WARN("%s: Failed to open NUL: %s", "ChildProcess::start", SystemError(static_cast<int32_t>(error)));
            return failStart(program, error);
        }
    } else if (!platform::createPipe(childStdin, stdinWrite)) {
        const uint32_t error = platform::getLastError();
        LOG_WARN("Failed to create child stdins pipe. Error code: %d\n", static_cast<int>(error));
        return failStart(program, error);
    }

    platform::LaunchRequest request;
    WinImpersonator impersonator;
    platform::TokenHandle token = user.empty() ? logonToken_ : nullptr;
    if (!user.empty()) {
        if (!impersonator.logon(user, password, &token)) {
            std::printf("Failed to logon %s\n", user.c_str());
            std::fflush(stdout);
            closeAll();
            return -2;
        }
    }
    if (token && token->linuxIdentity) {
        if (::geteuid() == 0)
            request.runAs = token->linuxIdentity;
        else if (token->linuxIdentity->uid != ::geteuid())
            // Only root can start a child under another Linux user; never start it under ours instead.
            return failStart(program, platform::ERROR_PRIVILEGE_NOT_HELD);
    }

    // Every Windows process knows its account by name; what the caller set itself stays.
    for (std::string& entry : platform::accountEnvironment(token))
        if (environment.find(entry.substr(0, entry.find('='))) == environment.end())
            extraEnvironment.push_back(std::move(entry));

    request.argv = words;
    if (!request.argv.empty())
        request.argv[0] = platform::launchPath(request.argv[0]);
    request.extraEnvironment = std::move(extraEnvironment);
    request.workingDirectory = directory.empty() ? std::string() : platform::launchPath(directory);
    request.stdinFd = childStdin;
    request.stdoutFd = childStdout;
    request.stderrFd = childStdout;
    request.detached = detached_;

    auto now = std::chrono::duration_cast<std::chrono::microseconds>(platform::clock().now().time_since_epoch());
    startTime.seconds = now.count() / 1000000;
    startTime.microseconds = now.count() % 1000000;
    realStart_ = std::chrono::steady_clock::now();

    int error = 0;
    std::shared_ptr<platform::LaunchedProcess> process = platform::launchProcess(request, error);
    if (!process)
        return failStart(program, platform::getLastError());

    process_ = process;
    childPid = process->pid();
    // An owner that registered before shut-down emptied the registry but started only afterwards: its child must
    // not outlive the agent.
    if (!running_->setCurrent(process))
        process->terminate();
    // The child has its own copies; the agent keeps only its ends.
    platform::closeDescriptor(childStdin);
    platform::closeDescriptor(childStdout);
    if (!standardInput_.empty()) {
        // Fits the empty pipe whole, so the write never waits for the child; a child that ended already takes
        // nothing, which its exit code tells.
        platform::writeSome(stdinWrite, standardInput_.data(), standardInput_.size());
        wipeStandardInput();
        closeStdin();
    }
    state = kRunning;
    exitCode = 0;
    return childPid;
}

int ChildProcess::terminate()
{
    if (state != kRunning)
        return 0;
    return running_->terminate();
}

ChildTimeValue ChildProcess::getElapsedTime() const
{
    auto now = std::chrono::duration_cast<std::chrono::microseconds>(platform::clock().now().time_since_epoch());
    int64_t elapsed = now.count() - (startTime.seconds * 1000000 + startTime.microseconds);
    if (elapsed < 0)
        elapsed = 0;
    ChildTimeValue value;
    value.seconds = std::min<int64_t>(elapsed / 1000000, INT_MAX);
    value.microseconds = elapsed % 1000000;
    return value;
}

void ChildProcess::addEnvironment(const std::map<std::string, std::string>& variables)
{
    for (const auto& [name, value] : variables)
        environment.emplace(name, value);
}

void ChildProcess::setEnvironment(const std::string& name, const std::string& value)
{
    environment.emplace(name, value);
}

void ChildProcess::clearEnvironment() { environment.clear(); }

std::string ChildProcess::getOutput() const { return messages.str(); }

bool ChildProcess::readPipe(std::string& text)
{
    int waiting = stdoutRead >= 0 ? platform::bytesAvailable(stdoutRead) : -1;
    if (waiting > 0) {
        char buffer[256];
        long n = platform::readSome(stdoutRead, buffer, std::min<size_t>(sizeof buffer, waiting));
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
            return true;
        }
        return false;
    }
    // The child's output and its end are real events. For the first seconds of its run they are waited for in real
    // time: a test's clock, whose sleeps return at once, would otherwise make this loop spin beside a working child
    // for as long as it runs. A child still silent after that is waited for by the clock alone, so that a test's
    // clock reaches a time limit at once.
    if (stdoutRead >= 0 && std::chrono::steady_clock::now() - realStart_ < kRealWaitPeriod &&
        platform::waitForPipe(stdoutRead, kPipeWaitMs))
        return false;
    platform::sleepMs(kPipeWaitMs);
    return false;
}

int ChildProcess::readOutput(std::string& text, int* exitCodeOut)
{
    text.clear();
    if (state != kRunning) {
        if (exitCodeOut)
            *exitCodeOut = exitCode;
        return state;
    }
    if (readPipe(text))
        return kRunning;
    int code = 0;
    if (!process_->poll(code)) {
        // A child whose output has reached its end is about to end, and its end is a real event too: under a test's
        // clock, whose sleeps return at once, this loop would spin for as long as the system takes to turn the child
        // into a zombie. The clock's pause stays, so that a test's clock still reaches a time limit.
        const bool outputEnded =
            stdoutRead >= 0 && platform::bytesAvailable(stdoutRead) == 0 && platform::waitForPipe(stdoutRead, 0);
        bool ended = outputEnded && process_->waitForEnd(code, 5);
        if (!ended) {
            platform::sleepMs(5);
            ended = process_->poll(code);
        }
        if (!ended)
            return kRunning;
    }
    // Ended: whatever it wrote is in the pipe by now.
    bool drained = false;
    while (readPipe(text))
        drained = true;
    platform::closeDescriptor(stdinWrite);
    platform::closeDescriptor(stdoutRead);
    state = kEnded;
    exitCode = code;
    if (exitCodeOut)
        *exitCodeOut = code;
    return drained ? kRunning : kEnded;
}
