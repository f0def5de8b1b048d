/*
 * Drives a messenger over one end of a local socket pair while the test plays the peer on the
 * other end, writing raw frames and comparing the bytes that come back. Nothing runs the reactor
 * in the background, so a test writes, pumps the reactor itself and then looks at what its
 * observers recorded. Receives, in contrast, read the connection directly and need no pumping. A
 * second fixture puts two links on one session reactor and sends from a worker thread while the
 * reactor's thread is held inside a dispatch, which shows what a send may leave to that thread.
 */
#include "hostagents/platform/path_mapping.h"
#include "hostagents/zurozira/session/control_message.h"
#include "hostagents/zurozira/session/messenger_impl.h"
#include "hostagents/zurozira/session/session_log.h"
#include "hostagents/zurozira/session/session_reactor.h"
#include "hostagents/zurozira/session/testing/recording_observer.h"
#include "hostagents/zurozira/session/testing/stream_messenger.h"
#include "hostagents/zurozira/session/testing/wire.h"

#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

using session_testing::binaryFrame;
using session_testing::RecordingObserver;
using session_testing::SessionLogCapture;
using session_testing::StreamMessenger;

namespace {

constexpr uint32_t kControl = ControlMessage::kCode;

// The type selects the operation and the body carries its XML, if any: control(4, "<agentProgress
// percentage=\"42\"/>") ends as "progress 42" at an observer.
std::string control(uint32_t type, const std::string& body = "") { return binaryFrame(kControl, type, body); }

// Both ends of the pair belong to the fixture: stream_ holds the messenger's end, peer_ is a bare
// descriptor. A test that closes peer_ itself must set it to -1, or TearDown would close that
// number a second time, when it may already stand for another open file.
class MessengerTest : public ::testing::Test {
protected:
    // Leaves the messenger offline. A test either calls makeOnline() or lets the first send() do
    // so, and some tests check what is refused before that.
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        stream_.set_handle(fds[0]);
        peer_ = fds[1];
        messenger_ = std::make_unique<StreamMessenger>(&reactor_, stream_);
    }
    // The messenger goes first, so that its destructor can leave the reactor while the handle is
    // still open. Closing the stream before it would leave the reactor with a dead descriptor.
    void TearDown() override
    {
        messenger_.reset();
        stream_.close();
        if (peer_ >= 0)
            ::close(peer_);
    }

    // One blocking write on the test's own thread. The bytes must fit into the socket buffer,
    // because nobody reads the other end until this returns; the largest input here is about 3000
    // bytes.
    void peerWrites(const std::string& bytes)
    {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(peer_, bytes.data(), bytes.size()));
    }
    // What the peer can read: waits for the first byte, then takes what is there.
    std::string peerReads()
    {
        // Wrapped only to get a receive with a time limit. Later calls use peer_ again, so this
        // relies on the wrapper leaving the descriptor open when it goes out of scope.
        PlainSocketStream peer(peer_);
        ACE_Time_Value wait(2);
        char first;
        // A time-out and a closed link both give an empty string, which then fails the caller's
        // comparison with the expected frame.
        if (peer.recv_n(&first, 1, &wait) != 1)
            return {};
        std::string out(1, first);
        char more[65536];
        // Takes at most 65536 bytes more that have already arrived. Without MSG_DONTWAIT a reply
        // of a single byte would leave this call blocked.
        ssize_t n = ::recv(peer_, more, sizeof more, MSG_DONTWAIT);
        if (n > 0)
            out.append(more, static_cast<size_t>(n));
        return out;
    }
    // Runs the reactor until the condition holds (or about two seconds passed).
    bool pumpUntil(const std::function<bool()>& done)
    {
        // The limit is 100 rounds of at most 20 ms. A round that dispatches something returns
        // early, so a busy reactor uses the rounds up in less than two seconds. The slice is built
        // anew in each round because handle_events() counts it down.
        for (int i = 0; i < 100 && !done(); ++i) {
            ACE_Time_Value slice(0, 20000);
            reactor_.handle_events(slice);
        }
        // Asked once more, since the last round may have been the one that fulfilled the
        // condition.
        return done();
    }
    // Runs the reactor for about the given time, whatever happens.
    void pumpFor(std::chrono::milliseconds span)
    {
        // Meant for checks that something does not happen, where there is no condition to wait
        // for. The last slice may run up to 10 ms past the end.
        auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            ACE_Time_Value slice(0, 10000);
            reactor_.handle_events(slice);
        }
    }

    // The true hands the implementation to ACE_Reactor, which deletes it. Declared ahead of the
    // messenger, the reactor is also destroyed after it, so a messenger can still deregister.
    ACE_Reactor reactor_{new ACE_Select_Reactor, true};
    PlainSocketStream stream_;
    int peer_ = -1;
    std::unique_ptr<StreamMessenger> messenger_;
    // Not renewed by SetUp, so lines logged by an earlier messenger are still found after a test
    // has rebuilt the pair.
    SessionLogCapture log_;
    ACE_Time_Value timeout_{5};
};

