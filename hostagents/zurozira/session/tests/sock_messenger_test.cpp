/*
 * Drives a socket messenger, a callback messenger and a timer messenger with real ACE objects. The
 * socket tests play the peer by hand on a loopback listener, reading and writing raw frames, so
 * the wire format is checked apart from the messenger's own receive code. The callback and timer
 * tests run the reactor themselves: nothing is dispatched until a test calls handle_events, which
 * lets it look at the state both before and after a delivery. Every messenger has to be brought
 * online before it does its work.
 */
#include "hostagents/zurozira/session/sock_messenger.h"

#include "hostagents/zurozira/session/call_back_messenger.h"
#include "hostagents/zurozira/session/plain_socket_stream.h"
#include "hostagents/zurozira/session/testing/challenge_test_host.h"
#include "hostagents/zurozira/session/testing/recording_observer.h"
#include "hostagents/zurozira/session/testing/wire.h"
#include "hostagents/zurozira/session/time_messenger.h"

#include <ace/INET_Addr.h>
#include <ace/Reactor.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Stream.h>
#include <ace/Select_Reactor.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

using session_testing::binaryFrame;
using session_testing::ChallengeTestHost;
using session_testing::RawFrame;
using session_testing::readRawFrame;
using session_testing::RecordingObserver;
using session_testing::writeAll;

