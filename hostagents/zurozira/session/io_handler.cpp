/*
 * Frames messages over byte streams, either as binary frames (magic, code, type and length, then
 * the body) or as plain text lines. While the mode is unknown, the first receive picks it from the
 * peer's opening bytes, and later receives and sends follow it. The code and type of the last
 * binary frame stay in the handler and are the defaults for the next send. Receiving returns 0 for
 * a message, -2 for a closed or reset connection, -3 for an overlong text line and -1 for other
 * failures.
 */
#include "hostagents/zurozira/session/io_handler.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/session/plain_socket_stream.h"
#include "hostagents/zurozira/session/session_log.h"

#include <ace/OS_NS_unistd.h>
#include <ace/Time_Value.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// One limit for the whole process, atomic because handlers on different threads may read it while
// it is being set.
std::atomic<uint64_t> gMaxFrameInMemory{IOHandler::kDefaultMaxFrameInMemory};

uint32_t readBigEndian32(const unsigned char* p)
{
    // Assembled byte by byte, so neither host byte order nor alignment matters: 00 00 01 02 gives
    // 258. Each byte is widened first, because a promoted int shifted by 24 could run into the
    // sign bit.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint64_t readBigEndian64(const unsigned char* p)
{
    return (uint64_t(readBigEndian32(p)) << 32) | readBigEndian32(p + 4);
}

void writeBigEndian32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

void writeBigEndian64(unsigned char* p, uint64_t v)
{
    writeBigEndian32(p, static_cast<uint32_t>(v >> 32));
    writeBigEndian32(p + 4, static_cast<uint32_t>(v));
}

// The Windows socket error of the last failed read, from errno.
uint32_t lastSocketError() { return platform::wsaFromErrno(errno); }

// Result of a failed or empty header read: a closed or reset connection is -2, anything else -1.
int headerReadFailure(ssize_t got, bool notConnectedIsClosed)
{
    if (got == 0)
        return -2;
    if (got < 0) {
        uint32_t wsa = lastSocketError();
        // "Not connected" counts as closed only for the reads that detect the mode; recvBinary()
        // passes false and gets -1 for it.
        if (wsa == platform::WSAECONNRESET || (notConnectedIsClosed && wsa == platform::WSAENOTCONN))
            return -2;
        return -1;
    }
    errno = EIO; // a short read
    return -1;
}

} // namespace

// Makes a separate stream for each direction and owns both, so the destructor deletes them.
IOHandler::IOHandler(ACE_HANDLE readHandle, ACE_HANDLE writeHandle)
    : receiveStream_(new PlainSocketStream(readHandle)), sendStream_(new PlainSocketStream(writeHandle)),
      ownsStreams_(true)
{}

IOHandler::IOHandler(ByteStream& stream) : receiveStream_(&stream), sendStream_(&stream) {}

IOHandler::~IOHandler()
{
    if (ownsStreams_) {
        // One stream may serve both directions and must then be deleted only once.
        if (sendStream_ != receiveStream_)
            delete sendStream_;
        delete receiveStream_;
    }
}

void IOHandler::setMaxFrameInMemory(uint64_t bytes) { gMaxFrameInMemory.store(bytes); }

uint64_t IOHandler::maxFrameInMemory() { return gMaxFrameInMemory.load(); }

ACE_HANDLE IOHandler::getHandle() const { return sendStream_ ? sendStream_->get_handle() : ACE_INVALID_HANDLE; }

void IOHandler::setSslMode(bool on)
{
    sslMode_ = on;
    if (receiveStream_)
        receiveStream_->setSslMode(on);
    if (sendStream_)
        sendStream_->setSslMode(on);
}

bool IOHandler::writesToStandardOutput() const
{
    return sendStream_ != nullptr && sendStream_->get_handle() == ACE_STDOUT;
}

ssize_t IOHandler::readBytes(char* buffer, size_t n, const ACE_Time_Value* timeout)
{
    if (receiveStream_ == nullptr) {
        // Callers work out the cause of a failure from errno, so it must not keep a stale value
        // here.
        errno = EBADF;
        return -1;
    }
    return receiveStream_->recv_n(buffer, n, timeout);
}

