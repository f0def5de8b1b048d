/*
 * Looks up IPv4 addresses through getaddrinfo and reports failures as sockets error codes. Callers
 * reach it through hostResolver(), which picks the installed replacement or else the one system
 * resolver on each call, so a swap takes effect from the next call on.
 */
#include "hostagents/platform/host_resolver.h"

#include "hostagents/platform/faults.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace platform {

namespace {

// Failures without a counterpart here, such as EAI_MEMORY, also read as host not found. EAI_NODATA
// is guarded because not every C library defines it.
uint32_t wsaFromResolverError(int error)
{
    switch (error) {
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_FAIL: return WSANO_RECOVERY;
#ifdef EAI_NODATA
    case EAI_NODATA: return WSANO_DATA;
#endif
    default: return WSAHOST_NOT_FOUND;
    }
}

class SystemHostResolver final : public HostResolver {
public:
    uint32_t ipv4Addresses(const std::string& hostName, std::vector<std::string>& addresses) override
    {
        // Cleared before the fault check, so an injected error also leaves the list empty.
        addresses.clear();
        if (auto fault = injectedFault("gethostbyname"))
            return *fault;
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM; // one entry per address, not one per socket type
        addrinfo* found = nullptr;
        int error = ::getaddrinfo(hostName.c_str(), nullptr, &hints, &found);
        if (error != 0)
            return wsaFromResolverError(error);
        for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
            if (entry->ai_family != AF_INET || !entry->ai_addr)
                continue;
            char text[INET_ADDRSTRLEN] = {};
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) &&
                std::find(addresses.begin(), addresses.end(), text) == addresses.end())
                addresses.emplace_back(text);
        }
        ::freeaddrinfo(found);
        // A lookup that succeeds but yields no usable IPv4 entry is still an error, so 0 means at
        // least one address.
        return addresses.empty() ? WSANO_DATA : 0;
    }
};

// Not owned: a replacement must outlive its installation and any reference hostResolver() gave
// out.
std::atomic<HostResolver*> gResolverReplacement{nullptr};

} // namespace

HostResolver& hostResolver()
{
    if (HostResolver* replaced = gResolverReplacement.load())
        return *replaced;
    static SystemHostResolver system;
    return system;
}

void setHostResolver(HostResolver* replacement) { gResolverReplacement.store(replacement); }

} // namespace platform
