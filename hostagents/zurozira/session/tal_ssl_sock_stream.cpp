/*
 * Moves a link's bytes over a bare socket or through OpenSSL on a custom BIO, as sslMode_ decides.
 * setupSslSession builds the session, shakes hands and checks the peer's certificate. Reads and
 * writes then loop over callSsl, which makes one OpenSSL call under sslMutex_, and shouldRetry,
 * which records the outcome in lastSslError_ and lastErrno_ and decides whether to wait and call
 * again. startOperation must run before each such loop, because it sets the clock and the retry
 * count that shouldRetry spends.
 */
#include "hostagents/zurozira/session/tal_ssl_sock_stream.h"

#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/session/session_log.h"
#include "hostagents/zurozira/session/tal_ssl_context.h"

#include <ace/ACE.h>
#include <ace/Flag_Manip.h>
#include <ace/INET_Addr.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Time_Value.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

namespace {

constexpr int kTalSslSockStreamLogError = SessionLogLevel::SEVERE;
constexpr int kRetries = 3;
// Largest SSL piece whatever SSLBlockSize says: one allocation per file send, one SSL write per piece.
constexpr int kMaxBlockSize = 16 << 20;

int64_t nowSeconds() { return platform::steadyMs() / 1000; }

// The socket under the SSL object. The library's own socket layer writes with write(), which raises SIGPIPE
// when the peer has gone; a Windows program never gets that signal, so sends here use MSG_NOSIGNAL and a closed
// peer is an ordinary send error. Interrupted calls are restarted here, below the SSL layer.
int socketBioWrite(BIO* bio, const char* data, int length)
{
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    // Flags left by an earlier call would make OpenSSL take a hard error here for a want-read or
    // want-write, and shouldRetry would wait instead of ending.
    BIO_clear_retry_flags(bio);
    for (;;) {
        ssize_t sent = ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
        if (sent >= 0)
            return static_cast<int>(sent);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_write(bio);
        return -1;
    }
}

int socketBioRead(BIO* bio, char* buffer, int length)
{
    if (buffer == nullptr)
        return 0;
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    auto* stream = static_cast<TAL_SSL_SockStream*>(BIO_get_app_data(bio));
    BIO_clear_retry_flags(bio);
    if (stream != nullptr)
        stream->noteAwaitingInput();
    for (;;) {
        ssize_t got = ::recv(fd, buffer, static_cast<size_t>(length), 0);
        if (got > 0 && stream != nullptr)
            stream->noteInput();
        if (got >= 0)
            return static_cast<int>(got);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_read(bio);
        return -1;
    }
}

long socketBioCtrl(BIO* bio, int command, long, void* pointer)
{
    switch (command) {
    case BIO_C_GET_FD: {
        int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
        if (pointer != nullptr)
            *static_cast<int*>(pointer) = fd;
        return fd;
    }
    // The handshake flushes its output and takes 0 as a failure, so a flush has to report success,
    // although this BIO buffers nothing.
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP: return 1;
    default: return 0;
    }
}

int socketBioCreate(BIO* bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* socketBioMethod()
{
    // Made once, on first use; concurrent first callers wait for the one initialisation. No
    // destroy callback is set, so freeing the BIO with its SSL object leaves the socket open for
    // ACE to close.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "agent socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, socketBioWrite);
            BIO_meth_set_read(m, socketBioRead);
            BIO_meth_set_ctrl(m, socketBioCtrl);
            BIO_meth_set_create(m, socketBioCreate);
        }
        return m;
    }();
    return method;
}

// Empties this thread's OpenSSL error queue into the log. SSL_get_error looks at that queue, so an
// entry left behind could make a later, unrelated call look like a protocol failure.
void drainSslErrors()
{
    unsigned long code;
    int index = 0;
    while ((code = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof(text));
        sessionLog(SessionLogLevel::INFO, "SSL Sock: Error[%d]: %s\n", index++, text);
    }
}

// A setting of zero or less gives the default; 100,000,000 is cut to 16,777,216.
int blockSize()
{
    int size = ConnectorConfig::instance()->getInt(kConfigSSLBlockSize);
    if (size <= 0)
        return TAL_SSL_SockStream::kDefaultBlockSize;
    return std::min(size, kMaxBlockSize);
}

