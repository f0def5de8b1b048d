#include "hostagents/platform/system_tools.h"

#include "hostagents/platform/process_launcher.h"

#include <unistd.h>
#include <utility>

namespace platform {

namespace {

// The tools live in the system's folders; the agent's PATH may not name them.
std::string toolPath(const std::string& name)
{
    for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string path = std::string(folder) + name;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return name;
}

// Runs the tool to its end with the null device as its input: its exit code, or -1 when it could not run. Its
// standard output goes to `text`; standard error too when `keepErrors`, else it is dropped. A detached tool, and
// what it leaves running, is no child of this process (LaunchRequest::detached).
int runTool(std::vector<std::string> argv, std::string& text, bool keepErrors, bool detached = false)
{
    argv[0] = toolPath(argv[0]);
    LaunchRequest request;
    request.argv = argv;
    request.detached = detached;
    int readEnd = -1, writeEnd = -1;
    if (!createPipe(readEnd, writeEnd))
        return -1;
    request.stdoutFd = writeEnd;
    request.stderrFd = keepErrors ? writeEnd : openNullDevice(true);
    request.stdinFd = openNullDevice(false);
    int error = 0;
    std::shared_ptr<LaunchedProcess> child = launchProcess(request, error);
    closeDescriptor(writeEnd);
    if (!keepErrors)
        closeDescriptor(request.stderrFd);
    closeDescriptor(request.stdinFd);
    char buffer[512];
    long n = 0;
    while (child && (n = readSome(readEnd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    closeDescriptor(readEnd);
    int exitCode = -1;
    if (!child || child->wait(exitCode) != 0)
        return -1;
    return exitCode;
}

} // namespace

bool runSystemTool(std::vector<std::string> argv, std::string* output, std::string* errors)
{
    std::string text;
    const bool succeeded = runTool(std::move(argv), text, errors != nullptr) == 0;
    if (errors)
        *errors = text;
    if (succeeded && output)
        *output = text;
    return succeeded;
}

int runSystemToolForExitCode(std::vector<std::string> argv, std::string& output)
{
    return runTool(std::move(argv), output, true);
}

bool runMountServingTool(std::vector<std::string> argv)
{
    std::string text;
    return runTool(std::move(argv), text, false, true) == 0;
}

} // namespace platform
