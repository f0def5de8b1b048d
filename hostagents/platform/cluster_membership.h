#pragma once
// Whether this host is a node of a failover cluster. The cluster service's state lives in the platform root's
// cluster/ folder; the host is a node when cluster/cluster.conf names the cluster ("name=<cluster name>").
#include <string>

namespace platform {

// True with the cluster's name when the host is a cluster node.
bool localClusterName(std::string& name);

} // namespace platform