// With no observer, a message that the reactor reads is kept in the messenger and hasNoPayload()
// turns false. Whether "second" is queued too or still in the socket when recv runs is left open;
// the test fixes only the order of delivery.
TEST_F(MessengerTest, MessagesWaitForAnObserverAndArriveOldestFirst)
{
    ASSERT_EQ(0, messenger_->makeOnline());
    EXPECT_TRUE(messenger_->isOnline());
    peerWrites(binaryFrame(1, 10, "first"));
    ASSERT_TRUE(pumpUntil([&] { return !messenger_->hasNoPayload(); }));
    peerWrites(binaryFrame(2, 20, "second"));
    pumpFor(std::chrono::milliseconds(50));

    // recv takes the queued one without reading the connection.
    std::string text;
    uint32_t code = 0, type = 0;
    ASSERT_EQ(0, messenger_->recvString(text, &code, &type, &timeout_));
    EXPECT_EQ("first", text);
    EXPECT_EQ(1u, code);
    EXPECT_EQ(10u, type);

    RecordingObserver observer;
    messenger_->addObserver(&observer);
    messenger_->addObserver(&observer); // at most once
    peerWrites(binaryFrame(3, 30, "third"));
    ASSERT_TRUE(pumpUntil([&] { return observer.calls.size() >= 2; }));
    // Had the second addObserver() counted, each message would appear twice here. "second" comes
    // first although the observer was added after it was sent.
    EXPECT_EQ((std::vector<std::string>{"input 2 20 second", "input 3 30 third"}), observer.calls);
    EXPECT_TRUE(messenger_->hasNoPayload());
}

// Whether an empty body is delivered is decided for each observer, not for the link: the same
// frame reaches one of the two and is withheld from the other.
TEST_F(MessengerTest, EmptyMessageReachesOnlyObserversThatAcceptIt)
{
    RecordingObserver plain("plain"), accepting("accepting", true);
    messenger_->addObserver(&plain);
    messenger_->addObserver(&accepting);
    ASSERT_EQ(0, messenger_->makeOnline());
    // The full message follows the empty one on purpose. Once it has arrived, the empty one has
    // been dealt with, so its absence from the plain observer's list is not a matter of waiting
    // too briefly.
    peerWrites(binaryFrame(5, 7, "") + binaryFrame(5, 7, "full"));
    ASSERT_TRUE(pumpUntil([&] { return accepting.calls.size() >= 2; }));
    EXPECT_EQ((std::vector<std::string>{"input 5 7 ", "input 5 7 full"}), accepting.calls);
    EXPECT_EQ((std::vector<std::string>{"input 5 7 full"}), plain.calls);
}

// Each case lists the observer calls that its control frame must cause. An empty list means that
// the frame is swallowed, and the marker arriving behind it shows that the link survived a body
// that could not be used.
TEST_F(MessengerTest, ControlMessagesCallTheirObserverOperationsAndAreNeverQueued)
{
    struct Case {
        const char* name;
        std::string wire;
        std::vector<std::string> calls;
    };
    // 5000000000 is above 4294967295, so a 32-bit byte count would wrap to 705032704. Missing
    // attributes of the copied data count as zero and the call is still made, whereas progress
    // without a percentage, with another root or with broken XML makes no call.
    const Case cases[] = {
        {"heartbeat", control(0), {"heartbeat"}},
        {"log text", control(1, "note"), {}},
        {"abort", control(2), {"abort 0"}},
        {"abort with flag", control(3), {"abort 1"}},
        {"progress", control(4, "<agentProgress percentage=\"42\"/>"), {"progress 42"}},
        {"progress without percentage", control(4, "<agentProgress/>"), {}},
        {"progress of another root", control(4, "<other percentage=\"1\"/>"), {}},
        {"progress not XML", control(4, "<agentProgress"), {}},
        {"data copied without attributes", control(5, "<agentDatacopied/>"), {"datacopied 0 0.000"}},
        {"data copied over 32 bits",
         control(5, "<agentDatacopied bytescopied=\"5000000000\" duration=\"12.5\"/>"),
         {"datacopied 5000000000 12.500"}},
        {"data copied empty", control(5), {}},
        {"unknown type", control(7, "x"), {}},
    };
    RecordingObserver observer;
    messenger_->addObserver(&observer);
    ASSERT_EQ(0, messenger_->makeOnline());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        observer.calls.clear();
        // An ordinary message after each control message shows when the control message was handled.
        peerWrites(c.wire + binaryFrame(9, 9, "marker"));
        // Looks at the last call, not at the number of calls, because the cases differ in how many
        // calls precede the marker.
        ASSERT_TRUE(pumpUntil([&] { return !observer.calls.empty() && observer.calls.back() == "input 9 9 marker"; }));
        std::vector<std::string> expected = c.calls;
        expected.push_back("input 9 9 marker");
        // Comparing the whole list also catches a control frame that was passed on as ordinary
        // input.
        EXPECT_EQ(expected, observer.calls);
    }
    // The log text makes no observer call; its only trace is this line, the peer's "note" behind
    // the prefix.
    EXPECT_TRUE(log_.contains(SessionLogLevel::INFO, "ZurOziraMsg:note"));
}

