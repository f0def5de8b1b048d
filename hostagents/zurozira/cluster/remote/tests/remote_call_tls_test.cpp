/*
 * Makes remote calls over real TLS on the loopback address, one for each certificate the peer may
 * present, and checks that the request is sent just to the peer that proves to be the node. The
 * test creates the authorities and certificates, installs the caller's context and a cluster
 * picture of two nodes, and points the configured port at its own acceptor. For each case
 * serveOnce plays the peer on a second thread while ClusterComm calls from the test's thread. The
 * status seen by the caller is then compared with what the peer managed to read.
 */
#include "hostagents/zurozira/cluster/remote/cluster_remote_calls.h"

#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/cluster/testing/fixed_cluster.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/session/tal_ssl_context.h"
#include "hostagents/zurozira/session/tal_ssl_sock_acceptor.h"
#include "hostagents/zurozira/session/tal_ssl_sock_stream.h"
#include "hostagents/zurozira/session/testing/ssl_test_host.h"

#include <ace/INET_Addr.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

namespace fs = std::filesystem;

namespace {

// One framed message: magic, code 0, type 0, big-endian length, the text.
std::string frame(const std::string& text)
{
    // The header is 16 bytes: 4 of magic, 8 zero bytes for code and type, and 4 of length.
    // serveOnce reads the same layout.
    std::string out = "\x4A\xC7\x1F\x10";
    out.append(8, '\0');
    // The highest byte goes first: a text of 300 bytes gives 00 00 01 2C.
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((text.size() >> shift) & 0xff);
    return out + text;
}

// The peer agent's side, reduced to one stream: accepts, checks its caller as the dispatcher's handler does, and
// answers the one request. The caller's verification as the future's first value.
std::future<std::pair<bool, std::string>> serveOnce(TAL_SSL_SockAcceptor& acceptor, TAL_SSL_Context& context,
                                                    TAL_SSL_SockStream& server)
{
    // The task goes on after this function returns, so the acceptor, context and stream must live
    // until the future is finished.
    TAL_SSL_SockAcceptor* listener = &acceptor;
    TAL_SSL_Context* serverContext = &context;
    TAL_SSL_SockStream* stream = &server;
    return std::async(std::launch::async, [listener, serverContext, stream] {
        TAL_SSL_SockAcceptor& acceptor = *listener;
        TAL_SSL_Context& context = *serverContext;
        TAL_SSL_SockStream& server = *stream;
        // Each early return hands back what was reached so far; an empty text means that no
        // request arrived.
        std::pair<bool, std::string> outcome{false, ""};
        if (acceptor.accept(server) != 0)
            return outcome;
        server.setContext(&context);
        if (server.setupSslSession(TAL_SSL_SockStream::kAcceptingSide) != 0)
            return outcome;
        std::string refused;
        // The verdict is just noted and reading goes on, so that the test can check it apart from
        // the request.
        outcome.first = callerIsClusterNode(server, refused);
        unsigned char header[16];
        ACE_Time_Value wait(10);
        // A caller that drops the connection after the handshake ends up here with fewer than 16
        // bytes, which leaves the text empty.
        if (server.recv_n(header, sizeof header, &wait) != 16)
            return outcome;
        // Bytes 12 to 15 hold the length, highest first: 00 00 01 2C gives 256 + 44 = 300.
        const size_t length = (size_t(header[12]) << 24) | (size_t(header[13]) << 16) | (size_t(header[14]) << 8) |
                              header[15];
        // The length comes from the wire, so it is bounded before the buffer is sized by it.
        if (length > 65536)
            return outcome;
        outcome.second.resize(length);
        if (server.recv_n(outcome.second.data(), length, &wait) != static_cast<ssize_t>(length))
            return outcome;
        ClusterComm comm;
        const std::string reply = frame(comm.dispatch(outcome.second));
        // A short send replaces the request text, so the comparison in the test fails with this
        // message.
        if (server.send_n(reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
            outcome.second = "reply not sent";
        return outcome;
    });
}

// A node's certificate names its full name: a certificate of the same authority for a host of the node's first
// label in another domain is not the node.
TEST(RemoteCallTlsTest, OnlyAVerifiedPeerNamedAsTheNodeIsCalled)
{
    SslTestHost host;
    host.setConfig(kConfigLinkIoTimeout, "6");
    const std::string work = host.root() + "/work";
    SslTestHost::makeAuthority(work, "test-ca");
    SslTestHost::makeAuthority(work, "other-ca");
    for (const char* name : {"node1.corp", "node2.corp", "INTRUDER", "NODE2", "node2.other"})
        SslTestHost::makeSigned(work, name, "test-ca");
    // Goes to a folder of its own because the file name equals that of the certificate signed by
    // the first authority, which it would otherwise overwrite.
    SslTestHost::makeSigned(work + "/other", "node2.corp", "../other-ca");
    for (const char* folder : {"client", "server"}) {
        const std::string trusted = host.host(std::string("C:\\") + folder + "\\trusted");
        fs::create_directories(trusted);
        fs::copy_file(work + "/test-ca.crt", trusted + "/test-ca.pem");
        int status = 0;
        // OpenSSL finds an authority in a folder by a file name made from the subject's hash, and
        // rehash creates those names. The comma expression runs the command first and then
        // compares the status it stored.
        ASSERT_EQ((SslTestHost::run("openssl rehash '" + trusted + "'", &status), status), 0);
    }
    // The caller's context is the process's own.
    host.installOwn("C:\\client", work + "/node1.corp.crt", work + "/node1.corp.key");
    TAL_SSL_Context::setCertsFolder("C:\\client");
    ASSERT_TRUE(TAL_SSL_Context::instance()->ready);

    TAL_SSL_SockAcceptor acceptor;
    // Port 0 lets the system choose a free port. It is read back and put into the configuration,
    // which is where the caller takes the port from.
    ASSERT_EQ(acceptor.open(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1"), 1), 0);
    ACE_INET_Addr local;
    acceptor.get_local_addr(local);
    host.setConfig(kConfigPort, std::to_string(local.get_port_number()));
    // Both nodes have the loopback address, so the caller and the peer can each match a node of
    // the picture while running on one machine.
    auto cluster = std::make_shared<cluster_testing::FixedCluster>(
        "CL01", "cl01", "10.9.9.9",
        Cluster::NodeList{cluster_testing::fixedNode("node1", "node1.corp", {"127.0.0.1"}),
                          cluster_testing::fixedNode("node2", "node2.corp", {"127.0.0.1"})});
    cluster->setLocalNodeName("NODE1");
    Cluster::setInstance(cluster);
    setRemoteCallTransport(std::make_shared<TlsRemoteCallTransport>());
    core_testing::LogCapture log;

    struct Case {
        const char* serverCertificate; // below the work folder
        int status;
    } cases[] = {
        {"node2.corp", 4}, // reached and verified: the peer answers that it has no such function
        {"INTRUDER", 6},
        {"NODE2", 6},        // the node's first label alone
        {"node2.other", 6},  // the first label in another domain
        {"other/node2.corp", 6}, // the full name, from another authority
    };
    int number = 0;
    for (const Case& c : cases) {
        // Each case gets a fresh folder, server-1 to server-5, so no certificate or key of an
        // earlier case is left in it. The plain server folder serves just as the source of the
        // trusted authority.
        const std::string certs = "C:\\server-" + std::to_string(++number);
        host.installOwn(certs, work + "/" + c.serverCertificate + ".crt", work + "/" + c.serverCertificate + ".key");
        const std::string trusted = host.host(certs + "\\trusted");
        fs::create_directories(trusted);
        fs::copy_file(host.host("C:\\server\\trusted") + "/test-ca.pem", trusted + "/test-ca.pem",
                      fs::copy_options::overwrite_existing);
        int status = 0;
        SslTestHost::run("openssl rehash '" + trusted + "'", &status);
        // Built after the certificate, key and trusted folder are in place, since it is given that
        // folder and must be ready at once.
        TAL_SSL_Context serverContext(certs);
        ASSERT_TRUE(serverContext.ready);
        TAL_SSL_SockStream server;
        // The peer must be started before the call below, which blocks this thread. The future is
        // declared after the stream and context, so on an early exit it is destroyed first, and
        // its destructor waits for the task that uses them.
        auto served = serveOnce(acceptor, serverContext, server);
        ClusterComm comm;
        // Leaves out NODE1, the local node, so exactly one result is expected.
        comm.includeLocal = false;
        std::vector<RemoteCallResult> results;
        comm.makeRemoteCall("no-such-function", {{{"filename", "f"}}}, results);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].nodeName, "NODE2");
        EXPECT_EQ(results[0].status, c.status) << c.serverCertificate << ::testing::PrintToString(host.lines());
        // Waits for the peer's thread to end, so the stream can be closed below without the thread
        // still using it.
        const auto outcome = served.get();
        if (c.status == 4) {
            EXPECT_TRUE(outcome.first); // the caller, NODE1, is a verified node of the picture
            EXPECT_EQ(outcome.second, "<remote-call-start function=\"no-such-function\" version=\"2\">"
                                      "<input filename=\"f\"/></remote-call-start>");
        } else {
            // Refusal must come before the request is written: the peer has received nothing, not
            // merely an answer that was ignored.
            EXPECT_TRUE(outcome.second.empty()) << c.serverCertificate;
        }
        server.close();
    }
    EXPECT_NE(log.text().find("is not verified as node NODE2"), std::string::npos) << log.text();
    // The transport and the picture are process-wide, so they are taken out again for the tests
    // that follow.
    setRemoteCallTransport(nullptr);
    Cluster::setInstance(nullptr);
    acceptor.close();
}

} // namespace
