#pragma once
// The socket stream of every appliance and agent-to-agent connection: SSL or plain text, decided per connection.
// Sets up the SSL session (handshake and peer-certificate checks), sends and receives exact byte counts with the
// agent's retry and time-out rule, sends parts of files, and closes.
#include "hostagents/zurozira/session/byte_stream.h"

#include <ace/SOCK_Stream.h>
#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class TAL_SSL_Context;
class TAL_SSL_SockAcceptor;
class TAL_SSL_SockConnector;

class TAL_SSL_SockStream : public ACE_SOCK_Stream, public ByteStream {
public:
    // Sides of setupSslSession.
    static constexpr int kConnectingSide = 0;
    static constexpr int kAcceptingSide = 1;
    // I/O time-out until an SSL set-up reads LinkIoTimeout.
    static constexpr int kDefaultIoTimeoutSeconds = 600;
    static constexpr int kDefaultBlockSize = 65536;

    TAL_SSL_SockStream() = default;
    // Frees the SSL object; the socket is closed only by close() or abort().
    ~TAL_SSL_SockStream() override;
    TAL_SSL_SockStream(const TAL_SSL_SockStream&) = delete;
    TAL_SSL_SockStream& operator=(const TAL_SSL_SockStream&) = delete;

    ACE_HANDLE get_handle() const override { return ACE_SOCK_Stream::get_handle(); }
    void set_handle(ACE_HANDLE handle) override { ACE_SOCK_Stream::set_handle(handle); }

    bool sslMode() const override { return sslMode_; }
    void setSslMode(bool on) override { sslMode_ = on; }
    bool established() const { return established_; }
    // True once the peer's certificate chained to a trusted certificate (never for a link that checks no peer).
    bool peerVerified() const { return peerVerified_; }
    // The names the peer's certificate gives its holder: the subject's common name and the DNS names of its
    // alternative names. Empty without an SSL session.
    std::vector<std::string> peerCertificateNames();

    // The context the SSL session is made from; TAL_SSL_Context::instance() unless set (tests, tools).
    void setContext(TAL_SSL_Context* context) { context_ = context; }

    // 0 when the link is ready (SSL set up, or plain text), 1 on failure.
    int setupSslSession(int side);

    // Exactly n bytes: returns n, 0 when the peer closed, or a negative value with errno set (ETIME when the
    // time-out passed before any data came). A null time-out waits as long as the I/O time-out allows.
    ssize_t recv_n(void* buffer, size_t n, const ACE_Time_Value* timeout) override;
    // SSL receive of exactly n bytes that waits at most the time-out for the first data.
    ssize_t recv_i(void* buffer, size_t n, const ACE_Time_Value* timeout);
    // Exactly n bytes: returns n, or 0 or less. On an SSL link 0 bytes give -1.
    ssize_t send_n(const void* data, size_t n) override;

    // Sends length bytes of the open file from *offset (a 64-bit position: files beyond 2 GiB are common) and
    // advances *offset by them. Returns the bytes sent; -1 when the file ended first (offset unchanged) or a send
    // failed; the read's result when a read failed.
    ssize_t SendFile(ACE_HANDLE file, int64_t* offset, uint64_t length);
    // The message handler's form: the whole range, with the handler's 32-bit offset. A range whose end does not
    // fit that offset is refused (EFBIG) rather than sent with a wrapped offset.
    ssize_t sendFile(ACE_HANDLE file, int64_t* offset, uint64_t length) override;

    // Close with and without the SSL closing exchange. The stream can then take a new connection.
    int close() override;
    int abort();

    // "<not connected>", "plain text", or the protocol version and the cipher ("TLSv1.2/ECDHE-RSA-...").
    std::string describeConnection() const;
    // Attaches the SSL object to the stream's current handle; 0 or -1.
    int rebindSsl();
    // Trades the SSL object, the SSL-mode flag and the established flag with another stream (a reconnect moves a
    // connection between sessions). Both streams' SSL locks are held, so no SSL call of either runs meanwhile.
    void swapSslState(TAL_SSL_SockStream& other);
    // Logs the last SSL error of this stream for the operation (syscall errors only when reportSyscall is set).
    void logSslError(bool reportSyscall, const char* operation);

    int lastSslError() const { return lastSslError_; }
    int lastErrno() const { return lastErrno_; }
    int ioTimeout() const { return ioTimeout_; }

    // The peer's host name for log lines, or a placeholder in angle brackets.
    static std::string peerNameOf(ACE_HANDLE handle);

    // Whether the connection waits on its peer or on the agent, read from other threads: whether the peer has sent
    // anything yet, when the stream last took bytes from it (steady milliseconds; the connection's start before
    // any), and whether it is waiting for more now: in a read, or between the accepting side's handshake and the
    // first request. A stream that took bytes and has not asked for more since is the agent's to get on with.
    bool heardFromPeer() const { return heardFromPeer_.load(); }
    int64_t lastInputMs() const { return lastInputMs_.load(); }
    bool awaitingInput() const { return awaitingInput_.load(); }
    void noteAwaitingInput() { awaitingInput_.store(true); }
    void noteInput();

private:
    friend class TAL_SSL_SockAcceptor;
    friend class TAL_SSL_SockConnector;

    // One SSL call's result with the library's error code and errno, both taken right after the call.
    struct SslOutcome {
        int result;
        int sslError;
        int savedErrno;
    };
    enum class SslCall { Accept, Connect, Read, Write };
    // Runs one SSL call under the stream's SSL lock: the message layer may send from one thread while another
    // receives, and an SSL object must never be used by two threads at once. Waits happen outside the lock.
    SslOutcome callSsl(SslCall call, void* buffer = nullptr, int length = 0);
    // Whether to try the call again, after waiting for the socket when SSL asks for it: for what is left of the I/O
    // time-out, or at most idleLimitMs when that is not negative (a caller's time-out on the silence between pieces).
    bool shouldRetry(const SslOutcome& outcome, const char* operation, int64_t idleLimitMs = -1);
    ssize_t readFully(void* buffer, size_t n, int64_t idleLimitMs = -1);
    ssize_t sendPlain(const void* data, size_t n);
    bool attachSsl();
    void freeSsl(bool closingExchange);
    void startOperation();
    // Forgets the SSL state of an earlier connection before the stream takes a new one.
    void resetForNewConnection();

    bool sslMode_ = false;
    bool established_ = false;
    bool peerVerified_ = false;
    SSL* ssl_ = nullptr;
    int lastSslError_ = 0;
    int lastErrno_ = 0;
    int retriesLeft_ = 0;
    int64_t lastActivity_ = 0; // seconds
    int64_t lastActivityMs_ = 0;
    int ioTimeout_ = kDefaultIoTimeoutSeconds;
    int64_t waitCount_ = 0;
    int savedMode_ = 0;
    TAL_SSL_Context* context_ = nullptr;
    std::mutex sslMutex_;
    std::atomic<bool> heardFromPeer_{false};
    std::atomic<int64_t> lastInputMs_{0};
    std::atomic<bool> awaitingInput_{true};
};
