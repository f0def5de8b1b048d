/*
 * Walks the interface list once and collects the text of its IPv4 addresses, so a successful call
 * can still leave the result empty.
 */
#include "hostagents/platform/network_addresses.h"

#include "hostagents/platform/last_error.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace platform {

bool localIpv4Addresses(std::vector<std::string>& addresses)
{
    addresses.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        setLastError(wsaFromErrno(errno));
        return false;
    }
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // The null test must come first, because getifaddrs lists interfaces without an address
        // with a null ifa_addr.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !(entry->ifa_flags & IFF_UP))
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (!::inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)))
            continue;
        // An address set on two interfaces keeps the position of its first appearance.
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end())
            addresses.emplace_back(text);
    }
    ::freeifaddrs(list);
    return true;
}

} // namespace platform
