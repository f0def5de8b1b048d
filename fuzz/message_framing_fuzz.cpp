// Message framing as a peer drives it: the bytes of one connection go through the real IOHandler over a memory
// stream, message after message, until the handler reports an error or the connection ends. Every binary frame
// received is sent again and must come back the same; every text line ends with its only line feed.
#include "fuzz/fuzz_support.h"
#include "hostagents/zurozira/session/byte_stream.h"
#include "hostagents/zurozira/session/io_handler.h"

#include <ace/Time_Value.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// One direction of a connection held in memory: reads take from the input, writes append to the output.
class MemoryStream : public ByteStream {
public:
    explicit MemoryStream(std::string input) : input_(std::move(input)) {}

    ACE_HANDLE get_handle() const override { return ACE_INVALID_HANDLE; }
    void set_handle(ACE_HANDLE) override {}
    ssize_t recv_n(void* buffer, size_t n, const ACE_Time_Value*) override
    {
        if (input_.size() - position_ < n) {
            position_ = input_.size();
            return 0; // the peer closed before sending the rest
        }
        std::memcpy(buffer, input_.data() + position_, n);
        position_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t send_n(const void* data, size_t n) override
    {
        output_.append(static_cast<const char*>(data), n);
        return static_cast<ssize_t>(n);
    }
    ssize_t sendFile(ACE_HANDLE, int64_t*, uint64_t) override
    {
        errno = ENOTSUP;
        return -1;
    }
    bool sslMode() const override { return ssl_; }
    void setSslMode(bool on) override { ssl_ = on; }
    int close() override { return 0; }

    const std::string& output() const { return output_; }

private:
    std::string input_;
    size_t position_ = 0;
    std::string output_;
    bool ssl_ = false;
};

void checkBinaryRoundTrip(const std::string& body, uint32_t code, uint32_t type)
{
    MemoryStream sink("");
    IOHandler sender(sink);
    sender.setMode(IOHandler::kModeBinary);
    fuzz::require(sender.sendMessage(body, &code, &type) == 0, "a received frame can be sent");

    MemoryStream source(sink.output());
    IOHandler receiver(source);
    std::string again;
    uint32_t codeAgain = 0, typeAgain = 0;
    ACE_Time_Value timeout(1);
    fuzz::require(receiver.recvString(again, &codeAgain, &typeAgain, &timeout) == 0, "a sent frame is received");
    fuzz::require(receiver.getMode() == IOHandler::kModeBinary, "a sent frame is read as binary");
    fuzz::require(again == body && codeAgain == code && typeAgain == type, "a frame comes back as it was sent");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // Frames larger than this are refused unread; the fuzzer need not allocate what an input announces.
    IOHandler::setMaxFrameInMemory(1 << 20);
    // The first byte picks the handler's starting mode: detected per message, or fixed text or binary.
    const int modes[] = {IOHandler::kModeUnknown, IOHandler::kModeText, IOHandler::kModeBinary};
    int mode = modes[data[0] % 3];
    MemoryStream stream(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    IOHandler handler(stream);
    handler.setMode(mode);
    ACE_Time_Value timeout(1);
    for (int message = 0; message < 64; ++message) {
        std::string body;
        uint32_t code = 0, type = 0;
        int rc = handler.recvString(body, &code, &type, &timeout);
        fuzz::require(rc == 0 || rc == -1 || rc == -2 || rc == -3, "a receive result is one of the documented ones");
        if (rc != 0)
            break;
        if (handler.getMode() == IOHandler::kModeText) {
            fuzz::require(!body.empty() && body.back() == '\n' && body.find('\n') == body.size() - 1,
                          "a text message is one line with its line feed");
            fuzz::require(body.size() <= IOHandler::kMaxTextLine + 1, "a text line obeys the length limit");
        } else {
            fuzz::require(body.size() <= IOHandler::maxFrameInMemory(), "a frame obeys the in-memory limit");
            checkBinaryRoundTrip(body, code, type);
        }
    }
    return 0;
}
