/*
 * Exercises calls between cluster nodes without a network: a scripted transport feeds a request
 * straight back into the dispatch of this same process. The fixture installs a fixed cluster, the
 * transport and an "echo" handler, all process-wide, and takes them out after the test. Caller
 * tests compare the requests carried, the inputs the handler saw and the results per node.
 * Dispatch tests pass request text in directly and read the XML reply and the log.
 */
#include "hostagents/zurozira/cluster/cluster_comm.h"

#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/cluster/testing/fixed_cluster.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Hands each request to the node's own dispatch, as the peer agent would, unless the node is scripted to fail or to
// answer a fixed text. Records every request it carried.
class LoopbackTransport : public RemoteCallTransport {
public:
    // Three outcomes in order of precedence: a scripted failure, then a scripted text, then real
    // dispatch. A failure returns its code and leaves reply as the caller passed it, so an entry
    // in failures hides one in answers for the same node.
    int exchange(const std::string& node, const std::string& address, uint16_t, const std::string& request,
                 std::string& reply) override
    {
        calls.push_back({node, address, request});
        if (failures.count(node))
            return failures[node];
        if (answers.count(node)) {
            reply = answers[node];
            return 0;
        }
        // A second ClusterComm in this process shares the registered handlers, so the fixture's
        // echo runs for the peers as it does for the local node.
        ClusterComm peer;
        reply = peer.dispatch(request);
        return 0;
    }

    struct Call {
        std::string node, address, request;
    };
    std::vector<Call> calls;
    // Both maps are keyed by the node name as makeRemoteCall passes it, in upper case: "NODE2",
    // although the fixture builds the node as "node2".
    std::map<std::string, int> failures;
    std::map<std::string, std::string> answers;
};

class ClusterCommTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto cluster = std::make_shared<cluster_testing::FixedCluster>(
            "CL01", "cl01", "10.0.0.1",
            Cluster::NodeList{
                cluster_testing::fixedNode("node1", "node1.corp", {"10.0.0.1", "10.0.0.11"}),
                cluster_testing::fixedNode("node2", "node2.corp", {"10.0.0.12"}),
                cluster_testing::fixedNode("node3", "node3.corp", {"10.0.0.13"}),
                // Only the cluster's own address: never called.
                cluster_testing::fixedNode("node4", "node4.corp", {"10.0.0.1"}),
            });
        cluster->setLocalNodeName("NODE1");
        Cluster::setInstance(cluster);
        setRemoteCallTransport(transport_);
        // The handler captures this, so it has to be unregistered before the fixture object goes
        // away. Its answer is the number of input sets that arrived.
        registerRemoteCallFunction("echo", [this](const std::vector<RemoteCallInputs>& inputs, RemoteCallResult& r) {
            handled_.push_back(inputs);
            r.status = 0;
            r.outputs["seen"] = std::to_string(inputs.size());
        });
    }
    // Undoes the process-wide settings, including the job name source that a single test sets:
    // left behind, it would put a jobname attribute into the exact request texts compared
    // elsewhere.
    void TearDown() override
    {
        registerRemoteCallFunction("echo", nullptr);
        setRemoteCallTransport(nullptr);
        setRemoteCallJobNameSource(nullptr);
        Cluster::setInstance(nullptr);
    }

    core_testing::TempPlatformRoot root_{"cluster-comm"};
    core_testing::LogCapture log_;
    std::shared_ptr<LoopbackTransport> transport_ = std::make_shared<LoopbackTransport>();
    // The inputs of every call of "echo" on this process: the local node's and the loopback peers'.
    std::vector<std::vector<RemoteCallInputs>> handled_;
};

