#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/session/control_message.h"
#include "hostagents/zurozira/session/messenger_impl.h"
#include "hostagents/zurozira/session/testing/challenge_test_host.h"
#include "hostagents/zurozira/session/testing/recording_observer.h"
#include "hostagents/zurozira/session/testing/stream_messenger.h"
#include "hostagents/zurozira/session/testing/wire.h"

#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using session_testing::binaryFrame;
using session_testing::ChallengeTestHost;
using session_testing::RawFrame;
using session_testing::readRawFrame;
using session_testing::RecordingObserver;
using session_testing::StreamMessenger;
using session_testing::writeAll;

namespace {

const std::string kFailureNotice = "<challenge message=\"Challenge response was not valid\" value=\"failed\"/>";
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

std::string upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string responseText(const std::string& digits) { return "<challenge response=\"" + digits + "\"/>"; }

// A messenger over a socket pair whose link may be marked as opened by this side.
class TestMessenger : public StreamMessenger {
public:
    using StreamMessenger::StreamMessenger;
    void markOutgoing() { setOutgoingLink(true); }
};

class MessengerChallengeTest : public ::testing::Test {
protected:
    void SetUp() override { reconnect(); }
    void TearDown() override { disconnect(); }

    // A fresh connection with a fresh, secure messenger (the authorised flag belongs to one connection).
    void reconnect()
    {
        disconnect();
        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        stream_.set_handle(fds[0]);
        peer_ = fds[1];
        observer_.calls.clear();
        messenger_ = std::make_unique<TestMessenger>(&reactor_, stream_);
        messenger_->setSecure(true);
        messenger_->addObserver(&observer_);
        ASSERT_EQ(0, messenger_->makeOnline());
    }
    void disconnect()
    {
        messenger_.reset();
        stream_.close();
        if (peer_ >= 0)
            ::close(peer_);
        peer_ = -1;
    }

    // Runs the reactor until the condition holds; the limit is time, not passes (a pass that dispatches returns
    // early), and generous, so a loaded machine does not fail the test.
    bool pumpUntil(const std::function<bool()>& done)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < end) {
            ACE_Time_Value slice(0, 20000);
            reactor_.handle_events(slice);
        }
        return done();
    }
    bool closed() const
    {
        return std::find(observer_.calls.begin(), observer_.calls.end(), "close") != observer_.calls.end();
    }
    size_t inputs() const
    {
        return std::count_if(observer_.calls.begin(), observer_.calls.end(),
                             [](const std::string& c) { return c.rfind("input", 0) == 0; });
    }

    // Writes the request, then, on a peer thread, reads the challenge and writes what `reply` makes of its value
    // (after `before`, the peer's messages sent while the challenge waits). Runs the reactor until the request
    // is delivered or the link closed. The challenge frame the peer received is returned.
    RawFrame challengeRound(const std::string& request, const std::function<std::string(const std::string&)>& reply,
                            const std::string& before = "")
    {
        RawFrame challenge;
        writeAll(peer_, request);
        std::thread peer([&] {
            if (!readRawFrame(peer_, challenge))
                return;
            std::string value = ChallengeTestHost::requestValue(challenge.body);
            writeAll(peer_, before + reply(value));
        });
        pumpUntil([&] { return inputs() > 0 || closed(); });
        peer.join();
        return challenge;
    }

    ChallengeTestHost host_;
    ACE_Reactor reactor_{new ACE_Select_Reactor, true};
    PlainSocketStream stream_;
    int peer_ = -1;
    std::unique_ptr<TestMessenger> messenger_;
    RecordingObserver observer_;
};

