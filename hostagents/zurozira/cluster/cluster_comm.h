#pragma once
// Calls between the agents on the nodes of the host's failover cluster. A caller names a function and gives one or
// more input sets; the call goes to every selected node in turn, each over a connection of its own to the peer
// agent's port (the caller's own node runs the function directly), and comes back as one record per node: its name,
// a status and the output pairs. The receiving agent answers with dispatch.
//
// The change-tracking functions run on the node's activity-monitor client, which lives above this library: the
// start-up installs them with registerRemoteCallFunction, and the transport between the nodes (mutual TLS) with
// setRemoteCallTransport. Without a transport every remote node is recorded as not connected (status 6).
#include <cstdint>
#include <functional>
#include <map>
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
    // What names the volume on every node (the tracker's getVolumeSignature); empty when unknown.
    std::string volumeSignature;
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

// One input set of a call: attribute name -> value.
using RemoteCallInputs = std::map<std::string, std::string>;

// One node's outcome of a call.
struct RemoteCallResult {
    std::string nodeName;
    int32_t status = 1;
    std::map<std::string, std::string> outputs;
};

struct NodeNameLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

class ClusterComm {
public:
    static constexpr int kSucceeded = 0;
    static constexpr int kNotCalled = 1;
    static constexpr int kUnspecifiedError = 2;
    static constexpr int kVersionMismatch = 3;
    // The node's connector does not speak the same connector-to-connector protocol.
    static constexpr int kProtocolNotSupported = kVersionMismatch;
    static constexpr int kNotImplemented = 4;
    static constexpr int kFunctionNotFound = 5;
    static constexpr int kConnectFailed = 6;
    static constexpr int kSendFailed = 7;
    static constexpr int kReceiveFailed = 8;
    static constexpr int kStartTrackingFailed = 9;
    static constexpr int kStopTrackingFailed = 10;
    static constexpr int kDeleteBitmapFailed = 11;
    static constexpr int kNotInCluster = 12;
    static constexpr int kOneInputSetOnly = 13;
    static constexpr int kNoBitmap = 14;
    static constexpr int kStartTrackingPartly = 15;
    static constexpr int kStopTrackingPartly = 16;
    static constexpr int kDeleteBitmapPartly = 17;
    // What the backup records for a node it did not hear from (RPC_S_SERVER_UNAVAILABLE).
    static constexpr int kNotAvailable = 1722;
    // Resource types of the calls about where a resource ran.
    static constexpr int kVirtualMachineResource = 0;
    static constexpr int kSqlServerResource = 1;

    virtual ~ClusterComm() = default;

    virtual bool isSupported() { return false; }
    // The call's candidate nodes: node name (upper case) -> address.
    virtual void getNodes(std::map<std::string, std::string>& nodes);
    virtual std::string getLocalNodeName();
    // Runs the named function on this node; false when there is none of that name.
    virtual bool handleCall(const std::string& function, const std::vector<RemoteCallInputs>& inputs,
                            RemoteCallResult& result);

    // The caller's own node stays among the targets.
    bool includeLocal = true;
    // Only the nodes of nodeFilter are called.
    bool restrictToNodes = false;
    std::set<std::string, NodeNameLess> nodeFilter;

    // Clears results, then one record per target node, in node-name order.
    void makeRemoteCall(const std::string& function, const std::vector<RemoteCallInputs>& inputs,
                        std::vector<RemoteCallResult>& results);
    // Runs the request (a whole "remote-call-start" document) on this node; the reply document to send back.
    std::string dispatch(const std::string& request);
    void selectNodes(std::map<std::string, std::string>& nodes);
    bool isLocalNode(const std::string& name);

    // The outgoing calls: each answers true only when every record has status 0 (also when there is none);
    // replies holds one entry per record.
    virtual bool startTracking(const std::vector<ClusterTrackingRecord>& records, std::vector<ClusterReply>& replies);
    virtual bool stopTracking(const std::vector<std::string>& files, std::vector<ClusterReply>& replies);
    // mode 0: every bitmap of each file but the newest; 1: the newest (a file with one bitmap stops being tracked).
    virtual bool deleteBitmap(const std::vector<std::string>& files, int mode, std::vector<ClusterReply>& replies);
    // On which nodes the resource (kSqlServerResource: a SQL Server instance's path, kVirtualMachineResource: a
    // virtual machine's) ran since the time (a FILETIME).
    virtual bool findWhereResourceRan(int type, const std::string& resource, uint64_t since,
                                      std::vector<ClusterNodesReply>& replies);
    virtual bool syncBitmaps(std::vector<ClusterReply>& replies);
    // The oldest bitmap each node keeps of each file (UTF-8 names), as compressToBase64's text.
    virtual bool getOldestBitmap(const std::vector<std::string>& files, std::vector<ClusterBitmapsReply>& replies);
    // Drops the nodes' history of where the resource ran before the cut-off (a FILETIME).
    virtual bool pruneTracking(int type, const std::string& resource, uint64_t cutoff,
                               std::vector<ClusterReply>& replies);

    static std::string getStatusText(int status);

private:
    bool callForStatus(const std::string& function, const std::vector<RemoteCallInputs>& inputs,
                       std::vector<ClusterReply>& replies);
};

// A node's own function: fills the result's status and outputs.
using RemoteCallFunction =
    std::function<void(const std::vector<RemoteCallInputs>& inputs, RemoteCallResult& result)>;
// Installs (or, empty, removes) the function of that name on this node; "find-hosts" and "prune-tracking" and
// their virtual-machine names are built in.
void registerRemoteCallFunction(const std::string& name, RemoteCallFunction function);
// An input value; empty when the set lacks the name.
std::string getInputValue(const RemoteCallInputs& inputs, const std::string& name);
// A value that is wholly a decimal number of the target's range (signed: an optional sign); false otherwise.
bool readRemoteCallNumber(const std::string& text, uint64_t& value);
bool readRemoteCallNumber(const std::string& text, uint32_t& value);
bool readRemoteCallNumber(const std::string& text, int32_t& value);

// Carries one request to one node and brings its reply back: kSucceeded, kConnectFailed (also for a peer that
// could not be verified), kSendFailed or kReceiveFailed.
class RemoteCallTransport {
public:
    virtual ~RemoteCallTransport() = default;
    virtual int exchange(const std::string& node, const std::string& address, uint16_t port,
                         const std::string& request, std::string& reply) = 0;
};
void setRemoteCallTransport(std::shared_ptr<RemoteCallTransport> transport);
// Where a request finds the calling thread's job name (the session's, which lives above this library).
void setRemoteCallJobNameSource(std::function<std::string()> source);

// A call addressed to those nodes (names compared by their first label, ignoring case), or with none named to every
// node of the cluster; this node is among them only with includeLocal.
std::unique_ptr<ClusterComm> createClusterComm(const std::set<std::string>& hosts, bool includeLocal = false);

// Replaces how calls are made (empty: the build's own). For tests.
using ClusterCommMaker = std::function<std::unique_ptr<ClusterComm>(const std::set<std::string>& hosts)>;
void setClusterCommMaker(ClusterCommMaker maker);
