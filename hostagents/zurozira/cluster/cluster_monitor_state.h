#pragma once
// The cluster monitor's state file (clusterState.txt): for each clustered application, the node it was last seen
// active on, the nodes it was active on before, and whether it went offline since. Lines end in CR LF:
//   Service Name: <name>
//   Failover State: True|False
//   Active Node: <node>                 (written also when empty)
//   Previous Active Nodes: <node>       (one line per earlier node, oldest first)
//   End Of Record
#include <string>
#include <vector>

struct MonitoredResource {
    std::string name;
    bool failoverState = false;
    std::string activeNode;
    std::vector<std::string> previousActiveNodes;
};

std::string formatMonitoredResources(const std::vector<MonitoredResource>& records);
// The records of a state file's text, in file order. Prefixes are compared exactly; a failover value counts as true
// when it begins with "True"; an "Active Node: " line with nothing after the prefix leaves the node as it was;
// other lines are skipped, and a record that no "End Of Record" closes is dropped.
std::vector<MonitoredResource> parseMonitoredResources(const std::string& text);

// The lines of a text file whose lines end in CR LF (or LF alone), without their ends.
std::vector<std::string> textFileLines(const std::string& text);
