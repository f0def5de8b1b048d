/*
 * Stands in for the Windows filter communication port with Unix sequenced-packet sockets, one per
 * channel. Connecting opens a message channel and a command channel to the same listener, starts a
 * receiver thread and registers the Port under its message descriptor, which also serves as the
 * handle. Posted receives queue in the Port, and the thread completes them oldest first; commands
 * bypass the thread and run on the caller's, one at a time. Closing unregisters the Port, ends the
 * thread, then closes the descriptors, and that order must hold.
 */
#include "hostagents/platform/filter_port.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/filter_port_wire.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/thread_start.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/platform/wide_text.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace filter_port_wire {

// Maps "\Name" to the entry "Name" in the port folder. An empty result means the name is refused:
// no leading backslash, nothing after it, or something that could lead out of the folder or cut
// the path short.
std::string portSocketPath(const std::string& portName)
{
    if (portName.size() < 2 || portName[0] != '\\')
        return {};
    const std::string name = portName.substr(1);
    if (name == "." || name == ".." || name.find_first_of("\\/") != std::string::npos ||
        name.find('\0') != std::string::npos)
        return {};
    return platformPath(std::string(kPortFolder) + "/" + name);
}

// Failure shows in valid() being false, with the reason in errno; the caller must read errno
// before another call changes it.
PortAddress::PortAddress(const std::string& portName)
{
    address_.sun_family = AF_UNIX;
    std::string path = portSocketPath(portName);
    if (path.empty()) {
        errno = EINVAL;
        return;
    }
    // sun_path is a small fixed array that must also hold the closing zero. A longer path is
    // reached through an open descriptor of the folder: with descriptor 7 and port "\Name" it
    // becomes "/proc/self/fd/7/Name".
    if (path.size() >= sizeof address_.sun_path) {
        folder_ = ::open(platformPath(kPortFolder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder_ < 0)
            return;
        path = "/proc/self/fd/" + std::to_string(folder_) + path.substr(path.rfind('/'));
        if (path.size() >= sizeof address_.sun_path) {
            errno = ENAMETOOLONG;
            return;
        }
    }
    std::memcpy(address_.sun_path, path.c_str(), path.size() + 1);
    valid_ = true;
}

// The short path leads through folder_, so the descriptor must stay open until the last connect
// with this address.
PortAddress::~PortAddress()
{
    if (folder_ >= 0)
        ::close(folder_);
}

} // namespace filter_port_wire

namespace {

namespace wire = filter_port_wire;

// Limits the wait for a channel to be accepted and for the reply to a command.
constexpr int kAnswerTimeoutSeconds = 30;

// 0 seconds means no limit.
void setReceiveTimeout(int fd, int seconds)
{
    timeval limit{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// A connected channel to the listener of the socket, after the listener's identity was checked and the channel
// announced; fd, or -1 with *code set to the Win32 error.
int openChannel(const wire::PortAddress& address, const std::vector<char>& opening, int passedFd, uint32_t* code)
{
    // Sequenced packets keep message boundaries, so one recv takes exactly one message and no
    // length prefix is needed.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *code = win32FromErrno(errno);
        return -1;
    }
    if (::connect(fd, address.address(), address.size()) != 0) {
        const int err = errno;
        ::close(fd);
        *code = err == EACCES || err == EPERM                            ? ERROR_ACCESS_DENIED
                : err == ENOENT || err == ECONNREFUSED || err == ENOTDIR ? ERROR_FILE_NOT_FOUND
                                                                         : win32FromErrno(err);
        return -1;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    // Only a listener run by root or by this process's own user is accepted. The check comes
    // before the first send, so another listener gets neither the opening bytes nor the passed
    // descriptor.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || (peer.uid != 0 && peer.uid != ::geteuid())) {
        ::close(fd);
        *code = ERROR_ACCESS_DENIED;
        return -1;
    }
    msghdr message{};
    iovec part{const_cast<char*>(opening.data()), opening.size()};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // The kernel reads a cmsghdr from this buffer, hence its alignment.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    // SCM_RIGHTS gives the listener its own copy of the descriptor; the caller's stays open and
    // remains the caller's to close.
    if (passedFd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &passedFd, sizeof(int));
    }
    setReceiveTimeout(fd, kAnswerTimeoutSeconds);
    uint32_t answer = 0;
    // MSG_NOSIGNAL turns a vanished listener into an error instead of a SIGPIPE that would end the
    // process.
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    ssize_t got = sent < 0 ? -1 : ::recv(fd, &answer, sizeof answer, 0);
    // The listener accepts with four zero bytes. Four other bytes are its Win32 error and are
    // passed on as they are: an answer of 5 gives *code 5. An answer of another length, or an end
    // of the connection, counts as a broken pipe.
    if (got != static_cast<ssize_t>(sizeof answer) || answer != 0) {
        const int err = errno;
        ::close(fd);
        *code = got == static_cast<ssize_t>(sizeof answer)         ? answer
                : got < 0 && (err == EAGAIN || err == EWOULDBLOCK) ? ERROR_TIMEOUT
                                                                   : ERROR_BROKEN_PIPE;
        return -1;
    }
    *code = 0;
    return fd;
}

// Points into the caller's memory: the buffer and the OVERLAPPED must stay valid until the event
// is set.
struct PendingReceive {
    void* buffer;
    uint32_t size;
    OVERLAPPED* overlapped;
};

// The event comes last, because a waiter may read the results, or free the OVERLAPPED, as soon as
// it is set.
void complete(const PendingReceive& receive, uint32_t status, uint32_t bytes)
{
    receive.overlapped->InternalHigh = bytes;
    receive.overlapped->Internal = status;
    setEvent(receive.overlapped->hEvent);
}

// One connection: the receives wait in order of posting, and one thread hands each arriving message to the oldest.
struct Port {
    // Carries messages from the listener; read by the receiver thread alone.
    int messages = -1;
    int commands = -1;
    // An eventfd that gets the receiver out of poll when a receive is posted or the port closes.
    int wake = -1;
    std::mutex commandLock; // one command and its reply at a time
    std::mutex lock;        // the fields below
    std::deque<PendingReceive> pending;
    bool closing = false;
    bool driverGone = false;
    std::thread receiver;