void logCertificateDetails(X509* certificate)
{
    char subject[1024] = {};
    char issuer[1024] = {};
    X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof(subject));
    X509_NAME_oneline(X509_get_issuer_name(certificate), issuer, sizeof(issuer));
    sessionLog(SessionLogLevel::INFO, "SSL Sock: certificate details: \n");
    sessionLog(SessionLogLevel::INFO, "    Subject: %s\n", subject);
    sessionLog(SessionLogLevel::INFO, "    Issuer: %s\n", issuer);
}

// Waits until the handle is readable; 1 when it is, 0 with errno ETIME when the time-out passed, -1 on error.
int waitReadable(ACE_HANDLE handle, const ACE_Time_Value* timeout)
{
    int ready = ACE::handle_read_ready(handle, timeout);
    if (ready == 0)
        errno = ETIME;
    return ready > 0 ? 1 : ready;
}

} // namespace

TAL_SSL_SockStream::~TAL_SSL_SockStream()
{
    if (ssl_ != nullptr)
        SSL_free(ssl_);
}

// Starts the clock and refills the retry count for one SSL operation. readFully and send_n call it
// for each piece, so the I/O time-out bounds a single piece and not the whole transfer.
void TAL_SSL_SockStream::startOperation()
{
    retriesLeft_ = kRetries;
    lastActivityMs_ = platform::steadyMs();
    lastActivity_ = lastActivityMs_ / 1000;
    waitCount_ = 0;
}

namespace {

int64_t steadyNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

void TAL_SSL_SockStream::noteInput()
{
    lastInputMs_.store(steadyNowMs());
    heardFromPeer_.store(true);
    awaitingInput_.store(false);
}

// Clears what the last connection left; otherwise setupSslSession would return early on an old
// established_. The handle and sslMode_ are not touched here, so the acceptor and the connector
// set the mode afterwards.
void TAL_SSL_SockStream::resetForNewConnection()
{
    // The connection's start counts as the last word from its peer until it says something.
    lastInputMs_.store(steadyNowMs());
    heardFromPeer_.store(false);
    awaitingInput_.store(true);
    if (ssl_ != nullptr) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    established_ = false;
    peerVerified_ = false;
    lastSslError_ = 0;
    lastErrno_ = 0;
}

bool TAL_SSL_SockStream::attachSsl()
{
    const BIO_METHOD* method = socketBioMethod();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr)
        return false;
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(get_handle())));
    BIO_set_app_data(bio, this);
    // One BIO serves both directions. SSL_set_bio takes over its single reference and frees the
    // BIO set before, so bio must not be freed here.
    SSL_set_bio(ssl_, bio, bio);
    return true;
}

