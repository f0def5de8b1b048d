#include "hostagents/zurozira/session/plain_socket_stream.h"

#include "hostagents/platform/socket_handle.h"

#include <ace/ACE.h>
#include <ace/OS_NS_errno.h>
#include <ace/OS_NS_sys_socket.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Time_Value.h>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace {

// Largest part of a file read and sent per call; the caller loops over the rest.
constexpr size_t kFilePieceSize = 1 << 20;

// Waits until the handle is readable; false with errno ETIME when the time-out passed first.
bool waitReadable(ACE_HANDLE handle, const ACE_Time_Value* timeout)
{
    if (timeout == nullptr)
        return true;
    int ready = ACE::handle_read_ready(handle, timeout);
    if (ready > 0)
        return true;
    if (ready == 0)
        errno = ETIME;
    return false;
}

} // namespace

void PlainSocketStream::set_handle(ACE_HANDLE handle)
{
    handle_ = handle;
    socketKind_ = -1;
}

bool PlainSocketStream::isSocket()
{
    if (socketKind_ < 0) {
        socketKind_ = platform::isSocketHandle(handle_) ? 1 : 0;
    }
    return socketKind_ == 1;
}

ssize_t PlainSocketStream::recv_n(void* buffer, size_t n, const ACE_Time_Value* timeout)
{
    if (handle_ == ACE_INVALID_HANDLE) {
        errno = EBADF;
        return -1;
    }
    if (n == 0)
        return 0;
    char* out = static_cast<char*>(buffer);
    size_t done = 0;
    // Each wait gets the whole time-out: it bounds the silence between pieces, not the whole message.
    while (done < n) {
        if (!waitReadable(handle_, timeout))
            return -1;
        ssize_t got =
            isSocket() ? ACE_OS::recv(handle_, out + done, n - done) : ACE_OS::read(handle_, out + done, n - done);
        if (got == 0)
            return 0;
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return -1;
        }
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

ssize_t PlainSocketStream::send_n(const void* data, size_t n)
{
    if (handle_ == ACE_INVALID_HANDLE) {
        errno = EBADF;
        return -1;
    }
    const char* in = static_cast<const char*>(data);
    size_t done = 0;
    while (done < n) {
        // MSG_NOSIGNAL: a peer that went away is an error result, never a signal that ends the process.
        ssize_t sent = isSocket() ? ::send(handle_, in + done, n - done, MSG_NOSIGNAL)
                                  : ACE_OS::write(handle_, in + done, n - done);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A non-blocking socket with a full buffer: wait until it drains.
                if (ACE::handle_write_ready(handle_, nullptr) < 0)
                    return -1;
                continue;
            }
            return -1;
        }
        if (sent == 0)
            return done > 0 ? static_cast<ssize_t>(done) : 0;
        done += static_cast<size_t>(sent);
    }
    return static_cast<ssize_t>(done);
}

ssize_t PlainSocketStream::sendFile(ACE_HANDLE file, int64_t* offset, uint64_t length)
{
    if (offset == nullptr || *offset < 0) {
        errno = EINVAL;
        return -1;
    }
    if (length == 0)
        return 0;
    size_t piece = length < kFilePieceSize ? static_cast<size_t>(length) : kFilePieceSize;
    std::vector<char> buffer(piece);
    ssize_t got;
    do {
        got = ::pread(file, buffer.data(), piece, *offset);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        if (got == 0)
            errno = 0; // the file ended before the length asked for: nothing to retry
        return got;
    }
    ssize_t sent = send_n(buffer.data(), static_cast<size_t>(got));
    if (sent <= 0)
        return sent;
    *offset += static_cast<int64_t>(sent);
    return sent;
}

int PlainSocketStream::close()
{
    if (handle_ == ACE_INVALID_HANDLE)
        return 0;
    int result = isSocket() ? ACE_OS::closesocket(handle_) : ACE_OS::close(handle_);
    handle_ = ACE_INVALID_HANDLE;
    socketKind_ = -1;
    return result;
}
