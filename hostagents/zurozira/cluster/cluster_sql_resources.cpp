/*
 * Builds quoted object paths for cluster resources and nodes, and finds a clustered SQL Server
 * resource by its instance path. The lookup opens its own connection, walks the SQL Server
 * resources, derives each one's path from its private properties and compares that with the wanted
 * name. The path functions only work on text and need no connection.
 */
#include "hostagents/zurozira/cluster/cluster_sql_resources.h"

#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/wmi_object_path.h"
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/constants/ms_cluster_wmi_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include "rux/common/utils/string_utils.h"

std::string quotedPathValue(const std::string& value)
{
    return platform::toUtf8(platform::quotePathValue(platform::fromUtf8(value)));
}

std::string clusterResourcePath(const std::string& resourceName)
{
    return "MSCluster_Resource.Name=" + quotedPathValue(resourceName);
}

std::string clusterNodePath(const std::string& nodeName) { return "MSCluster_Node.Name=" + quotedPathValue(nodeName); }

std::string clusteredSqlInstanceName(const WmiInstance& privateProperties)
{
    const std::string instance = privateProperties.getStringProperty(MsClusterWmiNames::kInstanceName);
    return equalsNoCase(instance, "DEFAULT") || equalsNoCase(instance, "MSSQLSERVER") ? "" : instance;
}

// A server SQLNET with instance mssqlserver gives SQLNET, and with INST1 it gives SQLNET\INST1.
std::string clusteredSqlInstancePath(const WmiInstance& privateProperties)
{
    const std::string server = privateProperties.getStringProperty(MsClusterWmiNames::kVirtualServerName);
    const std::string instance = clusteredSqlInstanceName(privateProperties);
    return instance.empty() ? server : server + "\\" + instance;
}

std::shared_ptr<WmiInstance> getClusteredSqlInstance(const std::string& name)
{
    WmiRequestor cluster(MsClusterWmiNames::kNamespace, "", "");
    if (!cluster.connect())
        return nullptr;
    std::shared_ptr<WmiEnumerator> resources = cluster.execQuery(MsClusterWmiNames::kQuerySqlServerResources);
    // A query that yields no enumerator ends the loop before its first turn, with the same empty
    // result as no match.
    while (std::shared_ptr<WmiInstance> resource = resources ? resources->next(-1) : nullptr) {
        std::shared_ptr<WmiInstance> properties = resource->getObjectProperty(MsClusterWmiNames::kPrivateProperties);
        // Without private properties there is no path to compare; the search goes on with the next
        // resource.
        if (!properties)
            continue;
        if (equalsNoCase(clusteredSqlInstancePath(*properties), name))
            return resource;
    }
    return nullptr;
}
