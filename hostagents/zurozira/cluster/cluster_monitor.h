#pragma once
// The cluster monitor: on a node of a failover cluster, a thread that follows where the clustered SQL Server and
// virtual-machine resources run.
#include <string>

// Starts the monitor when the host belongs to a failover cluster; false (after logging why) when it does not run.
bool startClusterMonitor();

// The process-wide monitor, reached by those that reset or read what it recorded of the resources.
class WindowsClusterMonitor {
public:
    // The monitor while it runs; null otherwise. This agent carries no monitor yet, so it is always null.
    static WindowsClusterMonitor* getInstance();

    // Forgets the resource's recorded failovers (its earlier active nodes); true.
    bool resetResource(const std::string& name);
};
