/*
 * Drives IOHandler over real descriptors and checks both directions of its wire format: frames
 * with a binary header, and text lines that end in a line feed. The fixture gives the handler one
 * end of a socket pair and keeps the other, so a test writes raw bytes with peerWrites and looks
 * at result code, body and log, or sends through the handler and compares peerReads with a frame
 * from binaryFrame. A handler remembers the mode it found, so tests make a new one where the form
 * must be decided afresh. The receive buffers are tested on their own at the end.
 */
#include "hostagents/zurozira/session/file_receive_buffer.h"
#include "hostagents/zurozira/session/io_handler.h"
#include "hostagents/zurozira/session/plain_socket_stream.h"
#include "hostagents/zurozira/session/session_log.h"
#include "hostagents/zurozira/session/testing/wire.h"

#include <ace/Time_Value.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

using session_testing::binaryFrame;
using session_testing::SessionLogCapture;

namespace {

// One end for the handler, the other for the test as the peer.
class IOHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        int fds[2];
        // A stream pair keeps no message boundaries, just as TCP does not, so the handler has to
        // find the end of a message by itself.
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        mine_.set_handle(fds[0]);
        peer_ = fds[1];
    }
    // Some tests call this and then SetUp halfway through to get a fresh pair. After peerCloses
    // the descriptor is -1, so it is not closed twice.
    void TearDown() override
    {
        mine_.close();
        if (peer_ >= 0)
            ::close(peer_);
    }

    // Nobody reads while this writes, so the bytes must fit in the socket buffer; a larger message
    // would block here for good and needs a second thread.
    void peerWrites(const std::string& bytes)
    {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(peer_, bytes.data(), bytes.size()));
    }
    void peerCloses()
    {
        ::close(peer_);
        peer_ = -1;
    }
    // Whatever the peer can read right now (waits briefly for the first byte).
    std::string peerReads(size_t atMost = 1 << 20)
    {
        std::string out(atMost, '\0');
        ACE_Time_Value wait(2);
        PlainSocketStream peer(peer_);
        std::string result;
        char byte;
        // This one byte does the waiting; the rest is then taken without blocking. An empty result
        // therefore means that nothing came within two seconds. The sender must have finished
        // writing before the call, or only part of its message is returned.
        if (peer.recv_n(&byte, 1, &wait) != 1)
            return result;
        result.push_back(byte);
        ssize_t n = ::recv(peer_, out.data(), out.size(), MSG_DONTWAIT);
        if (n > 0)
            result.append(out.data(), static_cast<size_t>(n));
        return result;
    }

    PlainSocketStream mine_;
    int peer_ = -1;
    // Bounds the wait of a handler that expects bytes which do not come, so that the test fails
    // instead of hanging.
    ACE_Time_Value timeout_{5};
    SessionLogCapture log_;
};

