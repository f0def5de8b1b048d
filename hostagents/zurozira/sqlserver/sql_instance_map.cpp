#include "hostagents/zurozira/sqlserver/sql_instance_map.h"

#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/wmi_object_path.h"
#include "hostagents/zurozira/common/windows_version.h"
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/constants/ms_cluster_wmi_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

constexpr const char* kSqlServerNamespace = "root\\microsoft\\sqlserver";
// An enumeration that fails is tried five times in all, three seconds apart.
constexpr int kSqlInstanceMapEnumerationRetries = 4;
constexpr const char* kSqlInstanceMapDependentResources = "MSCluster_ResourceToDependentResource";

std::mutex instancesLock;

SqlInstanceMap& instances()
{
    static SqlInstanceMap map;
    return map;
}

// Searched in this order; the two-digit minor numbers of the oldest products are kept as they always were, so a
// version text without the padding ("10.0.1600.22") matches none of them.
const std::pair<const char*, const char*> kProducts[] = {
    {"12.0.", "SQL Server 2014"},  {"11.0.", "SQL Server 2012"}, {"10.50.", "SQL Server 2008 R2"},
    {"10.00.", "SQL Server 2008"}, {"9.00.", "SQL Server 2005"}, {"8.00.", "SQL Server 2000"},
    {"13.0.", "SQL Server 2016"},  {"14.0.", "SQL Server 2017"}, {"15.0.", "SQL Server 2019"},
};

std::string stripBlanksAndQuotes(const std::string& text)
{
    const size_t begin = text.find_first_not_of(" \"");
    if (begin == std::string::npos)
        return std::string();
    return text.substr(begin, text.find_last_not_of(" \"") - begin + 1);
}

// The database engines of every SQL Server management namespace, the namespace whose name sorts last first, so
// that its entry is the one kept for an instance several of them list.
void discoverServices(SqlInstanceMap& found)
{
    std::vector<std::string> namespaces;
    WmiRequestor root(kSqlServerNamespace, "", "");
    if (!root.connect()) {
        LOG_DEBUG("SQLAppService::getInstanceDetails - Can't enumerate SQL Server namespace");
    } else if (std::shared_ptr<WmiEnumerator> children =
                   root.enumerateInstances("__NAMESPACE", kSqlInstanceMapEnumerationRetries)) {
        while (std::shared_ptr<WmiInstance> child = children->next(-1)) {
            const std::string path = std::string(kSqlServerNamespace) + "\\" + child->getStringProperty("Name");
            LOG_TRACE("SQLAppService::getInstanceDetails - found SQL namespace: %s\n", path);
            namespaces.push_back(path);
        }
    }
    std::sort(namespaces.begin(), namespaces.end());
    for (auto name = namespaces.rbegin(); name != namespaces.rend(); ++name) {
        WmiRequestor requestor(*name, "", "");
        if (!requestor.connect())
            continue;
        std::shared_ptr<WmiEnumerator> services =
            requestor.execQuery("Select * from SqlService where SQLServiceType=1");
        while (std::shared_ptr<WmiInstance> service = services ? services->next(-1) : nullptr) {
            const std::string binaryPath = service->getStringProperty("BinaryPath");
            LOG_TRACE("SQLAppService::getInstanceDetails BinaryPath: %s\n", binaryPath);
            const size_t switchAt = binaryPath.find(" -s");
            if (switchAt == std::string::npos)
                continue;
            const std::string instanceName = binaryPath.substr(switchAt + 3);
            if (instanceName.empty())
                continue;
            const std::string executable = stripBlanksAndQuotes(binaryPath.substr(0, switchAt));
            const std::string productVersion = getFileProductVersion(executable);
            found.emplace(instanceName,
                          SqlInstanceDetails{executable, "",
                                             versionToProductName(productVersion) + " (" + productVersion + ")",
                                             service->getStringProperty("StartName")});
        }
    }
}

// The cluster's SQL Server resources: each instance's network name, from the first "Network Name" resource the
// SQL Server resource depends on.
void discoverClusterResources(SqlInstanceMap& found)
{
    WmiRequestor cluster(MsClusterWmiNames::kNamespace, "", "");
    if (!cluster.connect())
        return;
    std::shared_ptr<WmiEnumerator> resources = cluster.execQuery(MsClusterWmiNames::kQuerySqlServerResources);
    while (std::shared_ptr<WmiInstance> resource = resources ? resources->next(-1) : nullptr) {
        // Quoted as object paths quote, so no resource name can change the query.
        const std::string path = "MSCluster_Resource.Name=" +
                                 platform::toUtf8(platform::quotePathValue(
                                     platform::fromUtf8(resource->getStringProperty(MsClusterWmiNames::kName))));
        std::shared_ptr<WmiInstance> properties = resource->getObjectProperty(MsClusterWmiNames::kPrivateProperties);
        const std::string instanceName =
            properties ? properties->getStringProperty(MsClusterWmiNames::kInstanceName) : std::string();
        std::shared_ptr<WmiEnumerator> dependents =
            cluster.associatorsOf(path, kSqlInstanceMapDependentResources, "", "", "", "", "");
        while (std::shared_ptr<WmiInstance> dependent = dependents ? dependents->next(-1) : nullptr) {
            if (!equalsNoCase(dependent->getStringProperty("Type"), "Network Name"))
                continue;
            if (std::shared_ptr<WmiInstance> network =
                    dependent->getObjectProperty(MsClusterWmiNames::kPrivateProperties))
                found[instanceName].networkName = network->getStringProperty(MsClusterWmiNames::kName);
            break;
        }
    }
}

} // namespace

SqlInstanceMap getSqlInstanceDetails()
{
    // Held through the discovery: concurrent first callers wait for its result instead of asking WMI again.
    std::lock_guard<std::mutex> hold(instancesLock);
    SqlInstanceMap& cache = instances();
    if (cache.empty()) {
        discoverServices(cache);
        discoverClusterResources(cache);
        for (const auto& [name, details] : cache)
            LOG_INFO("SQLAppService::getInstanceDetails - instanceName: %s, networkname: %s, version: %s", name,
                     details.networkName, details.version);
    }
    return cache;
}

void setSqlInstanceDetails(const SqlInstanceMap& replacement)
{
    std::lock_guard<std::mutex> hold(instancesLock);
    instances() = replacement;
}

std::string versionToProductName(const std::string& version)
{
    for (const auto& [prefix, product] : kProducts)
        if (startsWithNoCase(version, prefix))
            return product;
    return "Unknown";
}
