#pragma once
// What the cluster monitor observes of one clustered SQL Server or virtual-machine resource: where it ran, in which
// state and when. Each observation is one line of the move log (ResourceState.txt), which tells the cluster's nodes
// where an application ran since a given time.
#include <cstdint>
#include <string>

class WmiInstance;
class WmiRequestor;

struct ResourceInfo {
    enum Type : int32_t { kOtherResource = 0, kSqlServerResource = 1, kVirtualMachineResource = 2 };
    enum State : int32_t { kOnline = 0, kOffline = 1 };

    int32_t type = kOtherResource;
    int32_t state = kOffline;
    // A SQL Server resource's "VirtualServerName\InstanceName" (a default instance's ends "\MSSQLSERVER"), a
    // machine's VmID.
    std::string appName;
    std::string node;
    // A FILETIME.
    uint64_t time = 0;

    // Fills the observation from an MSCluster_Resource object read on `requestor`: type, state, the application's
    // name and, unless the node is known already, its owner node (else the first node it is active on). False, with
    // nothing changed, for a resource without a type.
    bool fromClusterResource(WmiRequestor& requestor, const WmiInstance& resource);

    // Whether the observation is of the application of that name (letter case ignored); a SQL Server resource of a
    // default instance also answers to the bare network name.
    bool matches(const std::string& name) const;

    // "<time> [<local time>]: <type> <state> <appName> <node>", without a line end.
    std::string write() const;
    // The observation of a line as write() makes it; an empty observation for a line of another shape (not seven
    // fields, or a first field that is no decimal number).
    static ResourceInfo read(const std::string& line);
};
