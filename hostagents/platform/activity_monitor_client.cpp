/*
 * Turns each activity-monitor procedure into a request frame on a local socket and its answer back
 * into a status and output values. A caller goes through composeBinding, bind and setAuthInfo, in
 * that order, before a call can succeed. The procedures encode their arguments with BodyWriter and
 * go through call(), which reads frames until the Reply. Within a call, a broken connection or a
 * malformed answer ends in fail(), which closes the socket, so bound() afterwards tells such a
 * failure from a status the service answered.
 */
#include "hostagents/platform/activity_monitor_client.h"

#include "hostagents/platform/activity_monitor_socket.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace platform {

namespace wire = activity_monitor_wire;

namespace {

constexpr const wchar_t* kProtocolPrefix = L"ncalrpc:[";
constexpr uint32_t RPC_S_INVALID_STRING_BINDING = 1700;

} // namespace

std::string activityMonitorSocketPath() { return platformPath("activity_monitor/rpc.sock"); }

uint32_t ActivityMonitorClient::composeBinding(std::wstring& binding)
{
    binding.clear();
    if (auto fault = injectedFault("RpcStringBindingComposeW"))
        return *fault;
    binding = kProtocolPrefix + fromUtf8(activityMonitorSocketPath()) + L"]";
    return 0;
}

uint32_t ActivityMonitorClient::bind(const std::wstring& binding)
{
    // A client can be bound again: the old socket, its authentication and its unread bytes go
    // first, even when the new binding then turns out to be invalid.
    close();
    if (auto fault = injectedFault("RpcBindingFromStringBindingW"))
        return *fault;
    const std::wstring prefix = kProtocolPrefix;
    // The prefix has 9 characters, so a text needs at least 11 to hold a path: "ncalrpc:[]" has 10
    // and is refused, while "ncalrpc:[/a]" has 12 and yields the 2 characters "/a".
    if (binding.size() <= prefix.size() + 1 || binding.compare(0, prefix.size(), prefix) != 0 || binding.back() != L']')
        return RPC_S_INVALID_STRING_BINDING;
    const std::string path = toUtf8(binding.substr(prefix.size(), binding.size() - prefix.size() - 1));
    int fd = connectUnixSocket(path);
    if (fd < 0)
        return RPC_S_SERVER_UNAVAILABLE;
    socket_ = fd;
    return 0;
}

// Runs once per bind, because the server sends a single Hello on each connection and a second run
// would wait for another. A refusal leaves the socket open but authenticated_ false, so the next
// call() closes it with ERROR_ACCESS_DENIED.
uint32_t ActivityMonitorClient::setAuthInfo()
{
    if (auto fault = injectedFault("RpcBindingSetAuthInfoW"))
        return *fault;
    if (!bound())
        return RPC_S_SERVER_UNAVAILABLE;
    uint32_t peer = 0;
    if (!peerUser(socket_, peer) || !mayTalkTo(peer))
        return ERROR_ACCESS_DENIED;
    wire::Frame hello;
    if (!readFrame(hello))
        return ERROR_ACCESS_DENIED;
    wire::BodyReader body(hello.body);
    uint32_t verdict = 0;
    body.u32(verdict);
    // The server's reason is not passed on: a Hello carrying 1723 from a full server ends as
    // ERROR_ACCESS_DENIED here too.
    if (hello.kind != wire::Kind::Hello || !body.done() || verdict != 0)
        return ERROR_ACCESS_DENIED;
    authenticated_ = true;
    return 0;
}

uint32_t ActivityMonitorClient::setComTimeout(uint32_t)
{
    if (auto fault = injectedFault("RpcMgmtSetComTimeout"))
        return *fault;
    return 0;
}

