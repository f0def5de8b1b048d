// The parts of the cluster picture that the cluster's WMI does not hold: SQL Server availability groups with their
// databases, replicas and listener, and Exchange DAG databases with their copies. The agent's PowerShell scripts
// write them as XML files under the installation folder, which are read here while the picture is built.
#include "hostagents/zurozira/cluster/windows_cluster.h"

#include "hostagents/platform/computer_name.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/powershell_command.h"
#include "hostagents/zurozira/common/registry_explorer.h"
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/ms_cluster_wmi_names.h"
#include "hostagents/zurozira/core/config_numbers.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/string_utils.h"

#include <cstdint>
#include <limits>
#include <memory>

namespace {

// One details script: its files below the installation folder and the switches that name its output and log.
struct ClusterDetailScript {
    // The three paths begin with a backslash because they are appended to the installation folder
    // with no separator added.
    const char* script;
    const char* output;
    const char* log;
    const char* outputSwitch;
    const char* logSwitch;
};

// The folders' letter case is the one the scripts have always been handed.
constexpr ClusterDetailScript kAvailabilityGroupScript = {
    "\\tal_scripts\\Get-SqlAvailabilityGroupDetails.ps1", "\\tmpData\\SqlAGDetails.xml",
    "\\tmpData\\SqlAGDetails.log", "-outFile", "-logFile"};
constexpr ClusterDetailScript kDagScript = {"\\tal_scripts\\Get-DAGInfo.ps1", "\\tmpdata\\DAGInfo.xml",
                                            "\\tmpdata\\DAGInfo.log", "-XmlFileName", "-LogFileName"};

// Only adds the quotes and escapes nothing, so text that holds a quote itself has to be turned
// away before it gets here.
std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

// Runs the script (with `serverSwitch`, "-serverName <name>", when not empty) and returns the root of the XML it
// wrote; null when the installation folder is unknown, the script failed or timed out, or it wrote nothing.
std::unique_ptr<XmlCommand> runClusterDetailScript(const ClusterDetailScript& details, const std::string& serverSwitch)
{
    std::wstring folder;
    // A recorded but empty folder counts as unknown too: the paths would otherwise start at the
    // root of the current drive, such as \tal_scripts\Get-DAGInfo.ps1.
    if (!RegistryExplorer().readRegistryString(InstallationPaths::kRegistryKey, InstallationPaths::kRegistryValue,
                                               folder) ||
        folder.empty()) {
        LOG_WARN("The installation folder is not recorded; %s is not run\n", details.script);
        return nullptr;
    }
    const std::string install = platform::toUtf8(folder);
    const std::string script = install + details.script;
    const std::string output = install + details.output;
    const std::string log = install + details.log;
    // Each path goes between double quotes on one command line: a quote in it would hand the script other words.
    if (!fitsQuotedArgument(script) || !fitsQuotedArgument(output) || !fitsQuotedArgument(log)) {
        LOG_WARN("The installation folder %s cannot be handed to %s\n", install, details.script);
        return nullptr;
    }
    // An output left by an earlier run must never pass for the cluster's present state.
    if (!removePath(platform::fromUtf8(output), kRemoveAsFile | kRemoveMissingIsSuccess)) {
        LOG_WARN("Cannot remove the earlier %s; %s is not run\n", output, details.script);
        return nullptr;
    }
    // The script's own switches follow the -File path, since PowerShell hands everything behind
    // that path to the script as its arguments. The policy switch holds for this one process.
    std::string commandLine = "powershell.exe -ExecutionPolicy Bypass -File " + inQuotes(script);
    if (!serverSwitch.empty())
        commandLine += " " + serverSwitch;
    commandLine += std::string(" ") + details.outputSwitch + " " + inQuotes(output) + " " + details.logSwitch + " " +
                   inQuotes(log);
    std::string said;
    // A nonzero result ends here even if the script has already written part of its file, so
    // half-finished XML is not read.
    if (runPowershellCommand(platform::fromUtf8(commandLine), said) != 0)
        return nullptr;
    std::string text;
    readFileIntoString(platform::fromUtf8(output), text);
    if (text.empty())
        return nullptr;
    return std::unique_ptr<XmlCommand>(XmlCommand::create(text));
}

int32_t replicaState(const std::string& status)
{
    if (status == "ACTIVE")
        return kClusterNodeActive;
    return status == "FAILOVER" ? kClusterNodeFailover : kClusterNodeStateNotSet;
}

// Unlike in replicaState, an unknown or missing status counts as failed, so only "Mounted" and
// "Healthy" copies escape the log line in loadDagDatabases.
int32_t databaseCopyState(const std::string& status)
{
    if (status == "Mounted")
        return kClusterNodeActive;
    return status == "Healthy" ? kClusterNodeFailover : kClusterNodeFailed;
}

// The number of copies, 0 when the text is no whole number that fits.
int32_t copyCountOf(const std::string& text)
{
    int64_t copies = 0;
    // The number is held in 64 bits, so one too large for the result is caught before the cast:
    // "2147483648" gives 0, as does "-1", while "3" gives 3. loadDagDatabases skips a database
    // with 0 copies.
    if (!parseDecimal(text, copies) || copies < 0 || copies > std::numeric_limits<int32_t>::max())
        return 0;
    return static_cast<int32_t>(copies);
}

} // namespace

