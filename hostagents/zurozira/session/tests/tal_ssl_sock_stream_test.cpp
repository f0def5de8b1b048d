/*
 * Runs both ends of SSL and plain-text links in one process over loopback TCP and checks
 * handshakes, exact-length transfers, time-outs, certificate checks and file sending. An SSL
 * handshake needs both ends active at once, so the accepting end works on another thread while the
 * test connects, and its future is collected before the server stream is used. Whether an accepted
 * link uses SSL comes from the configuration; a connecting one is told by the connector's
 * sslWanted. Both must be set before connecting, and a stream needs its context before its
 * handshake.
 */
#include "hostagents/zurozira/session/tal_ssl_sock_stream.h"

#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/constants/config_key_table.h"
#include "hostagents/zurozira/session/tal_ssl_context.h"
#include "hostagents/zurozira/session/tal_ssl_sock_acceptor.h"
#include "hostagents/zurozira/session/tal_ssl_sock_connector.h"
#include "hostagents/zurozira/session/testing/ssl_test_host.h"

#include <ace/INET_Addr.h>
#include <ace/Time_Value.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <tuple>
#include <vector>
#include <thread>

namespace fs = std::filesystem;

namespace {

class TalSslSockStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Failures must not wait the default ten minutes.
        host_.setConfig(kConfigLinkIoTimeout, "6");
        // The system picks a free port, and address_ carries it to the connectors.
        ASSERT_EQ(acceptor_.open(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1"), 1), 0);
        ACE_INET_Addr local;
        acceptor_.get_local_addr(local);
        address_.set(local.get_port_number(), "127.0.0.1");
    }
    void TearDown() override
    {
        // Some tests have closed these streams already, so closing twice has to be harmless.
        server_.close();
        client_.close();
        acceptor_.close();
    }

    // Made at first use and not in SetUp, so a test can still change settings or plant files for
    // it, as the trusted-folder test does.
    TAL_SSL_Context& serverContext()
    {
        if (!serverContext_)
            serverContext_ = std::make_unique<TAL_SSL_Context>("C:\\server");
        return *serverContext_;
    }
    TAL_SSL_Context& clientContext()
    {
        if (!clientContext_)
            clientContext_ = std::make_unique<TAL_SSL_Context>("C:\\client");
        return *clientContext_;
    }

    // Accepts one connection on a thread and sets up its session; the future has the set-up's result
    // (-100 when the accept failed).
    std::future<int> acceptOne()
    {
        // Fetched on the calling thread, so the lazy creation never runs on the accepting thread
        // at the same time as other uses of the fixture.
        TAL_SSL_Context* context = &serverContext();
        // The launch policy matters: a deferred task would start only at get(), while the
        // connecting side is already waiting for its handshake to be answered.
        return std::async(std::launch::async, [this, context] {
            if (acceptor_.accept(server_) != 0)
                return -100;
            server_.setContext(context);
            return server_.setupSslSession(TAL_SSL_SockStream::kAcceptingSide);
        });
    }

    // Connects the client stream with SSL and a server that accepted; both set-ups must succeed.
    void connectSecure()
    {
        // Made before the accept starts, so that generating the client's key does not use up time
        // in which the server is waiting for the handshake.
        clientContext();
        std::future<int> accepted = acceptOne();
        TAL_SSL_SockConnector connector;
        connector.sslWanted = true;
        client_.setContext(&clientContext());
        ASSERT_EQ(connector.connect(client_, address_), 0);
        ASSERT_EQ(accepted.get(), 0);
        ASSERT_TRUE(server_.established());
        ASSERT_TRUE(client_.established());
    }

    std::string receive(TAL_SSL_SockStream& stream, size_t n)
    {
        std::string data(n, '\0');
        EXPECT_EQ(stream.recv_n(data.data(), n, nullptr), static_cast<ssize_t>(n));
        return data;
    }

    // Declared first, so it is created before and destroyed after the streams and contexts that
    // use its settings and folders.
    SslTestHost host_;
    TAL_SSL_SockAcceptor acceptor_;
    ACE_INET_Addr address_;
    TAL_SSL_SockStream server_;
    TAL_SSL_SockStream client_;
    std::unique_ptr<TAL_SSL_Context> serverContext_;
    std::unique_ptr<TAL_SSL_Context> clientContext_;
};

// Gives repeatable test data. With seed 3 it starts 3, 134, 14, since 265 % 251 is 14. The bytes
// repeat every 251 positions, a length that does not divide block sizes such as 1000, so a lost or
// swapped block shifts the pattern and is noticed.
std::string pattern(size_t n, unsigned seed)
{
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i)
        data[i] = static_cast<char>((i * 131 + seed) % 251);
    return data;
}

