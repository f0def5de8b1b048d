#pragma once
// The SQL Server resources of the failover cluster as the cluster's WMI provider shows them, and the object paths
// of cluster objects.
#include <map>
#include <memory>
#include <string>
#include <vector>

class WmiInstance;

// A text in double quotes as object paths quote a key's value (a quote or a backslash escaped), so that no name
// can end the value early or name another object.
std::string quotedPathValue(const std::string& value);
// The object path of a cluster resource, the name quoted as object paths quote it, so that no name can change
// what a query asks: MSCluster_Resource.Name="SQL Server (INST)".
std::string clusterResourcePath(const std::string& resourceName);
// The object path of a cluster node: MSCluster_Node.Name="NODE1", the name quoted likewise.
std::string clusterNodePath(const std::string& nodeName);

// A SQL Server resource's instance name from its private properties: InstanceName, empty for the default
// instance (DEFAULT or MSSQLSERVER in any letter case).
std::string clusteredSqlInstanceName(const WmiInstance& privateProperties);
// Its instance path: VirtualServerName, a backslash and the instance name; VirtualServerName alone for the
// default instance.
std::string clusteredSqlInstancePath(const WmiInstance& privateProperties);

// The SQL Server resource whose name is the given one (letter case ignored): its private properties'
// VirtualServerName, a backslash and InstanceName, or VirtualServerName alone for the instance DEFAULT or
// MSSQLSERVER. Empty when the cluster cannot be reached or has no such resource.
std::shared_ptr<WmiInstance> getClusteredSqlInstance(const std::string& name);
