#pragma once
// The names of this computer, as GetComputerNameEx and the sockets layer's gethostname give them on Windows. A
// platform root may name its computer in computer.conf ("name=<host name>", "domain=<DNS domain>"), so that
// several agents on one machine stand for several computers (the nodes of a cluster); the system's names serve
// otherwise.
#include <string>

namespace platform {

// The fully qualified DNS name (ComputerNameDnsFullyQualified): the canonical name that the resolver gives for the
// host name. False with an empty name when the system has none.
bool computerNameDnsFullyQualified(std::string& name);

// The DNS domain (ComputerNameDnsDomain): computer.conf's domain, else what follows the first "." of the fully
// qualified name. False with an empty name when the computer is in no DNS domain.
bool computerNameDnsDomain(std::string& name);

// The sockets layer's host name (gethostname; fault point of that name, which the other two names share). False
// with an empty name when the system has none.
bool socketHostName(std::string& name);

// The NetBIOS computer name (ComputerNameNetBIOS): the host name's first label, upper case, at most 15 characters.
bool computerNameNetBios(std::string& name);

} // namespace platform