namespace {

class SockMessengerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Port 0 lets the system pick a free port; the one it picked is read back into address_
        // for the messengers to connect to.
        ASSERT_EQ(0, acceptor_.open(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1"), 1));
        ACE_INET_Addr local;
        acceptor_.get_local_addr(local);
        address_.set(local.get_port_number(), "127.0.0.1");
    }
    void TearDown() override
    {
        server_.close();
        acceptor_.close();
    }
    void pump(const std::function<bool()>& done)
    {
        for (int i = 0; i < 100 && !done(); ++i) {
            ACE_Time_Value slice(0, 20000);
            reactor_.handle_events(slice);
        }
    }

    ChallengeTestHost host_;
    // The true flag hands the select implementation to the reactor, which deletes it.
    ACE_Reactor reactor_{new ACE_Select_Reactor, true};
    ACE_SOCK_Acceptor acceptor_;
    ACE_INET_Addr address_;
    ACE_SOCK_Stream server_;
};

TEST_F(SockMessengerTest, ConnectsTalksAndDisconnects)
{
    SockMessenger messenger(&reactor_, address_);
    EXPECT_TRUE(messenger.isOffline());
    ASSERT_EQ(0, messenger.makeOnline());
    // No peer thread is needed: the kernel completes the connection from the listen backlog, so
    // the accept may follow makeOnline() on the same thread.
    ASSERT_EQ(0, acceptor_.accept(server_));
    std::string peer = "127.0.0.1:" + std::to_string(address_.get_port_number());
    EXPECT_TRUE(host_.logged("SockMessenger has established new connection to " + peer + " using handle " +
                             std::to_string(messenger.get_handle())));
    // A link this side opened answers challenges, but its peer has proven nothing.
    EXPECT_TRUE(messenger.isOutgoingLink());
    EXPECT_FALSE(messenger.isAuthorised());

    ASSERT_EQ(0, messenger.makeOnline());
    EXPECT_TRUE(host_.logged("SockMessenger to " + peer + " is already in ONLINE state"));

    ASSERT_EQ(0, messenger.send(std::string("<request/>")));
    RawFrame frame;
    ASSERT_TRUE(readRawFrame(server_.get_handle(), frame));
    EXPECT_EQ("<request/>", frame.body);
    // The first number comes back as the code and the second as the type, as the checks on 3 and 4
    // below show.
    writeAll(server_.get_handle(), binaryFrame(3, 4, "<reply/>"));
    std::string reply;
    uint32_t code = 0, type = 0;
    ACE_Time_Value wait(5);
    ASSERT_EQ(0, messenger.recvString(reply, &code, &type, &wait));
    EXPECT_EQ("<reply/>", reply);
    EXPECT_EQ(3u, code);
    EXPECT_EQ(4u, type);

    ASSERT_EQ(0, messenger.makeOffline(false));
    EXPECT_TRUE(messenger.isOffline());
    EXPECT_EQ(ACE_INVALID_HANDLE, messenger.get_handle());
    EXPECT_TRUE(host_.logged("SockMessenger is disconnecting connection with " + peer));
    // Asks the peer's end, so the socket itself must be closed and not only the messenger's state
    // changed.
    EXPECT_TRUE(session_testing::peerClosed(server_.get_handle()));
    ASSERT_EQ(0, messenger.makeOffline(false));
    EXPECT_TRUE(host_.logged("SockMessenger::makeOffline is already in OFFLINE state...."));

    // A new connection to the peer starts unproven again.
    ACE_SOCK_Stream again;
    ASSERT_EQ(0, messenger.makeOnline());
    // Accepted into its own stream, since server_ still holds the first connection until TearDown.
    ASSERT_EQ(0, acceptor_.accept(again));
    EXPECT_FALSE(messenger.isAuthorised());
    again.close();
}

TEST_F(SockMessengerTest, ConnectionThatCannotBeMadeFailsWith200AndStaysOffline)
{
    // A port that nobody listens on any more.
    acceptor_.close();
    SockMessenger messenger(&reactor_, address_);
    EXPECT_EQ(SockMessenger::kExitSocketConnectError, messenger.makeOnline());
    // Pins the number itself; the check above would still pass if the constant changed.
    EXPECT_EQ(200, SockMessenger::kExitSocketConnectError);
    EXPECT_TRUE(messenger.isOffline());
    std::string peer = "127.0.0.1:" + std::to_string(address_.get_port_number());
    // The logged reason has to be the Windows wording with its WSA name, including the trailing
    // newline.
    EXPECT_TRUE(host_.logged("SockMessenger has failed to connect to " + peer +
                             ", returning EXIT_SOCKET_CONNECT_ERROR: No connection could be made because the "
                             "target machine actively refused it [WSAECONNREFUSED]\n"));
    // A send tries to connect, fails and writes nothing.
    EXPECT_EQ(-1, messenger.send(std::string("<request/>")));
    EXPECT_TRUE(host_.logged("after attempting unsuccessful makeOnline()"));
}

TEST(CallBackMessengerTest, TriggerRunsOnOutputOnceOnTheReactorThread)
{
    ACE_Reactor reactor(new ACE_Select_Reactor, true);
    CallBackMessenger messenger(&reactor);
    RecordingObserver observer;
    messenger.addObserver(&observer);
    // With no reactor there is nowhere to queue the callback, so trigger() reports -1.
    EXPECT_EQ(-1, CallBackMessenger(nullptr).trigger());
    ASSERT_EQ(0, messenger.makeOnline());
    EXPECT_TRUE(messenger.isOnline());
    std::thread other([&] { EXPECT_EQ(0, messenger.trigger()); });
    // Joined before the reactor runs, so the trigger is certainly queued when the next check finds
    // no call.
    other.join();
    EXPECT_TRUE(observer.calls.empty()); // nothing runs until the reactor does
    // One slice could deliver the trigger; the others give a second, unwanted delivery time to
    // show up as another "output".
    for (int i = 0; i < 10; ++i) {
        // Made anew in each round because handle_events takes the time by reference and counts it
        // down.
        ACE_Time_Value slice(0, 10000);
        reactor.handle_events(slice);
    }
    EXPECT_EQ((std::vector<std::string>{"output"}), observer.calls);
    ASSERT_EQ(0, messenger.makeOffline(false));
    EXPECT_TRUE(messenger.isOffline());
    // A trigger still queued when the messenger goes away is dropped, not delivered to freed memory.
    {
        CallBackMessenger shortLived(&reactor);
        shortLived.addObserver(&observer);
        shortLived.makeOnline();
        shortLived.trigger();
    }
    ACE_Time_Value slice(0, 10000);
    reactor.handle_events(slice);
    // The one call is the "output" recorded earlier, so a count of 1 means that the dropped
    // trigger added nothing.
    EXPECT_EQ(1u, observer.calls.size());
}

TEST(TimeMessengerTest, TimerFiresOnlyWhileOnlineAndStopsWhenCancelled)
{
    ACE_Reactor reactor(new ACE_Select_Reactor, true);
    TimeMessenger messenger(&reactor);
    RecordingObserver observer;
    messenger.addObserver(&observer);
    EXPECT_FALSE(messenger.startTimer(ACE_Time_Value(0, 10000), nullptr));
    ASSERT_EQ(0, messenger.makeOnline());
    EXPECT_EQ(ACE_Event_Handler::TIMER_MASK, messenger.eventMask());
    ASSERT_TRUE(messenger.startTimer(ACE_Time_Value(0, 10000), nullptr));
    // One startTimer call must produce at least three timeouts, so the timer has to repeat. The
    // loop gives up after 100 slices of 20 ms, about two seconds.
    for (int i = 0; i < 100 && observer.calls.size() < 3; ++i) {
        ACE_Time_Value slice(0, 20000);
        reactor.handle_events(slice);
    }
    EXPECT_GE(observer.calls.size(), 3u);
    EXPECT_EQ("timeout", observer.calls.front());
    ASSERT_TRUE(messenger.cancelTimer());
    EXPECT_FALSE(messenger.hasTimer());
    observer.calls.clear();
    // 50 ms is five times the timer's interval, so a timer that was still running would fire
    // within this slice.
    ACE_Time_Value slice(0, 50000);
    reactor.handle_events(slice);
    EXPECT_TRUE(observer.calls.empty());
    ASSERT_EQ(0, messenger.makeOffline(false));
    EXPECT_TRUE(messenger.isOffline());
}

} // namespace