// Builds the session, attaches it to the socket, loads the trust, shakes hands and then judges the
// peer's certificate. Returns 0 when the link may be used, which includes plain-text mode and a
// session already established, and 1 otherwise. A failure can leave ssl_ set, and closing the
// stream is left to the caller.
int TAL_SSL_SockStream::setupSslSession(int side)
{
    ACE_HANDLE handle = get_handle();
    if (!sslMode_) {
        sessionLog(SessionLogLevel::INFO,
                   "%s: SSL Sock: Operating in plain-text mode. NOT setting up SSL session for fd %d.\n",
                   "TAL_SSL_SockStream::setupSslSession", handle);
        return 0;
    }
    if (established_ && ssl_ != nullptr)
        return 0;

    int configured = ConnectorConfig::instance()->getInt(kConfigLinkIoTimeout);
    ioTimeout_ = configured > 0 ? configured : kDefaultIoTimeoutSeconds;

    auto fail = [this, handle]() {
        sessionLog(SessionLogLevel::WARN, "SSL Sock: Error (%d) setting up SSL session (sock: 0x%0x).\n", 1, handle);
        logSslError(true, "SSL handshake");
        established_ = false;
        return 1;
    };

    TAL_SSL_Context* context = context_ != nullptr ? context_ : TAL_SSL_Context::instance();
    if (context == nullptr || context->context() == nullptr) {
        sessionLog(SessionLogLevel::WARN, "SSL Sock: could not setup new SSL context.\n");
        return fail();
    }
    if (ssl_ != nullptr)
        SSL_free(ssl_);
    ssl_ = SSL_new(context->context());
    if (ssl_ == nullptr) {
        drainSslErrors();
        established_ = false;
        return 1;
    }
    if (!attachSsl()) {
        sessionLog(SessionLogLevel::WARN, "SSL Sock: could not attach to socket (0x%0x).\n", handle);
        logSslError(true, "use socket with SSL");
        return fail();
    }

    bool verify = false;
    // Has to come after SSL_new and before the handshake, because it sets peer verification on
    // this very session.
    if (context->load_trust_path(verify, ssl_) != 0) {
        sessionLog(kTalSslSockStreamLogError, "SSL Sock: Failed to load trusted certificates!\n");
        return fail();
    }

    startOperation();
    // With no retries, only a want-read or want-write goes round the handshake loops; any other
    // error ends them at once.
    retriesLeft_ = 0;
    lastSslError_ = SSL_ERROR_NONE;
    int result = -1;
    if (side == kAcceptingSide) {
        // A client that stays silent for a third of the I/O time-out loses its connection.
        ACE_Time_Value wait(std::max(1, ioTimeout_ / 3));
        // On a non-blocking socket SSL_accept returns when it needs more input, instead of
        // sleeping inside OpenSSL with sslMutex_ held.
        ACE::record_and_set_non_blocking_mode(handle, savedMode_);
        SslOutcome outcome{-1, SSL_ERROR_NONE, 0};
        do {
            // The outcome starts with SSL_ERROR_NONE, so the first pass waits for the client's
            // bytes before SSL_accept runs at all. A time-out of 60 gives a wait of 20 seconds;
            // with 2 the division gives 0 and max raises it to 1.
            if (outcome.sslError != SSL_ERROR_WANT_WRITE) {
                ACE_Time_Value remaining = wait;
                if (waitReadable(handle, &remaining) <= 0) {
                    lastErrno_ = errno;
                    outcome.result = -1;
                    break;
                }
            }
            outcome = callSsl(SslCall::Accept);
        } while (shouldRetry(outcome, "accept"));
        result = outcome.result;
        ACE::restore_non_blocking_mode(handle, savedMode_);
        // From here the agent waits for the peer's first request.
        if (result == 1)
            noteAwaitingInput();
    } else {
        SslOutcome outcome{};
        do {
            outcome = callSsl(SslCall::Connect);
        } while (shouldRetry(outcome, "connect"));
        result = outcome.result;
    }
    if (result != 1)
        return fail();

    // A peer must always present a certificate, verified or not.
    X509* peer = SSL_get1_peer_certificate(ssl_);
    // Checked before the verification result, because SSL_get_verify_result also answers X509_V_OK
    // when no certificate was presented.
    if (peer == nullptr) {
        sessionLog(SessionLogLevel::WARN, "SSL Sock: Failed to get peer certificate!\n");
        return fail();
    }
    if (verify)
        logCertificateDetails(peer);
    X509_free(peer);
    // Without trusted certificates the link is established but peerVerified_ is not set, so the
    // two flags must not be read as one.
    if (!verify) {
        established_ = true;
        return 0;
    }
    long verification = SSL_get_verify_result(ssl_);
    if (verification == X509_V_OK) {
        sessionLog(SessionLogLevel::INFO, "SSL Sock: Accepted presented certificate.\n");
        established_ = true;
        peerVerified_ = true;
        return 0;
    }
    sessionLog(SessionLogLevel::WARN, "SSL Sock: Certificate verification unsuccessful! Result: %i\n", verification);
    return fail();
}

// Makes one OpenSSL call under sslMutex_, which keeps other threads' reads, writes and freeSsl off
// the SSL object meanwhile. The error code is fetched under the same lock, since SSL_get_error has
// to follow its call directly and in the same thread. If the session is already gone, the outcome
// is -1 with SSL_ERROR_SSL.
TAL_SSL_SockStream::SslOutcome TAL_SSL_SockStream::callSsl(SslCall call, void* buffer, int length)
{
    std::lock_guard<std::mutex> lock(sslMutex_);
    SslOutcome outcome{-1, SSL_ERROR_SSL, 0};
    if (ssl_ == nullptr)
        return outcome;
    errno = 0;
    switch (call) {
    case SslCall::Accept: outcome.result = SSL_accept(ssl_); break;
    case SslCall::Connect: outcome.result = SSL_connect(ssl_); break;
    case SslCall::Read: outcome.result = SSL_read(ssl_, buffer, length); break;
    case SslCall::Write: outcome.result = SSL_write(ssl_, buffer, length); break;
    }
    outcome.savedErrno = errno;
    outcome.sslError = SSL_get_error(ssl_, outcome.result);
    return outcome;
}

