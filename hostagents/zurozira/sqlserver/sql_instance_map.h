#pragma once
// The host's SQL Server instances as the agent knows them: instance name -> executable path, cluster network name
// (empty for an instance that is not clustered) and version text ("SQL Server 2014 (12.0.2000.8)"). The first
// call that finds any instance fills a process-wide map from WMI (the SQL Server namespaces' database-engine
// services, then the cluster's SQL Server resources); from then on every call returns a copy of it, so an instance
// installed, removed or moved later is seen only after a restart. A call that finds none asks again next time.
#include <map>
#include <string>

struct SqlInstanceDetails {
    // Without quotes; empty for a clustered instance seen only in the cluster.
    std::string executablePath;
    std::string networkName;
    // versionToProductName of the executable's product version, " (", that version, ")"; empty for an instance
    // seen only in the cluster.
    std::string version;
    // The account its service runs as ("DOMAIN\name"); empty when not known.
    std::string serviceAccount = {};
};

// By instance name, compared byte by byte.
using SqlInstanceMap = std::map<std::string, SqlInstanceDetails>;

// A copy of the process-wide map, discovering it while it is empty. Concurrent first calls wait for one discovery.
SqlInstanceMap getSqlInstanceDetails();
// Replaces the process-wide map (tests; an empty map makes the next call discover again).
void setSqlInstanceDetails(const SqlInstanceMap& instances);

// The product name of a version text ("15.0.2000.5" gives "SQL Server 2019"), "Unknown" when no product's prefix
// begins it (letter case ignored).
std::string versionToProductName(const std::string& version);