ssize_t IOHandler::writeBytes(const char* data, size_t n)
{
    if (sendStream_ == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (!writesToStandardOutput())
        return sendStream_->send_n(data, n);
    // The console: a plain write, then the C library's buffered output so that both keep their order.
    size_t done = 0;
    // A write may take only part of the data, so the loop goes on from the bytes done. An
    // interrupted call is repeated; a write of nothing ends in failure, which keeps the loop from
    // spinning.
    while (done < n) {
        ssize_t wrote = ACE_OS::write(ACE_STDOUT, data + done, n - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return -1;
        done += static_cast<size_t>(wrote);
    }
    std::fflush(stdout);
    return static_cast<ssize_t>(done);
}

int IOHandler::sendHeader(uint64_t length, const uint32_t* code, const uint32_t* type)
{
    // Text mode has no header; success here lets the caller send the bare body.
    if (mode_ == kModeText)
        return 0;
    unsigned char header[kExtendedHeaderSize];
    std::memcpy(header, kMagic, sizeof kMagic);
    writeBigEndian32(header + 4, code ? *code : code_);
    writeBigEndian32(header + 8, type ? *type : type_);
    size_t size = kHeaderSize;
    // A length equal to the mark also needs the extended form: in the short field the receiver
    // would take it for the mark and read eight more bytes as the length.
    if (length >= kExtendedLengthMark) {
        writeBigEndian32(header + 12, kExtendedLengthMark);
        writeBigEndian64(header + 16, length);
        size = kExtendedHeaderSize;
    } else {
        writeBigEndian32(header + 12, static_cast<uint32_t>(length));
    }
    ssize_t wrote = writeBytes(reinterpret_cast<const char*>(header), size);
    return wrote == static_cast<ssize_t>(size) ? 0 : -1;
}

int IOHandler::sendMessage(const char* data, uint64_t length, const uint32_t* code, const uint32_t* type)
{
    // Header and body are separate writes, so two sends on one stream must not overlap, or their
    // bytes would mix.
    if (sendHeader(length, code, type) != 0)
        return -1;
    if (length == 0)
        return 0;
    ssize_t wrote = writeBytes(data, static_cast<size_t>(length));
    return wrote == static_cast<ssize_t>(length) ? 0 : -1;
}

int IOHandler::sendMessage(const std::string& text, const uint32_t* code, const uint32_t* type)
{
    return sendMessage(text.data(), text.size(), code, type);
}

int IOHandler::sendFile(ACE_HANDLE file, int64_t* offset, uint64_t length, const uint32_t* code, const uint32_t* type)
{
    // Offsets are 64-bit so that files past 2 GiB are sent whole; a range that would overflow the offset is
    // refused before the header goes out, so the peer never gets a frame whose body stops short.
    if (offset == nullptr || *offset < 0 || length > uint64_t(INT64_MAX) - uint64_t(*offset)) {
        sessionLog(SessionLogLevel::WARN, "IOHandler::sendFile range of %llu bytes from offset %lld is invalid\n",
                   static_cast<unsigned long long>(length), offset ? static_cast<long long>(*offset) : -1LL);
        // Offset 10 with a length of INT64_MAX - 10 still passes; one byte more gives EFBIG.
        errno = offset == nullptr || *offset < 0 ? EINVAL : EFBIG;
        return -1;
    }
    // In binary mode the peer now expects exactly this many body bytes. A failure further down
    // leaves the frame incomplete, and the next header would be read as part of the body.
    if (sendHeader(length, code, type) != 0)
        return -1;
    if (length == 0)
        return 0;
    uint64_t remaining = length;
    while (remaining > 0) {
        uint64_t piece = remaining < kFilePieceSize ? remaining : kFilePieceSize;
        // Cleared so that a zero after a failed call shows that errno was not set; the platform's
        // last error is used then.
        errno = 0;
        // The loop only counts down what remains and never moves the offset itself, so the stream
        // has to advance it by the bytes sent.
        ssize_t sent = sendStream_->sendFile(file, offset, piece);
        if (sent > 0) {
            remaining -= static_cast<uint64_t>(sent);
            continue;
        }
        int err = errno != 0 ? errno : platform::errnoFromWsa(platform::getLastError());
        // A socket that cannot take data just now is no failure: the same piece is tried again
        // after a second, and the loop sets no limit on the number of tries.
        if (platform::wsaFromErrno(err) == platform::WSAEWOULDBLOCK || err == 11) {
            platform::ErrorPreserver keep;
            ACE_OS::sleep(1);
            continue;
        }
        return -1;
    }
    if (writesToStandardOutput())
        std::fflush(stdout);
    return 0;
}

int IOHandler::recvString(std::string& text, uint32_t* code, uint32_t* type, const ACE_Time_Value* timeout)
{
    text.clear();
    StringReceiveBuffer buffer(text);
    return recvMessage(buffer, code, type, timeout);
}

int IOHandler::recvMessage(ReceiveBuffer& buffer, uint32_t* code, uint32_t* type, const ACE_Time_Value* timeout)
{
    // Declared at function level because the timeout pointer may refer to it during all the reads
    // below. The timeout is passed to each read, so a whole message may take longer.
    ACE_Time_Value defaultTimeout;
    if (timeout == nullptr) {
        sessionLog(SessionLogLevel::DEBUG, "IOHandler::recvMessage no timeout specified, using default timeout of %d",
                   kDefaultTimeoutSeconds);
        defaultTimeout = ACE_Time_Value(kDefaultTimeoutSeconds);
        timeout = &defaultTimeout;
    }

    int result = 0;
    unsigned char header[kExtendedHeaderSize] = {};
    if (mode_ == kModeUnknown) {
        // One byte at a time, so that a short line is not read past its line feed.
        size_t have = 0;
        bool lineEnded = false;
        while (have < sizeof kMagic) {
            ssize_t got = readBytes(reinterpret_cast<char*>(header + have), 1, timeout);
            if (got != 1)
                return headerReadFailure(got, true);
            ++have;
            // A line feed this early means a complete short line: "ok\n" ends the loop after three
            // bytes.
            if (header[have - 1] == '\n') {
                lineEnded = true;
                break;
            }
        }
        if (lineEnded) {
            // The line is already complete; calling recvText() here would wait for a second line
            // feed.
            mode_ = kModeText;
            buffer.append(reinterpret_cast<const char*>(header), have);
        } else if (std::memcmp(header, kMagic, sizeof kMagic) == 0) {
            mode_ = kModeBinary;
            result = recvBinary(buffer, header, have, timeout);
        } else {
            mode_ = kModeText;
            // The bytes read in search of the magic are the start of the line and must enter the
            // buffer before the rest.
            buffer.append(reinterpret_cast<const char*>(header), have);
            result = recvText(buffer, timeout);
        }
    } else if (mode_ == kModeBinary) {
        result = recvBinary(buffer, header, 0, timeout);
    } else {
        result = recvText(buffer, timeout);
    }
    if (result != 0)
        return result;
    // Filled on success only. A text line carries neither value, so the caller then gets what the
    // handler held before.
    if (code)
        *code = code_;
    if (type)
        *type = type_;
    return 0;
}

// The smaller limit wins, so raising one of the two has no effect beyond the other.
uint64_t IOHandler::frameLimit() const { return std::min(frameLimit_, maxFrameInMemory()); }

// Returns how much was dropped, which is less than n when a read fails, times out or finds the
// connection closed. The timeout applies to each piece: 20000 bytes are read as 16384 and then
// 3616.
uint64_t IOHandler::discardBytes(uint64_t n, const ACE_Time_Value& idleTimeout)
{
    constexpr size_t kPiece = 16384;
    char scratch[kPiece];
    uint64_t dropped = 0;
    while (dropped < n) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(kPiece, n - dropped));
        const ssize_t got = readBytes(scratch, piece, &idleTimeout);
        if (got <= 0)
            break;
        dropped += static_cast<uint64_t>(got);
    }
    return dropped;
}

