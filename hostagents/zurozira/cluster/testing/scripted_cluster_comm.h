#pragma once
// Cluster calls for tests: while the script lives, every call made through createClusterComm is recorded with its
// addressed nodes and its files, and each addressed node answers the status the script gives it (0 unless set).
// A call that names no nodes goes to otherNodes. A node that answers 0 names the nodes ranOn gives it for the
// resource, and the bitmaps that bitmaps gives it (without an entry, one empty text per file).
#include "hostagents/zurozira/cluster/cluster_comm.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace cluster_testing {

class ScriptedClusterComm {
public:
    struct Call {
        // "startTracking", "stopTracking", "deleteBitmap", "findWhereResourceRan", "syncBitmaps",
        // "getOldestBitmap" or "pruneTracking"
        std::string name;
        std::set<std::string> hosts; // as addressed (empty: the other nodes)
        std::vector<std::string> files;
        std::vector<ClusterTrackingRecord> records;
        int mode = 0;
        // Where a resource ran, and the pruning of that history: the resource's type and path, and the time.
        int type = 0;
        std::string resource;
        uint64_t time = 0;
    };

    // The calls of that name, in order.
    std::vector<Call> callsNamed(const std::string& name) const;

    ScriptedClusterComm();
    ~ScriptedClusterComm();
    ScriptedClusterComm(const ScriptedClusterComm&) = delete;
    ScriptedClusterComm& operator=(const ScriptedClusterComm&) = delete;

    std::vector<std::string> otherNodes;
    std::map<std::string, int> statuses;
    // Resource path -> node -> the nodes that node says the resource ran on.
    std::map<std::string, std::map<std::string, std::set<std::string>>> ranOn;
    // Node -> the bitmap texts it answers to any bitmap request.
    std::map<std::string, std::vector<std::string>> bitmaps;
    std::vector<Call> calls;
};

} // namespace cluster_testing
