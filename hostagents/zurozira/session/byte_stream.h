#pragma once
// The connection under a message handler: exact-length sends and receives over one handle. The plain socket
// stream implements it; the SSL stream of the appliance link plugs in the same way.
#include <ace/os_include/os_stddef.h>
#include <ace/os_include/sys/os_types.h>

#include <cstddef>
#include <cstdint>

class ACE_Time_Value;

class ByteStream {
public:
    virtual ~ByteStream() = default;

    virtual ACE_HANDLE get_handle() const = 0;
    virtual void set_handle(ACE_HANDLE handle) = 0;

    // Exactly n bytes: returns n, 0 when the peer closed, or a negative value with errno set (ETIME when the
    // time-out passed). A null time-out waits without limit.
    virtual ssize_t recv_n(void* buffer, size_t n, const ACE_Time_Value* timeout) = 0;
    // Exactly n bytes: returns n, or 0 or less with errno set.
    virtual ssize_t send_n(const void* data, size_t n) = 0;
    // Sends at most length bytes of the open file from *offset, advancing *offset by what was sent. Returns the
    // bytes sent (more than 0), or 0 or less with errno set (EAGAIN when the caller should retry later).
    virtual ssize_t sendFile(ACE_HANDLE file, int64_t* offset, uint64_t length) = 0;

    // Whether the link carries SSL; the message handler switches it on for secure messengers.
    virtual bool sslMode() const = 0;
    virtual void setSslMode(bool on) = 0;

    // Closes the connection; the stream can then take a new handle.
    virtual int close() = 0;
};
