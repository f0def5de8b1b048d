#pragma once
// The host's own network addresses, as the resolver of the sockets layer gives them for its host name on Windows.
#include <string>
#include <vector>

namespace platform {

// The IPv4 addresses of the host's interfaces that are up, in dotted form, in interface order, without duplicates
// (loopback included; callers leave out what they do not want). False with the last error set when the interfaces
// cannot be listed.
bool localIpv4Addresses(std::vector<std::string>& addresses);

} // namespace platform