TEST_F(ClusterCommTest, TheRequestTravelsOnOneLineWithTheSetsReversedWhileTheLocalCallKeepsTheirOrder)
{
    ClusterComm comm;
    std::vector<RemoteCallResult> results;
    comm.restrictToNodes = true;
    comm.nodeFilter = {"node2"};
    comm.makeRemoteCall("delete-bitmap", {{{"filename", "f"}, {"index", "3"}}}, results);
    ASSERT_EQ(transport_->calls.size(), 1u);
    EXPECT_EQ(transport_->calls[0].request,
              "<remote-call-start function=\"delete-bitmap\" version=\"2\"><input filename=\"f\" index=\"3\"/>"
              "</remote-call-start>");
    EXPECT_EQ(transport_->calls[0].address, "10.0.0.12");

    transport_->calls.clear();
    // The filter accepts a short or a full host name in either case: "node1" selects NODE1 and
    // "NODE2.corp" selects NODE2.
    comm.nodeFilter = {"node1", "NODE2.corp"};
    setRemoteCallJobNameSource([] { return std::string("job-9"); });
    // "empty" has an empty value and is missing from the request text, so the peer's set for "a"
    // has no such key.
    comm.makeRemoteCall("echo", {{{"filename", "a"}, {"empty", ""}}, {{"filename", "b"}}}, results);
    ASSERT_EQ(transport_->calls.size(), 1u);
    EXPECT_EQ(transport_->calls[0].request,
              "<remote-call-start function=\"echo\" jobname=\"job-9\" version=\"2\"><input filename=\"b\"/>"
              "<input filename=\"a\"/></remote-call-start>");
    // NODE1 is this node, called first and directly; NODE2 reads the sets in the order they travelled.
    ASSERT_EQ(handled_.size(), 2u);
    ASSERT_EQ(handled_[0].size(), 2u);
    EXPECT_EQ(handled_[0][0].at("filename"), "a");
    EXPECT_EQ(handled_[0][1].at("filename"), "b");
    EXPECT_EQ(handled_[1][0].at("filename"), "b");
    EXPECT_EQ(handled_[1][1].count("empty"), 0u);
    // Results keep the order of the calls, local node first. The name is that of the node called:
    // the loopback peer dispatches in NODE1's process, yet the record says NODE2.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].nodeName, "NODE1");
    EXPECT_EQ(results[0].outputs.at("seen"), "2");
    EXPECT_EQ(results[1].nodeName, "NODE2");
    EXPECT_EQ(results[1].status, 0);
    EXPECT_EQ(results[1].outputs.at("seen"), "2");
}

TEST_F(ClusterCommTest, EachNodeGetsItsOwnOutcomeAndOneFailureDoesNotStopTheNext)
{
    // A transport failure ends as 6 or 7. A status that is no number or too large for an int gives
    // 8, a reply without a status or without XML gives 1, and a readable status such as 16 is
    // passed through.
    struct Case {
        const char* name;
        int failure;        // what the transport answers for NODE2 (0: the reply below)
        const char* reply;  // NODE2's reply text
        int status;         // NODE2's record
    } cases[] = {
        {"down", ClusterComm::kConnectFailed, "", 6},
        {"send failed", ClusterComm::kSendFailed, "", 7},
        {"status no number", 0, "<remote-call-finish status=\"zero\"/>", 8},
        {"status too large", 0, "<remote-call-finish status=\"99999999999\"/>", 8},
        {"no status", 0, "<remote-call-finish/>", 1},
        {"not xml", 0, "garbage", 1},
        {"status 16", 0, "<remote-call-finish status=\"16\"><output/></remote-call-finish>", 16},
    };
    for (const Case& c : cases) {
        // The transport lives for the whole test; a failure left from "down" would be returned
        // before the reply text of a later case is looked at.
        transport_->calls.clear();
        transport_->failures.clear();
        transport_->answers.clear();
        if (c.failure)
            transport_->failures["NODE2"] = c.failure;
        else
            transport_->answers["NODE2"] = c.reply;
        ClusterComm comm;
        // With the local node out, the results are NODE2 and NODE3. NODE3 is unscripted and
        // dispatches echo, so its status 0 proves that the loop went on after NODE2.
        comm.includeLocal = false;
        std::vector<RemoteCallResult> results;
        comm.makeRemoteCall("echo", {{{"x", "1"}}}, results);
        ASSERT_EQ(results.size(), 2u) << c.name;
        EXPECT_EQ(results[0].nodeName, "NODE2");
        EXPECT_EQ(results[0].status, c.status) << c.name;
        EXPECT_EQ(results[1].nodeName, "NODE3");
        EXPECT_EQ(results[1].status, 0) << c.name;
        EXPECT_EQ(transport_->calls.size(), 2u) << c.name;
    }
}

