#include "hostagents/zurozira/session/connection_move.h"

#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/tal_ssl_context.h"
#include "hostagents/zurozira/session/tal_ssl_sock_acceptor.h"
#include "hostagents/zurozira/session/tal_ssl_sock_connector.h"
#include "hostagents/zurozira/session/testing/ssl_test_host.h"

#include <ace/INET_Addr.h>
#include <ace/Reactor.h>
#include <ace/SOCK_Stream.h>
#include <ace/Select_Reactor.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <memory>

namespace {

// An SSL connection as a session holds it: the accepted stream with its messenger, and the appliance's end.
struct Link {
    TAL_SSL_SockStream server;
    TAL_SSL_SockStream appliance;
    std::unique_ptr<ACE_Reactor> reactor{new ACE_Reactor(new ACE_Select_Reactor, true)};
    std::unique_ptr<MevEngineMessenger> messenger;
};

class ConnectionMoveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_.setConfig(kConfigLinkIoTimeout, "6");
        ASSERT_EQ(acceptor_.open(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1"), 1), 0);
        ACE_INET_Addr local;
        acceptor_.get_local_addr(local);
        address_.set(local.get_port_number(), "127.0.0.1");
        serverContext_ = std::make_unique<TAL_SSL_Context>("C:\\server");
        clientContext_ = std::make_unique<TAL_SSL_Context>("C:\\client");
    }
    void TearDown() override
    {
        for (Link* link : {&job_, &reconnect_}) {
            link->messenger.reset();
            link->server.close();
            link->appliance.close();
        }
        acceptor_.close();
    }

    void connect(Link& link)
    {
        std::future<int> accepted = std::async(std::launch::async, [&] {
            if (acceptor_.accept(link.server) != 0)
                return -100;
            link.server.setContext(serverContext_.get());
            return link.server.setupSslSession(TAL_SSL_SockStream::kAcceptingSide);
        });
        TAL_SSL_SockConnector connector;
        connector.sslWanted = true;
        link.appliance.setContext(clientContext_.get());
        ASSERT_EQ(connector.connect(link.appliance, address_), 0);
        ASSERT_EQ(accepted.get(), 0);
        link.messenger = std::make_unique<MevEngineMessenger>(link.reactor.get(), link.server);
        ASSERT_TRUE(link.messenger->isSecure());
    }

    // Moves the reconnect's connection under the job and checks that both ends talk SSL over it.
    void moveAndTalk(bool jobLinkOffline);

    // The port of the peer of the socket behind `handle`: which connection a handle number now stands for.
    static u_short peerPort(ACE_HANDLE handle)
    {
        ACE_SOCK_Stream socket(handle);
        ACE_INET_Addr peer;
        EXPECT_EQ(socket.get_remote_addr(peer), 0);
        return peer.get_port_number();
    }
    static u_short localPort(const TAL_SSL_SockStream& stream)
    {
        ACE_INET_Addr local;
        EXPECT_EQ(stream.get_local_addr(local), 0);
        return local.get_port_number();
    }

    std::string receive(TAL_SSL_SockStream& stream, size_t n)
    {
        std::string data(n, '\0');
        ACE_Time_Value wait(5);
        EXPECT_EQ(stream.recv_n(data.data(), n, &wait), static_cast<ssize_t>(n));
        return data;
    }

    SslTestHost host_;
    TAL_SSL_SockAcceptor acceptor_;
    ACE_INET_Addr address_;
    std::unique_ptr<TAL_SSL_Context> serverContext_;
    std::unique_ptr<TAL_SSL_Context> clientContext_;
    Link job_;
    Link reconnect_;
    ACE_HANDLE jobHandleBefore_ = ACE_INVALID_HANDLE;
    ACE_HANDLE reconnectHandleBefore_ = ACE_INVALID_HANDLE;
};

// The job's stream speaks SSL with the appliance over the connection of the reconnect, both ways.
void ConnectionMoveTest::moveAndTalk(bool jobLinkOffline)
{
    connect(job_);
    connect(reconnect_);
    jobHandleBefore_ = job_.server.get_handle();
    reconnectHandleBefore_ = reconnect_.server.get_handle();
    ASSERT_NE(jobHandleBefore_, ACE_INVALID_HANDLE);
    ASSERT_NE(reconnectHandleBefore_, ACE_INVALID_HANDLE);
    ASSERT_NE(jobHandleBefore_, reconnectHandleBefore_);
    ASSERT_EQ(peerPort(jobHandleBefore_), localPort(job_.appliance));
    if (jobLinkOffline) {
        // Going offline closes the job's connection: it is left without a handle.
        job_.messenger->makeOffline(false);
        ASSERT_EQ(job_.server.get_handle(), ACE_INVALID_HANDLE);
    }

    ASSERT_EQ(moveConnection(*reconnect_.messenger, reconnect_.server, *job_.messenger, job_.server), 0);
    EXPECT_EQ(reconnect_.server.get_handle(), ACE_INVALID_HANDLE);
    // The reconnect's own number is closed, not left open beside the moved connection.
    EXPECT_EQ(::fcntl(reconnectHandleBefore_, F_GETFD), -1);
    ASSERT_NE(job_.server.get_handle(), ACE_INVALID_HANDLE);
    // Whatever its number, the job's handle now stands for the reconnect's connection.
    EXPECT_EQ(peerPort(job_.server.get_handle()), localPort(reconnect_.appliance));
    EXPECT_TRUE(job_.server.established());
    EXPECT_TRUE(job_.server.sslMode());

    const std::string reply = "<reply value=\"OK\"/>";
    ASSERT_EQ(job_.server.send_n(reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    EXPECT_EQ(receive(reconnect_.appliance, reply.size()), reply);
    const std::string request = "<next-step/>";
    ASSERT_EQ(reconnect_.appliance.send_n(request.data(), request.size()), static_cast<ssize_t>(request.size()));
    EXPECT_EQ(receive(job_.server, request.size()), request);

    // The messenger is online on the moved connection when it sends next.
    EXPECT_EQ(job_.messenger->send(std::string("x")), 0);
    EXPECT_TRUE(job_.messenger->isOnline());
}

TEST_F(ConnectionMoveTest, AnOnlineJobLinkKeepsItsHandleNumber)
{
    moveAndTalk(false);
    // Its reactor registration stays valid: the number is the one registered before the move.
    EXPECT_EQ(job_.server.get_handle(), jobHandleBefore_);
    EXPECT_EQ(job_.messenger->get_handle(), jobHandleBefore_);
}

TEST_F(ConnectionMoveTest, AnOfflineJobLinkGetsADuplicate)
{
    moveAndTalk(true);
    // A duplicate, taken while the reconnect's own handle was still open, so never that number.
    EXPECT_NE(job_.server.get_handle(), reconnectHandleBefore_);
    EXPECT_EQ(job_.messenger->get_handle(), job_.server.get_handle());
}

} // namespace