TEST_F(IOHandlerTest, FirstFourBytesDecideTheForm)
{
    struct Case {
        const char* name;
        std::string wire;
        int mode;
        std::string body;
        uint32_t code;
        uint32_t type;
    };
    // A frame is known by its first four bytes, but a line may be shorter: for "ab\n" followed by
    // NEXT the handler must stop at the third byte and not take the N to fill up four. The bytes
    // 4A C7 1F 11 differ from the frame magic in the last byte alone, so all eight bytes of that
    // case are a text line.
    const Case cases[] = {
        {"binary frame", binaryFrame(7, 3, "hello"), IOHandler::kModeBinary, "hello", 7, 3},
        {"text line keeps its line feed", "hello world\n", IOHandler::kModeText, "hello world\n", 0, 0},
        {"three-byte line", "ab\n", IOHandler::kModeText, "ab\n", 0, 0},
        {"four-byte line", "abc\n", IOHandler::kModeText, "abc\n", 0, 0},
        {"one line feed", "\n", IOHandler::kModeText, "\n", 0, 0},
        {"magic missing a byte starts a line", std::string("\x4A\xC7\x1F\x11xyz\n", 8), IOHandler::kModeText,
         std::string("\x4A\xC7\x1F\x11xyz\n", 8), 0, 0},
        {"empty frame", binaryFrame(0x01F17CA4, 5, ""), IOHandler::kModeBinary, "", 0x01F17CA4, 5},
        {"extended length", binaryFrame(9, 2, "abcdef", true), IOHandler::kModeBinary, "abcdef", 9, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Whatever follows the message stays unread for the next one.
        peerWrites(c.wire + "NEXT");
        IOHandler handler(mine_);
        // The stale values show that recvString replaces the body instead of appending to it, and
        // that a text line sets code and type to 0 rather than leaving them alone.
        std::string body = "stale";
        uint32_t code = 99, type = 99;
        EXPECT_EQ(0, handler.recvString(body, &code, &type, &timeout_));
        EXPECT_EQ(c.mode, handler.getMode());
        EXPECT_EQ(c.body, body);
        EXPECT_EQ(c.code, code);
        EXPECT_EQ(c.type, type);
        char rest[4];
        // Reads from the stream itself, so a byte that the handler had taken ahead would be
        // missing here. It also empties the pair for the next case.
        ASSERT_EQ(4, mine_.recv_n(rest, 4, &timeout_));
        EXPECT_EQ("NEXT", std::string(rest, 4));
    }
}

TEST_F(IOHandlerTest, TextLineLimitIs2048BytesBeforeTheLineFeed)
{
    // The limit does not count the line feed: 2048 bytes plus the line feed, 2049 in all, still
    // pass and are returned whole.
    std::string longest(2048, 'x');
    peerWrites(longest + "\n");
    std::string body;
    IOHandler first(mine_);
    EXPECT_EQ(0, first.recvString(body, nullptr, nullptr, &timeout_));
    EXPECT_EQ(longest + "\n", body);
    EXPECT_EQ(0, log_.count(SessionLogLevel::WARN, "garbage"));

    peerWrites(std::string(2049, 'y') + "\n");
    IOHandler second(mine_);
    // The 2049th byte that is not a line feed trips the limit. The result is -3, different from
    // the codes for a closed peer, and the bytes read so far stay in the body.
    EXPECT_EQ(-3, second.recvString(body, nullptr, nullptr, &timeout_));
    EXPECT_EQ(2049u, body.size());
    EXPECT_TRUE(log_.contains(SessionLogLevel::WARN,
                              "Error, garbage message in TEXT mode. Message is larger than 2048 bytes, DOS attack?"));
}

TEST_F(IOHandlerTest, ClosedBeforeAnythingIsMinusTwoButInsideALineMinusOne)
{
    {
        peerCloses();
        IOHandler handler(mine_);
        std::string body;
        EXPECT_EQ(-2, handler.recvString(body, nullptr, nullptr, &timeout_));
    }
    TearDown();
    SetUp();
    {
        peerWrites("half a line");
        peerCloses();
        IOHandler handler(mine_);
        std::string body;
        EXPECT_EQ(-1, handler.recvString(body, nullptr, nullptr, &timeout_));
        EXPECT_EQ("half a line", body); // what arrived stays; the caller discards it
    }
    TearDown();
    SetUp();
    {
        // A frame whose body stops short: the peer closed.
        std::string frame = binaryFrame(1, 1, "0123456789");
        // The frame is 26 bytes, 16 of header and 10 of body. Cut to 22, it has a complete header
        // and 6 body bytes. The end of the stream inside a binary body gives -2, unlike the -1
        // inside a line.
        peerWrites(frame.substr(0, frame.size() - 4));
        peerCloses();
        IOHandler handler(mine_);
        std::string body;
        EXPECT_EQ(-2, handler.recvString(body, nullptr, nullptr, &timeout_));
    }
}

TEST_F(IOHandlerTest, ResetConnectionIsMinusTwo)
{
    // Over TCP, a close with linger 0 resets the connection.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind picks a free one and getsockname below reads it back for the
    // connect.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::listen(listener, 1));
    socklen_t length = sizeof address;
    ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address));
    int server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    std::string frame = binaryFrame(1, 1, "0123456789");
    // Sends the 16 header bytes and 4 of the 10 body bytes, so the reset hits the handler in the
    // middle of a message.
    ASSERT_EQ(20, ::write(client, frame.data(), 20));
    linger hard{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::usleep(50000);
    ::close(client);

    PlainSocketStream stream(server);
    IOHandler handler(stream);
    std::string body;
    // The reset shows up as a receive error, not as an end of stream, yet callers get the same -2
    // for both.
    EXPECT_EQ(-2, handler.recvString(body, nullptr, nullptr, &timeout_));
    stream.close();
}

