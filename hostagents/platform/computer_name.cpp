#include "hostagents/platform/computer_name.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace platform {

bool socketHostName(std::string& name)
{
    name.clear();
    if (failsByFault("gethostname"))
        return false;
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof(buffer) - 1) != 0) {
        setLastError(wsaFromErrno(errno));
        return false;
    }
    name = buffer;
    return !name.empty();
}

bool computerNameDnsFullyQualified(std::string& name)
{
    name.clear();
    std::string host;
    if (!socketHostName(host))
        return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found != nullptr) {
        if (found->ai_canonname != nullptr)
            name = found->ai_canonname;
        ::freeaddrinfo(found);
    }
    // A host the resolver does not know still has its own name, which Windows reports as the DNS host name.
    if (name.empty())
        name = host;
    return !name.empty();
}

bool computerNameNetBios(std::string& name)
{
    name.clear();
    std::string host;
    if (!socketHostName(host))
        return false;
    for (char c : host) {
        if (c == '.' || name.size() == 15)
            break;
        name.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    return !name.empty();
}

} // namespace platform
