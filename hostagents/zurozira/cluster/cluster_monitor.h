#pragma once
// The cluster monitor: on a node of a failover cluster, a thread that follows where the clustered SQL Server and
// virtual-machine resources run. Each time such a resource comes online it appends a line to the move log
// (config\ResourceState.txt), from which the nodes learn where an application ran since a given time; for each
// clustered application it keeps, in the state file (config\clusterState.txt), the node it was last active on here,
// the nodes before, and whether it failed over since.
//
// Nodes are compared by their name before the first ".", letter case ignored: the cluster names a node "NODE1" in
// its events and "NODE1.corp.example" in an application's node list. This host's node (the reference node) is the
// cluster picture's local node name.
#include "hostagents/zurozira/cluster/cluster_monitor_state.h"
#include "hostagents/zurozira/cluster/cluster_resource_moves.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class Cluster;
class WmiInstance;
class WmiRequestor;

// Starts the monitor when the host belongs to a failover cluster (true); false, after logging it, on other hosts.
bool startClusterMonitor();

class WindowsClusterMonitor {
public:
    // Reads the state file, reconciles it with the cluster's applications and writes it back, on the calling thread.
    WindowsClusterMonitor(const Cluster& cluster, const std::string& referenceNode);
    // Stops the thread when this object started it.
    ~WindowsClusterMonitor();
    WindowsClusterMonitor(const WindowsClusterMonitor&) = delete;
    WindowsClusterMonitor& operator=(const WindowsClusterMonitor&) = delete;

    // The process-wide monitor once startClusterMonitor made it; null on a host outside a cluster. It lives until
    // the process exits.
    static WindowsClusterMonitor* getInstance();

    // Starts the thread that watches the resources' state changes (once).
    void start();
    // Makes the thread end at its next look (within a second) and waits for it; it is not started again. The agent
    // stops its own as it shuts down, so that the thread never outlives what it uses.
    void stop();
    // Whether the thread has started (it stays set after the thread ended).
    bool isRunning() const { return running_; }

    // Forgets the application's failovers: its earlier nodes go, its active node becomes this node. True.
    bool resetResource(const std::string& name);
    // The nodes on which the application (ResourceInfo::matches) of that type came online at or after `since` (a
    // FILETIME), and the one it was online on at `since`.
    std::set<std::string> findResourceHosts(int32_t type, const std::string& name, uint64_t since);
    // Drops the application's observations that are older than its newest one before `cutoff` (a FILETIME).
    void pruneOldResourceMoves(int32_t type, const std::string& name, uint64_t cutoff);

    // The steps of the thread, reachable by tests.
    // Fills info from the resource of that name, read on `requestor`; false after logging why not.
    bool lookUpResource(WmiRequestor& requestor, const std::string& name, ResourceInfo& info);
    void handleStateChange(const WmiInstance& event, ResourceInfo& info);
    // Ends change tracking of the files of the host's applications behind the clustered application's name.
    void stopChangeTracking(const std::string& name);
    void recordResourceMove(const ResourceInfo& info);

    std::vector<MonitoredResource> getResources() const;
    const std::string& stateFilePath() const { return stateFilePath_; }
    const std::string& movesFilePath() const { return movesFilePath_; }

private:
    void run();
    // The probing connection, opened again when it is older than 15 minutes; false when the monitor stops meanwhile.
    bool renewProbe(std::unique_ptr<WmiRequestor>& probe, int64_t& lastProbe);
    void reconcile(const Cluster& cluster);
    // Called with recordsMutex_ held. Not when the state file could not be read.
    void saveState();
    MonitoredResource* findRecord(const std::string& name);
    bool isReferenceNode(const std::string& node) const;
    // The move log's lines without their line ends; false when it cannot be read. Called with movesMutex_ held.
    bool readMoves(std::vector<std::string>& lines);

    const std::string referenceNode_;
    std::string stateFilePath_;
    std::string movesFilePath_;
    // The records and the state file change together: the thread and the backups' resets both rewrite it.
    mutable std::mutex recordsMutex_;
    std::vector<MonitoredResource> resources_;
    // The state file exists but could not be read: it is left as it is.
    bool stateUnreadable_ = false;
    // Every access to the move log.
    std::mutex movesMutex_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};