// A receive reads the connection itself and passes over control frames until an ordinary message
// comes. That path calls no observer, unlike the reactor's path, where the same heartbeat and
// progress would be reported.
TEST_F(MessengerTest, RecvSkipsControlMessagesAndReturnsTheNextOrdinaryMessageAlone)
{
    ASSERT_EQ(0, messenger_->makeOnline());
    RecordingObserver observer;
    messenger_->addObserver(&observer);
    // One write puts three frames back to back. The body "beat" has to be consumed along with its
    // heartbeat, or the next read would take those bytes for a header.
    peerWrites(control(0, "beat") + control(4, "<agentProgress percentage=\"5\"/>") + binaryFrame(7, 8, "payload"));
    // Filled beforehand to show that the received text replaces the old content and is not
    // appended to it.
    std::string text = "leftover";
    uint32_t code = 0, type = 0;
    ASSERT_EQ(0, messenger_->recvString(text, &code, &type, &timeout_));
    EXPECT_EQ("payload", text);
    EXPECT_EQ(7u, code);
    EXPECT_EQ(8u, type);
    EXPECT_TRUE(observer.calls.empty()); // no observer is called for what recv drops

    // A silent peer: the caller's time-out gives -2 and the link stays.
    ACE_Time_Value shortWait(0, 100000);
    // -2 stands apart from the -1 of a refused read, so a caller can tell a quiet peer from a link
    // that is no longer usable.
    EXPECT_EQ(-2, messenger_->recvString(text, &code, &type, &shortWait));
    EXPECT_TRUE(messenger_->isOnline());
}

// The framing of replies follows the first message that was received. Sending does not settle it:
// the binary "hello" goes out first, and the link still turns to text when a text line comes in.
TEST_F(MessengerTest, RepliesUseThePeersFraming)
{
    // Before the peer said anything: binary frames.
    ASSERT_EQ(0, messenger_->send(std::string("hello"), nullptr, nullptr));
    EXPECT_TRUE(messenger_->isOnline()); // send brought it online
    // Null pointers for code and type are sent as zeros.
    EXPECT_EQ(binaryFrame(0, 0, "hello"), peerReads());

    peerWrites("text request\n");
    std::string text;
    ASSERT_EQ(0, messenger_->recvString(text, nullptr, nullptr, &timeout_));
    // The line feed that ends a text message is part of what the caller gets.
    EXPECT_EQ("text request\n", text);
    EXPECT_EQ(IOHandler::kModeText, messenger_->peerMode());

    // A text peer gets lines: no header, and a line feed unless the reply has one.
    const uint32_t code = 3, type = 4;
    ASSERT_EQ(0, messenger_->send(std::string("reply"), &code, &type));
    // Code 3 and type 4 have no place in a text line and are dropped.
    EXPECT_EQ("reply\n", peerReads());
    ASSERT_EQ(0, messenger_->send(std::string("ended\n"), &code, &type));
    EXPECT_EQ("ended\n", peerReads());

    // The mode is learned once: a later binary frame does not change it.
    peerWrites(binaryFrame(1, 1, "bin"));
    // The frame is still accepted for reading; only the replies are tied to the mode that was
    // learned.
    ASSERT_EQ(0, messenger_->recvString(text, nullptr, nullptr, &timeout_));
    ASSERT_EQ(0, messenger_->send(std::string("still text"), &code, &type));
    EXPECT_EQ("still text\n", peerReads());
}