TEST_F(TalSslSockStreamTest, SslLinkCarriesExactLengthsBothWays)
{
    // Small pieces make every larger message span several SSL writes.
    host_.setConfig(kConfigSSLBlockSize, "1000");
    connectSecure();
    std::string description = client_.describeConnection();
    EXPECT_EQ(description.rfind("TLSv1.2/", 0), 0u) << description;
    // The description is protocol, slash and cipher name; "TLSv1.2/" is 8 characters long, so the
    // rest is the cipher.
    std::string cipher = description.substr(8);
    EXPECT_NE(std::string(findConfigKey(kConfigSSLCipherList)->defaultValue).find(cipher), std::string::npos) << cipher;
    EXPECT_EQ(server_.describeConnection(), description);
    // Without trusted certificates nothing is verified, so neither end counts its peer as verified.
    EXPECT_FALSE(server_.peerVerified());
    EXPECT_FALSE(client_.peerVerified());

    // The sizes sit around the 1000-byte block: a single byte, one below, exactly one block, one
    // above, and a message of 300 blocks.
    for (size_t size : {size_t(1), size_t(999), size_t(1000), size_t(1001), size_t(300000)}) {
        std::string data = pattern(size, static_cast<unsigned>(size));
        auto sent = std::async(std::launch::async, [&] { return client_.send_n(data.data(), data.size()); });
        EXPECT_EQ(receive(server_, size), data) << size;
        EXPECT_EQ(sent.get(), static_cast<ssize_t>(size));
        EXPECT_EQ(server_.send_n(data.data(), data.size()), static_cast<ssize_t>(size));
        EXPECT_EQ(receive(client_, size), data) << size;
    }
}

TEST_F(TalSslSockStreamTest, OneThreadSendsWhileAnotherReceivesOnTheSameStream)
{
    connectSecure();
    constexpr size_t kPiece = 50000;
    constexpr int kPieces = 60;
    // Each side sends from one thread and receives (with and without a time-out) on another, at the same time.
    auto run = [&](TAL_SSL_SockStream& stream, unsigned seed, bool timed) {
        auto sender = std::async(std::launch::async, [&stream, seed] {
            for (int i = 0; i < kPieces; ++i) {
                std::string data = pattern(kPiece, seed + i);
                if (stream.send_n(data.data(), data.size()) != static_cast<ssize_t>(data.size()))
                    return false;
            }
            return true;
        });
        bool received = true;
        std::string buffer(kPiece, '\0');
        ACE_Time_Value wait(10);
        for (int i = 0; i < kPieces && received; ++i) {
            ssize_t got = stream.recv_n(buffer.data(), kPiece, timed ? &wait : nullptr);
            // Each side expects the other's seed: the ends use 10 and 11, and flipping the lowest
            // bit turns one into the other. Adding i gives neighbouring pieces different content,
            // so pieces in the wrong order are caught.
            received = got == static_cast<ssize_t>(kPiece) && buffer == pattern(kPiece, (seed ^ 1) + i);
        }
        return sender.get() && received;
    };
    // Both calls overlap, so two streams are used by four threads. The server end receives with a
    // time-out and the client end without, which covers both receive paths while a send is going
    // on.
    auto server = std::async(std::launch::async, [&] { return run(server_, 10, true); });
    EXPECT_TRUE(run(client_, 11, false));
    EXPECT_TRUE(server.get());
}