// Appends to hostedApplications_ and leaves the records already there in place. localNodeName_ has
// to be set before, since it becomes the server name that the script is asked about.
void WindowsCluster::loadAvailabilityGroups(WmiRequestor& requestor)
{
    // The script runs only on a cluster that has availability groups.
    std::shared_ptr<WmiEnumerator> groups = requestor.execQuery(MsClusterWmiNames::kQueryAvailabilityGroupResources);
    if (!groups || !groups->next(-1))
        return;
    std::vector<HostedApplication> records;
    getAvailabilityGroupDetails(records, localNodeName_);
    hostedApplications_.insert(hostedApplications_.end(), records.begin(), records.end());
}

// Adds one entry to records for each database and one for each group, and notes the group's
// instance and its active replica in groupInstances_ and groupPrimaries_. Nothing is added when
// the script gives no usable XML.
void WindowsCluster::getAvailabilityGroupDetails(std::vector<HostedApplication>& records, const std::string& serverName)
{
    // The server name goes on the command line without quotes: it must stay one word.
    if (!fitsBareArgument(serverName)) {
        LOG_WARN("The server name \"%s\" cannot be handed to %s\n", serverName, kAvailabilityGroupScript.script);
        return;
    }
    std::unique_ptr<XmlCommand> root = runClusterDetailScript(kAvailabilityGroupScript, "-serverName " + serverName);
    if (!root || root->name != "AvailabilityGroups")
        return;
    for (XmlCommand* group = root->firstChild; group; group = group->nextSibling) {
        if (group->name != "AvailabilityGroup")
            continue;
        const std::string groupName = group->getAttribute("name");
        const std::string instance = group->getAttribute("instanceName");
        // With server "NODE1", instance "DEFAULT" gives "NODE1" and instance "SQL2" gives
        // "NODE1\SQL2".
        const std::string instancePath = instance == "DEFAULT" ? serverName : serverName + "\\" + instance;
        groupInstances_[groupName] = instancePath;
        // Replicas and listener are gathered first and copied into the records after the walk, so
        // the lists may stand in any order within the group.
        std::vector<ApplicationNode> replicas;
        std::string listenerName;
        std::string listenerAddress;
        for (XmlCommand* list = group->firstChild; list; list = list->nextSibling) {
            for (XmlCommand* item = list->firstChild; item; item = item->nextSibling) {
                if (list->name == "Databases" && item->name == "Database") {
                    HostedApplication record;
                    record.type = "SQLServer";
                    record.kind = kSqlAvailabilityGroup;
                    record.name = instancePath;
                    record.databaseName = item->getAttribute("name");
                    record.groupName = groupName;
                    records.push_back(record);
                } else if (list->name == "Replicas" && item->name == "Replica") {
                    const std::string name = item->getAttribute("name");
                    const std::string status = item->getAttribute("status");
                    // A group without an active replica leaves groupPrimaries_ as it was.
                    if (status == "ACTIVE")
                        groupPrimaries_[groupName] = name;
                    replicas.push_back({name, replicaState(status), item->getAttribute("ip"), getHostType(name)});
                } else if (list->name == "Listeners" && item->name == "Listener") {
                    listenerName = item->getAttribute("name");
                    listenerAddress = item->getAttribute("ip");
                }
            }
        }
        // The group has a record of its own without a database name, so a group with no databases
        // still appears.
        HostedApplication groupRecord;
        groupRecord.type = "SQLServerAvailabilityGroup";
        groupRecord.kind = kSqlAvailabilityGroup;
        groupRecord.name = instancePath;
        groupRecord.groupName = groupName;
        records.push_back(groupRecord);
        // The list also holds groups read earlier, hence the name check. A group with two
        // databases and three replicas has three records here, and each gets the same three nodes
        // and the listener.
        for (HostedApplication& record : records) {
            if (record.groupName != groupName)
                continue;
            record.nodes = replicas;
            record.networkName = listenerName;
            record.ipAddress = listenerAddress;
        }
    }
}