TEST_F(MessengerTest, BinaryPeerKeepsGettingFramesWithItsCodeAndType)
{
    peerWrites(binaryFrame(1, 1, "bin"));
    std::string text;
    ASSERT_EQ(0, messenger_->makeOnline());
    ASSERT_EQ(0, messenger_->recvString(text, nullptr, nullptr, &timeout_));
    EXPECT_EQ(IOHandler::kModeBinary, messenger_->peerMode());
    // The top bit is set and the four bytes differ, so a code that was narrowed, taken as signed
    // or written in another byte order would not match.
    const uint32_t code = 0xABCDEF01, type = 2;
    ASSERT_EQ(0, messenger_->send(std::string("reply"), &code, &type));
    EXPECT_EQ(binaryFrame(code, type, "reply"), peerReads());
}

// Sending and reading treat an offline link differently. send() first tries to bring it online and
// logs when that fails, while recvString() makes no attempt and refuses at once, as the two log
// lines show.
TEST_F(MessengerTest, UnusableLinkRefusesSendsAndReads)
{
    MessengerImpl unbound(&reactor_, Messenger::kOffline); // handle -1
    EXPECT_EQ(-1, unbound.makeOnline());
    EXPECT_TRUE(unbound.isOffline());
    EXPECT_EQ(-1, unbound.send(std::string("x")));
    EXPECT_TRUE(log_.contains(SessionLogLevel::WARN, "after attempting unsuccessful makeOnline()"));
    std::string text;
    EXPECT_EQ(-1, unbound.recvString(text));
    EXPECT_TRUE(log_.contains(SessionLogLevel::WARN, "Messenger::recv() failed. Session is already offline"));

    // A closing messenger refuses to send.
    ASSERT_EQ(0, messenger_->makeOnline());
    // The peer is still connected and the link online, so the -1 comes from the closing mark alone
    // and not from a failed write.
    messenger_->setClosing();
    EXPECT_EQ(-1, messenger_->send(std::string("x")));
}

// sendHeartBeat() takes the type as an argument and so carries progress as well. Only a real
// heartbeat, type 0, is to leave a success line; progress passes without one.
TEST_F(MessengerTest, HeartbeatLogsOnlyForTypeZero)
{
    ASSERT_EQ(0, messenger_->makeOnline());
    const uint32_t progress = 4, heartbeat = 0;
    ASSERT_EQ(0, messenger_->sendHeartBeat("<agentProgress percentage=\"1\"/>", &progress));
    EXPECT_EQ(control(4, "<agentProgress percentage=\"1\"/>"), peerReads());
    // Both levels are checked, so neither a success nor a failure line may appear for progress.
    EXPECT_EQ(0, log_.count(SessionLogLevel::INFO, "sendHeartBeat"));
    EXPECT_EQ(0, log_.count(SessionLogLevel::WARN, "sendHeartBeat"));

    ASSERT_EQ(0, messenger_->sendHeartBeat("", &heartbeat));
    EXPECT_EQ(control(0), peerReads());
    EXPECT_TRUE(log_.contains(SessionLogLevel::INFO, "Messenger::sendHeartBeat(): Sent heartbeat successfully"));

    ASSERT_EQ(0, messenger_->sendAbort("stop"));
    EXPECT_EQ(control(2, "stop"), peerReads());
    EXPECT_TRUE(log_.contains(SessionLogLevel::INFO, "Messenger::sendAbort(): Sent abort successfully"));

    ::close(peer_);
    // With the other end of the pair closed, the next write fails at once, and no reactor has to
    // run to notice it.
    peer_ = -1;
    // The last argument asks for the link to be taken offline if the send fails, which isOffline()
    // confirms below. Two warnings are expected, one from the heartbeat and one from the send
    // beneath it.
    EXPECT_EQ(-1, messenger_->sendHeartBeat("", &heartbeat, true));
    EXPECT_TRUE(log_.contains(SessionLogLevel::WARN, "Messenger::sendHeartBeat(): Failed sending heartbeat"));
    EXPECT_TRUE(log_.contains(SessionLogLevel::WARN, "Messenger::send() sendMessage() attempting makeOffline()"));
    EXPECT_TRUE(messenger_->isOffline());
}

