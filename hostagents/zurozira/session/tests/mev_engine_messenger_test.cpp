/*
 * Checks what MevEngineMessenger puts on the wire and how it behaves when the link fails, with the
 * test holding the other end of a socket pair. Most tests send directly and read the raw frame
 * back without running the reactor; it is pumped only where input must reach an observer.
 * Configuration is set before a messenger is built, because the link mode decides whether the link
 * is secure. The retrying sends run under a replacement clock that records each wait and returns
 * at once, and that can slip in a new connection between two attempts.
 */
#include "hostagents/zurozira/session/mev_engine_messenger.h"

#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/session/control_message.h"
#include "hostagents/zurozira/session/plain_socket_stream.h"
#include "hostagents/zurozira/session/testing/challenge_test_host.h"
#include "hostagents/zurozira/session/testing/recording_observer.h"
#include "hostagents/zurozira/session/testing/stream_messenger.h"
#include "hostagents/zurozira/session/testing/wire.h"

#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

using session_testing::ChallengeTestHost;
using session_testing::RawFrame;
using session_testing::readRawFrame;
using session_testing::RecordingObserver;
using session_testing::StreamMessenger;

namespace {

// The expected bodies put the element directly behind this declaration, so even a line feed
// between the two would fail the comparison.
const std::string kMevEngineMessengerDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// Sleeps advance nothing but are written down; the hook runs at each sleep (a reconnect arriving meanwhile).
class HookClock : public platform::Clock {
public:
    // The object is the process's clock for as long as it lives. Only one may exist at a time,
    // since the destructor sets null and does not bring back an earlier clock.
    HookClock() { platform::setClock(this); }
    ~HookClock() override { platform::setClock(nullptr); }
    std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steadyNow() override { return std::chrono::steady_clock::now(); }
    void sleepFor(std::chrono::milliseconds duration) override
    {
        sleeps.push_back(duration);
        // The duration is stored first, so the hook is told 1 at the first sleep, 2 at the second.
        if (onSleep)
            onSleep(sleeps.size());
    }
    std::vector<std::chrono::milliseconds> sleeps;
    std::function<void(size_t)> onSleep;
};

class MevEngineMessengerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must come before the messenger is built. The plain stream carries no SSL, and this exact
        // value is what turns the secure link off.
        host_.setConfig(kConfigLinkMode, "plain-text");
        connectPair(local_, peer_);
        stream_.set_handle(local_);
        messenger_ = std::make_unique<MevEngineMessenger>(&reactor_, stream_);
    }
    void TearDown() override
    {
        // The messenger leaves the reactor while its handle is still open, and only then is the
        // stream closed.
        messenger_.reset();
        stream_.close();
        if (peer_ >= 0)
            ::close(peer_);
    }
    static void connectPair(int& a, int& b)
    {
        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        a = fds[0];
        b = fds[1];
    }
    RawFrame peerFrame()
    {
        RawFrame frame;
        // A gtest ASSERT needs a function returning void, so a failed read is recorded here and
        // the caller goes on with an empty frame.
        EXPECT_TRUE(readRawFrame(peer_, frame));
        return frame;
    }
    size_t logCount(const std::string& fragment) const
    {
        size_t n = 0;
        // Counts lines that contain the fragment, not its occurrences: each comparison adds 0 or
        // 1.
        for (const std::string& line : host_.lines())
            n += line.find(fragment) != std::string::npos;
        return n;
    }

    ChallengeTestHost host_;
    ACE_Reactor reactor_{new ACE_Select_Reactor, true};
    PlainSocketStream stream_;
    // Kept only for setting up the pair. stream_ closes this descriptor, so TearDown must not do
    // it again.
    int local_ = -1;
    int peer_ = -1;
    std::unique_ptr<MevEngineMessenger> messenger_;
};