TEST_F(MessengerChallengeTest, PeerThatKnowsTheKeyPassesInEveryAcceptedWriting)
{
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> digits;
    };
    const Case cases[] = {
        {"lower case", [](const std::string& d) { return d; }},
        {"upper case", [](const std::string& d) { return upper(d); }},
        {"0x prefix", [](const std::string& d) { return "0x" + d; }},
        {"0X prefix, upper case", [](const std::string& d) { return "0X" + upper(d); }},
        {"blanks around", [](const std::string& d) { return "  " + d + " "; }},
    };
    std::set<std::string> values;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reconnect();
        std::string value;
        RawFrame challenge = challengeRound(
            binaryFrame(7, 3, "<backup id=\"1\"/>"),
            [&](const std::string& v) {
                value = v;
                return binaryFrame(0, 0, responseText(c.digits(ChallengeTestHost::answerFor(v))));
            },
            binaryFrame(8, 4, "sent while waiting"));
        EXPECT_EQ(0u, challenge.code);
        EXPECT_EQ(ControlMessage::kChallengeType, challenge.type);
        EXPECT_EQ(87u, challenge.body.size());
        ASSERT_FALSE(value.empty()) << challenge.body;
        values.insert(value);
        // The request that started the challenge first, then what the peer sent while it waited.
        ASSERT_TRUE(pumpUntil([&] { return inputs() >= 2; }));
        EXPECT_EQ((std::vector<std::string>{"input 7 3 <backup id=\"1\"/>", "input 8 4 sent while waiting"}),
                  observer_.calls);
        EXPECT_TRUE(messenger_->isAuthorised());
        EXPECT_TRUE(host_.logged("The session has successfully passed the challenge protocol"));
        // Proven once per connection: the next request is not challenged.
        writeAll(peer_, binaryFrame(9, 9, "<restore/>"));
        ASSERT_TRUE(pumpUntil([&] { return inputs() >= 3; }));
        RawFrame nothing;
        EXPECT_FALSE(readRawFrame(peer_, nothing, 50));
    }
    // Every challenge draws a new value.
    EXPECT_EQ(std::size(cases), values.size());
}