// startTimer() repeats until it is cancelled, whereas restartTimer() schedules a single firing. A
// timer needs both a reactor and an online link.
TEST_F(MessengerTest, TimersRepeatUntilCancelledAndRestartFiresOnce)
{
    RecordingObserver observer;
    messenger_->addObserver(&observer);
    const ACE_Time_Value interval(0, 30000);
    EXPECT_FALSE(messenger_->startTimer(interval, nullptr)); // offline
    EXPECT_FALSE(messenger_->hasTimer());

    ASSERT_EQ(0, messenger_->makeOnline());
    // Only the address matters; the value is not read.
    int argument = 0;
    ASSERT_TRUE(messenger_->startTimer(interval, &argument));
    EXPECT_TRUE(messenger_->hasTimer());
    EXPECT_EQ(interval, messenger_->getTimerInterval());
    // Three firings from one startTimer() show that it repeats.
    ASSERT_TRUE(pumpUntil([&] { return observer.calls.size() >= 3; }));
    EXPECT_TRUE(messenger_->cancelTimer());
    EXPECT_FALSE(messenger_->hasTimer());
    // Cancelling with nothing scheduled still succeeds. False is reserved for a messenger without
    // a reactor, as checked at the end.
    EXPECT_TRUE(messenger_->cancelTimer()); // nothing scheduled
    observer.calls.clear();
    // More than three intervals of 30 ms, so a timer that had survived the cancel would have
    // fired.
    pumpFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(observer.calls.empty());

    ASSERT_TRUE(messenger_->restartTimer());
    // Over six intervals pass, so exactly one "timeout" shows that the restart does not repeat.
    // The call takes no interval of its own.
    pumpFor(std::chrono::milliseconds(200));
    EXPECT_EQ((std::vector<std::string>{"timeout"}), observer.calls);

    // Created online, so the refusals below are due to the missing reactor and not to the offline
    // check seen at the top of the test.
    MessengerImpl noReactor(nullptr, Messenger::kOnline);
    EXPECT_FALSE(noReactor.startTimer(interval, nullptr));
    EXPECT_FALSE(noReactor.cancelTimer());
    EXPECT_FALSE(noReactor.restartTimer());
    EXPECT_EQ(-1, noReactor.notify());
}

TEST_F(MessengerTest, TimerArgumentReachesTheObserver)
{
    // The recording observer notes only the word "timeout", so a small observer is needed to catch
    // the pointer itself.
    struct ArgumentObserver : MessengerEventObserver {
        const void* seen = nullptr;
        void onTimeout(Messenger&, const void* argument) override { seen = argument; }
    } observer;
    messenger_->addObserver(&observer);
    ASSERT_EQ(0, messenger_->makeOnline());
    int argument = 0;
    ASSERT_TRUE(messenger_->startTimer(ACE_Time_Value(0, 10000), &argument));
    ASSERT_TRUE(pumpUntil([&] { return observer.seen != nullptr; }));
    EXPECT_EQ(&argument, observer.seen);
}

// The reactor notices the end of the stream, takes the messenger offline and tells each observer
// once, with no prior read or send by the test.
TEST_F(MessengerTest, ClosingPeerClosesTheMessengerAndObserversMayRemoveThemselves)
{
    RecordingObserver first("first"), second("second"), third("third");
    // The hook runs while the messenger is still telling its observers. The one in the middle
    // removes itself, because that is where a careless walk over the list would skip "third" or
    // step onto a removed entry.
    second.after = [&](Messenger& m, const std::string& call) {
        if (call == "close")
            m.removeObserver(&second);
    };
    for (auto* o : {&first, &second, &third})
        messenger_->addObserver(o);
    ASSERT_EQ(0, messenger_->makeOnline());
    ::close(peer_);
    peer_ = -1;
    ASSERT_TRUE(pumpUntil([&] { return messenger_->isOffline(); }));
    for (auto* o : {&first, &second, &third})
        EXPECT_EQ((std::vector<std::string>{"close"}), o->calls) << o->name();

    // Offline: reading is refused.
    std::string text;
    EXPECT_EQ(-1, messenger_->recvString(text));
}

// Input that can never become an acceptable message must end the link. If it were merely refused,
// the unread bytes would keep the handle readable and the reactor would come back to it endlessly.
TEST_F(MessengerTest, BrokenLinkClosesInsteadOfBeingReadForEver)
{
    struct Case {
        const char* name;
        std::string wire;
    };
    const Case cases[] = {
        {"line too long", std::string(3000, 'x')},
        {"frame over the memory limit", binaryFrame(1, 1, std::string(2048, 'b'))},
    };
    // The limit is static and thus shared by all messengers in the process, hence the saving here
    // and the restoring after the loop. With 1024 in force, the frame of 2048 bytes is over it.
    const uint64_t saved = IOHandler::maxFrameInMemory();
    IOHandler::setMaxFrameInMemory(1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case ends with a closed link, so the next one needs a new pair and messenger.
        // Calling the two fixture steps by hand gives it both.
        TearDown();
        SetUp();
        RecordingObserver observer;
        messenger_->addObserver(&observer);
        ASSERT_EQ(0, messenger_->makeOnline());
        peerWrites(c.wire);
        ASSERT_TRUE(pumpUntil([&] { return messenger_->isOffline(); }));
        // No "input" may precede the close: nothing of the oversized message is handed on.
        EXPECT_EQ((std::vector<std::string>{"close"}), observer.calls);
    }
    IOHandler::setMaxFrameInMemory(saved);
    EXPECT_TRUE(log_.contains(SessionLogLevel::WARN, "Suspecting DOS attack, terminating session"));
}

