// A remote call between cluster nodes as a hostile peer may shape it: the input is a request text, a NUL, and a
// reply text. The request is dispatched as the called node does; its reply must be a finish document with a
// numeric status. The reply text is read as the caller reads a node's answer; the node's record must keep a status
// of the table's senders (1 or 8 for a reply without a usable status) or the one the reply names.
#include "fuzz/fuzz_support.h"
#include "fuzz/quiet_xml.h"
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/cluster/cluster_comm.h"
#include "hostagents/zurozira/cluster/testing/fixed_cluster.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

class FixedReply : public RemoteCallTransport {
public:
    int exchange(const std::string&, const std::string&, uint16_t, const std::string&, std::string& reply) override
    {
        reply = text;
        return 0;
    }
    std::string text;
};

// Whether the text is wholly the decimal form of the value.
bool sameNumber(const std::string& text, int32_t value)
{
    char* end = nullptr;
    const long long read = std::strtoll(text.c_str(), &end, 10);
    return !text.empty() && end == text.c_str() + text.size() && read == value;
}

std::shared_ptr<FixedReply> setUp()
{
    fuzz::privatePlatformRoot();
    fuzz::initQuietXml();
    TalvoroLogger::instance()->setStream(std::fopen("/dev/null", "w"));
    auto cluster = std::make_shared<cluster_testing::FixedCluster>(
        "CL01", "cl01", "10.0.0.1",
        Cluster::NodeList{cluster_testing::fixedNode("node1", "node1.corp", {"10.0.0.11"}),
                          cluster_testing::fixedNode("node2", "node2.corp", {"10.0.0.12"})});
    cluster->setLocalNodeName("NODE1");
    Cluster::setInstance(cluster);
    auto transport = std::make_shared<FixedReply>();
    setRemoteCallTransport(transport);
    return transport;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::shared_ptr<FixedReply> transport = setUp();
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t position = 0;
    const std::string request = fuzz::nextField(input, position);
    transport->text = fuzz::nextField(input, position);

    ClusterComm comm;
    XmlCommand reply;
    reply.parse(comm.dispatch(request));
    fuzz::require(reply.name == "remote-call-finish", "the reply is a finish document");
    fuzz::require(reply.getAttribute("status").find_first_not_of("0123456789") == std::string::npos &&
                      !reply.getAttribute("status").empty(),
                  "the reply's status is a number");

    comm.includeLocal = false;
    std::vector<RemoteCallResult> results;
    comm.makeRemoteCall("find-hosts", {{{"since", "1"}}}, results);
    fuzz::require(results.size() == 1 && results[0].nodeName == "NODE2", "one record for the one remote node");
    XmlCommand answer;
    answer.parse(transport->text);
    std::string status;
    if (answer.name.empty() || !answer.lookupAttribute("status", status))
        fuzz::require(results[0].status == 1, "a reply without a status leaves the record at 1");
    else
        fuzz::require(results[0].status == 8 || sameNumber(status, results[0].status),
                      "a reply's status is taken or counted as a failed receive");
    return 0;
}