uint32_t ActivityMonitorClient::setCallTimeout(uint32_t milliseconds)
{
    if (auto fault = injectedFault("RpcBindingSetOption"))
        return *fault;
    if (!bound())
        return RPC_S_SERVER_UNAVAILABLE;
    // The limit holds for each recv and send on its own, so a long CopyBitmap goes on while data
    // keeps arriving. 2500 ms becomes 2 s and 500,000 us; 0 ms gives a zero timeval, which sockets
    // take as no limit.
    timeval limit{};
    limit.tv_sec = milliseconds / 1000;
    limit.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
    if (::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        ::setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
        return ERROR_INVALID_PARAMETER;
    return 0;
}

void ActivityMonitorClient::close()
{
    if (socket_ >= 0)
        ::close(socket_);
    socket_ = -1;
    authenticated_ = false;
    // A new reader drops the bytes of a half-received frame, which would otherwise be read as the
    // start of the next connection's first frame.
    reader_ = wire::FrameReader();
}

uint32_t ActivityMonitorClient::fail(uint32_t status)
{
    close();
    return status;
}

// Blocks until one whole frame is there. Buffered frames are handed out before recv, since one
// recv can bring several, and waiting for more bytes first could block with the answer already in
// hand.
bool ActivityMonitorClient::readFrame(wire::Frame& frame)
{
    uint8_t buffer[16384];
    for (;;) {
        if (auto next = reader_.next()) {
            frame = std::move(*next);
            return true;
        }
        if (reader_.bad())
            return false;
        ssize_t got = ::recv(socket_, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        reader_.feed(buffer, static_cast<size_t>(got));
    }
}

uint32_t ActivityMonitorClient::call(uint16_t procedure, std::vector<uint8_t> request, std::vector<uint8_t>& reply,
                                     const std::function<void(const uint8_t*, size_t)>* take)
{
    reply.clear();
    if (!bound())
        return RPC_S_SERVER_UNAVAILABLE;
    // A binding whose authentication was never set is not used: the server's verdict has not been read.
    if (!authenticated_)
        return fail(ERROR_ACCESS_DENIED);
    wire::Frame frame{wire::Kind::Request, procedure, std::move(request)};
    if (!sendAll(socket_, wire::encodeFrame(frame)))
        return fail(RPC_S_CALL_FAILED);
    for (;;) {
        wire::Frame answer;
        // reader_.bad() is evaluated before fail() runs, and has to be, because close() replaces
        // the reader and the cause would be lost.
        if (!readFrame(answer))
            return fail(reader_.bad() ? RPC_X_BAD_STUB_DATA : RPC_S_CALL_FAILED);
        if (answer.procedure != procedure)
            return fail(RPC_X_BAD_STUB_DATA);
        // A Piece for a call that gave no take falls through to the check below and is refused as
        // malformed.
        if (answer.kind == wire::Kind::Piece && take) {
            if (!answer.body.empty())
                (*take)(answer.body.data(), answer.body.size());
            continue;
        }
        if (answer.kind != wire::Kind::Reply || answer.body.size() < 4)
            return fail(RPC_X_BAD_STUB_DATA);
        wire::BodyReader body(answer.body);
        uint32_t status = 0;
        body.u32(status);
        // The first 4 bytes are the status: a body of 12 leaves 8 for the caller to decode. A
        // non-zero status is an answer like any other and leaves the binding open.
        reply.assign(answer.body.begin() + 4, answer.body.end());
        return status;
    }
}

uint32_t ActivityMonitorClient::ping()
{
    if (auto fault = injectedFault("Ping"))
        return fail(*fault);
    std::vector<uint8_t> reply;
    uint32_t status = call(wire::Ping, {}, reply);
    if (status == 0 && !reply.empty())
        return fail(RPC_X_BAD_STUB_DATA);
    return status;
}

uint32_t ActivityMonitorClient::listFiles(uint64_t& context, uint64_t& fileId, GUID& volumeGuid, uint32_t length,
                                          std::wstring& name)
{
    std::vector<uint8_t> reply;
    uint32_t status = call(wire::ListFiles, wire::BodyWriter().u64(context).u32(length).take(), reply);
    if (!bound())
        return status;
    // Decoded whatever the status, because the context matters then too: it is 0 after the last
    // item, and unchanged when the name did not fit and a larger length can be tried.
    wire::BodyReader body(reply);
    body.u64(context).u64(fileId).guid(volumeGuid).text(name);
    if (!body.done() || name.size() > length)
        return fail(RPC_X_BAD_STUB_DATA);
    return status;
}

uint32_t ActivityMonitorClient::listBitmaps(const GUID& volumeGuid, uint64_t fileId, uint64_t& context,
                                            BitmapInfo& info, uint32_t length, std::wstring& path)
{
    std::vector<uint8_t> reply;
    uint32_t status =
        call(wire::ListBitmaps, wire::BodyWriter().guid(volumeGuid).u64(fileId).u64(context).u32(length).take(), reply);
    if (!bound())
        return status;
    wire::BodyReader body(reply);
    body.u64(context).bitmapInfo(info).text(path);
    if (!body.done() || path.size() > length)
        return fail(RPC_X_BAD_STUB_DATA);
    return status;
}

uint32_t ActivityMonitorClient::copyBitmap(uint64_t bitmapId, const std::function<void(const uint8_t*, size_t)>& take)
{
    std::vector<uint8_t> reply;
    // Pieces reach take before the status is known, so what it received counts as a whole bitmap
    // only once 0 is returned.
    uint32_t status = call(wire::CopyBitmap, wire::BodyWriter().u64(bitmapId).take(), reply, &take);
    if (bound() && !reply.empty())
        return fail(RPC_X_BAD_STUB_DATA);
    return status;
}

uint32_t ActivityMonitorClient::callForBitmapInfo(uint16_t procedure, std::vector<uint8_t> request, BitmapInfo& info)
{
    std::vector<uint8_t> reply;
    uint32_t status = call(procedure, std::move(request), reply);
    if (!bound())
        return status;
    wire::BodyReader body(reply);
    // Decoded into a local because the server sends a BitmapInfo with a failure as well; info
    // keeps its old value then.
    BitmapInfo answered;
    body.bitmapInfo(answered);
    if (!body.done())
        return fail(RPC_X_BAD_STUB_DATA);
    if (status == 0)
        info = answered;
    return status;
}

uint32_t ActivityMonitorClient::startTracking(const std::wstring& path, uint32_t blockSize, BitmapInfo& info)
{
    return callForBitmapInfo(wire::StartTracking, wire::BodyWriter().text(path).u32(blockSize).take(), info);
}

uint32_t ActivityMonitorClient::startTracking2(const std::wstring& path, const GUID& volumeGuid, uint64_t fileId,
                                               uint64_t fileSize, uint32_t blockSize, BitmapInfo& info)
{
    // Block size goes last, as in StartTracking: the server reads path and block size for both,
    // and the three extra fields between them.
    return callForBitmapInfo(
        wire::StartTracking2,
        wire::BodyWriter().text(path).guid(volumeGuid).u64(fileId).u64(fileSize).u32(blockSize).take(), info);
}

uint32_t ActivityMonitorClient::stopTracking(const std::wstring& path)
{
    std::vector<uint8_t> reply;
    return call(wire::StopTracking, wire::BodyWriter().text(path).take(), reply);
}

uint32_t ActivityMonitorClient::deleteBitmap(uint64_t bitmapId)
{
    std::vector<uint8_t> reply;
    return call(wire::DeleteBitmap, wire::BodyWriter().u64(bitmapId).take(), reply);
}

uint32_t ActivityMonitorClient::synchronize(uint64_t fileTime)
{
    std::vector<uint8_t> reply;
    return call(wire::Synchronize, wire::BodyWriter().u64(fileTime).take(), reply);
}

uint32_t ActivityMonitorClient::dumpDriverInfo()
{
    std::vector<uint8_t> reply;
    return call(wire::DumpDriverInfo, {}, reply);
}

} // namespace platform
