#include "hostagents/zurozira/cluster/testing/scripted_cluster_comm.h"

namespace cluster_testing {

namespace {

class ScriptedCall : public ClusterComm {
public:
    ScriptedCall(ScriptedClusterComm& script, const std::set<std::string>& hosts) : script_(script), hosts_(hosts) {}

    bool startTracking(const std::vector<ClusterTrackingRecord>& records, std::vector<ClusterReply>& replies) override
    {
        ScriptedClusterComm::Call call = begin("startTracking");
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

private:
    ScriptedClusterComm::Call begin(const char* name) const
    {
        ScriptedClusterComm::Call call;
        call.name = name;
        call.hosts = hosts_;
        return call;
    }

    bool answer(ScriptedClusterComm::Call call, std::vector<ClusterReply>& replies)
    {
        script_.calls.push_back(std::move(call));
        replies.clear();
        std::vector<std::string> nodes(hosts_.begin(), hosts_.end());
        if (hosts_.empty())
            nodes = script_.otherNodes;
        bool allAnswered = true;
        for (const std::string& node : nodes) {
            auto found = script_.statuses.find(node);
            int status = found == script_.statuses.end() ? 0 : found->second;
            replies.push_back({node, status});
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
    setClusterCommMaker([this](const std::set<std::string>& hosts) -> std::unique_ptr<ClusterComm> {
        return std::make_unique<ScriptedCall>(*this, hosts);
    });
}

ScriptedClusterComm::~ScriptedClusterComm() { setClusterCommMaker(nullptr); }

} // namespace cluster_testing