TEST_F(IOHandlerTest, BadMagicAfterABinaryFrameIsAnErrorButStartsALineOnAFreshHandler)
{
    // The 19 bytes are cut by the header size: the first four and "rest of head" make up 16, which
    // leaves "er\n".
    const std::string notMagic("\x01\xab\x7f\x10rest of header\n", 19);
    peerWrites(binaryFrame(4, 4, "first") + notMagic);
    IOHandler handler(mine_);
    std::string body;
    ASSERT_EQ(0, handler.recvString(body, nullptr, nullptr, &timeout_));
    // The first frame has fixed the mode to binary, so other leading bytes are no longer taken for
    // a line. The error comes after the whole 16-byte header was consumed, which is why this
    // stream cannot be picked up at the same place again.
    EXPECT_EQ(-1, handler.recvString(body, nullptr, nullptr, &timeout_));
    EXPECT_TRUE(log_.contains(SessionLogLevel::WARN, "Error, bad header in binary mode 01 ab 7f 10 "));

    // The three bytes after the 16 header bytes are still there: a fresh handler reads them as a line.
    IOHandler fresh(mine_);
    EXPECT_EQ(0, fresh.recvString(body, nullptr, nullptr, &timeout_));
    EXPECT_EQ("r\n", body.substr(body.size() - 2));

    peerWrites(notMagic);
    IOHandler another(mine_);
    // With no mode fixed yet, the same 19 bytes are one valid line and come back complete.
    EXPECT_EQ(0, another.recvString(body, nullptr, nullptr, &timeout_));
    EXPECT_EQ(notMagic, body);
}

TEST_F(IOHandlerTest, DefaultTimeoutIsLoggedAsTheOneUsed)
{
    peerWrites("line\n");
    IOHandler handler(mine_);
    std::string body;
    // The line is already waiting, so the default of an hour is chosen and logged but not waited
    // for.
    EXPECT_EQ(0, handler.recvString(body));
    EXPECT_TRUE(log_.contains(SessionLogLevel::DEBUG,
                              "IOHandler::recvMessage no timeout specified, using default timeout of 3600"));
    EXPECT_EQ(3600, IOHandler::kDefaultTimeoutSeconds);
}

TEST_F(IOHandlerTest, SilentPeerTimesOutWithETime)
{
    IOHandler handler(mine_);
    std::string body;
    // The second argument is in microseconds, so this waits a tenth of a second.
    ACE_Time_Value shortWait(0, 100000);
    EXPECT_EQ(-1, handler.recvString(body, nullptr, nullptr, &shortWait));
    // errno tells a timeout from the other causes of -1, so it has to be looked at before another
    // call can change it.
    EXPECT_EQ(ETIME, errno);
}

TEST_F(IOHandlerTest, FrameLargerThanTheMemoryLimitIsRefusedUnlessItGoesToAFile)
{
    // The limit is static and shared by all handlers in the process, so the test puts the old
    // value back at the end for the tests that follow.
    const uint64_t saved = IOHandler::maxFrameInMemory();
    EXPECT_EQ(256ull << 20, saved);
    IOHandler::setMaxFrameInMemory(1024);
    {
        // Only the header is sent: the refusal must come before any body is awaited.
        std::string frame = binaryFrame(1, 2, std::string(4096, 'z'), true);
        // With the extended length the header takes 24 bytes, 16 plus 8 for the 64-bit length.
        peerWrites(frame.substr(0, 24));
        IOHandler handler(mine_);
        std::string body;
        EXPECT_EQ(-1, handler.recvString(body, nullptr, nullptr, &timeout_));
        EXPECT_EQ(EMSGSIZE, errno);
        EXPECT_TRUE(body.empty());
        EXPECT_TRUE(log_.contains(SessionLogLevel::WARN, "4096 bytes is larger than the limit of 1024"));
        // Sends the body that was held back and drains it, because the refused handler left it
        // unread and the next block needs the stream to start at a frame.
        peerWrites(frame.substr(24));
        char drain[4096];
        ASSERT_EQ(4096, mine_.recv_n(drain, sizeof drain, &timeout_));
    }
    {
        peerWrites(binaryFrame(1, 2, std::string(4096, 'z')));
        FILE* file = std::tmpfile();
        ASSERT_NE(nullptr, file);
        FileReceiveBuffer buffer(file);
        IOHandler handler(mine_);
        // The same 4096 bytes pass although the limit is 1024, because this buffer writes them to
        // a file and the limit concerns bodies held in memory.
        EXPECT_EQ(0, handler.recvMessage(buffer, nullptr, nullptr, &timeout_));
        EXPECT_EQ(4096u, buffer.size());
        EXPECT_EQ("<wrote 4096 bytes to a file>", buffer.toString());
        std::fclose(file);
    }
    IOHandler::setMaxFrameInMemory(saved);
}