    void receiveLoop();
    void wakeReceiver()
    {
        uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }
};

// Runs on the receiver thread until closing is set or poll fails. The lock is not held during
// poll, so that posting and closing can get in.
void Port::receiveLoop()
{
    for (;;) {
        bool waiting;
        {
            std::lock_guard<std::mutex> hold(lock);
            if (closing)
                break;
            // With no receive to fill, or after a hang-up, the message socket is left out of poll:
            // it would stay readable and the loop would spin. Messages wait in the socket
            // meanwhile.
            waiting = !pending.empty() && !driverGone;
        }
        pollfd wanted[2] = {{wake, POLLIN, 0}, {messages, POLLIN, 0}};
        if (::poll(wanted, waiting ? 2 : 1, -1) < 0 && errno != EINTR)
            break;
        // Reading resets the counter; otherwise the next poll would return at once.
        if (wanted[0].revents & POLLIN) {
            uint64_t count = 0;
            (void)!::read(wake, &count, sizeof count);
        }
        if (!waiting || wanted[1].revents == 0)
            continue;
        std::lock_guard<std::mutex> hold(lock);
        // Looked at again because closing may have been set while the lock was free.
        if (closing || pending.empty())
            continue;
        const PendingReceive receive = pending.front();
        // MSG_DONTWAIT because the lock is held here. MSG_TRUNC makes recv return the message's
        // full length, even when the buffer took only part of it.
        ssize_t n = ::recv(messages, receive.buffer, receive.size, MSG_DONTWAIT | MSG_TRUNC);
        // The receive stays at the front of the queue and is tried again on the next round.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        pending.pop_front();
        // An empty message reads as the end does; only a hang-up tells them apart.
        const bool hungUp = (wanted[1].revents & (POLLHUP | POLLERR)) != 0;
        if (n < 0 || (n == 0 && hungUp)) {
            // The driver went away: this and every later receive fail, and the caller retries no faster than it
            // would for a receive that cannot be posted.
            driverGone = true;
            complete(receive, n == 0 ? ERROR_BROKEN_PIPE : win32FromErrno(errno), 0);
            while (!pending.empty()) {
                complete(pending.front(), ERROR_BROKEN_PIPE, 0);
                pending.pop_front();
            }
        } else if (static_cast<size_t>(n) > receive.size) {
            // A 100-byte message for a 64-byte buffer ends here with 64 bytes reported; the rest
            // of that message is lost.
            complete(receive, ERROR_INSUFFICIENT_BUFFER, receive.size);
        } else {
            complete(receive, 0, static_cast<uint32_t>(n));
        }
    }
    // Receives still queued are ended too, so nobody goes on waiting for an event after the thread
    // has gone.
    std::lock_guard<std::mutex> hold(lock);
    while (!pending.empty()) {
        complete(pending.front(), ERROR_OPERATION_ABORTED, 0);
        pending.pop_front();
    }
}

std::mutex portsLock;
// Callers hold portsLock. The map is never destroyed, so it can still be used while other statics
// are torn down at exit.
std::map<int, std::shared_ptr<Port>>& ports()
{
    static auto* all = new std::map<int, std::shared_ptr<Port>>;
    return *all;
}

// The shared pointer keeps the Port's memory alive for the caller even if closeFilterPort takes it
// out of the map meanwhile.
std::shared_ptr<Port> findPort(HANDLE handle)
{
    std::lock_guard<std::mutex> hold(portsLock);
    auto found = ports().find(fdFromHandle(handle));
    return found == ports().end() ? nullptr : found->second;
}

} // namespace

