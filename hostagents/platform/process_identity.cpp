#include "hostagents/platform/process_identity.h"

#include "hostagents/platform/atomic_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <dirent.h>
#include <unistd.h>

namespace platform {

namespace {

// The state letter of a stat line, or 0.
char stateOf(const std::string& stat)
{
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

// Whether every thread of a process whose first thread is a zombie has ended too.
bool everyThreadEnded(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* threads = ::opendir(tasks.c_str());
    if (threads == nullptr)
        return true;
    bool ended = true;
    while (const dirent* entry = ::readdir(threads)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string stat;
        // A thread whose line cannot be read any more has gone.
        const char state = readWholeFile(tasks + "/" + entry->d_name + "/stat", stat) ? stateOf(stat) : 'X';
        if (state != 'Z' && state != 'X') {
            ended = false;
            break;
        }
    }
    ::closedir(threads);
    return ended;
}

} // namespace

bool processEnded(pid_t pid)
{
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    std::string stat;
    // One that cannot be read is running as far as can be told.
    if (!readWholeFile("/proc/" + std::to_string(pid) + "/stat", stat))
        return false;
    return stateOf(stat) == 'Z' && everyThreadEnded(pid);
}

std::string processIdentity(pid_t pid)
{
    std::string stat;
    if (!readWholeFile("/proc/" + std::to_string(pid) + "/stat", stat))
        return {};
    const char state = stateOf(stat);
    if (state == 0 || (state == 'Z' && everyThreadEnded(pid)))
        return {};
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i)
        if (i == 22)
            return std::to_string(pid) + ":" + field;
    return {};
}

std::string ownProcessIdentity()
{
    static const std::string own = processIdentity(::getpid());
    return own;
}

bool processIdentityIsGone(const std::string& identity)
{
    size_t colon = identity.find(':');
    if (colon == std::string::npos || colon == 0 || identity.find_first_not_of("0123456789:") != std::string::npos)
        return true;
    long pid = std::strtol(identity.c_str(), nullptr, 10);
    return pid <= 0 || pid > INT_MAX || processIdentity(static_cast<pid_t>(pid)) != identity;
}

} // namespace platform
