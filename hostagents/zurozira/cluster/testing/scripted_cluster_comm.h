#pragma once
// Cluster calls for tests: while the script lives, every call made through createClusterComm is recorded with its
// addressed nodes and its files, and each addressed node answers the status the script gives it (0 unless set).
// A call that names no nodes goes to otherNodes.
#include "hostagents/zurozira/cluster/cluster_comm.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace cluster_testing {

class ScriptedClusterComm {
public:
    struct Call {
        std::string name;            // "startTracking", "stopTracking" or "deleteBitmap"
        std::set<std::string> hosts; // as addressed (empty: the other nodes)
        std::vector<std::string> files;
        std::vector<ClusterTrackingRecord> records;
        int mode = 0;
    };

    ScriptedClusterComm();
    ~ScriptedClusterComm();
    ScriptedClusterComm(const ScriptedClusterComm&) = delete;
    ScriptedClusterComm& operator=(const ScriptedClusterComm&) = delete;

    std::vector<std::string> otherNodes;
    std::map<std::string, int> statuses;
    std::vector<Call> calls;
};

} // namespace cluster_testing