HRESULT filterConnectCommunicationPort(const std::wstring& portName, uint32_t options, const void* context,
                                       uint16_t contextSize, const void* securityAttributes, HANDLE* port)
{
    if (port == nullptr || options != 0 || context != nullptr || contextSize != 0 || securityAttributes != nullptr)
        return E_INVALIDARG;
    *port = INVALID_HANDLE_VALUE;
    if (std::optional<uint32_t> code = injectedFault("FilterConnectCommunicationPort"))
        return static_cast<HRESULT>(*code);
    // Tested apart from the address below so that a malformed name gives ERROR_INVALID_NAME and
    // not the code for a missing port.
    if (wire::portSocketPath(toUtf8(portName)).empty())
        return hresultFromWin32(ERROR_INVALID_NAME);
    const wire::PortAddress socketPath(toUtf8(portName));
    if (!socketPath.valid())
        return hresultFromWin32(errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : win32FromErrno(errno));
    auto made = std::make_shared<Port>();
    uint32_t code = 0;
    // Each step runs only if the one before succeeded, so `code` holds the first failure and
    // descriptors not reached are still -1.
    made->messages = openChannel(socketPath, {wire::kMessages}, -1, &code);
    if (made->messages >= 0)
        made->commands = openChannel(socketPath, {wire::kCommands}, -1, &code);
    if (made->commands >= 0)
        made->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (made->commands >= 0 && made->wake < 0)
        code = win32FromErrno(errno);
    if (code != 0) {
        for (int fd : {made->messages, made->commands})
            if (fd >= 0)
                ::close(fd);
        return hresultFromWin32(code);
    }
    // The limit was for the opening answer only: messages may be any time apart, whereas a
    // command's reply must come in time.
    setReceiveTimeout(made->messages, 0);
    setReceiveTimeout(made->commands, kAnswerTimeoutSeconds);
    // The thread gets a plain pointer, which holds because closeFilterPort joins it before letting
    // go of the Port.
    if (!startThread(
            made->receiver, [raw = made.get()] { raw->receiveLoop(); }, "FilterConnectCommunicationPort")) {
        const uint32_t failure = getLastError();
        for (int fd : {made->messages, made->commands, made->wake})
            ::close(fd);
        return hresultFromWin32(failure);
    }
    std::lock_guard<std::mutex> hold(portsLock);
    ports()[made->messages] = made;
    *port = handleFromFd(made->messages);
    return S_OK;
}

HRESULT filterGetMessage(HANDLE handle, void* buffer, uint32_t size, OVERLAPPED* overlapped)
{
    std::shared_ptr<Port> port = findPort(handle);
    if (!port)
        return E_HANDLE_;
    // A buffer that cannot hold even the message header is refused here rather than failing on
    // arrival.
    if (buffer == nullptr || size < kFilterMessageHeaderSize || overlapped == nullptr || overlapped->hEvent == nullptr)
        return E_INVALIDARG;
    {
        // The checks and the push share one hold of the lock. A receive is thus either refused or
        // queued before closing is set, in which case the loop's last step aborts it.
        std::lock_guard<std::mutex> hold(port->lock);
        if (port->closing)
            return E_HANDLE_;
        if (port->driverGone)
            return hresultFromWin32(ERROR_BROKEN_PIPE);
        // Set before the push; afterwards it could overwrite a result the receiver had already
        // stored.
        overlapped->Internal = STATUS_PENDING_;
        overlapped->InternalHigh = 0;
        port->pending.push_back({buffer, size, overlapped});
    }
    // The receiver may be polling the eventfd alone, so without this it would not notice the new
    // receive.
    port->wakeReceiver();
    return HRESULT_IO_PENDING;
}