int IOHandler::recvBinary(ReceiveBuffer& buffer, unsigned char* header, size_t have, const ACE_Time_Value* timeout)
{
    // After mode detection the magic is already in the header and only the rest is read; otherwise
    // have is 0 and the whole header is.
    ssize_t want = static_cast<ssize_t>(kHeaderSize - have);
    ssize_t got = readBytes(reinterpret_cast<char*>(header + have), static_cast<size_t>(want), timeout);
    if (got != want)
        return headerReadFailure(got, false);
    // Each frame has to start with the magic. Anything else means that the position in the stream
    // is lost, and no attempt is made to find the next frame.
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0) {
        std::string text(reinterpret_cast<const char*>(header), kHeaderSize);
        sessionLog(SessionLogLevel::WARN, "Error, bad header in binary mode %02x %02x %02x %02x %s\n", header[0],
                   header[1], header[2], header[3], text.c_str());
        errno = EPROTO;
        return -1;
    }
    // Stored before the length is checked, so a refused frame also leaves its code and type as the
    // defaults for the next send.
    code_ = readBigEndian32(header + 4);
    type_ = readBigEndian32(header + 8);
    uint64_t length = readBigEndian32(header + 12);
    if (length == kExtendedLengthMark) {
        got = readBytes(reinterpret_cast<char*>(header + kHeaderSize), 8, timeout);
        if (got != 8)
            return headerReadFailure(got, false);
        length = readBigEndian64(header + kHeaderSize);
    }
    // Checked before reserve(), so a length claimed by the peer cannot force a huge allocation.
    // Buffers that do not hold the body in memory take any length. After a refusal the body is
    // still unread in the stream, and refusedLength_ tells its size.
    if (buffer.holdsInMemory() && length > frameLimit()) {
        sessionLog(SessionLogLevel::WARN,
                   "IOHandler::recvMessage frame of %llu bytes is larger than the limit of %llu bytes, refused\n",
                   static_cast<unsigned long long>(length), static_cast<unsigned long long>(frameLimit()));
        refusedLength_ = length;
        errno = EMSGSIZE;
        return -1;
    }
    if (length == 0)
        return 0;
    buffer.reserve(length);

    // A short body gets a scratch block of its own size; a longer one is read in pieces of
    // kReadPieceSize.
    size_t scratchSize = length < kReadPieceSize ? static_cast<size_t>(length) : kReadPieceSize;
    std::unique_ptr<char[]> scratch(new char[scratchSize]);
    uint64_t remaining = length;
    while (remaining > 0) {
        size_t piece = remaining < scratchSize ? static_cast<size_t>(remaining) : scratchSize;
        got = readBytes(scratch.get(), piece, timeout);
        if (got == 0)
            return -2;
        if (got < 0)
            return lastSocketError() == platform::WSAECONNRESET ? -2 : -1;
        if (got != static_cast<ssize_t>(piece)) {
            errno = EIO;
            return -1;
        }
        // Pieces are handed over as they arrive, so after a failure the buffer may hold part of a
        // body.
        buffer.append(scratch.get(), piece);
        remaining -= piece;
    }
    return 0;
}

int IOHandler::recvText(ReceiveBuffer& buffer, const ACE_Time_Value* timeout)
{
    // Reads single bytes because anything taken past the line feed would be missing from the next
    // message. The line feed itself becomes part of the text.
    for (;;) {
        char byte = 0;
        ssize_t got = readBytes(&byte, 1, timeout);
        if (got != 1) {
            if (got == 0)
                errno = ENOTCONN; // closed in the middle of a line
            return -1;
        }
        buffer.append(&byte, 1);
        if (byte == '\n')
            return 0;
        // The size includes the bytes that mode detection put in. Since the line feed is tested
        // first, kMaxTextLine bytes followed by a line feed still pass.
        if (buffer.size() > kMaxTextLine) {
            sessionLog(SessionLogLevel::WARN,
                       "Error, garbage message in TEXT mode. Message is larger than %d bytes, DOS attack?",
                       static_cast<int>(kMaxTextLine));
            errno = EMSGSIZE;
            return -3;
        }
    }
}