TEST_F(TalSslSockStreamTest, TimedReceiveReportsATimeOutAndStillReadsLaterData)
{
    connectSecure();
    char buffer[16] = {};
    ACE_Time_Value shortWait(0, 50000);
    // Cleared first, so an ETIME left by an earlier call cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(server_.recv_n(buffer, sizeof(buffer), &shortWait), -1);
    EXPECT_EQ(errno, ETIME);

    std::string data = pattern(sizeof(buffer), 3);
    ASSERT_EQ(client_.send_n(data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ACE_Time_Value wait(5);
    // A time-out must not damage the session: the same stream now delivers all 16 bytes in order.
    ASSERT_EQ(server_.recv_n(buffer, sizeof(buffer), &wait), static_cast<ssize_t>(sizeof(buffer)));
    EXPECT_EQ(std::string(buffer, sizeof(buffer)), data);
    // The socket is blocking again after a timed receive.
    EXPECT_EQ(fcntl(server_.get_handle(), F_GETFL) & O_NONBLOCK, 0);

    // A peer that closes its side ends a receive with 0.
    client_.close();
    // The 0 sets an orderly close apart from a time-out, which is -1 with ETIME.
    ASSERT_EQ(server_.recv_n(buffer, sizeof(buffer), &wait), 0);
}

// The time-out of a timed receive bounds every wait for the rest, as on a plain link, not only the first: a peer that
// stops part way ends it with ETIME once that time is up, not after the link's whole I/O time-out (6 s here).
TEST_F(TalSslSockStreamTest, TimedReceiveOfAPeerThatStopsPartWayEndsWithATimeOut)
{
    connectSecure();
    // Only 8 of the 16 bytes asked for are sent, so the first wait succeeds and a later one runs
    // out. The caller then gets -1, not the count of bytes that did arrive.
    const std::string half = pattern(8, 5);
    ASSERT_EQ(client_.send_n(half.data(), half.size()), static_cast<ssize_t>(half.size()));
    char buffer[16] = {};
    ACE_Time_Value shortWait(0, 200000);
    errno = 0;
    EXPECT_EQ(server_.recv_n(buffer, sizeof(buffer), &shortWait), -1);
    EXPECT_EQ(errno, ETIME);
    EXPECT_EQ(fcntl(server_.get_handle(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(TalSslSockStreamTest, SendingNothingDiffersBetweenSslAndPlainLinks)
{
    connectSecure();
    char byte = 0;
    EXPECT_EQ(client_.send_n(&byte, 0), -1);

    TAL_SSL_SockStream plain;
    plain.setSslMode(false);
    EXPECT_EQ(plain.send_n(&byte, 0), -1); // no connection
    // Switches only the sending mode of a link that is connected with SSL. Sending zero bytes puts
    // nothing unencrypted on it, and the mode is restored so that the later close happens in SSL
    // mode again.
    client_.setSslMode(false);
    EXPECT_EQ(client_.send_n(&byte, 0), 0);
    client_.setSslMode(true);
}

TEST_F(TalSslSockStreamTest, LinkModeDecidesWhetherAcceptedLinksUseSsl)
{
    // Only the exact lower-case "plain-text" turns SSL off. An empty value or another spelling
    // leaves it on, so a mistyped setting ends up encrypted.
    struct Case {
        const char* linkMode;
        bool ssl;
    } cases[] = {{"plain-text", false}, {"ssl", true}, {"", true}, {"PLAIN-TEXT", true}};
    for (const Case& c : cases) {
        host_.setConfig(kConfigLinkMode, c.linkMode);
        auto accepted = std::async(std::launch::async, [this] { return acceptor_.accept(server_); });
        TAL_SSL_SockConnector connector;
        // The accept only sets the mode and leaves the handshake to setupSslSession, so connecting
        // without SSL succeeds in every case, even where the server end expects SSL.
        ASSERT_EQ(connector.connect(client_, address_), 0);
        ASSERT_EQ(accepted.get(), 0);
        EXPECT_EQ(server_.sslMode(), c.ssl) << "'" << c.linkMode << "'";
        EXPECT_FALSE(client_.sslMode());
        if (!c.ssl) {
            host_.clearLines();
            // In plain mode this returns 0 without a handshake, which is why the server stream
            // needs no context here.
            EXPECT_EQ(server_.setupSslSession(TAL_SSL_SockStream::kAcceptingSide), 0);
            EXPECT_TRUE(host_.logged(
                "TAL_SSL_SockStream::setupSslSession: SSL Sock: Operating in plain-text mode. NOT setting up SSL "
                "session for fd "));
            std::string data = pattern(70000, 9);
            ASSERT_EQ(client_.send_n(data.data(), data.size()), static_cast<ssize_t>(data.size()));
            EXPECT_EQ(receive(server_, data.size()), data);
            EXPECT_EQ(server_.describeConnection(), "plain text");
            ACE_Time_Value wait(0, 20000);
            char byte;
            errno = 0;
            EXPECT_EQ(server_.recv_n(&byte, 1, &wait), -1);
            EXPECT_EQ(errno, ETIME);
        }
        // Closed in every round because the next case uses the same two stream objects.
        server_.close();
        client_.close();
        EXPECT_EQ(server_.describeConnection(), "<not connected>");
    }
}

TEST_F(TalSslSockStreamTest, FailedSslConnectClosesTheLinkInsteadOfFallingBackToPlainText)
{
    // Governs only the accepted end. The client still asks for SSL through sslWanted, so the two
    // ends disagree on purpose.
    host_.setConfig(kConfigLinkMode, "plain-text");
    auto accepted = std::async(std::launch::async, [this] {
        if (acceptor_.accept(server_) != 0)
            return false;
        // A plain-text peer answers the client's hello with text.
        const char reply[] = "HELLO I SPEAK PLAIN TEXT\n";
        // One less than the array size leaves out the terminating null character.
        server_.send_n(reply, sizeof(reply) - 1);
        return true;
    });
    TAL_SSL_SockConnector connector;
    connector.sslWanted = true;
    client_.setContext(&clientContext());
    EXPECT_LT(connector.connect(client_, address_), 0);
    EXPECT_TRUE(accepted.get());
    // The handle has to be gone, so that a caller who overlooks the error cannot go on to send
    // unencrypted data over the open connection.
    EXPECT_EQ(client_.get_handle(), ACE_INVALID_HANDLE);
    EXPECT_FALSE(client_.established());
}

TEST_F(TalSslSockStreamTest, ClientWithoutCertificateIsRefused)
{
    std::future<int> accepted = acceptOne();
    // A client that has no certificate to present, but otherwise speaks the same protocol.
    SSL_CTX* bare = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(bare, nullptr);
    TAL_SSL_SockStream raw;
    TAL_SSL_SockConnector connector;
    // This stream supplies only the TCP connection; the handshake is driven directly through
    // OpenSSL on its handle.
    ASSERT_EQ(connector.connect(raw, address_), 0);
    SSL* ssl = SSL_new(bare);
    SSL_set_fd(ssl, raw.get_handle());
    SSL_connect(ssl);
    // The client's own handshake result is not looked at: the refusal is the accepting end's
    // decision and shows in its result of 1.
    EXPECT_EQ(accepted.get(), 1);
    EXPECT_TRUE(host_.logged("SSL Sock: Failed to get peer certificate!"));
    EXPECT_TRUE(host_.logged("SSL Sock: Error (1) setting up SSL session"));
    EXPECT_FALSE(server_.established());
    // SSL_set_fd does not pass on ownership of the socket, so freeing the session leaves it open
    // and the stream closes it at the end.
    SSL_free(ssl);
    SSL_CTX_free(bare);
    // OpenSSL keeps errors in a queue per thread; entries left by the failed handshake could be
    // taken for the failure of a later call on this thread.
    ERR_clear_error();
    raw.close();
}

TEST_F(TalSslSockStreamTest, TrustedFolderAdmitsOnlyCertificatesOfItsAuthorities)
{
    std::string work = host_.root() + "/work";
    SslTestHost::makeAuthority(work, "appliance-ca");
    SslTestHost::makeAuthority(work, "other-ca");
    // Both client certificates are properly signed, each by its own authority. They differ in
    // whether the server trusts that authority, so nothing else can explain the different
    // outcomes.
    SslTestHost::makeSigned(work, "good", "appliance-ca");
    SslTestHost::makeSigned(work, "bad", "other-ca");
    std::string trusted = host_.host("C:\\server\\trusted");
    fs::create_directories(trusted);
    fs::copy_file(work + "/appliance-ca.crt", trusted + "/appliance-ca.pem");
    int status = 0;
    // OpenSSL finds authorities in a directory by names derived from a hash of the subject; rehash
    // creates those links.
    std::string output = SslTestHost::run("openssl rehash '" + trusted + "'", &status);
    ASSERT_EQ(status, 0) << output;

    struct Case {
        const char* client;
        bool accepted;
    } cases[] = {{"good", true}, {"bad", false}};
    for (const Case& c : cases) {
        host_.clearLines();
        std::string certs = std::string("C:\\") + c.client;
        host_.installOwn(certs, work + "/" + c.client + ".crt", work + "/" + c.client + ".key");
        // Hides the fixture's function of the same name, since each case presents its own
        // certificate. The client stream is given its address, so the stream is closed before the
        // round ends.
        TAL_SSL_Context clientContext(certs);
        ASSERT_TRUE(clientContext.ready);
        std::future<int> accepted = acceptOne();
        TAL_SSL_SockConnector connector;
        connector.sslWanted = true;
        client_.setContext(&clientContext);
        int connected = connector.connect(client_, address_);
        // Collected before any check, so the accepting thread is done with server_ when the test
        // looks at it.
        int serverResult = accepted.get();
        if (c.accepted) {
            EXPECT_EQ(serverResult, 0) << c.client;
            EXPECT_EQ(connected, 0) << c.client;
            EXPECT_TRUE(host_.logged("SSL Sock: Accepted presented certificate."));
            EXPECT_TRUE(host_.logged("    Issuer: /CN=appliance-ca"));
            EXPECT_TRUE(server_.peerVerified());
            EXPECT_EQ(server_.peerCertificateNames(), std::vector<std::string>{"good"});
        } else {
            EXPECT_EQ(serverResult, 1) << c.client;
            // X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: no trusted authority issued the presented certificate.
            EXPECT_TRUE(host_.logged("SSL Sock: Certificate verification unsuccessful! Result: 21"))
                << ::testing::PrintToString(host_.lines());
        }
        server_.close();
        client_.close();
    }
}

// Adds a 5000-byte payload file, open for reading, to the link fixture. Its content is kept in
// memory as well, so that a test can compare what arrived with any part of the file.
class SendFileTest : public TalSslSockStreamTest {
protected:
    void SetUp() override
    {
        TalSslSockStreamTest::SetUp();
        path_ = host_.root() + "/payload.bin";
        content_ = pattern(5000, 77);
        // The temporary stream closes at the end of this statement, so the whole payload is
        // written before the file is opened for reading.
        std::ofstream(path_, std::ios::binary) << content_;
        file_ = ::open(path_.c_str(), O_RDONLY);
        ASSERT_GE(file_, 0);
    }
    void TearDown() override
    {
        ::close(file_);
        TalSslSockStreamTest::TearDown();
    }

    std::string path_;
    std::string content_;
    int file_ = -1;
};

TEST_F(SendFileTest, SendsTheRangeAndAdvancesTheOffset)
{
    // Makes the 4000 bytes below take six pieces, five of 700 and one of 500, so the sum over
    // several writes is tested too.
    host_.setConfig(kConfigSSLBlockSize, "700");
    connectSecure();
    int64_t offset = 5;
    EXPECT_EQ(client_.SendFile(file_, &offset, 4000), 4000);
    // Start 5 plus 4000 bytes sent: the offset is left at the next unsent byte, ready for a
    // following call.
    EXPECT_EQ(offset, 4005);
    EXPECT_EQ(receive(server_, 4000), content_.substr(5, 4000));

    // The message handler's form: the same through the stream interface.
    int64_t small = 100;
    EXPECT_EQ(client_.sendFile(file_, &small, 50), 50);
    EXPECT_EQ(small, 150);
    EXPECT_EQ(receive(server_, 50), content_.substr(100, 50));
    int64_t negative = -1;
    errno = 0;
    EXPECT_EQ(client_.sendFile(file_, &negative, 20), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(SendFileTest, RangePastTheEndSendsWhatThereIsAndLeavesTheOffset)
{
    connectSecure();
    // Asks for 300 bytes where only 100 are left before the end at 5000. Those 100 do reach the
    // peer, yet the call returns -1 and the offset stays, so the caller cannot tell from either
    // how much went out.
    int64_t offset = 4900;
    EXPECT_EQ(client_.SendFile(file_, &offset, 300), -1);
    EXPECT_EQ(offset, 4900);
    EXPECT_TRUE(host_.logged("SSL Sock: SendFile reached EOF before sending 300 bytes."));
    EXPECT_EQ(receive(server_, 100), content_.substr(4900));

    int64_t negative = -1;
    EXPECT_EQ(client_.SendFile(file_, &negative, 10), -1);
    EXPECT_TRUE(host_.logged("SSL Sock: SendFile failed seek."));
}

TEST_F(SendFileTest, PlainLinksSendFilesToo)
{
    host_.setConfig(kConfigLinkMode, "plain-text");
    auto accepted = std::async(std::launch::async, [this] { return acceptor_.accept(server_); });
    TAL_SSL_SockConnector connector;
    ASSERT_EQ(connector.connect(client_, address_), 0);
    ASSERT_EQ(accepted.get(), 0);
    int64_t offset = 0;
    // Neither end runs an SSL set-up: the setting makes the accepted link plain, and the client
    // stays plain because sslWanted is not set.
    EXPECT_EQ(client_.SendFile(file_, &offset, content_.size()), static_cast<ssize_t>(content_.size()));
    EXPECT_EQ(receive(server_, content_.size()), content_);
}

} // namespace

namespace {

// A 3 GiB sparse file goes through an SSL link in two sends, the second starting beyond 2 GiB; the receiver's
// running checksum must equal the file's.
TEST_F(TalSslSockStreamTest, ThreeGibibyteSparseFileArrivesIntact)
{
    constexpr int64_t kSize = int64_t(3) << 30;
    // 2147495993 bytes, more than a signed 32-bit number can hold. That tests the length of the
    // first send as well as the start of the second, which carries the remaining 1073729479 bytes.
    constexpr int64_t kFirstPart = (int64_t(2) << 30) + 12345;
    std::string path = host_.root() + "/sparse.bin";
    int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    // Extends the file without writing data: the gaps read as zeros, and only the marks below have
    // to be stored.
    ASSERT_EQ(::ftruncate(file, kSize), 0);
    // Marks where a 32-bit offset would wrap or go negative, and at both ends.
    for (int64_t at :
         {int64_t(0), (int64_t(2) << 30) - 2048, kFirstPart - 10, (int64_t(2) << 30) + 40000, kSize - 4096}) {
        // The seed comes from the position, so the five marks differ and one landing in the wrong
        // place changes the checksum. The second mark has 2048 bytes on each side of 2 GiB, the
        // third starts 10 bytes before the point where the two sends meet, and the last ends
        // exactly at the end of the file.
        std::string mark = pattern(4096, static_cast<unsigned>(at % 1000));
        ASSERT_EQ(::pwrite(file, mark.data(), mark.size(), at), static_cast<ssize_t>(mark.size()));
    }

    // Computes a SHA-1 over kSize bytes, fetched by the callback in pieces of up to 1 MiB, so the
    // file never has to be in memory as a whole. If a piece cannot be read in full, the result is
    // an empty string instead of the digest of a shorter stream.
    auto digestOf = [](auto&& readPiece) {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_DigestInit_ex(md, EVP_sha1(), nullptr);
        std::vector<char> buffer(1 << 20);
        int64_t done = 0;
        while (done < kSize) {
            size_t want = static_cast<size_t>(std::min<int64_t>(buffer.size(), kSize - done));
            if (!readPiece(buffer.data(), want, done))
                break;
            EVP_DigestUpdate(md, buffer.data(), want);
            done += static_cast<int64_t>(want);
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(md, digest, &length);
        EVP_MD_CTX_free(md);
        return done == kSize ? std::string(reinterpret_cast<char*>(digest), length) : std::string();
    };

    auto expected = std::async(std::launch::async, [&] {
        return digestOf(
            [file](char* out, size_t n, int64_t at) { return ::pread(file, out, n, at) == static_cast<ssize_t>(n); });
    });
    connectSecure();
    // Sent on its own thread because 3 GiB do not fit into the socket buffers; the sender can
    // finish only while the other end keeps receiving.
    auto sent = std::async(std::launch::async, [&] {
        int64_t offset = 0;
        // Both calls share the one offset variable, so the second part starts wherever the first
        // call left it.
        ssize_t first = client_.SendFile(file, &offset, kFirstPart);
        ssize_t second = client_.SendFile(file, &offset, kSize - kFirstPart);
        return std::make_tuple(first, second, offset);
    });
    std::string received = digestOf(
        [this](char* out, size_t n, int64_t) { return server_.recv_n(out, n, nullptr) == static_cast<ssize_t>(n); });
    auto [first, second, offset] = sent.get();
    EXPECT_EQ(first, kFirstPart);
    EXPECT_EQ(second, kSize - kFirstPart);
    EXPECT_EQ(offset, kSize);
    std::string want = expected.get();
    // Two failed digests would both be empty and compare equal, so the file's own digest must
    // exist before the comparison means anything.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(received, want);
    ::close(file);
}

} // namespace
