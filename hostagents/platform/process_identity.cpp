#include "hostagents/platform/process_identity.h"

#include "hostagents/platform/atomic_file.h"

#include <climits>
#include <cstdlib>
#include <sstream>
#include <unistd.h>

namespace platform {

std::string processIdentity(pid_t pid)
{
    std::string stat;
    if (!readWholeFile("/proc/" + std::to_string(pid) + "/stat", stat))
        return {};
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z')
        return {};
    std::istringstream fields(stat.substr(close + 2));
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