TEST_F(MessengerChallengeTest, BeforeTheChallengeAFrameBeyondTheLimitIsRefusedOnItsAnnouncedLength)
{
    messenger_->setPreChallengeLimit(1024);
    const std::string large(2048, 'a');
    struct Case {
        const char* name;
        std::string sent; // the header announces 2048 bytes; only the first bytes of the body follow
    } cases[] = {
        {"a request", binaryFrame(1, 1, "<backup " + large).substr(0, 40)},
        {"a hello, which needs no challenge", binaryFrame(1, 1, "<hello-connector " + large).substr(0, 40)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reconnect();
        messenger_->setPreChallengeLimit(1024);
        writeAll(peer_, c.sent);
        // Refused on the header: the rest of the body is never waited for.
        ASSERT_TRUE(pumpUntil([&] { return closed(); }));
        EXPECT_EQ((std::vector<std::string>{"close"}), observer_.calls);
        EXPECT_TRUE(host_.logged("larger than the limit of 1024 bytes, refused"));
    }

    // A proven peer is held to the process-wide limit only.
    reconnect();
    messenger_->setPreChallengeLimit(1024);
    challengeRound(binaryFrame(1, 1, "<backup/>"), [](const std::string& v) {
        return binaryFrame(0, 0, responseText(ChallengeTestHost::answerFor(v)));
    });
    ASSERT_TRUE(messenger_->isAuthorised());
    writeAll(peer_, binaryFrame(2, 2, large));
    ASSERT_TRUE(pumpUntil([&] { return inputs() >= 2; }));
    EXPECT_EQ("input 2 2 " + large, observer_.calls.back());
}

TEST_F(MessengerChallengeTest, WrongAnswersCloseTheLinkAndOnlyAWrongDigestIsTold)
{
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> reply; // from the right digits
        bool notice;
        const char* warning;
    };
    const Case cases[] = {
        // Fewer digits leave the last bytes zero: cut from a digest that ends in a zero byte, they would be right.
        {"62 digits",
         [](const std::string& d) {
             const std::string wrong = d.compare(62, 2, "00") == 0 ? (d[0] == '0' ? "1" : "0") + d.substr(1) : d;
             return responseText(wrong.substr(0, 62));
         },
         true, "The challange failed, this client will not be trusted"},
        {"wrong digest", [](const std::string& d) { return responseText((d[0] == '0' ? "1" : "0") + d.substr(1)); },
         true, "The challange failed"},
        {"66 digits", [](const std::string& d) { return responseText(d + "00"); }, false,
         "Unable to decode the response attribute"},
        {"odd number of digits", [](const std::string& d) { return responseText(d.substr(0, 63)); }, false,
         "Unable to decode the response attribute"},
        {"no response attribute", [](const std::string&) { return std::string("<challenge answer=\"1\"/>"); }, false,
         "Challenge response is missing the response attribute"},
        {"not XML", [](const std::string& d) { return "<challenge response=\"" + d; }, false,
         "Challenge response could not be parsed as XML"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reconnect();
        challengeRound(
            binaryFrame(1, 1, "<backup/>"),
            [&](const std::string& v) { return binaryFrame(0, 0, c.reply(ChallengeTestHost::answerFor(v))); },
            binaryFrame(2, 2, "held"));
        ASSERT_TRUE(pumpUntil([&] { return closed(); }));
        // Neither the request nor what was held is delivered.
        EXPECT_EQ((std::vector<std::string>{"close"}), observer_.calls);
        EXPECT_FALSE(messenger_->isAuthorised());
        EXPECT_TRUE(host_.logged(c.warning));
        RawFrame notice;
        if (c.notice) {
            ASSERT_TRUE(readRawFrame(peer_, notice));
            EXPECT_EQ(0u, notice.code);
            EXPECT_EQ(0u, notice.type);
            EXPECT_EQ(kFailureNotice, notice.body);
        } else {
            EXPECT_FALSE(readRawFrame(peer_, notice, 100)) << notice.body;
        }
    }
}

TEST_F(MessengerChallengeTest, RepliesThatAreNotAChallengeAnswerWaitInTheHeldQueue)
{
    // The answer behind an XML declaration does not count as the answer; it is held like any request.
    std::string declared;
    challengeRound(binaryFrame(1, 1, "<backup/>"), [&](const std::string& v) {
        declared = kDeclaration + responseText(ChallengeTestHost::answerFor(v));
        return binaryFrame(0, 0, declared) + binaryFrame(0, 0, responseText(ChallengeTestHost::answerFor(v)));
    });
    ASSERT_TRUE(pumpUntil([&] { return inputs() >= 2; }));
    EXPECT_EQ((std::vector<std::string>{"input 1 1 <backup/>", "input 0 0 " + declared}), observer_.calls);
}

TEST_F(MessengerChallengeTest, GateChallengesEverythingButTheHello)
{
    struct Case {
        const char* name;
        std::string text;
        bool challenged;
    };
    const Case cases[] = {
        {"hello", "<hello-connector version=\"1\"/>", false},
        {"empty hello", "<hello-connector/>", false},
        {"hello after declaration and blanks", kDeclaration + "\r\n <hello-connector a=\"b\"/>", false},
        {"blanks without declaration", " <hello-connector a=\"b\"/>", true},
        {"hello-like name", "<hello-connectors/>", true},
        {"upload start", "<upload-start size=\"10\"/>", true},
        {"ordinary request", "<backup/>", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reconnect();
        // Nobody answers: a challenged message waits out a short limit and closes the link.
        messenger_->setChallengeResponseTimeout(ACE_Time_Value(0, 100000));
        writeAll(peer_, binaryFrame(1, 1, c.text));
        ASSERT_TRUE(pumpUntil([&] { return inputs() > 0 || closed(); }));
        RawFrame challenge;
        bool gotChallenge = readRawFrame(peer_, challenge, 200);
        EXPECT_EQ(c.challenged, gotChallenge);
        EXPECT_EQ(c.challenged, closed());
        if (!c.challenged) {
            EXPECT_EQ((std::vector<std::string>{"input 1 1 " + c.text}), observer_.calls);
            // The hello proves nothing: the next request is challenged.
            writeAll(peer_, binaryFrame(2, 2, "<backup/>"));
            ASSERT_TRUE(pumpUntil([&] { return closed(); }));
            EXPECT_TRUE(readRawFrame(peer_, challenge));
            EXPECT_EQ(ControlMessage::kChallengeType, challenge.type);
        }
    }
}

TEST_F(MessengerChallengeTest, UploadStartAndTheMessageAfterItNeedTheProofToo)
{
    challengeRound(
        binaryFrame(1, 1, "<upload-start size=\"4\"/>"),
        [](const std::string& v) { return binaryFrame(0, 0, responseText(ChallengeTestHost::answerFor(v))); },
        binaryFrame(1, 2, "DATA"));
    ASSERT_TRUE(pumpUntil([&] { return inputs() >= 2; })) << ::testing::PrintToString(observer_.calls);
    EXPECT_EQ((std::vector<std::string>{"input 1 1 <upload-start size=\"4\"/>", "input 1 2 DATA"}), observer_.calls);

    // Without the proof, neither gets through.
    reconnect();
    challengeRound(
        binaryFrame(1, 1, "<upload-start size=\"4\"/>"),
        [](const std::string&) { return binaryFrame(0, 0, responseText(std::string(64, '0'))); },
        binaryFrame(1, 2, "DATA"));
    ASSERT_TRUE(pumpUntil([&] { return closed(); }));
    EXPECT_EQ((std::vector<std::string>{"close"}), observer_.calls);
}

TEST_F(MessengerChallengeTest, NothingIsChallengedWithTheKeyOffOrOnAPlainLink)
{
    for (bool keyOff : {true, false}) {
        SCOPED_TRACE(keyOff ? "ChallengeClient false" : "plain link");
        reconnect();
        if (keyOff)
            host_.setConfig(kConfigChallengeClient, "false");
        else
            messenger_->setSecure(false);
        writeAll(peer_, binaryFrame(1, 1, "<backup/>") + binaryFrame(2, 2, "<restore/>"));
        ASSERT_TRUE(pumpUntil([&] { return inputs() >= 2; }));
        RawFrame nothing;
        EXPECT_FALSE(readRawFrame(peer_, nothing, 50));
        host_.setConfig(kConfigChallengeClient, "true");
    }
}

TEST_F(MessengerChallengeTest, ASilentPeerOrOneThatFloodsIsDisconnected)
{
    // No answer within the limit.
    messenger_->setChallengeResponseTimeout(ACE_Time_Value(0, 200000));
    writeAll(peer_, binaryFrame(1, 1, "<backup/>"));
    ASSERT_TRUE(pumpUntil([&] { return closed(); }));
    EXPECT_TRUE(host_.logged("challengeClient: Failed to receive a response to the challenge request"));
    EXPECT_EQ(0u, inputs());

    // More messages than may be held, and never an answer.
    reconnect();
    std::string flood;
    for (size_t i = 0; i <= MessengerImpl::kMaxHeldMessages; ++i)
        flood += binaryFrame(3, 3, "<more/>");
    challengeRound(binaryFrame(1, 1, "<backup/>"), [&](const std::string&) { return flood; });
    ASSERT_TRUE(pumpUntil([&] { return closed(); }));
    EXPECT_EQ(0u, inputs());
    EXPECT_TRUE(host_.logged("without answering the challenge"));
}

TEST_F(MessengerChallengeTest, PeersChallengeIsAnsweredOnlyWhereTheAnswerCannotBeAbused)
{
    const std::string value(64, 'a');
    const std::string challenge = "<challenge request=\"" + value + "\"/>";

    // An accepted link whose peer proved nothing: no answer, the link closes.
    writeAll(peer_, binaryFrame(0, ControlMessage::kChallengeType, challenge));
    ASSERT_TRUE(pumpUntil([&] { return closed(); }));
    EXPECT_TRUE(host_.logged("challengeResponse: Refusing to answer a challenge"));
    RawFrame answer;
    EXPECT_FALSE(readRawFrame(peer_, answer, 50));

    // A link this side opened: answered, exactly, and never delivered. (The hello after it needs no proof of
    // the peer, which this side would otherwise demand too.)
    reconnect();
    messenger_->markOutgoing();
    writeAll(peer_,
             binaryFrame(0, ControlMessage::kChallengeType, challenge) + binaryFrame(5, 5, "<hello-connector/>"));
    ASSERT_TRUE(pumpUntil([&] { return inputs() > 0; }));
    EXPECT_EQ((std::vector<std::string>{"input 5 5 <hello-connector/>"}), observer_.calls);
    ASSERT_TRUE(readRawFrame(peer_, answer));
    EXPECT_EQ(0u, answer.code);
    EXPECT_EQ(0u, answer.type);
    EXPECT_EQ(responseText(ChallengeTestHost::answerFor(value)), answer.body);
    EXPECT_EQ(88u, answer.body.size());
    EXPECT_FALSE(messenger_->isAuthorised());

    // An accepted link whose peer passed this side's challenge: its own challenge, sent while ours waited, is
    // answered once it passed.
    reconnect();
    challengeRound(binaryFrame(1, 1, "<backup/>"), [&](const std::string& v) {
        return binaryFrame(0, ControlMessage::kChallengeType, challenge) +
               binaryFrame(0, 0, responseText(ChallengeTestHost::answerFor(v)));
    });
    ASSERT_TRUE(pumpUntil([&] { return inputs() > 0; }));
    ASSERT_TRUE(readRawFrame(peer_, answer));
    EXPECT_EQ(responseText(ChallengeTestHost::answerFor(value)), answer.body);
    EXPECT_FALSE(closed());
}

TEST_F(MessengerChallengeTest, LinkThisSideOpenedStillVerifiesItsPeer)
{
    messenger_->markOutgoing();
    std::string value;
    challengeRound(binaryFrame(0, 0, "<reply/>"), [&](const std::string& v) {
        value = v;
        return binaryFrame(0, 0, responseText(ChallengeTestHost::answerFor(v)));
    });
    EXPECT_FALSE(value.empty());
    ASSERT_TRUE(pumpUntil([&] { return inputs() > 0; }));
    EXPECT_EQ((std::vector<std::string>{"input 0 0 <reply/>"}), observer_.calls);
    EXPECT_TRUE(messenger_->isAuthorised());

    // A peer that cannot answer is not believed, though this side opened the link.
    reconnect();
    messenger_->markOutgoing();
    challengeRound(binaryFrame(0, 0, "<reply/>"),
                   [](const std::string&) { return binaryFrame(0, 0, responseText(std::string(64, 'f'))); });
    ASSERT_TRUE(pumpUntil([&] { return closed(); }));
    EXPECT_EQ((std::vector<std::string>{"close"}), observer_.calls);
}

TEST_F(MessengerChallengeTest, MalformedChallengesCloseTheLinkUnanswered)
{
    struct Case {
        const char* name;
        std::string text;
        const char* warning;
    };
    const Case cases[] = {
        {"empty", "", "Input message for challenge is not valid"},
        {"other element", "<hello request=\"00\"/>", "Input message for challenge is not valid"},
        {"not XML", "<challenge request=", "Input message for challenge is not valid"},
        {"no request", "<challenge response=\"00\"/>", "Unable to find request element in challenge"},
        {"bad digits", "<challenge request=\"xyz\"/>", "Unable to decode the request value: xyz"},
        {"too many digits", "<challenge request=\"" + std::string(66, '1') + "\"/>",
         "Unable to decode the request value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reconnect();
        messenger_->markOutgoing();
        writeAll(peer_, binaryFrame(0, ControlMessage::kChallengeType, c.text) + binaryFrame(5, 5, "after"));
        ASSERT_TRUE(pumpUntil([&] { return closed(); }));
        EXPECT_EQ((std::vector<std::string>{"close"}), observer_.calls);
        EXPECT_TRUE(host_.logged(c.warning));
        RawFrame nothing;
        EXPECT_FALSE(readRawFrame(peer_, nothing, 50));
    }
}

TEST_F(MessengerChallengeTest, ShortChallengeValueIsAnsweredAsZeroPadded)
{
    messenger_->markOutgoing();
    // The messenger answers, then reads on: the hello gives it something to read.
    writeAll(peer_, binaryFrame(0, ControlMessage::kChallengeType, "<challenge request=\"0xAB\"/>") +
                        binaryFrame(0, 0, "<hello-connector/>"));
    RawFrame answer;
    std::atomic<bool> answered{false};
    std::thread peer([&] {
        readRawFrame(peer_, answer);
        answered = true;
    });
    pumpUntil([&] { return answered.load(); });
    peer.join();
    EXPECT_EQ(responseText(ChallengeTestHost::answerFor("ab" + std::string(62, '0'))), answer.body);
}

} // namespace
