#pragma once
// A byte stream straight over an operating-system handle: a socket, or a pipe or file (standard input and
// output), which take plain reads and writes since socket calls refuse them.
#include "hostagents/zurozira/session/byte_stream.h"

class PlainSocketStream : public ByteStream {
public:
    PlainSocketStream() = default;
    explicit PlainSocketStream(ACE_HANDLE handle) : handle_(handle) {}
    // The stream does not own its handle: closing is explicit.
    ~PlainSocketStream() override = default;
    PlainSocketStream(const PlainSocketStream&) = delete;
    PlainSocketStream& operator=(const PlainSocketStream&) = delete;

    ACE_HANDLE get_handle() const override { return handle_; }
    void set_handle(ACE_HANDLE handle) override;

    ssize_t recv_n(void* buffer, size_t n, const ACE_Time_Value* timeout) override;
    ssize_t send_n(const void* data, size_t n) override;
    ssize_t sendFile(ACE_HANDLE file, int64_t* offset, uint64_t length) override;

    bool sslMode() const override { return sslMode_; }
    void setSslMode(bool on) override { sslMode_ = on; }

    int close() override;

private:
    // Socket calls on sockets, plain reads and writes on anything else; decided once per handle.
    bool isSocket();

    ACE_HANDLE handle_ = ACE_INVALID_HANDLE;
    bool sslMode_ = false;
    int socketKind_ = -1; // -1 not yet known, 0 not a socket, 1 socket
};
