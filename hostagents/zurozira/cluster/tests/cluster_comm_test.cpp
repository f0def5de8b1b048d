#include "hostagents/zurozira/cluster/cluster_comm.h"

#include "hostagents/platform/computer_name.h"
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/cluster/testing/fixed_cluster.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

class ClusterCommTest : public ::testing::Test {
protected:
    void TearDown() override { Cluster::setInstance(nullptr); }

    void becomeNode()
    {
        std::filesystem::create_directories(root_.path() / "cluster");
        std::ofstream(root_.path() / "cluster" / "cluster.conf") << "name=CL01\n";
    }

    core_testing::TempPlatformRoot root_{"cluster-comm"};
    core_testing::LogCapture log_;
};

// Every call of the build's own cluster calls, run against the given hosts: each call's replies as node and status.
std::vector<std::vector<ClusterReply>> callAll(const std::set<std::string>& hosts, std::vector<bool>& answers)
{
    std::vector<std::vector<ClusterReply>> replies(7);
    std::vector<ClusterNodesReply> nodes;
    std::vector<ClusterBitmapsReply> bitmaps;
    std::unique_ptr<ClusterComm> call = createClusterComm(hosts);
    answers = {call->startTracking({ClusterTrackingRecord()}, replies[0]),
               call->stopTracking({"E:\\sql\\db.mdf"}, replies[1]),
               call->deleteBitmap({"E:\\sql\\db.mdf"}, 0, replies[2]),
               call->syncBitmaps(replies[3]),
               call->pruneTracking(ClusterComm::kSqlServerResource, "SQL01\\INST", 1, replies[4]),
               call->findWhereResourceRan(ClusterComm::kVirtualMachineResource, "vm1", 1, nodes),
               call->getOldestBitmap({"E:\\sql\\db.mdf"}, bitmaps)};
    for (const ClusterNodesReply& reply : nodes) {
        EXPECT_TRUE(reply.nodes.empty());
        replies[5].push_back(reply);
    }
    for (const ClusterBitmapsReply& reply : bitmaps) {
        EXPECT_TRUE(reply.bitmaps.empty());
        replies[6].push_back(reply);
    }
    return replies;
}

TEST_F(ClusterCommTest, OnANodeEveryAddressedNodeFailsWithAWarning)
{
    becomeNode();
    std::string self;
    platform::computerNameDnsFullyQualified(self);
    Cluster::setInstance(std::make_shared<cluster_testing::FixedCluster>(
        "CL01", "cl01", "10.0.0.1",
        Cluster::NodeList{cluster_testing::fixedNode(self, self, std::vector<std::string>()),
                          cluster_testing::fixedNode("node2", "node2.corp.example", std::vector<std::string>())}));
    struct Case {
        std::set<std::string> hosts;
        std::vector<std::string> nodes;
    } cases[] = {
        {{"node1", "node3"}, {"node1", "node3"}},
        // None named: the cluster's other nodes.
        {{}, {"node2"}},
    };
    for (const Case& c : cases) {
        std::vector<bool> answers;
        for (const std::vector<ClusterReply>& replies : callAll(c.hosts, answers)) {
            std::vector<std::string> nodes;
            for (const ClusterReply& reply : replies) {
                nodes.push_back(reply.node);
                EXPECT_NE(reply.status, 0);
            }
            EXPECT_EQ(nodes, c.nodes);
        }
        EXPECT_EQ(answers, std::vector<bool>(7, false));
    }
    EXPECT_NE(log_.text().find("WARN"), std::string::npos);
    EXPECT_NE(log_.text().find("not available in this build"), std::string::npos);
}

TEST_F(ClusterCommTest, OffAClusterNothingIsAnswered)
{
    std::vector<bool> answers;
    for (const std::vector<ClusterReply>& replies : callAll({"node1"}, answers))
        EXPECT_TRUE(replies.empty());
    EXPECT_EQ(answers, std::vector<bool>(7, false));
}

TEST_F(ClusterCommTest, StatusTexts)
{
    EXPECT_EQ(ClusterComm::getStatusText(0), "success");
    EXPECT_EQ(ClusterComm::getStatusText(ClusterComm::kProtocolNotSupported),
              "connector-to-connector protocol not supported");
    EXPECT_FALSE(ClusterComm::getStatusText(ClusterComm::kNotAvailable).empty());
}

} // namespace