// Needs nodes_ filled beforehand: with an empty list each replica would come out as "virtual". An
// empty string means that the host is one of the cluster's own nodes, matched by FQDN without
// regard to case.
std::string WindowsCluster::getHostType(const std::string& hostName) const
{
    for (const std::shared_ptr<ClusterNode>& node : nodes_)
        if (equalsNoCase(node->getFqdn(), hostName))
            return "";
    return "virtual";
}

// Copies only join databases that are already read, so "Databases" has to come before
// "DatabasesCopy" within a DAG.
void WindowsCluster::loadDagDatabases()
{
    std::unique_ptr<XmlCommand> root = runClusterDetailScript(kDagScript, "");
    if (!root)
        return;
    std::string computerName;
    platform::computerNameDnsFullyQualified(computerName);
    computerName = upperCased(computerName);
    for (XmlCommand* dag = root->firstChild; dag; dag = dag->nextSibling) {
        if (dag->name != "DAG")
            continue;
        const std::string dagName = dag->getAttribute("name");
        // A list per DAG keeps a copy from joining a database of the same name in another DAG.
        std::vector<HostedApplication> records;
        for (XmlCommand* list = dag->firstChild; list; list = list->nextSibling) {
            for (XmlCommand* item = list->firstChild; item; item = item->nextSibling) {
                if (item->name != "Database")
                    continue;
                if (list->name == "Databases") {
                    const int32_t copies = copyCountOf(item->getAttribute("copies"));
                    if (copies < 1)
                        continue;
                    HostedApplication record;
                    record.type = "Exchange";
                    record.kind = kExchangeDag;
                    record.name = item->getAttribute("name");
                    record.copyCount = copies;
                    record.dagName = dagName;
                    records.push_back(record);
                } else if (list->name == "DatabasesCopy") {
                    const std::string copy = item->getAttribute("copy");
                    // "DB1\MBX2" gives "DB1"; a text without a backslash is taken whole, since
                    // substr then runs to the end.
                    const std::string database = copy.substr(0, copy.find('\\'));
                    const std::string status = item->getAttribute("status");
                    const ApplicationNode node{upperCased(item->getAttribute("server")), databaseCopyState(status),
                                               item->getAttribute("ip"), ""};
                    // A copy whose database was skipped above for its copy count finds no record
                    // and is dropped.
                    for (HostedApplication& record : records)
                        if (record.name == database)
                            record.nodes.push_back(node);
                    if (node.state == kClusterNodeFailed)
                        LOG_INFO("App: %s is in %s state\n", database, status);
                }
            }
        }
        // The choice waits until the copies are attached, because reportsDagDatabase looks at
        // record.nodes.
        for (const HostedApplication& record : records)
            if (reportsDagDatabase(record, computerName))
                hostedApplications_.push_back(record);
    }
}

// Decides whether this computer lists the database: yes when several cluster nodes belong to it or
// no single server can be made out, otherwise only on the one server concerned. An empty
// computerName matches no server.
bool WindowsCluster::reportsDagDatabase(const HostedApplication& record, const std::string& computerName) const
{
    const NodeList clusterNodes = getApplicationNodes(record);
    if (clusterNodes.size() > 1)
        return true;
    if (clusterNodes.size() == 1)
        return !computerName.empty() && equalsNoCase(clusterNodes[0]->getFqdn(), computerName);
    // No cluster node was found, so the copies decide: with none or several the database is
    // reported everywhere, while a single copy on "MBX1" is reported only where computerName is
    // MBX1 in any letter case.
    if (record.nodes.size() != 1)
        return true;
    return !computerName.empty() && equalsNoCase(record.nodes[0].name, computerName);
}
