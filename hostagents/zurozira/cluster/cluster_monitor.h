#pragma once
// The cluster monitor: on a node of a failover cluster, a thread that follows where the clustered SQL Server and
// virtual-machine resources run.

// Starts the monitor when the host belongs to a failover cluster; false (after logging why) when it does not run.
bool startClusterMonitor();