// Tells the caller whether to make the same call again. Success ends the loop, a want-read or
// want-write first waits for the socket, and any other error uses up one retry. A false return is
// therefore not a success in itself: the caller has to look at the result.
bool TAL_SSL_SockStream::shouldRetry(const SslOutcome& outcome, const char* operation, int64_t idleLimitMs)
{
    int result = outcome.result;
    lastErrno_ = outcome.savedErrno;
    lastSslError_ = outcome.sslError;
    drainSslErrors();
    if (lastSslError_ == SSL_ERROR_NONE)
        return false;
    int64_t elapsed = nowSeconds() - lastActivity_;
    // This only logs; whether the operation ends is decided below, by the time left or by the
    // retry count.
    if (elapsed >= ioTimeout_) {
        sessionLog(SessionLogLevel::WARN,
                   "SSL Sock: %s I/O taking too long to host %s (%d seconds total, %d seconds timeout, status %d, SSL "
                   "error %d)",
                   operation, peerNameOf(get_handle()), elapsed, ioTimeout_, result, lastSslError_);
    }
    if (lastSslError_ == SSL_ERROR_WANT_READ || lastSslError_ == SSL_ERROR_WANT_WRITE) {
        // The wait sleeps on the socket for what is left of the I/O time-out, never polls: a peer that stops in
        // the middle of a record costs no CPU. The operation ends when that time has passed without readiness,
        // or at once when the socket is shut down (the deadline of an unproven peer).
        int64_t leftMs = static_cast<int64_t>(ioTimeout_) * 1000 - (platform::steadyMs() - lastActivityMs_);
        if (leftMs <= 0)
            return false;
        ++waitCount_;
        ACE_Time_Value wait;
        // With a time-out of 60 seconds, 45 of them gone and an idleLimitMs of 5,000, leftMs is
        // 15,000 and the wait 5,000. A negative idleLimitMs sets no limit of its own, so the wait
        // would be 15,000.
        wait.msec(static_cast<long>(idleLimitMs >= 0 ? std::min(leftMs, idleLimitMs) : leftMs));
        int ready = lastSslError_ == SSL_ERROR_WANT_READ ? ACE::handle_read_ready(get_handle(), &wait)
                                                         : ACE::handle_write_ready(get_handle(), &wait);
        // ACE tells a wait that ran out (ETIME) as it tells a failed one, by -1: either ends the operation; only
        // a signal's interruption is waited again.
        if (ready < 0 && errno != EINTR)
            return false;
        errno = lastErrno_;
        return true;
    }
    // With kRetries at 3, an error that persists is met four times: on the first call and on three
    // repeats.
    if (retriesLeft_ > 0) {
        --retriesLeft_;
        return true;
    }
    return false;
}

// Reads exactly n bytes or fails. A result of zero or less is returned as it came, even when
// earlier pieces are already in the buffer, so a caller cannot resume from a partial count.
ssize_t TAL_SSL_SockStream::readFully(void* buffer, size_t n, int64_t idleLimitMs)
{
    char* out = static_cast<char*>(buffer);
    size_t done = 0;
    bool blocking = (ACE::get_flags(get_handle()) & ACE_NONBLOCK) == 0;
    while (done < n) {
        startOperation();
        int want = static_cast<int>(std::min<size_t>(n - done, INT_MAX));
        SslOutcome outcome{};
        // Bytes already inside the SSL object do not make the socket readable, so SSL_has_pending
        // is asked first; otherwise the wait could sleep with data at hand. This wait has no time
        // limit of its own.
        do {
            // On a blocking socket the wait for data happens here, outside the SSL lock, so that a send from
            // another thread is not held up by a receive that waits for the peer.
            if (blocking && SSL_has_pending(ssl_) == 0 && ACE::handle_read_ready(get_handle(), nullptr) < 0 &&
                errno != EINTR) {
                lastErrno_ = errno;
                lastSslError_ = SSL_ERROR_SYSCALL;
                return -1;
            }
            outcome = callSsl(SslCall::Read, out + done, want);
        } while (shouldRetry(outcome, "read", idleLimitMs));
        int result = outcome.result;
        if (result <= 0)
            return result;
        done += static_cast<size_t>(result);
    }
    return static_cast<ssize_t>(done);
}