// Wake-ups from other code reach observers as "output", whichever mask they were posted with.
// Without that, a READ notification would look like incoming data although there is no handle to
// read.
TEST_F(MessengerTest, NotifyAndNotificationsReachOnOutput)
{
    RecordingObserver observer;
    messenger_->addObserver(&observer);
    ASSERT_EQ(0, messenger_->makeOnline());
    ASSERT_EQ(0, messenger_->notify());
    ASSERT_TRUE(pumpUntil([&] { return !observer.calls.empty(); }));
    EXPECT_EQ((std::vector<std::string>{"output"}), observer.calls);

    // A notification with the READ mask arrives as input on no handle.
    observer.calls.clear();
    ASSERT_EQ(0, reactor_.notify(messenger_.get(), ACE_Event_Handler::READ_MASK));
    ASSERT_TRUE(pumpUntil([&] { return !observer.calls.empty(); }));
    EXPECT_EQ((std::vector<std::string>{"output"}), observer.calls);

    // Called directly, without raising a signal; the observer hears just the number.
    messenger_->handle_signal(15, nullptr, nullptr);
    EXPECT_EQ("signal 15", observer.calls.back());

    messenger_->removeObserver(&observer);
    messenger_->handle_output(ACE_INVALID_HANDLE);
    // The two are the "output" and "signal 15" recorded since the clear. The handle_output() after
    // the removal added nothing.
    EXPECT_EQ(2u, observer.calls.size());
}

TEST_F(MessengerTest, FilesTravelAsOneMessageEachWay)
{
    // The agent names files by Windows paths, which live under the platform root.
    char root[] = "/tmp/messenger_test_XXXXXX";
    // mkdtemp() writes the final name into the array, so it must be writable, and the platform
    // root can be set only afterwards.
    ASSERT_NE(nullptr, ::mkdtemp(root));
    ::setenv("ZUROZIRA_PLATFORM_ROOT", root, 1);
    const std::string windowsPath = "C:\\tmpdata\\upload.bin";
    // The same mapping that sendFile() has to apply to the Windows path, so the file is created
    // where the messenger will look. The directory does not exist yet in the new root.
    const std::string hostPath = platform::hostPath(windowsPath);
    std::filesystem::create_directories(std::filesystem::path(hostPath).parent_path());
    {
        FILE* file = std::fopen(hostPath.c_str(), "wb");
        ASSERT_NE(nullptr, file);
        std::fputs("file body!\n", file);
        std::fclose(file);
    }
    const uint32_t code = 12, type = 13;
    ASSERT_EQ(0, messenger_->sendFile(windowsPath, &code, &type));
    // The file's bytes travel unchanged as one body, its line feed included.
    EXPECT_EQ(binaryFrame(12, 13, "file body!\n"), peerReads());
    // A missing file is reported to the caller and logged under its Windows path, not the mapped
    // one. The link stays usable, as the receive below shows.
    EXPECT_EQ(-1, messenger_->sendFile("C:\\tmpdata\\missing.bin", &code, &type));
    EXPECT_TRUE(log_.contains(SessionLogLevel::WARN, "Messenger::sendFile: Cannot open C:\\tmpdata\\missing.bin"));
    std::filesystem::remove_all(root);
    ::unsetenv("ZUROZIRA_PLATFORM_ROOT");

    // recvFile() passes over control frames as recvString() does; the heartbeat must not end up in
    // the file.
    peerWrites(control(0) + binaryFrame(4, 5, "into a file"));
    FILE* out = std::tmpfile();
    ASSERT_NE(nullptr, out);
    // Starts at a wrong value, so the 11 below must have been stored by the call.
    uint64_t written = 99;
    uint32_t gotCode = 0, gotType = 0;
    ASSERT_EQ(0, messenger_->recvFile(out, &written, &gotCode, &gotType, &timeout_));
    EXPECT_EQ(11u, written);
    EXPECT_EQ(4u, gotCode);
    EXPECT_EQ(5u, gotType);
    // C requires a repositioning between writing to a stream and reading from it, and the reading
    // has to start at the first byte.
    std::rewind(out);
    char back[32] = {};
    // Asks for 32 bytes and gets 11, so nothing follows the body in the file.
    EXPECT_EQ(11u, std::fread(back, 1, sizeof back, out));
    EXPECT_EQ("into a file", std::string(back, 11));
    std::fclose(out);
}

