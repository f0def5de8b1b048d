#pragma once
// Calls to the agents on the other nodes of the host's failover cluster: change tracking of files that the
// cluster's applications keep on shared disks, so that whichever node owns an application next can hand out the
// changes made while another node owned it. A call goes either to the nodes named when it is made, or to every
// other node of the cluster; each answering node gives a status.
//
// The transport between nodes is not in this build: on a cluster node every addressed node answers
// kNotAvailable (logged at WARN), so nothing is taken as tracked elsewhere.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

// What another node needs to track a file as this node does.
struct ClusterTrackingRecord {
    std::string fileName;
    std::string volumeGuid; // the volume's GUID as its text, "{...}"
    uint64_t fileId = 0;
    uint64_t fileSize = 0;
    uint32_t blockSize = 0;
    std::string volumeName; // the volume's GUID name, "\\?\Volume{...}"
};

// One node's answer.
struct ClusterReply {
    std::string node;
    int status = 0;
};

// A node's answer to where a resource ran: the nodes it names (none unless the status is 0).
struct ClusterNodesReply : ClusterReply {
    std::set<std::string> nodes;
};

// A node's answer to a bitmap request: one bitmap text per requested file, in request order, empty where the node
// has none (no entries unless the status is 0).
struct ClusterBitmapsReply : ClusterReply {
    std::vector<std::string> bitmaps;
};

class ClusterComm {
public:
    // The node's connector does not speak the same connector-to-connector protocol.
    static constexpr int kProtocolNotSupported = 3;
    // The node could not be reached (RPC_S_SERVER_UNAVAILABLE).
    static constexpr int kNotAvailable = 1722;
    // Resource types of the calls about where a resource ran.
    static constexpr int kVirtualMachineResource = 0;
    static constexpr int kSqlServerResource = 1;

    virtual ~ClusterComm() = default;

    // Each call answers true only when every addressed node answered 0; replies holds one entry per node.
    virtual bool startTracking(const std::vector<ClusterTrackingRecord>& records,
                               std::vector<ClusterReply>& replies) = 0;
    virtual bool stopTracking(const std::vector<std::string>& files, std::vector<ClusterReply>& replies) = 0;
    // mode 0: every bitmap of each file but the newest; 1: the newest (a file with one bitmap stops being tracked).
    virtual bool deleteBitmap(const std::vector<std::string>& files, int mode, std::vector<ClusterReply>& replies) = 0;
    // On which nodes the resource (kSqlServerResource: a SQL Server instance's path, kVirtualMachineResource: a
    // virtual machine's) ran since the time (a FILETIME); false when not every node answered.
    virtual bool findWhereResourceRan(int type, const std::string& resource, uint64_t since,
                                      std::vector<ClusterNodesReply>& replies) = 0;
    // Makes the nodes bring their bitmaps up to date; false when a node failed.
    virtual bool syncBitmaps(std::vector<ClusterReply>& replies) = 0;
    // The oldest bitmap each node keeps of each file (UTF-8 names), as compressToBase64's text.
    virtual bool getOldestBitmap(const std::vector<std::string>& files, std::vector<ClusterBitmapsReply>& replies) = 0;
    // Drops the nodes' history of where the resource ran before the cut-off (a FILETIME).
    virtual bool pruneTracking(int type, const std::string& resource, uint64_t cutoff,
                               std::vector<ClusterReply>& replies) = 0;

    static std::string getStatusText(int status);
};

// A call addressed to those nodes, or with none named to the cluster's other nodes.
std::unique_ptr<ClusterComm> createClusterComm(const std::set<std::string>& hosts);

// Replaces how calls are made (empty: the build's own). For tests.
using ClusterCommMaker = std::function<std::unique_ptr<ClusterComm>(const std::set<std::string>& hosts)>;
void setClusterCommMaker(ClusterCommMaker maker);