ssize_t TAL_SSL_SockStream::recv_n(void* buffer, size_t n, const ACE_Time_Value* timeout)
{
    if (!sslMode_) {
        noteAwaitingInput();
        ssize_t result = ACE_SOCK_Stream::recv_n(buffer, n, timeout);
        if (result > 0)
            noteInput();
        // A time-out is the caller's poll coming back empty, not a failure.
        if (result < 0 && errno != ETIME)
            sessionLog(SessionLogLevel::WARN, "TAL_SSL_SockStream: recv failed (%d), errno %d \n", result, errno);
        return result;
    }
    if (ssl_ == nullptr) {
        errno = ENOTCONN;
        return -1;
    }
    if (timeout != nullptr)
        return recv_i(buffer, n, timeout);
    ssize_t result = readFully(buffer, n);
    if (result == 0) {
        logSslError(false, "SSL Sock: read");
        sessionLog(SessionLogLevel::WARN, "SSL Sock: error reading %d bytes from the SSL socket: error %d, errno %d\n",
                   n, lastSslError_, lastErrno_);
    } else if (result > 0 && static_cast<size_t>(result) < n) {
        sessionLog(SessionLogLevel::WARN, "SSL Sock: Read %d bytes against %d bytes requested.\n", result, n);
    }
    return result;
}

// Makes the socket non-blocking, waits for the first bytes and lets readFully collect the rest;
// the recorded SSL error then decides what the caller sees. A wait that runs out gives -1 with
// ETIME. The timeout must not be null.
ssize_t TAL_SSL_SockStream::recv_i(void* buffer, size_t n, const ACE_Time_Value* timeout)
{
    if (ssl_ == nullptr) {
        errno = ENOTCONN;
        return -1;
    }
    ACE_HANDLE handle = get_handle();
    ACE::record_and_set_non_blocking_mode(handle, savedMode_);
    // The socket goes back to its mode on every path: a stream left non-blocking would turn every later blocking
    // call into a wait loop.
    struct RestoreMode {
        ACE_HANDLE handle;
        int& mode;
        ~RestoreMode() { ACE::restore_non_blocking_mode(handle, mode); }
    } restore{handle, savedMode_};

    if (SSL_has_pending(ssl_) == 0) {
        ACE_Time_Value remaining = *timeout;
        if (waitReadable(handle, &remaining) <= 0)
            return -1;
    }
    // The time-out bounds every wait for the rest, as on a plain socket: it is the silence allowed between pieces
    // (the discard after a refused request waits seconds, not the whole I/O time-out, for a peer that sent no more).
    ssize_t result = readFully(buffer, n, static_cast<int64_t>(timeout->msec()));
    switch (lastSslError_) {
    case SSL_ERROR_NONE: return result;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        // SSL still waits for the peer: the wait ran out.
        errno = ETIME;
        return -1;
    case SSL_ERROR_SYSCALL:
        // A zero result passes as the end of the stream. Otherwise EIO stands in when the call
        // left no errno, so -1 has a reason with it.
        if (result == 0)
            return 0;
        errno = lastErrno_ != 0 ? lastErrno_ : EIO;
        return -1;
    // The peer has sent its closing message and this side answers with its own. Clearing the queue
    // keeps a failed shutdown from colouring this thread's next SSL_get_error.
    case SSL_ERROR_ZERO_RETURN: {
        std::lock_guard<std::mutex> lock(sslMutex_);
        SSL_shutdown(ssl_);
        ERR_clear_error();
        return result;
    }
    default:
        sessionLog(SessionLogLevel::WARN, "%s: FIXME - Error receiving.\n", "TAL_SSL_SockStream::recv_i");
        errno = EPROTO;
        return -1;
    }
}

// Sends until everything is out: when 4 of 10 bytes are taken, the next send starts at in + 4 with
// 6 left. A full send buffer on a non-blocking socket is waited out without a time limit. An error
// returns -1 even if some bytes have gone.
ssize_t TAL_SSL_SockStream::sendPlain(const void* data, size_t n)
{
    ACE_HANDLE handle = get_handle();
    if (handle == ACE_INVALID_HANDLE) {
        errno = EBADF;
        return -1;
    }
    const char* in = static_cast<const char*>(data);
    size_t done = 0;
    while (done < n) {
        ssize_t sent = ::send(handle, in + done, n - done, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (ACE::handle_write_ready(handle, nullptr) < 0)
                    return -1;
                continue;
            }
            return -1;
        }
        if (sent == 0)
            return 0;
        done += static_cast<size_t>(sent);
    }
    return static_cast<ssize_t>(done);
}