TEST_F(IOHandlerTest, BodyLongerThanOneReadPieceArrivesWhole)
{
    // Two full pieces and 17 bytes more make the last read a short one. As 31 is odd, the pattern
    // runs through all 256 byte values in each 256 positions, so zeros and line feeds inside a
    // body are covered too.
    std::string body(IOHandler::kReadPieceSize * 2 + 17, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 31);
    std::string frame = binaryFrame(3, 3, body);
    // The socket buffer may be smaller than the frame: write from another thread.
    std::thread writer(
        [&] { ASSERT_EQ(static_cast<ssize_t>(frame.size()), ::write(peer_, frame.data(), frame.size())); });
    IOHandler handler(mine_);
    std::string received;
    EXPECT_EQ(0, handler.recvString(received, nullptr, nullptr, &timeout_));
    // The writer uses the frame by reference, so it has to end before the frame goes out of scope.
    writer.join();
    EXPECT_EQ(body, received);
}

TEST_F(IOHandlerTest, SendsHeadersInBinaryModeAndBodiesOnlyInTextMode)
{
    IOHandler handler(mine_);
    EXPECT_EQ(IOHandler::kModeUnknown, handler.getMode());
    // Four different bytes in the code would expose a wrong byte order; the header carries the
    // most significant byte first.
    const uint32_t code = 0x01020304, type = 6;
    // Mode not yet known writes frames.
    ASSERT_EQ(0, handler.sendMessage(std::string("abc"), &code, &type));
    EXPECT_EQ(binaryFrame(code, type, "abc"), peerReads());

    // When a send passes no pointers, the code and type set on the handler go into the header.
    handler.setCode(11);
    handler.setType(12);
    ASSERT_EQ(0, handler.sendMessage(std::string()));
    EXPECT_EQ(binaryFrame(11, 12, ""), peerReads());

    handler.setMode(IOHandler::kModeText);
    ASSERT_EQ(0, handler.sendMessage(std::string("no line feed added"), &code, &type));
    // In text mode the code and type passed in are not sent, and the caller has to bring its own
    // line feed.
    EXPECT_EQ("no line feed added", peerReads());
}

