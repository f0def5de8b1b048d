#pragma once
// The sockets layer's name resolver: the IPv4 addresses of a host name, as gethostbyname gives them on Windows.
// The real one asks the system's resolver (getaddrinfo); a test installs its own to give the addresses it needs.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

constexpr uint32_t WSAHOST_NOT_FOUND = 11001;
constexpr uint32_t WSATRY_AGAIN = 11002;
constexpr uint32_t WSANO_RECOVERY = 11003;
constexpr uint32_t WSANO_DATA = 11004;

class HostResolver {
public:
    virtual ~HostResolver() = default;
    // The host's IPv4 addresses in dotted form, in the resolver's order, each once; 0, or the sockets error of the
    // failed lookup (WSAHOST_NOT_FOUND ...) with the list empty.
    virtual uint32_t ipv4Addresses(const std::string& hostName, std::vector<std::string>& addresses) = 0;
};

// The process-wide resolver: the system's unless a test installed another.
HostResolver& hostResolver();
// Installs a resolver (nullptr restores the system's). The caller keeps ownership.
void setHostResolver(HostResolver* replacement);

} // namespace platform