// Writes the data in pieces of at most blockSize() bytes: 10,000 bytes at a block size of 4,096 go
// out as 4,096, 4,096 and 1,808. In SSL mode a failure returns the failed write's result, not the
// number of bytes already sent.
ssize_t TAL_SSL_SockStream::send_n(const void* data, size_t n)
{
    if (!sslMode_)
        return sendPlain(data, n);
    if (ssl_ == nullptr) {
        errno = ENOTCONN;
        return -1;
    }
    size_t piece = static_cast<size_t>(blockSize());
    startOperation();
    if (n == 0)
        return -1;
    const char* in = static_cast<const char*>(data);
    size_t sent = 0;
    while (sent < n) {
        int length = static_cast<int>(std::min(piece, n - sent));
        SslOutcome outcome{};
        do {
            // OpenSSL expects a write that had to wait to be repeated with the same buffer and
            // length, so sent and length stay fixed inside this loop. The const_cast only fits
            // callSsl's shared parameter; SSL_write does not change the data.
            outcome = callSsl(SslCall::Write, const_cast<char*>(in + sent), length);
        } while (shouldRetry(outcome, "write"));
        int result = outcome.result;
        if (result < 0) {
            // Interrupted calls are restarted below the SSL layer, so a system-call error here is final.
            if (lastSslError_ != SSL_ERROR_SYSCALL)
                sessionLog(SessionLogLevel::WARN, "SSL Sock: send_n error (ssl error: %d)\n", lastSslError_);
            else
                sessionLog(SessionLogLevel::WARN, "SSL Sock: send_n error (ssl_error=%d errno=%d)\n", lastSslError_,
                           lastErrno_);
            errno = lastErrno_ != 0 ? lastErrno_ : EPIPE;
            return result;
        }
        if (result == 0) {
            // The write moved nothing and its retries are spent: the link is gone, never write again.
            sessionLog(SessionLogLevel::WARN, "SSL Sock: send_n error (ssl error: %d)\n", lastSslError_);
            errno = lastErrno_ != 0 ? lastErrno_ : EPIPE;
            return 0;
        }
        startOperation();
        sent += static_cast<size_t>(result);
    }
    return static_cast<ssize_t>(sent);
}

// Copies length bytes from *offset on to the link through one buffer. A send failure or an early
// end of the file leaves *offset alone, while a read error advances it by what was sent and still
// returns the error.
ssize_t TAL_SSL_SockStream::SendFile(ACE_HANDLE file, int64_t* offset, uint64_t length)
{
    if (offset == nullptr || *offset < 0) {
        sessionLog(SessionLogLevel::WARN, "SSL Sock: SendFile failed seek.\n");
        errno = EINVAL;
        return -1;
    }
    size_t piece = static_cast<size_t>(blockSize());
    std::vector<char> buffer(piece);
    // The reads below use the file's own position, so it has to be moved first; anyone sharing the
    // handle sees it moved.
    off_t moved = ACE_OS::lseek(file, static_cast<off_t>(*offset), SEEK_SET);
    if (moved < 0) {
        sessionLog(SessionLogLevel::WARN, "SSL Sock: SendFile failed seek.\n");
        return -1;
    }
    uint64_t sent = 0;
    ssize_t readError = 0;
    while (sent < length) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(piece, length - sent));
        ssize_t got;
        do {
            got = ACE_OS::read(file, buffer.data(), want);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            sessionLog(SessionLogLevel::WARN, "SSL Sock: SendFile failed to read from inFile.\n");
            readError = got;
            break;
        }
        if (got == 0) {
            sessionLog(SessionLogLevel::WARN, "SSL Sock: SendFile reached EOF before sending %d bytes.\n", length);
            errno = ENODATA;
            return -1;
        }
        size_t done = 0;
        while (done < static_cast<size_t>(got)) {
            ssize_t result = send_n(buffer.data() + done, static_cast<size_t>(got) - done);
            if (result < 1) {
                sessionLog(SessionLogLevel::WARN, "SSL Sock: SendFile failed.\n");
                if (errno == 0)
                    errno = EPIPE;
                return -1;
            }
            done += static_cast<size_t>(result);
        }
        sent += static_cast<uint64_t>(got);
    }
    *offset += static_cast<int64_t>(sent);
    return readError != 0 ? readError : static_cast<ssize_t>(sent);
}