// The flag decides only whether observers hear "close"; the messenger is offline either way. After
// the silent form the same connection can be brought online again.
TEST_F(MessengerTest, MakeOfflineWithCloseEventCallsObservers)
{
    RecordingObserver observer;
    messenger_->addObserver(&observer);
    ASSERT_EQ(0, messenger_->makeOnline());
    ASSERT_EQ(0, messenger_->makeOnline()); // already online
    ASSERT_EQ(0, messenger_->makeOffline(false));
    EXPECT_TRUE(observer.calls.empty());
    EXPECT_TRUE(messenger_->isOffline());
    ASSERT_EQ(0, messenger_->makeOnline());
    ASSERT_EQ(0, messenger_->makeOffline(true));
    EXPECT_EQ((std::vector<std::string>{"close"}), observer.calls);
    EXPECT_TRUE(messenger_->isOffline());
}

} // namespace

namespace {

// The frame has code 0, like an ordinary message, so its type alone must keep it from the
// observers.
TEST_F(MessengerTest, ChallengeTypeIsNeverDelivered)
{
    RecordingObserver observer;
    messenger_->addObserver(&observer);
    ASSERT_EQ(0, messenger_->makeOnline());
    peerWrites(binaryFrame(0, ControlMessage::kChallengeType, "<challenge request=\"00\"/>"));
    pumpFor(std::chrono::milliseconds(100));
    // rfind() with position 0 tests for a prefix. Other calls are allowed; only one that begins
    // with "input" fails the test.
    for (const std::string& call : observer.calls)
        EXPECT_NE(0u, call.rfind("input", 0)) << call;
}

} // namespace

namespace {

TEST_F(MessengerTest, DestroyedMessengerLeavesNoTimerBehind)
{
    // A second descriptor for the same socket lets the short-lived messenger register a handle of
    // its own, apart from the fixture's.
    PlainSocketStream other(::dup(stream_.get_handle()));
    {
        StreamMessenger shortLived(&reactor_, other);
        ASSERT_EQ(0, shortLived.makeOnline());
        ASSERT_TRUE(shortLived.startTimer(ACE_Time_Value(0, 5000), nullptr));
    }
    // A timer left in the reactor would call the freed messenger here.
    pumpFor(std::chrono::milliseconds(50));
    other.close();
}

} // namespace

namespace {

// One session reactor, run by the test thread as a session thread runs its own, and two links on it. The dispatch of
// the job link's input stands for a state that waits for its service thread (a file-level restore's stream, say),
// while that thread sends on the appliance link.
class WorkerSendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        connect(applianceStream_, appliancePeer_);
        connect(jobStream_, jobPeer_);
        appliance_ = std::make_unique<StreamMessenger>(&reactor_, applianceStream_);
        job_ = std::make_unique<StreamMessenger>(&reactor_, jobStream_);
        ASSERT_EQ(0, appliance_->makeOnline());
        ASSERT_EQ(0, job_->makeOnline());
        // Adding observers after going online loses nothing, since no event is dispatched until
        // the test pumps.
        appliance_->addObserver(&applianceObserver_);
        job_->addObserver(&jobObserver_);
    }
    void TearDown() override
    {
        // Joined first, because the worker may still be using the messengers, and destroying a
        // std::thread that is still joinable ends the process.
        if (worker_.joinable())
            worker_.join();
        appliance_.reset();
        job_.reset();
        for (PlainSocketStream* stream : {&applianceStream_, &jobStream_})
            stream->close();
        for (int fd : {appliancePeer_, jobPeer_})
            if (fd >= 0)
                ::close(fd);
    }

    static void connect(PlainSocketStream& stream, int& peer)
    {
        // Overwrites the handle and the peer without closing the old ones, so a test that connects
        // a link anew must close both ends first.
        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        stream.set_handle(fds[0]);
        peer = fds[1];
    }

    // Runs `work` on a thread of its own from within the dispatch of the job link's next input, which waits for it
    // as a state waits for its service (the limit only ends a test that would otherwise hang); whether the work
    // ended within the wait.
    bool dispatchWaitingFor(std::function<void()> work)
    {
        bool ended = false;
        jobObserver_.after = [&](Messenger&, const std::string& call) {
            if (call.rfind("input", 0) != 0)
                return;
            // The task's future allows a wait with a limit, which a thread's join() does not. Its
            // destructor does not block either, so after 30 seconds the dispatch really returns
            // and the test can fail.
            std::packaged_task<void()> task(std::move(work));
            std::future<void> done = task.get_future();
            worker_ = std::thread(std::move(task));
            // The reactor's thread is stuck here and handles no event. If the work needed anything
            // from that thread, it would not end in time and this would become false.
            ended = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        };
        const std::string request = binaryFrame(0, 0, "<go/>");
        EXPECT_EQ(static_cast<ssize_t>(request.size()), ::write(jobPeer_, request.data(), request.size()));
        // Up to 500 slices of 20 ms, about ten seconds. The call is recorded and the hook is run
        // inside handle_events() on this thread, so the wait for the worker is over when the loop
        // looks again.
        for (int i = 0; i < 500 && jobObserver_.calls.empty(); ++i) {
            ACE_Time_Value slice(0, 20000);
            reactor_.handle_events(slice);
        }
        // The worker may go on only once the dispatch has returned.
        if (worker_.joinable())
            worker_.join();
        // Also false if the request never reached the job link, since the work then did not run.
        return ended;
    }
    bool pumpUntil(const std::function<bool()>& done)
    {
        for (int i = 0; i < 500 && !done(); ++i) {
            ACE_Time_Value slice(0, 20000);
            reactor_.handle_events(slice);
        }
        return done();
    }

    ACE_Reactor reactor_{new SessionReactor, true};
    PlainSocketStream applianceStream_, jobStream_;
    int appliancePeer_ = -1, jobPeer_ = -1;
    std::unique_ptr<StreamMessenger> appliance_, job_;
    RecordingObserver applianceObserver_{"appliance"}, jobObserver_{"job"};
    std::thread worker_;
    SessionLogCapture log_;
};

