/*
 * Answers the different forms of the computer's name. The settings in computer.conf come first,
 * and the system's host name and resolver are asked only when no name is configured there. The
 * other queries start from socketHostName, so its failure fails them as well. The result string is
 * cleared first, and a false return leaves it empty.
 */
#include "hostagents/platform/computer_name.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/platform_root.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>

namespace platform {
namespace {

// computer.conf's value of the key; false when the root names no computer or the file has no such key.
bool configuredComputerName(const char* key, std::string& value)
{
    value.clear();
    std::ifstream in(platformPath("computer.conf"));
    // The "=" is part of the match, so the key "name" does not match a line for "name2"; blanks
    // around the key or the "=" are not skipped.
    const std::string prefix = std::string(key) + "=";
    std::string line;
    while (std::getline(in, line)) {
        // Lets a file with Windows line endings work; the carriage return would otherwise become
        // part of the name.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.compare(0, prefix.size(), prefix) == 0) {
            value = line.substr(prefix.size());
            // The first line with the key decides: an empty value counts as not configured, even
            // if a later line repeats the key.
            return !value.empty();
        }
    }
    return false;
}

} // namespace

bool socketHostName(std::string& name)
{
    name.clear();
    if (failsByFault("gethostname"))
        return false;
    if (configuredComputerName("name", name))
        return true;
    char buffer[256] = {};
    // The last byte is held back and the buffer starts zeroed, so the name is terminated even if
    // it fills the space.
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
    std::string domain;
    // A configured name settles the answer without the resolver: "name=web1" and
    // "domain=corp.test" give web1.corp.test, and without a domain just web1.
    if (configuredComputerName("name", name)) {
        if (configuredComputerName("domain", domain))
            name += "." + domain;
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asks the resolver to put the canonical name in the first entry of its list.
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

bool computerNameDnsDomain(std::string& name)
{
    name.clear();
    std::string host;
    if (!socketHostName(host))
        return false;
    // `host` serves only as scratch space here. With a configured name, a missing domain means
    // failure; the resolver is not tried.
    if (configuredComputerName("name", host))
        return configuredComputerName("domain", name);
    std::string fqdn;
    if (!computerNameDnsFullyQualified(fqdn))
        return false;
    // Everything after the first dot is the domain: web1.corp.test gives corp.test. A name without
    // a dot has none, and the call returns false.
    const size_t dot = fqdn.find('.');
    if (dot != std::string::npos)
        name = fqdn.substr(dot + 1);
    return !name.empty();
}

bool computerNameNetBios(std::string& name)
{
    name.clear();
    std::string host;
    if (!socketHostName(host))
        return false;
    for (char c : host) {
        // Keeps the first label, at most 15 characters as NetBIOS names allow:
        // build-server-west-01.corp.test becomes BUILD-SERVER-WE.
        if (c == '.' || name.size() == 15)
            break;
        // toupper is undefined for negative values other than EOF, hence the cast to unsigned
        // char.
        name.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    return !name.empty();
}

} // namespace platform