// Runs SendFile on a copy of the offset and stores it back only for a positive result, so a
// failure leaves the caller's offset unchanged even if bytes went out. An offset of 100 becomes
// 150 after 50 bytes.
ssize_t TAL_SSL_SockStream::sendFile(ACE_HANDLE file, int64_t* offset, uint64_t length)
{
    if (offset == nullptr || *offset < 0) {
        errno = EINVAL;
        return -1;
    }
    if (length == 0)
        return 0;
    int64_t position = *offset;
    ssize_t result = SendFile(file, &position, length);
    if (result > 0)
        *offset = position;
    return result;
}

// Frees the session under the lock, so that no callSsl in another thread works on a freed object;
// a later one finds null and fails. It also waits for an SSL call in progress.
void TAL_SSL_SockStream::freeSsl(bool closingExchange)
{
    std::lock_guard<std::mutex> lock(sslMutex_);
    if (ssl_ == nullptr)
        return;
    if (closingExchange) {
        // The closing exchange must not hang on a peer that never answers it: the socket is non-blocking for it,
        // so the second call only picks up an answer that is already there.
        int mode = 0;
        ACE::record_and_set_non_blocking_mode(get_handle(), mode);
        // A 0 means that this side's closing message is out and the peer's has not been seen yet;
        // a negative result is not followed up.
        if (SSL_shutdown(ssl_) == 0)
            SSL_shutdown(ssl_);
        ACE::restore_non_blocking_mode(get_handle(), mode);
        ERR_clear_error();
    }
    SSL_free(ssl_);
    ssl_ = nullptr;
}

// The order matters: the peer's name needs a connected socket, so it is taken first, and freeSsl
// sends its closing message before the handle is closed. A second call finds an invalid handle and
// returns 0.
int TAL_SSL_SockStream::close()
{
    ACE_HANDLE handle = get_handle();
    if (handle == ACE_INVALID_HANDLE)
        return 0;
    std::string peer = sessionLogEnabled(SessionLogLevel::DEBUG) ? peerNameOf(handle) : std::string();
    freeSsl(true);
    int result = ACE_SOCK_Stream::close();
    established_ = false;
    sessionLog(SessionLogLevel::DEBUG, "SSL Sock: %s connection to %s closed\n", sslMode_ ? "SSL" : "Plain-text", peer);
    return result;
}

// Differs from close() in sending no closing message, which suits a link whose handshake has
// failed.
int TAL_SSL_SockStream::abort()
{
    ACE_HANDLE handle = get_handle();
    if (handle == ACE_INVALID_HANDLE)
        return 0;
    std::string peer = sessionLogEnabled(SessionLogLevel::DEBUG) ? peerNameOf(handle) : std::string();
    freeSsl(false);
    int result = ACE_SOCK_Stream::close();
    established_ = false;
    sessionLog(SessionLogLevel::DEBUG, "SSL Sock: %s connection to %s closed\n", sslMode_ ? "SSL" : "Plain-text", peer);
    return result;
}

// Gives protocol and cipher, for example TLSv1.2/ECDHE-RSA-AES256-GCM-SHA384. The plain-text
// answer rests on ssl_ being null, not on sslMode_, so an SSL stream before its set-up gives it
// too.
std::string TAL_SSL_SockStream::describeConnection() const
{
    if (get_handle() == ACE_INVALID_HANDLE)
        return "<not connected>";
    if (ssl_ == nullptr)
        return "plain text";
    const char* cipher = SSL_get_cipher_name(ssl_);
    return std::string(SSL_get_version(ssl_)) + "/" + (cipher != nullptr ? cipher : "(NONE)");
}

// Gives the session a new BIO over the stream's present handle and keeps its keys and state. A BIO
// holds the descriptor and stream address from the time it was attached, so after a move it would
// still use the old ones.
int TAL_SSL_SockStream::rebindSsl()
{
    if (!established_ || ssl_ == nullptr)
        return 0;
    if (!attachSsl()) {
        sessionLog(SessionLogLevel::WARN, "SSL Sock: failed setting SSL fd %d\n", get_handle());
        logSslError(true, "use socket with SSL");
        return -1;
    }
    return 0;
}