HRESULT filterSendMessage(HANDLE handle, const void* input, uint32_t inputSize, void* reply, uint32_t replySize,
                          uint32_t* bytesReturned)
{
    std::shared_ptr<Port> port = findPort(handle);
    if (!port)
        return E_HANDLE_;
    if ((input == nullptr && inputSize != 0) || (reply == nullptr && replySize != 0) || inputSize > 65536 ||
        replySize > 65536)
        return E_INVALIDARG;
    if (bytesReturned != nullptr)
        *bytesReturned = 0;
    // Replies carry no number that ties them to a command. The pairing rests on nobody else
    // sending until this reply is read.
    std::lock_guard<std::mutex> hold(port->commandLock);
    if (::send(port->commands, input, inputSize, MSG_NOSIGNAL) != static_cast<ssize_t>(inputSize))
        return hresultFromWin32(errno == EPIPE ? ERROR_BROKEN_PIPE : win32FromErrno(errno));
    // A reply is a four-byte result and then the data. With replySize 16 the buffer has 21 bytes;
    // a 24-byte reply gives n = 24, so data = 20, which exceeds 16 and is reported as too large.
    std::vector<uint8_t> answer(sizeof(uint32_t) + replySize + 1);
    ssize_t n = ::recv(port->commands, answer.data(), answer.size(), MSG_TRUNC);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A reply that came after this would be taken for the next command's: no command goes over it any more.
        ::shutdown(port->commands, SHUT_RDWR);
        return hresultFromWin32(ERROR_TIMEOUT);
    }
    if (n < 0)
        return hresultFromWin32(win32FromErrno(errno));
    // Also the case when the listener has closed the channel, as recv then returns 0.
    if (n < static_cast<ssize_t>(sizeof(uint32_t)))
        return hresultFromWin32(ERROR_BROKEN_PIPE);
    uint32_t result = 0;
    std::memcpy(&result, answer.data(), sizeof result);
    // The listener's own failure code is returned unchanged; *bytesReturned stays 0 and the reply
    // buffer is not written.
    if (result != 0)
        return static_cast<HRESULT>(result);
    const size_t data = static_cast<size_t>(n) - sizeof(uint32_t);
    if (data > replySize)
        return hresultFromWin32(ERROR_INSUFFICIENT_BUFFER);
    if (data > 0)
        std::memcpy(reply, answer.data() + sizeof(uint32_t), data);
    if (bytesReturned != nullptr)
        *bytesReturned = static_cast<uint32_t>(data);
    return S_OK;
}

bool closeFilterPort(HANDLE handle)
{
    std::shared_ptr<Port> port;
    {
        // Taken out under the lock before anything else, so of two callers closing the same handle
        // one gets the Port and the other ERROR_INVALID_HANDLE.
        std::lock_guard<std::mutex> hold(portsLock);
        auto found = ports().find(fdFromHandle(handle));
        if (found == ports().end())
            return failWith(ERROR_INVALID_HANDLE);
        port = found->second;
        ports().erase(found);
    }
    {
        std::lock_guard<std::mutex> hold(port->lock);
        port->closing = true;
    }
    port->wakeReceiver();
    // The thread polls and reads these descriptors, so it must have ended before they are closed.
    // By the time join returns, the receives still queued have been completed as aborted.
    port->receiver.join();
    std::lock_guard<std::mutex> hold(port->commandLock); // a command still waiting ends first
    for (int fd : {port->messages, port->commands, port->wake})
        ::close(fd);
    return true;
}

// Sends one control request about an open file over a channel of its own. The listener's opening
// answer is the whole result, so the channel is closed straight after.
bool deviceIoControlFile(HANDLE file, uint32_t controlCode)
{
    const int fd = fdFromHandle(file);
    if (fd < 0)
        return failWith(ERROR_INVALID_HANDLE);
    if (controlCode != kActivityVerifyControlCode)
        return failWith(ERROR_INVALID_FUNCTION);
    const wire::PortAddress socketPath(wire::kActivityPortName);
    // Five bytes: the channel kind, then the control code in the machine's byte order.
    std::vector<char> opening(1 + sizeof controlCode);
    opening[0] = wire::kControl;
    std::memcpy(opening.data() + 1, &controlCode, sizeof controlCode);
    uint32_t code = 0;
    const int channel = socketPath.valid() ? openChannel(socketPath, opening, fd, &code) : -1;
    // With no listener there, the call fails as an unknown control code would. An invalid address
    // is tested separately because `code` is still 0 then.
    if (channel < 0)
        return failWith(code == ERROR_FILE_NOT_FOUND || !socketPath.valid() ? ERROR_INVALID_FUNCTION : code);
    ::close(channel);
    return true;
}

} // namespace platform