TEST_F(WorkerSendTest, AFailedSendOfAWorkerNeverWaitsForTheDispatchThatWaitsForIt)
{
    // The appliance drops the link while the reactor's thread is inside a dispatch that waits for the worker; the
    // worker's next send, which takes the link offline when it fails, fails.
    int sent = 0;
    ASSERT_TRUE(dispatchWaitingFor([&] {
        ::close(appliancePeer_);
        // Plain variables are enough for the two threads: this one is blocked in the dispatch
        // meanwhile and reads them only after joining the worker.
        appliancePeer_ = -1;
        // The true asks for the link to be taken offline on failure. Doing that fully here would
        // involve the reactor, whose thread is waiting for this very call.
        sent = appliance_->send("<restore-stream op=\"progress\"/>", nullptr, nullptr, true);
    }));
    EXPECT_EQ(-1, sent);
    // Marked closing: every later send of any thread fails at once, without a write.
    EXPECT_TRUE(appliance_->isClosing());
    EXPECT_EQ(-1, appliance_->send("<later/>", nullptr, nullptr, true));
    // The reactor's own thread takes the link offline, and its observers hear that it closed.
    ASSERT_TRUE(pumpUntil([&] { return appliance_->isOffline(); }));
    // One "close" only, although two sends failed and both asked for the link to go offline.
    EXPECT_EQ((std::vector<std::string>{"close"}), applianceObserver_.calls);
}

TEST_F(WorkerSendTest, AWorkersSendOnANewConnectionLeavesItsRegistrationToTheReactorsThread)
{
    // The link went offline, and a new connection came in under it (a reconnect); the worker's send brings it back
    // online while the reactor's thread is inside a dispatch that waits for the worker.
    ASSERT_EQ(0, appliance_->makeOffline(false));
    // The messenger object stays the same and only the handle in its stream is replaced, so both
    // old ends are closed before connecting again.
    applianceStream_.close();
    ::close(appliancePeer_);
    connect(applianceStream_, appliancePeer_);
    int sent = -1;
    // sent starts at -1, so the 0 shows that the send ran and succeeded although the reactor's
    // thread could not help.
    ASSERT_TRUE(dispatchWaitingFor([&] { sent = appliance_->send("<restore-file value=\"OK\"/>"); }));
    EXPECT_EQ(0, sent);
    EXPECT_TRUE(appliance_->isOnline());
    const std::string reply = binaryFrame(0, 0, "<restore-file value=\"OK\"/>");
    std::string got(reply.size(), '\0');
    PlainSocketStream peer(appliancePeer_);
    ACE_Time_Value wait(5);
    // Asks for exactly the length of the frame, however many pieces it arrives in.
    ASSERT_EQ(static_cast<ssize_t>(reply.size()), peer.recv_n(got.data(), got.size(), &wait));
    EXPECT_EQ(reply, got);

    // Once the reactor's thread has registered it, the link's input reaches its observers.
    const std::string request = binaryFrame(0, 0, "<next/>");
    ASSERT_EQ(static_cast<ssize_t>(request.size()), ::write(appliancePeer_, request.data(), request.size()));
    // Pumping gives the reactor's thread its chance to register the new handle. Were that step
    // lost, the request would lie unread and this would time out.
    ASSERT_TRUE(pumpUntil([&] { return !applianceObserver_.calls.empty(); }));
    EXPECT_EQ((std::vector<std::string>{"input 0 0 <next/>"}), applianceObserver_.calls);
}

} // namespace
