/*
 * Replaces the cluster communication with a script held by the test. The script registers a maker,
 * which builds a ScriptedCall for each set of hosts asked for. Each method of that object fills in
 * a Call with its arguments and passes it to answer, which records it and makes one reply per
 * addressed node from the scripted statuses. The two queries then add node names or bitmaps to the
 * successful replies.
 */
#include "hostagents/zurozira/cluster/testing/scripted_cluster_comm.h"

namespace cluster_testing {

namespace {

class ScriptedCall : public ClusterComm {
public:
    // The script is held by reference and must outlive the call object; the hosts are copied.
    ScriptedCall(ScriptedClusterComm& script, const std::set<std::string>& hosts) : script_(script), hosts_(hosts) {}

    bool startTracking(const std::vector<ClusterTrackingRecord>& records, std::vector<ClusterReply>& replies) override
    {
        ScriptedClusterComm::Call call = begin("startTracking");
        // The names are also listed in files, so a test can check the files of a start in the same
        // way as those of a stop.
        for (const ClusterTrackingRecord& record : records)
            call.files.push_back(record.fileName);
        call.records = records;
        return answer(std::move(call), replies);
    }
    bool stopTracking(const std::vector<std::string>& files, std::vector<ClusterReply>& replies) override
    {
        ScriptedClusterComm::Call call = begin("stopTracking");
        call.files = files;
        return answer(std::move(call), replies);
    }
    bool deleteBitmap(const std::vector<std::string>& files, int mode, std::vector<ClusterReply>& replies) override
    {
        ScriptedClusterComm::Call call = begin("deleteBitmap");
        call.files = files;
        call.mode = mode;
        return answer(std::move(call), replies);
    }
    bool findWhereResourceRan(int type, const std::string& resource, uint64_t since,
                              std::vector<ClusterNodesReply>& replies) override
    {
        ScriptedClusterComm::Call call = begin("findWhereResourceRan");
        call.type = type;
        call.resource = resource;
        call.time = since;
        // The replies must exist before they can be filled, and answer creates them. A node with a
        // non-zero status keeps an empty list.
        const bool all = answer(std::move(call), replies);
        for (ClusterNodesReply& reply : replies)
            if (reply.status == 0)
                reply.nodes = script_.ranOn[resource][reply.node];
        // An unset resource or node reads as an empty set; the lookup adds that empty entry to
        // ranOn.
        return all;
    }
    bool syncBitmaps(std::vector<ClusterReply>& replies) override { return answer(begin("syncBitmaps"), replies); }
    bool getOldestBitmap(const std::vector<std::string>& files, std::vector<ClusterBitmapsReply>& replies) override
    {
        ScriptedClusterComm::Call call = begin("getOldestBitmap");
        call.files = files;
        const bool all = answer(std::move(call), replies);
        for (ClusterBitmapsReply& reply : replies) {
            if (reply.status != 0)
                continue;
            auto found = script_.bitmaps.find(reply.node);
            // A scripted list is given back as it stands, whatever number of files was asked for.
            // Without one, two files give two empty texts.
            reply.bitmaps = found == script_.bitmaps.end() ? std::vector<std::string>(files.size()) : found->second;
        }
        return all;
    }
    bool pruneTracking(int type, const std::string& resource, uint64_t cutoff,
                       std::vector<ClusterReply>& replies) override
    {
        ScriptedClusterComm::Call call = begin("pruneTracking");
        call.type = type;
        call.resource = resource;
        call.time = cutoff;
        return answer(std::move(call), replies);
    }

private:
    ScriptedClusterComm::Call begin(const char* name) const
    {
        ScriptedClusterComm::Call call;
        call.name = name;
        call.hosts = hosts_;
        return call;
    }

    // Shared by all the calls: it needs no more of the reply type than a node and a status. The
    // result is true if no addressed node has a non-zero status, which includes the case of no
    // nodes at all.
    template <typename Reply>
    bool answer(ScriptedClusterComm::Call call, std::vector<Reply>& replies)
    {
        // Recorded before the statuses are looked at, so calls that fail are in the journal as
        // well.
        script_.calls.push_back(std::move(call));
        replies.clear();
        // Replies follow the sorted order of the set, or the order of otherNodes when no host is
        // named.
        std::vector<std::string> nodes(hosts_.begin(), hosts_.end());
        if (hosts_.empty())
            nodes = script_.otherNodes;
        bool allAnswered = true;
        for (const std::string& node : nodes) {
            auto found = script_.statuses.find(node);
            int status = found == script_.statuses.end() ? 0 : found->second;
            Reply reply;
            reply.node = node;
            reply.status = status;
            replies.push_back(reply);
            // One failing node does not stop the loop: with statuses 0, 5, 0 there are three
            // replies and the result is false.
            allAnswered = allAnswered && status == 0;
        }
        return allAnswered;
    }

    ScriptedClusterComm& script_;
    std::set<std::string> hosts_;
};

} // namespace

ScriptedClusterComm::ScriptedClusterComm()
{
    // The maker keeps a pointer to this object, so it has to be removed in the destructor, and
    // copying the script is ruled out.
    setClusterCommMaker([this](const std::set<std::string>& hosts) -> std::unique_ptr<ClusterComm> {
        return std::make_unique<ScriptedCall>(*this, hosts);
    });
}

ScriptedClusterComm::~ScriptedClusterComm() { setClusterCommMaker(nullptr); }

// Returns copies, so the result stays valid while further calls are recorded.
std::vector<ScriptedClusterComm::Call> ScriptedClusterComm::callsNamed(const std::string& name) const
{
    std::vector<Call> named;
    for (const Call& call : calls)
        if (call.name == name)
            named.push_back(call);
    return named;
}

} // namespace cluster_testing
