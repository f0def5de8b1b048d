/*
 * Turns outside names into text that T-SQL and sqlcmd take as plain data, and works out which
 * server or instance an application is reached by. The quoting and splitting functions work on
 * their argument alone. The two cluster lookups start from the application's own path and let the
 * cluster's records replace it, so without a cluster or a matching record the caller still gets
 * that path's text. The multi-subnet check reads the shared instance map instead. No function here
 * keeps state of its own.
 */
#include "hostagents/zurozira/sqlserver/sql_names.h"

#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/sqlserver/sql_instance_map.h"
#include "hostagents/zurozira/vss/vss_requestor.h"

#include "rux/common/utils/string_utils.h"

#include <cctype>
#include <cstdlib>

std::string escapeSqlName(const std::string& name)
{
    std::string escaped;
    for (char c : name) {
        escaped += c;
        // A lone ] in the name would close the identifier early, and the rest of the name would be
        // read as T-SQL.
        if (c == ']')
            escaped += ']';
    }
    return escaped;
}

std::string quoteSqlIdentifier(const std::string& name) { return "[" + escapeSqlName(name) + "]"; }

std::string quoteSqlLiteral(const std::string& text)
{
    std::string quoted = "N'";
    for (char c : text) {
        quoted += c;
        if (c == '\'')
            quoted += '\'';
    }
    return quoted + "'";
}

bool fitsSqlScriptLine(const std::string& name)
{
    // The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8 letters, would
    // otherwise be negative and be refused as control characters.
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    return true;
}

std::string getServerName(const std::string& instance)
{
    // 12 is the length of \MSSQLSERVER with its backslash, so HOST\MSSQLSERVER leaves HOST.
    if (isDefaultSqlInstance(instance))
        return instance.substr(0, instance.size() - 12);
    return instance;
}

std::string getDatabaseName(const std::string& applicationName)
{
    if (!applicationName.empty() && applicationName[0] == '\\')
        return applicationName.substr(applicationName.rfind('\\') + 1);
    return applicationName;
}

bool splitServerInstance(const std::string& instancePath, std::string& server, std::string& instance)
{
    const size_t first = instancePath.find('\\');
    if (first == std::string::npos) {
        server = instancePath;
        instance = "MSSQLSERVER";
    } else if (instancePath.find('\\', first + 1) == std::string::npos) {
        server = instancePath.substr(0, first);
        instance = instancePath.substr(first + 1);
    }
    return true;
}

std::string instancePathOfFullPath(const std::string& fullPath)
{
    const size_t last = fullPath.rfind('\\');
    if (last == std::string::npos)
        return std::string();
    // For \SRV\INST\Sales the last backslash is at 9, so 8 characters from index 1 give SRV\INST.
    // A sole backslash at index 0 gives an empty text.
    return last >= 1 ? fullPath.substr(1, last - 1) : std::string();
}

bool useMultiSubnetFailover(const std::string& serverOrInstance)
{
    const std::string host = serverOrInstance.substr(0, serverOrInstance.find('\\'));
    for (const auto& [name, details] : getSqlInstanceDetails()) {
        if (!equalsNoCase(details.networkName, host))
            continue;
        const size_t open = details.version.rfind('(');
        if (open == std::string::npos)
            continue;
        // Two characters are enough: (13.0.1601.5) gives 13 and passes, while (9.0 gives "9.",
        // which atoi reads as 9.
        const std::string major = details.version.substr(open + 1, 2);
        if (major.size() == 2 && std::isdigit(static_cast<unsigned char>(major[0])) && std::atoi(major.c_str()) > 10)
            return true;
    }
    return false;
}

std::string getClusterNameForApplication(const std::shared_ptr<Application>& application)
{
    const std::string& fullPath = application->getFullPath();
    std::string name = fullPath.find('\\') != std::string::npos ? instancePathOfFullPath(fullPath) : fullPath;
    std::shared_ptr<Cluster> cluster = Cluster::getInstance(false);
    if (!cluster)
        return name;
    for (const Cluster::HostedApplication& record : cluster->getHostedApplications()) {
        const std::string& key = record.kind == Cluster::kSqlAvailabilityGroup ? record.groupName : record.networkName;
        if (equalsNoCase(key, name)) {
            name = record.name;
            break;
        }
    }
    // Runs after the record lookup and overrides its result, because it compares the logical path
    // and not the name found so far.
    for (const auto& [group, instancePath] : cluster->getAvailabilityGroupInstances()) {
        if (equalsNoCase(group, application->getPath())) {
            name = instancePath;
            break;
        }
    }
    return name;
}

std::string getClusterServerName(const std::shared_ptr<Application>& application)
{
    const std::string& logicalPath = application->getPath();
    std::shared_ptr<Cluster> cluster = Cluster::getInstance(false);
    if (!cluster)
        return logicalPath;
    const std::string& name = application->getName();
    for (const Cluster::HostedApplication& record : cluster->getHostedApplications()) {
        if (record.kind == Cluster::kSqlAvailabilityGroup) {
            // The record's database is put in the same form as the application's name before
            // comparing: \LISTENER\Sales when that name begins with a backslash and the record has
            // a network name, else plain Sales.
            const std::string database = !record.networkName.empty() && !name.empty() && name[0] == '\\'
                                             ? "\\" + record.networkName + "\\" + record.databaseName
                                             : record.databaseName;
            if (equalsNoCase(record.groupName, logicalPath) && equalsNoCase(database, name))
                return record.groupName;
        } else if (equalsNoCase(record.name, logicalPath)) {
            return record.networkName;
        }
    }
    return logicalPath;
}