// Progress and copied data go out as control frames, while errors go out with code and type 0, as
// ordinary messages.
TEST_F(MevEngineMessengerTest, ReportsAreByteExact)
{
    struct Case {
        const char* name;
        std::function<int(MevEngineMessenger&)> report;
        uint32_t code;
        uint32_t type;
        std::string body;
    };
    // A progress of -1 is printed as the unsigned 4294967295. Durations have six significant
    // digits, so 12.5 stays as it is but 1234567 becomes 1.23457e+06. An empty warning leaves its
    // attribute out, and markup characters in a message are escaped.
    const Case cases[] = {
        {"progress", [](MevEngineMessenger& m) { return m.sendProgress(42); }, ControlMessage::kCode, 4,
         kMevEngineMessengerDeclaration + "<agentProgress percentage=\"42\"/>"},
        {"negative progress as unsigned", [](MevEngineMessenger& m) { return m.sendProgress(-1); },
         ControlMessage::kCode, 4, kMevEngineMessengerDeclaration + "<agentProgress percentage=\"4294967295\"/>"},
        {"data copied", [](MevEngineMessenger& m) { return m.sendDataCopied(5000000000ull, 12.5); },
         ControlMessage::kCode, 5,
         kMevEngineMessengerDeclaration + "<agentDatacopied bytescopied=\"5000000000\" duration=\"12.5\"/>"},
        {"data copied, six significant digits", [](MevEngineMessenger& m) { return m.sendDataCopied(0, 1234567); },
         ControlMessage::kCode, 5,
         kMevEngineMessengerDeclaration + "<agentDatacopied bytescopied=\"0\" duration=\"1.23457e+06\"/>"},
        {"error with warning", [](MevEngineMessenger& m) { return m.sendError(5001, "bad & <xml>", "careful"); }, 0, 0,
         kMevEngineMessengerDeclaration +
             "<agentError errorcode=\"5001\" errormessage=\"bad &amp; &lt;xml&gt;\" warningmessage=\"careful\"/>"},
        {"error without warning", [](MevEngineMessenger& m) { return m.sendError(-7, "failed", ""); }, 0, 0,
         kMevEngineMessengerDeclaration + "<agentError errorcode=\"-7\" errormessage=\"failed\"/>"},
        {"error, short form", [](MevEngineMessenger& m) { return m.sendError(5063, "timed out"); }, 0, 0,
         kMevEngineMessengerDeclaration + "<agentError errorcode=\"5063\" errormessage=\"timed out\"/>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, c.report(*messenger_));
        // Read before the next report is sent, so each frame is matched with its own case.
        RawFrame frame = peerFrame();
        EXPECT_EQ(c.code, frame.code);
        EXPECT_EQ(c.type, frame.type);
        EXPECT_EQ(c.body, frame.body);
    }
}

TEST_F(MevEngineMessengerTest, ReceivingMessengerHandsReportsToItsObservers)
{
    // Shares the descriptor with the fixture, which still closes it in TearDown.
    PlainSocketStream peerStream(peer_);
    StreamMessenger receiver(&reactor_, peerStream);
    RecordingObserver observer;
    receiver.addObserver(&observer);
    ASSERT_EQ(0, receiver.makeOnline());
    // Both reports wait in the socket until the loop below lets the receiver read them, in the
    // order they were sent.
    ASSERT_EQ(0, messenger_->sendDataCopied(5000000000ull, 12.5));
    ASSERT_EQ(0, messenger_->sendProgress(77));
    for (int i = 0; i < 100 && observer.calls.size() < 2; ++i) {
        ACE_Time_Value slice(0, 20000);
        reactor_.handle_events(slice);
    }
    EXPECT_EQ((std::vector<std::string>{"datacopied 5000000000 12.500", "progress 77"}), observer.calls);
    receiver.makeOffline(false);
}

TEST_F(MevEngineMessengerTest, LinkModeDecidesSecurityWhateverTheCallerAsks)
{
    struct Case {
        const char* linkMode; // null: not in the file (the default)
        bool secure;
    };
    // Only the exact lower-case "plain-text" gives an open link. Other spellings, unknown words
    // and a missing setting all count as secure, so a typing error does not switch protection off.
    const Case cases[] = {{"plain-text", false}, {"PLAIN-TEXT", true}, {"ssl", true}, {"plain", true}, {nullptr, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.linkMode ? c.linkMode : "(default)");
        if (c.linkMode)
            host_.setConfig(kConfigLinkMode, c.linkMode);
        else
            ASSERT_TRUE(ConnectorConfig::instance()->removeValue(kConfigLinkMode));
        // A case leaves the shared stream's mode inverted, so the constructor has to set it again:
        // "PLAIN-TEXT" ends with false, and "ssl" must turn it back to true.
        MevEngineMessenger messenger(nullptr, stream_);
        EXPECT_EQ(c.secure, messenger.isSecure());
        EXPECT_EQ(c.secure, stream_.sslMode());
        // Ignored, because the configuration outranks the caller; setLinkSecure() below is the
        // call that does change both messenger and stream.
        messenger.setSecure(!c.secure);
        EXPECT_EQ(c.secure, messenger.isSecure());
        messenger.setLinkSecure(!c.secure);
        EXPECT_EQ(!c.secure, messenger.isSecure());
        EXPECT_EQ(!c.secure, stream_.sslMode());
        messenger.setClosing(); // keeps the destructor away from the reactor it never joined
    }
}

TEST_F(MevEngineMessengerTest, FailedSendsCloseTheLinkOrMarkItClosing)
{
    ::close(peer_);
    peer_ = -1;
    // Reports never take the link offline.
    EXPECT_EQ(-1, messenger_->sendProgress(5));
    // A failed report only marks the messenger; the handle stays open.
    EXPECT_TRUE(messenger_->isClosing());
    EXPECT_NE(ACE_INVALID_HANDLE, stream_.get_handle());
    // A closing messenger refuses to send without writing.
    EXPECT_EQ(-1, messenger_->sendError(1, "x"));
    EXPECT_TRUE(host_.logged("MevEngineMessenger::send() failed since Messenger is not online"));

    // An error report closes the connection when it fails.
    int local, peer;
    // A new pair is needed, since the first messenger is now closing and would refuse before it
    // tried to write.
    connectPair(local, peer);
    PlainSocketStream stream(local);
    MevEngineMessenger other(&reactor_, stream);
    ::close(peer);
    EXPECT_EQ(-1, other.sendError(1, "x"));
    EXPECT_TRUE(other.isOffline());
    // The failed send has already closed the stream, which is why this local one is not closed by
    // the test.
    EXPECT_EQ(ACE_INVALID_HANDLE, stream.get_handle());
    EXPECT_TRUE(host_.logged("MevEngineMessenger::send() sendMessage() attempting makeOffline()"));
}

// A request from a peer that has not answered the challenge is measured before it is read. If it
// is too large, the peer gets an error that names both sizes, then the close; the observer never
// sees the request.
TEST_F(MevEngineMessengerTest, AnUnprovenPeersRequestOverTheLimitIsToldWhyBeforeTheLinkCloses)
{
    // A secure link that challenges its peer (the stream stays plain: PlainSocketStream carries no SSL).
    host_.setConfig(kConfigLinkMode, "ssl");
    host_.setConfig(kConfigChallengeClient, "true");
    const std::string refusal =
        kMevEngineMessengerDeclaration +
        "<agentError errorcode=\"5001\" errormessage=\"Talvoro Connector: The request of 1025 bytes is larger than the "
        "limit of 1024 bytes that the setting PreChallengeRequestSize in connector.conf sets for a request before the "
        "session challenge\"/>";
    struct Case {
        const char* name;
        std::string body;
        // How much of the body really goes out; the header gives the full length regardless.
        size_t bodyBytesSent;
        uint32_t replyType;
        std::string reply; // empty: not compared
    };
    // "<backup-start " has 14 characters and "<hello-connector " has 17, so the filling brings
    // each body to exactly 1025 or 1024 bytes. With only 100 of 1025 sent, the refusal has to come
    // from the length in the header, without waiting for the rest.
    const Case cases[] = {
        {"one byte over, sent whole", "<backup-start " + std::string(1025 - 14, 'a'), 1025, 0, refusal},
        {"one byte over, the peer stops part way", "<backup-start " + std::string(1025 - 14, 'a'), 100, 0, refusal},
        {"a hello one byte over", "<hello-connector " + std::string(1025 - 17, 'a'), 1025, 0, refusal},
        // At the limit the request is read and challenged.
        {"at the limit", "<backup-start " + std::string(1024 - 14, 'a'), 1024, ControlMessage::kChallengeType, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int local, peer;
        connectPair(local, peer);
        PlainSocketStream stream(local);
        MevEngineMessenger messenger(&reactor_, stream);
        messenger.setPreChallengeLimit(1024);
        ACE_Time_Value briefly;
        // At the limit the peer is challenged and never answers. This short time-out ends that
        // case with the "close" the loop waits for.
        briefly.msec(200);
        messenger.setChallengeResponseTimeout(briefly);
        RecordingObserver observer;
        messenger.addObserver(&observer);
        ASSERT_EQ(0, messenger.makeOnline());
        const std::string frame = session_testing::binaryFrame(0, 0, c.body);
        session_testing::writeAll(peer, frame.substr(0, IOHandler::kHeaderSize + c.bodyBytesSent));
        for (int i = 0; i < 1000 && observer.calls.empty(); ++i) {
            ACE_Time_Value slice(0, 20000);
            reactor_.handle_events(slice);
        }
        // The sole call is the close, so not even the request of allowed size was delivered before
        // the peer had proved itself.
        EXPECT_EQ((std::vector<std::string>{"close"}), observer.calls);
        RawFrame reply;
        ASSERT_TRUE(readRawFrame(peer, reply));
        EXPECT_EQ(0u, reply.code);
        EXPECT_EQ(c.replyType, reply.type);
        // The challenge differs from the refusals in its type, which is enough here; its body is
        // not compared.
        if (!c.reply.empty()) {
            EXPECT_EQ(c.reply, reply.body);
        }
        EXPECT_TRUE(session_testing::peerClosed(peer));
        ::close(peer);
    }
}

// Seven waits of 5 seconds, 35 seconds in all, pass for a reconnect before rsend() gives up and
// marks the job as ended.
TEST_F(MevEngineMessengerTest, RsendWaitsSevenTimesThenGivesUpAndEndsTheJob)
{
    HookClock clock;
    ::close(peer_);
    peer_ = -1;
    EXPECT_EQ(-1, messenger_->rsend("<reply/>"));
    EXPECT_EQ(std::vector<std::chrono::milliseconds>(7, std::chrono::milliseconds(5000)), clock.sleeps);
    EXPECT_EQ(7u, logCount("MevEngineMessenger::rsend Waiting for Reconnect to happen"));
    EXPECT_EQ(0u, logCount("Reconnect Successful"));
    // Giving up does not count as finding the job ended; that line belongs to the next call, which
    // sees the mark and returns without waiting.
    EXPECT_EQ(0u, logCount("rsend job end detected"));
    EXPECT_TRUE(messenger_->isJobEnd());

    // Once the job has ended, a failure is not retried.
    clock.sleeps.clear();
    EXPECT_EQ(-1, messenger_->rsend("<reply/>"));
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_EQ(1u, logCount("MevEngineMessenger::rsend job end detected"));

    // Heartbeats wait the same way and end the job too.
    messenger_->setJobEnd(false);
    EXPECT_EQ(-1, messenger_->rsendHeartBeat());
    // The list was cleared above and the call after the job's end added nothing, so these seven
    // belong to the heartbeat alone.
    EXPECT_EQ(7u, clock.sleeps.size());
    EXPECT_EQ(7u, logCount("MevEngineMessenger::rsendHeartBeat Waiting for Reconnect to happen"));
    EXPECT_TRUE(messenger_->isJobEnd());
}

// A retry uses whatever handle the messenger holds at that moment, so a connection set during a
// wait is enough to deliver the reply.
TEST_F(MevEngineMessengerTest, RsendDeliversOverTheConnectionAReconnectBrings)
{
    HookClock clock;
    ::close(peer_);
    peer_ = -1;
    int newLocal = -1;
    // The second wait brings a new connection, as a reconnect request on another session would.
    clock.onSleep = [&](size_t n) {
        if (n == 2) {
            // Also gives peer_ the new far end, so that peerFrame() reads from it and TearDown
            // closes it.
            connectPair(newLocal, peer_);
            messenger_->set_handle(newLocal);
        }
    };
    EXPECT_EQ(0, messenger_->rsend("<reply/>"));
    // The attempt after the second wait succeeds, so no third wait follows.
    EXPECT_EQ(2u, clock.sleeps.size());
    EXPECT_FALSE(messenger_->isJobEnd());
    EXPECT_EQ(1u, logCount("MevEngineMessenger::rsend - Reconnect Successful"));
    RawFrame frame = peerFrame();
    EXPECT_EQ("<reply/>", frame.body);
    EXPECT_EQ(0u, frame.code);
    EXPECT_EQ(0u, frame.type);
}

TEST_F(MevEngineMessengerTest, RsendOnAWorkingLinkSendsOnceWithoutWaiting)
{
    HookClock clock;
    EXPECT_EQ(0, messenger_->rsend("<reply/>"));
    EXPECT_EQ(0, messenger_->rsendHeartBeat());
    // No sleep at all: the wait belongs to a failed attempt and does not precede the first one.
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_EQ("<reply/>", peerFrame().body);
    // The second frame in the socket, as the reply was sent first. A heartbeat is a bare control
    // header without a body.
    RawFrame heartbeat = peerFrame();
    EXPECT_EQ(ControlMessage::kCode, heartbeat.code);
    EXPECT_EQ(ControlMessage::kHeartbeat, heartbeat.type);
    EXPECT_EQ("", heartbeat.body);
}

} // namespace
