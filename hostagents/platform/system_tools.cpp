#include "hostagents/platform/system_tools.h"

#include "hostagents/platform/process_launcher.h"

#include <unistd.h>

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

} // namespace

bool runSystemTool(std::vector<std::string> argv, std::string* output, std::string* errors)
{
    argv[0] = toolPath(argv[0]);
    LaunchRequest request;
    request.argv = argv;
    int readEnd = -1, writeEnd = -1;
    if (!createPipe(readEnd, writeEnd))
        return false;
    request.stdoutFd = writeEnd;
    request.stderrFd = errors ? writeEnd : openNullDevice(true);
    request.stdinFd = openNullDevice(false);
    int error = 0;
    std::shared_ptr<LaunchedProcess> child = launchProcess(request, error);
    closeDescriptor(writeEnd);
    if (!errors)
        closeDescriptor(request.stderrFd);
    closeDescriptor(request.stdinFd);
    std::string text;
    char buffer[512];
    long n = 0;
    while (child && (n = readSome(readEnd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    closeDescriptor(readEnd);
    int exitCode = -1;
    bool succeeded = child && child->wait(exitCode) == 0 && exitCode == 0;
    if (errors)
        *errors = text;
    if (succeeded && output)
        *output = text;
    return succeeded;
}

} // namespace platform