TEST_F(ClusterCommTest, WithoutATransportOrACLusterNodesAreNotCalled)
{
    setRemoteCallTransport(nullptr);
    std::vector<ClusterReply> replies;
    EXPECT_FALSE(createClusterComm({})->stopTracking({"f"}, replies));
    // No transport counts as a failed connection to a node: NODE2 and NODE3 get a reply each, and
    // the call as a whole returns false.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].status, ClusterComm::kConnectFailed);

    Cluster::setInstance(nullptr);
    // replies still holds the two entries of the call above, so an empty vector shows that it is
    // reset. With no node to ask there is no failure, hence true.
    EXPECT_TRUE(createClusterComm({})->stopTracking({"f"}, replies));
    EXPECT_TRUE(replies.empty());
}

TEST_F(ClusterCommTest, DispatchAnswersEveryRequestWithAStatus)
{
    // warning is a text that must be in the log, nullptr where the log is not checked. A missing
    // version is refused like a wrong one and leaves a gap in the message, "but  found"; an empty
    // request ends like one without a function name, with 5.
    struct Case {
        const char* request;
        int status;
        const char* warning;
    } cases[] = {
        {"<remote-call-start function=\"echo\" version=\"3\"/>", 3, "version 2 supported but 3 found"},
        {"<remote-call-start function=\"echo\"/>", 3, "version 2 supported but  found"},
        {"<remote-call-start version=\"2\"/>", 5, "No function name specified"},
        {"<remote-call-start function=\"nope\" version=\"2\"/>", 4,
         "No callers handled a remote call: Remote call is not implemented"},
        {"<remote-call-start function=\"find-hosts\" version=\"2\"><input id=\"a\"/><input id=\"b\"/>"
         "</remote-call-start>",
         13, nullptr},
        {"<remote-call-start function=\"prune-vm-tracking\" version=\"2\"><input/><input/></remote-call-start>", 13,
         nullptr},
        {"<remote-call-start function=\"find-hosts\" version=\"2\"><input since=\"12x\"/></remote-call-start>", 2,
         nullptr},
        // This node runs no cluster monitor.
        {"<remote-call-start function=\"find-vm-hypervisors\" version=\"2\"><input since=\"5\"/></remote-call-start>",
         0, nullptr},
        {"<remote-call-start function=\"prune-tracking\" version=\"2\"><input cutoff=\"5\"/></remote-call-start>", 12,
         nullptr},
        {"", 5, "No function name specified"},
    };
    for (const Case& c : cases) {
        ClusterComm comm;
        const std::string reply = comm.dispatch(c.request);
        EXPECT_EQ(reply.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << reply;
        EXPECT_EQ(reply.find('\n'), std::string::npos);
        XmlCommand root;
        root.parse(reply);
        EXPECT_EQ(root.name, "remote-call-finish") << c.request;
        EXPECT_EQ(root.getAttribute("status"), std::to_string(c.status)) << c.request;
        EXPECT_EQ(root.getAttribute("node-name"), "NODE1");
        XmlCommand* output = root.findChild("output");
        ASSERT_NE(output, nullptr) << reply;
        EXPECT_TRUE(output->attributes.empty()) << reply;
        if (c.warning) {
            EXPECT_NE(log_.text().find(c.warning), std::string::npos) << c.warning;
        }
    }
}

TEST_F(ClusterCommTest, TheCallersJobNameIsInTheLinesOfTheCallOnly)
{
    registerRemoteCallFunction("echo", [](const std::vector<RemoteCallInputs>&, RemoteCallResult& r) {
        LOG_INFO("inside the call");
        r.status = 0;
    });
    ClusterComm comm;
    // The XML parser turns &#10; into a line feed. The log shows it as '?', so the job name stays
    // on the line it belongs to.
    comm.dispatch("<remote-call-start function=\"echo\" version=\"2\" jobname=\"job&#10;forged\"/>");
    LOG_INFO("after the call");
    const std::string text = log_.text();
    const size_t inside = text.find("inside the call");
    ASSERT_NE(inside, std::string::npos);
    const size_t lineStart = text.rfind('\n', inside) + 1;
    EXPECT_NE(text.substr(lineStart, inside - lineStart).find("job?forged"), std::string::npos) << text;
    const size_t after = text.find("after the call");
    EXPECT_EQ(text.substr(text.rfind('\n', after) + 1, after).find("job"), std::string::npos) << text;
}

TEST_F(ClusterCommTest, BitmapsAreMatchedToTheRequestedFilesByTheirNumberedNames)
{
    // NODE2 answers for "b" alone, under number 0, though "b" is the second file asked for. The
    // result has one slot per requested file in request order, so "a" stays empty and "b" takes
    // the text: the match goes by filename0, not by the number.
    transport_->answers["NODE2"] = "<remote-call-finish status=\"0\"><output filename0=\"b\" bitmap0=\"QUJD\"/>"
                                   "</remote-call-finish>";
    transport_->answers["NODE3"] = "<remote-call-finish status=\"14\"><output/></remote-call-finish>";
    std::vector<ClusterBitmapsReply> replies;
    EXPECT_FALSE(createClusterComm({})->getOldestBitmap({"a", "b"}, replies));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].node, "NODE2");
    EXPECT_EQ(replies[0].bitmaps, (std::vector<std::string>{"", "QUJD"}));
    EXPECT_EQ(replies[1].status, ClusterComm::kNoBitmap);
    EXPECT_TRUE(replies[1].bitmaps.empty());

    transport_->answers["NODE3"] = "<remote-call-finish status=\"0\"><output node0=\"NODE1\" node1=\"NODE3\"/>"
                                   "</remote-call-finish>";
    transport_->answers["NODE2"] = "<remote-call-finish status=\"0\"><output/></remote-call-finish>";
    std::vector<ClusterNodesReply> hosts;
    // The second argument true takes in the local node, so there are three replies where the call
    // above gave two. "SQL\\I" holds one backslash, which goes into the id attribute as it is.
    EXPECT_TRUE(createClusterComm({}, true)->findWhereResourceRan(ClusterComm::kSqlServerResource, "SQL\\I", 7, hosts));
    ASSERT_EQ(hosts.size(), 3u); // NODE1 answers itself, without the monitor: no nodes
    EXPECT_EQ(hosts[2].nodes, (std::set<std::string>{"NODE1", "NODE3"}));
    EXPECT_NE(transport_->calls.back().request.find("function=\"find-hosts\""), std::string::npos);
    EXPECT_NE(transport_->calls.back().request.find("<input id=\"SQL\\I\" since=\"7\" type=\"sql\"/>"),
              std::string::npos)
        << transport_->calls.back().request;
}

TEST_F(ClusterCommTest, StatusTextsAlsoFromManyThreads)
{
    EXPECT_EQ(ClusterComm::getStatusText(0), "Remote call succeeded");
    EXPECT_EQ(ClusterComm::getStatusText(12), "The node not is not part of a cluster");
    EXPECT_EQ(ClusterComm::getStatusText(17), "Remote call deleteBitmap call failed for some files");
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    // Eight threads ask 2000 times each, with codes 18 to 25, which have no text of their own.
    // Each thread has its own code, so a buffer shared between threads would show up as another
    // thread's number.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 2000; ++i) {
                const int code = 18 + t;
                if (ClusterComm::getStatusText(code) !=
                    "no descriptive error message found for errorcode " + std::to_string(code))
                    ++wrong;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
