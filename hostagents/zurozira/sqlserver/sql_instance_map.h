#pragma once
// The host's SQL Server instances as the agent knows them: instance name -> executable path, cluster network name
// (empty for an instance that is not clustered) and version text ("SQL Server 2014 (12.0.2000.8)"). Discovery
// fills it once per process; any thread reads it.
#include <map>
#include <string>

struct SqlInstanceDetails {
    std::string executablePath;
    std::string networkName;
    std::string version;
};

using SqlInstanceMap = std::map<std::string, SqlInstanceDetails>;

// A copy of the process-wide map, empty until it is set.
SqlInstanceMap getSqlInstanceDetails();
void setSqlInstanceDetails(const SqlInstanceMap& instances);