TEST_F(IOHandlerTest, HeaderCarriesTheExtendedLengthFrom0xFFFFFFFFOn)
{
    struct Case {
        uint64_t length;
        std::string lengthBytes;
    };
    // FFFFFFFE is the largest length that fits the 32-bit field. From FFFFFFFF on that field is
    // all ones and the real length follows in 8 bytes, so 123456789A goes out as FFFFFFFF and then
    // 000000123456789A.
    const Case cases[] = {
        {0, std::string("\0\0\0\0", 4)},
        {0xFFFFFFFEull, "\xFF\xFF\xFF\xFE"},
        {0xFFFFFFFFull, std::string("\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF", 12)},
        {0x123456789Aull, std::string("\xFF\xFF\xFF\xFF\0\0\0\x12\x34\x56\x78\x9A", 12)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        IOHandler handler(mine_);
        const uint32_t code = 1, type = 2;
        // Writes the header alone, so lengths of many gigabytes can be checked without a body.
        ASSERT_EQ(0, handler.sendHeader(c.length, &code, &type));
        std::string expected = std::string("\x4A\xC7\x1F\x10\0\0\0\x01\0\0\0\x02", 12) + c.lengthBytes;
        EXPECT_EQ(expected, peerReads());
    }
}

TEST_F(IOHandlerTest, SendFileSendsTheRangeAndAdvancesTheOffset)
{
    char path[] = "/tmp/io_handler_test_XXXXXX";
    int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    ::unlink(path);
    const std::string content = "0123456789abcdefghij";
    ASSERT_EQ(20, ::write(file, content.data(), content.size()));

    IOHandler handler(mine_);
    int64_t offset = 5;
    const uint32_t code = 8, type = 1;
    // Ten bytes from offset 5 are "56789abcde". The offset moves to 15, where a next call would go
    // on.
    ASSERT_EQ(0, handler.sendFile(file, &offset, 10, &code, &type));
    EXPECT_EQ(15, offset);
    EXPECT_EQ(binaryFrame(8, 1, "56789abcde"), peerReads());

    // A range past the end of the file fails.
    offset = 15;
    // Ten bytes from 15 would end at 25, but the file ends at 20.
    EXPECT_EQ(-1, handler.sendFile(file, &offset, 10, &code, &type));
    // Throws away what the failed send may already have written, so that it does not mix with the
    // next comparison.
    peerReads();

    // A range that would overflow the offset is refused before anything is written.
    offset = INT64_MAX - 0x10;
    EXPECT_EQ(-1, handler.sendFile(file, &offset, 0x20, &code, &type));
    const uint32_t one = 1;
    ASSERT_EQ(0, handler.sendMessage(std::string("x"), &one, &one));
    // A header from the refused call would have arrived ahead of this frame.
    EXPECT_EQ(binaryFrame(1, 1, "x"), peerReads());

    // Offsets past 4 GiB reach the right bytes (a 32-bit offset would wrap to the start of the file).
    const int64_t far = (int64_t(5) << 30) + 3;
    ASSERT_EQ(6, ::pwrite(file, "marker", 6, far));
    offset = far;
    ASSERT_EQ(0, handler.sendFile(file, &offset, 6, &code, &type));
    EXPECT_EQ(far + 6, offset);
    EXPECT_EQ(binaryFrame(8, 1, "marker"), peerReads());
    ::close(file);
}

TEST_F(IOHandlerTest, HandlePairWorksOverPipes)
{
    int in[2], out[2];
    ASSERT_EQ(0, ::pipe(in));
    ASSERT_EQ(0, ::pipe(out));
    {
        // The first handle is for reading and the second for writing, and getHandle returns the
        // writing one. Pipes are not sockets, so the handler has to manage without socket calls
        // here.
        IOHandler handler(in[0], out[1]);
        EXPECT_EQ(out[1], handler.getHandle());
        std::string frame = binaryFrame(2, 3, "over a pipe");
        ASSERT_EQ(static_cast<ssize_t>(frame.size()), ::write(in[1], frame.data(), frame.size()));
        std::string body;
        uint32_t code = 0, type = 0;
        EXPECT_EQ(0, handler.recvString(body, &code, &type, &timeout_));
        EXPECT_EQ("over a pipe", body);
        ASSERT_EQ(0, handler.sendMessage(std::string("back"), &code, &type));
        char reply[64];
        ssize_t n = ::read(out[0], reply, sizeof reply);
        EXPECT_EQ(binaryFrame(2, 3, "back"), std::string(reply, n > 0 ? static_cast<size_t>(n) : 0));
    }
    // The handler owned its streams, never the handles.
    EXPECT_EQ(1, ::write(in[1], "x", 1));
    for (int fd : {in[0], in[1], out[0], out[1]})
        EXPECT_EQ(0, ::close(fd));

    // A handler without handles can be built, and its sends fail with -1 instead of crashing.
    IOHandler none(ACE_INVALID_HANDLE, ACE_INVALID_HANDLE);
    EXPECT_EQ(ACE_INVALID_HANDLE, none.getHandle());
    EXPECT_EQ(-1, none.sendMessage(std::string("nowhere")));
}

TEST(ReceiveBufferTest, StringAndFileBuffersKeepTheirContracts)
{
    std::string target = "old";
    IOHandler::StringReceiveBuffer strings(target);
    strings.append("er", 2);
    EXPECT_EQ(5u, strings.size());
    std::string given = "new";
    // take swaps the strings instead of copying: the target becomes "new" and the argument gets
    // the old "older". The string buffer works on the caller's string, so the target shows it at
    // once.
    strings.take(given);
    EXPECT_EQ("new", target);
    EXPECT_EQ("older", given);
    EXPECT_EQ("new", strings.toString());
    strings.clear();
    EXPECT_TRUE(target.empty());

    FILE* file = std::tmpfile();
    ASSERT_NE(nullptr, file);
    FileReceiveBuffer files(file);
    files.append("abc", 3);
    std::string more = "de";
    // The file buffer writes the bytes out and empties the argument, where the string buffer hands
    // back its former content.
    files.take(more);
    EXPECT_TRUE(more.empty());
    EXPECT_EQ(5u, files.size());
    // clear goes back to the start of the file and sets the size to 0 but does not truncate. "XY"
    // then overwrites "ab", and "cde" is still behind it, so the size and not the file length
    // tells how much is valid.
    files.clear();
    EXPECT_EQ(0u, files.size());
    files.append("XY", 2);
    std::fflush(file);
    std::rewind(file);
    char read[8] = {};
    EXPECT_EQ(5u, std::fread(read, 1, sizeof read, file));
    EXPECT_EQ("XYcde", std::string(read, 5));
    std::fclose(file);

    // Without a file nothing is stored, and the size stays 0 rather than counting bytes that went
    // nowhere.
    FileReceiveBuffer noFile(nullptr);
    noFile.append("abc", 3);
    EXPECT_EQ(0u, noFile.size());
}

} // namespace
