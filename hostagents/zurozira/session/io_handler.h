#pragma once
// One message at a time over a byte stream: binary frames (magic 4A C7 1F 10, code, type, big-endian length,
// extended length) or text lines ended by a line feed, the form detected per message from its first bytes.
#include "hostagents/zurozira/session/byte_stream.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class IOHandler {
public:
    // Framing modes.
    static constexpr int kModeText = 0;
    static constexpr int kModeBinary = 1;
    static constexpr int kModeUnknown = 2;

    static constexpr uint8_t kMagic[4] = {0x4A, 0xC7, 0x1F, 0x10};
    static constexpr size_t kHeaderSize = 16;
    static constexpr size_t kExtendedHeaderSize = 24;
    static constexpr uint32_t kExtendedLengthMark = 0xFFFFFFFFu;
    // Longest text line before its line feed.
    static constexpr size_t kMaxTextLine = 2048;
    // Body pieces are read through one scratch area of this size.
    static constexpr size_t kReadPieceSize = 65536;
    // Files are sent in pieces of at most this size.
    static constexpr uint64_t kFilePieceSize = 268435456;
    // Time-out of each read when the caller gives none.
    static constexpr int kDefaultTimeoutSeconds = 3600;
    static constexpr uint64_t kDefaultMaxFrameInMemory = 256ull << 20;

    // Where a received body goes, piece by piece.
    class ReceiveBuffer {
    public:
        virtual ~ReceiveBuffer() = default;
        virtual void append(const char* data, size_t n) = 0;
        virtual uint64_t size() const = 0;
        virtual void take(std::string& text) = 0;
        virtual void clear() = 0;
        virtual std::string toString() const = 0;
        // Whether the body is kept in memory; such bodies obey the in-memory frame limit.
        virtual bool holdsInMemory() const { return true; }
        // Room for n more bytes, announced before they arrive, so a body grows in place without copies.
        virtual void reserve(uint64_t) {}
        // The first n bytes at most (what a gate looks at), without copying the rest.
        virtual std::string head(size_t n) const { return toString().substr(0, n); }
    };

    // Appends to a caller's string.
    class StringReceiveBuffer : public ReceiveBuffer {
    public:
        explicit StringReceiveBuffer(std::string& text) : text_(text) {}
        void append(const char* data, size_t n) override { text_.append(data, n); }
        uint64_t size() const override { return text_.size(); }
        // Swaps: the buffer's string gets the given text, the given string the old contents.
        void take(std::string& text) override { text_.swap(text); }
        void clear() override { text_.clear(); }
        std::string toString() const override { return text_; }
        void reserve(uint64_t n) override { text_.reserve(text_.size() + static_cast<size_t>(n)); }
        std::string head(size_t n) const override { return text_.substr(0, n); }

    private:
        std::string& text_;
    };

    // Over two operating-system handles (either may be -1 for none), with streams the handler owns.
    IOHandler(ACE_HANDLE readHandle, ACE_HANDLE writeHandle);
    // Over one stream for both directions; the handler owns nothing.
    explicit IOHandler(ByteStream& stream);
    virtual ~IOHandler();
    IOHandler(const IOHandler&) = delete;
    IOHandler& operator=(const IOHandler&) = delete;

    virtual void setMode(int mode) { mode_ = mode; }
    virtual int getMode() const { return mode_; }
    // Same as setMode; the name the job-status sink uses.
    void setFramingMode(int mode) { setMode(mode); }

    virtual ssize_t writeBytes(const char* data, size_t n);
    // Exactly n bytes: n, 0 when the peer closed, negative with errno set on error.
    virtual ssize_t readBytes(char* buffer, size_t n, const ACE_Time_Value* timeout);

    // Null code or type: the handler's own. 0, or -1 when the header or body was not written whole.
    virtual int sendMessage(const char* data, uint64_t length, const uint32_t* code = nullptr,
                            const uint32_t* type = nullptr);
    virtual int sendMessage(const std::string& text, const uint32_t* code = nullptr, const uint32_t* type = nullptr);
    // Header, then length bytes of the open file from *offset (advanced by every byte sent). 0 or -1.
    virtual int sendFile(ACE_HANDLE file, int64_t* offset, uint64_t length, const uint32_t* code = nullptr,
                         const uint32_t* type = nullptr);

    // One message into the buffer. 0; -1 read error, bad frame or one over the in-memory limit; -2 the peer
    // closed or reset; -3 a text line longer than kMaxTextLine. A null time-out waits kDefaultTimeoutSeconds for
    // each read.
    virtual int recvMessage(ReceiveBuffer& buffer, uint32_t* code = nullptr, uint32_t* type = nullptr,
                            const ACE_Time_Value* timeout = nullptr);
    virtual int recvString(std::string& text, uint32_t* code = nullptr, uint32_t* type = nullptr,
                           const ACE_Time_Value* timeout = nullptr);

    // Reads and drops up to n bytes (what is left of a refused body), stopping early when the peer closes, a read
    // fails or no byte comes for idleTimeout; the bytes dropped.
    uint64_t discardBytes(uint64_t n, const ACE_Time_Value& idleTimeout);

    virtual ACE_HANDLE getHandle() const;
    virtual void setSslMode(bool on);
    virtual int sendHeader(uint64_t length, const uint32_t* code = nullptr, const uint32_t* type = nullptr);

    uint32_t code() const { return code_; }
    uint32_t type() const { return type_; }
    void setCode(uint32_t code) { code_ = code; }
    void setType(uint32_t type) { type_ = type; }

    // Largest frame body that is received into memory; a larger one is refused before any of it is read, so a
    // peer cannot make the process allocate whatever it announces. Process-wide.
    static void setMaxFrameInMemory(uint64_t bytes);
    static uint64_t maxFrameInMemory();
    // A lower limit for this handler's reads into memory (a peer that has proven nothing yet), refused on the
    // announced length like the process-wide one.
    void setFrameLimit(uint64_t bytes) { frameLimit_ = bytes; }
    uint64_t frameLimit() const;
    // The announced body length of the last frame refused for its size (its body is still unread); 0 when none
    // was refused.
    uint64_t refusedLength() const { return refusedLength_; }

private:
    int recvBinary(ReceiveBuffer& buffer, unsigned char* header, size_t haveBytes, const ACE_Time_Value* timeout);
    int recvText(ReceiveBuffer& buffer, const ACE_Time_Value* timeout);
    bool writesToStandardOutput() const;

    ByteStream* receiveStream_;
    ByteStream* sendStream_;
    int mode_ = kModeUnknown;
    uint32_t code_ = 0;
    uint32_t type_ = 0;
    bool sslMode_ = false;
    bool ownsStreams_ = false;
    uint64_t frameLimit_ = UINT64_MAX;
    uint64_t refusedLength_ = 0;
};