// Exchanges the sessions and their flags, but not the handles, time-outs or last errors. Each BIO
// still names the stream it was attached to, until rebindSsl replaces it.
void TAL_SSL_SockStream::swapSslState(TAL_SSL_SockStream& other)
{
    // Locking the same mutex twice is not allowed, so a swap with itself stops here.
    if (&other == this)
        return;
    std::scoped_lock lock(sslMutex_, other.sslMutex_);
    std::swap(ssl_, other.ssl_);
    std::swap(sslMode_, other.sslMode_);
    std::swap(established_, other.established_);
    std::swap(peerVerified_, other.peerVerified_);
}

// Lists the common name first, if it is usable, then the DNS alternative names; a name in both
// places appears twice. No session or no certificate gives an empty list. peerVerified_ is not
// consulted, so the names alone do not show a verified peer.
std::vector<std::string> TAL_SSL_SockStream::peerCertificateNames()
{
    std::vector<std::string> names;
    std::lock_guard<std::mutex> lock(sslMutex_);
    X509* peer = ssl_ != nullptr ? SSL_get1_peer_certificate(ssl_) : nullptr;
    if (peer == nullptr)
        return names;
    char commonName[256] = {};
    // A name with a NUL inside would read as its part before the NUL: such a name names nothing.
    const int length =
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, commonName, sizeof(commonName));
    // For "host", a NUL and "x" the length is 6 but strlen gives 4, so the name is dropped. A
    // missing common name gives a negative length.
    if (length > 0 && std::strlen(commonName) == static_cast<size_t>(length))
        names.emplace_back(commonName);
    auto* alternatives =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(peer, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; alternatives != nullptr && i < sk_GENERAL_NAME_num(alternatives); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives, i);
        if (name->type != GEN_DNS)
            continue;
        const ASN1_IA5STRING* text = name->d.dNSName;
        // With the length passed explicitly, a NUL inside stays part of the string and does not
        // cut the name short.
        names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                           static_cast<size_t>(ASN1_STRING_length(text)));
    }
    GENERAL_NAMES_free(alternatives);
    X509_free(peer);
    return names;
}

// Explains the code last recorded in lastSslError_ and makes no SSL I/O call itself. The cases
// that return early leave the error queue as it is; the others log the code and drain the queue.
void TAL_SSL_SockStream::logSslError(bool reportSyscall, const char* operation)
{
    if (ssl_ == nullptr)
        return;
    switch (lastSslError_) {
    case SSL_ERROR_NONE: return;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        sessionLog(kTalSslSockStreamLogError, "FIXME: SSL SockStream: %s - Nonblocking read not implemented.\n",
                   operation);
        return;
    case SSL_ERROR_SYSCALL:
        if (reportSyscall)
            sessionLog(SessionLogLevel::WARN, "SSL Sock: %s - Syscall error.\n", operation);
        return;
    case SSL_ERROR_ZERO_RETURN:
        sessionLog(SessionLogLevel::WARN, "SSL Sock: %s - socket closed on remote side.\n", operation);
        break;
    default:
        sessionLog(SessionLogLevel::WARN, "SSL Sock: %s - Unknown Error receiving (%d).\n", operation, lastSslError_);
        break;
    }
    sessionLog(SessionLogLevel::INFO, "SSL Sock: %s - got %d from SSL layer.\n", operation, lastSslError_);
    drainSslErrors();
}

// Gives a host name or, on failure, a placeholder in angle brackets, so the result can go straight
// into a log line. The name lookup may block; close() and abort() ask for it only when DEBUG
// logging is on.
std::string TAL_SSL_SockStream::peerNameOf(ACE_HANDLE handle)
{
    if (handle == ACE_INVALID_HANDLE)
        return "<invalid socket>";
    sockaddr_storage storage{};
    socklen_t size = sizeof(storage);
    if (::getpeername(handle, reinterpret_cast<sockaddr*>(&storage), &size) != 0 ||
        (storage.ss_family != AF_INET && storage.ss_family != AF_INET6))
        return "<unknown IP>";
    ACE_INET_Addr address(reinterpret_cast<sockaddr_in*>(&storage), static_cast<int>(size));
    char name[1025] = {};
    if (address.get_host_name(name, sizeof(name)) != 0 || name[0] == '\0')
        return "<failed to look up name>";
    return name;
}
