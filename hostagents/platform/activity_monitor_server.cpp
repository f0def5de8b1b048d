/*
 * Listens on the activity monitor's local socket and answers each connection on a thread of its
 * own. acceptLoop() checks who connects and starts serve(), which sends the Hello, cuts the
 * received bytes into requests and passes each to a CallHandler; that decodes it, calls the
 * procedures object and sends the reply. Enumeration cursors belong to one connection and are
 * touched only by its thread, while the connection list is shared under lock_. One byte in the
 * wake pipe ends the loops, after which stop() joins the threads and closes the descriptors.
 */
#include "hostagents/platform/activity_monitor_server.h"

#include "hostagents/platform/activity_monitor_client.h"
#include "hostagents/platform/activity_monitor_socket.h"
#include "hostagents/platform/activity_monitor_wire.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/thread_start.h"
#include "hostagents/platform/win32_errors.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace wire = activity_monitor_wire;

namespace {

constexpr uint32_t RPC_S_OUT_OF_RESOURCES = 1721;
constexpr uint32_t RPC_S_SERVER_TOO_BUSY = 1723;
// How long the accepting thread waits for a descriptor to be freed when it has none for a connection.
constexpr int kNoDescriptorPauseMs = 100;
// Enumerations a client may leave open on one connection.
constexpr size_t kMaxCursors = 16;

// A listing taken when the enumeration was opened, and the index of the item to hand out next.
// Files tracked or forgotten later do not show in it.
struct FileCursor {
    std::vector<ListedFile> files;
    size_t next = 0;
};

struct BitmapCursor {
    std::vector<ListedBitmap> bitmaps;
    size_t next = 0;
};

// The status leads the body, since the client's call() takes the first 4 bytes off before the rest
// is decoded.
wire::Frame reply(uint16_t procedure, uint32_t status, const std::vector<uint8_t>& rest = {})
{
    wire::BodyWriter body;
    body.u32(status);
    body.bytes(rest.data(), rest.size());
    return wire::Frame{wire::Kind::Reply, procedure, body.take()};
}

} // namespace

// One client's socket, thread and cursors. It has to stay at one address for as long as its thread
// runs, because serve() works on a reference to it.
struct ActivityMonitorServer::Connection {
    int socket = -1;
    std::thread thread;
    std::atomic<bool> finished{false};
    // Starts at 1 because a context of 0 in a request asks for a new enumeration. Both maps draw
    // from this counter, so a file context given to ListBitmaps is not found there.
    uint64_t nextContext = 1;
    std::map<uint64_t, FileCursor> fileCursors;
    std::map<uint64_t, BitmapCursor> bitmapCursors;
};

ActivityMonitorServer::ActivityMonitorServer(ActivityMonitorProcedures& procedures) : procedures_(procedures) {}

ActivityMonitorServer::~ActivityMonitorServer() { stop(); }

uint32_t ActivityMonitorServer::start()
{
    // If listen() fails the socket stays bound until stop() or the destructor removes it.
    if (uint32_t status = bind())
        return status;
    return listen();
}

uint32_t ActivityMonitorServer::bind()
{
    if (listener_ >= 0)
        return 0;
    const std::string folder = platformPath("activity_monitor");
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return setLastErrorFromErrno(errno);
    struct stat st {};
    // lstat does not follow a symbolic link, so a link in the folder's place fails the directory
    // test below.
    if (::lstat(folder.c_str(), &st) != 0)
        return setLastErrorFromErrno(errno);
    // The state and the socket are only this user's: a folder of anyone else is not taken over.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return ERROR_ACCESS_DENIED;
    // mkdir leaves the mode of a folder that already existed alone, so it is set here.
    if (::chmod(folder.c_str(), 0700) != 0)
        return setLastErrorFromErrno(errno);
    if (::pipe2(wake_, O_CLOEXEC) != 0)
        return setLastErrorFromErrno(errno);
    listener_ = listenUnixSocket(activityMonitorSocketPath(), 64);
    if (listener_ < 0) {
        // The error is taken before the closes, which may change errno.
        uint32_t status = setLastErrorFromErrno(errno);
        ::close(wake_[0]);
        ::close(wake_[1]);
        wake_[0] = wake_[1] = -1;
        return status;
    }
    return 0;
}

uint32_t ActivityMonitorServer::listen()
{
    if (listener_ < 0)
        return ERROR_INVALID_HANDLE;
    if (!acceptor_.joinable() && !startThread(
                                     acceptor_, [this] { acceptLoop(); }, "ActivityMonitorServer"))
        return getLastError();
    return 0;
}

// The order matters: the acceptor is joined first so that no connection is added, then the sockets
// are shut down to wake threads blocked in a send. Each socket is closed only after its thread is
// joined, so its number cannot be reused while the thread still has it. A procedure must not call
// this from a connection's thread, which would then wait for itself.
void ActivityMonitorServer::stop()
{
    if (listener_ < 0)
        return;
    // Nobody reads this byte, so the pipe stays readable and the one write wakes the acceptor and
    // the connection threads alike.
    char one = 1;
    while (::write(wake_[1], &one, 1) < 0 && errno == EINTR) {}
    if (acceptor_.joinable())
        acceptor_.join();
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (auto& connection : connections_)
            ::shutdown(connection->socket, SHUT_RDWR);
    }
    for (auto& connection : connections_) {
        connection->thread.join();
        ::close(connection->socket);
    }
    connections_.clear();
    ::close(listener_);
    ::unlink(activityMonitorSocketPath().c_str());
    ::close(wake_[0]);
    ::close(wake_[1]);
    listener_ = wake_[0] = wake_[1] = -1;
}

void ActivityMonitorServer::reapFinished()
{
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = connections_.begin(); it != connections_.end();) {
        // Setting finished is the last step of serve(), so this join is short.
        if ((*it)->finished.load()) {
            (*it)->thread.join();
            ::close((*it)->socket);
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void ActivityMonitorServer::acceptLoop()
{
    for (;;) {
        pollfd waits[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Looked at before the listener, so a stop wins over connections still queued.
        if (waits[1].revents != 0)
            return;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Without a descriptor for it the connection stays queued and the listener ready: wait a little for
            // one to be freed (or for the stop) instead of spinning.
            if (errno == EMFILE || errno == ENFILE) {
                pollfd wake{wake_[0], POLLIN, 0};
                ::poll(&wake, 1, kNoDescriptorPauseMs);
            }
            continue;
        }
        // Ended connections are removed before the count below, or they would take up places under
        // kMaxConnections.
        reapFinished();
        uint32_t peer = 0;
        uint32_t verdict = peerUser(fd, peer) && mayTalkTo(peer) ? 0 : ERROR_ACCESS_DENIED;
        std::lock_guard<std::mutex> hold(lock_);
        if (verdict == 0 && connections_.size() >= kMaxConnections)
            verdict = RPC_S_SERVER_TOO_BUSY;
        if (verdict != 0) {
            // A refused client hears why, and nothing it sends is read.
            timeval limit{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            sendAll(fd, wire::encodeFrame({wire::Kind::Hello, 0, wire::BodyWriter().u32(verdict).take()}));
            ::close(fd);
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->socket = fd;
        // The reference stays good when the unique_ptr moves into the list, since the Connection
        // itself does not move. The thread may already be serving by then.
        Connection& served = *connection;
        if (!startThread(
                served.thread, [this, &served] { serve(served); }, "ActivityMonitorServer")) {
            // This thread accepts for everyone, so a send to a client that does not read gives up
            // after a second.
            timeval limit{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            sendAll(fd,
                    wire::encodeFrame({wire::Kind::Hello, 0, wire::BodyWriter().u32(RPC_S_OUT_OF_RESOURCES).take()}));
            ::close(fd);
            continue;
        }
        connections_.push_back(std::move(connection));
    }
}

namespace {

// Answers one connection's calls through the procedures; the connection's cursors are its own.
class CallHandler {
public:
    using Send = std::function<bool(const wire::Frame&)>;

    // Keeps references only: the maps and the context counter live in the Connection, the open
    // count in the server, and both outlive the handler on serve()'s stack.
    CallHandler(ActivityMonitorProcedures& procedures, std::map<uint64_t, FileCursor>& files,
                std::map<uint64_t, BitmapCursor>& bitmaps, uint64_t& next, std::atomic<size_t>& open)
        : procedures_(procedures), fileCursors_(files), bitmapCursors_(bitmaps), nextContext_(next), open_(open)
    {}

    // Sends the call's answer frames; false once a send failed (the connection is then dropped).
    bool handle(const wire::Frame& request, const Send& send)
    {
        // A procedure is called only when its whole request decoded. A body that does not decode
        // gets RPC_X_BAD_STUB_DATA and the connection stays open, as it does after an unknown
        // procedure number.
        wire::BodyReader body(request.body);
        const uint16_t p = request.procedure;
        switch (p) {
        case wire::Ping: return send(reply(p, body.done() ? procedures_.ping() : RPC_X_BAD_STUB_DATA));
        case wire::ListFiles: {
            uint64_t context = 0;
            uint32_t length = 0;
            body.u64(context).u32(length);
            if (!body.done())
                return send(reply(p, RPC_X_BAD_STUB_DATA));
            return send(listFiles(p, context, length));
        }
        case wire::ListBitmaps: {
            GUID volume{};
            uint64_t fileId = 0, context = 0;
            uint32_t length = 0;
            body.guid(volume).u64(fileId).u64(context).u32(length);
            if (!body.done())
                return send(reply(p, RPC_X_BAD_STUB_DATA));
            return send(listBitmaps(p, volume, fileId, context, length));
        }
        case wire::CopyBitmap: {
            uint64_t id = 0;
            body.u64(id);
            if (!body.done())
                return send(reply(p, RPC_X_BAD_STUB_DATA));
            return copyBitmap(p, id, send);
        }
        case wire::StartTracking:
        case wire::StartTracking2: {
            std::wstring path;
            GUID volume{};
            uint64_t fileId = 0, fileSize = 0;
            uint32_t blockSize = 0;
            body.text(path);
            // StartTracking sends path and block size; StartTracking2 has three fields between
            // them, so these reads must keep the wire's order.
            if (p == wire::StartTracking2)
                body.guid(volume).u64(fileId).u64(fileSize);
            body.u32(blockSize);
            if (!body.done())
                return send(reply(p, RPC_X_BAD_STUB_DATA));
            BitmapInfo info;
            uint32_t status = p == wire::StartTracking
                                  ? procedures_.startTracking(path, blockSize, info)
                                  : procedures_.startTracking2(path, volume, fileId, fileSize, blockSize, info);
            // info goes out on failure too, because the client decodes it before it looks at the
            // status.
            return send(reply(p, status, wire::BodyWriter().bitmapInfo(info).take()));
        }
        case wire::StopTracking: {
            std::wstring path;
            body.text(path);
            return send(reply(p, body.done() ? procedures_.stopTracking(path) : RPC_X_BAD_STUB_DATA));
        }
        case wire::DeleteBitmap: {
            uint64_t id = 0;
            body.u64(id);
            return send(reply(p, body.done() ? procedures_.deleteBitmap(id) : RPC_X_BAD_STUB_DATA));
        }
        case wire::Synchronize: {
            uint64_t time = 0;
            body.u64(time);
            return send(reply(p, body.done() ? procedures_.synchronize(time) : RPC_X_BAD_STUB_DATA));
        }
        case wire::DumpDriverInfo:
            return send(reply(p, body.done() ? procedures_.dumpDriverInfo() : RPC_X_BAD_STUB_DATA));
        default: return send(reply(p, RPC_S_PROCNUM_OUT_OF_RANGE));
        }
    }

private:
    // A new context, or 0 when the connection holds too many.
    uint64_t newContext()
    {
        // Both kinds count together: 10 file cursors and 6 bitmap cursors make 16, and the next
        // new enumeration gets 0.
        if (fileCursors_.size() + bitmapCursors_.size() >= kMaxCursors)
            return 0;
        // Counts across the server's connections. Each increment is matched by the decrement at
        // the end of an enumeration or by the subtraction in serve().
        ++open_;
        return nextContext_++;
    }

    // The caller's buffer holds `length` characters, the terminating zero among them; a name that does not fit is
    // not sent, and the cursor stays where it is so that a larger buffer can take it.
    static bool nameFits(const std::wstring& name, uint32_t length)
    {
        // A name of 10 characters needs a length of at least 11.
        return name.size() < length && name.size() <= wire::kMaxNameUnits;
    }

    // Each call answers one item. With two files on a fresh connection, context 0 takes the
    // snapshot and answers context 1 with the first file; the call with 1 answers the second; the
    // one after finds next at 2, drops the cursor and answers ERROR_NO_MORE_ITEMS with context 0.
    // An empty snapshot ends that way in the first call.
    wire::Frame listFiles(uint16_t p, uint64_t context, uint32_t length)
    {
        // Each status carries the same fields, zero or empty without a file, since the client
        // decodes them before acting on the status.
        auto answer = [p](uint32_t status, uint64_t ctx, const ListedFile* file) {
            wire::BodyWriter rest;
            rest.u64(ctx)
                .u64(file ? file->fileId : 0)
                .guid(file ? file->volumeGuid : GUID{})
                .text(file ? file->path : std::wstring());
            return reply(p, status, rest.take());
        };
        if (context == 0) {
            // The listing comes before newContext(), so a failed one uses up no place among the
            // cursors.
            FileCursor cursor;
            if (uint32_t status = procedures_.listFiles(cursor.files))
                return answer(status, 0, nullptr);
            context = newContext();
            if (context == 0)
                return answer(RPC_S_OUT_OF_RESOURCES, 0, nullptr);
            fileCursors_[context] = std::move(cursor);
        }
        auto found = fileCursors_.find(context);
        if (found == fileCursors_.end())
            return answer(ERROR_INVALID_HANDLE, context, nullptr);
        FileCursor& cursor = found->second;
        if (cursor.next >= cursor.files.size()) {
            fileCursors_.erase(found);
            --open_;
            return answer(ERROR_NO_MORE_ITEMS, 0, nullptr);
        }
        const ListedFile& file = cursor.files[cursor.next];
        if (!nameFits(file.path, length))
            return answer(ERROR_MORE_DATA, context, nullptr);
        ++cursor.next;
        return answer(0, context, &file);
    }

    // Walks as listFiles() does. volume and fileId matter only with context 0; later calls follow
    // the cursor's snapshot whatever they name. A file without bitmaps gives an empty snapshot, so
    // the first call already answers ERROR_NO_MORE_ITEMS.
    wire::Frame listBitmaps(uint16_t p, const GUID& volume, uint64_t fileId, uint64_t context, uint32_t length)
    {
        auto answer = [p](uint32_t status, uint64_t ctx, const ListedBitmap* bitmap) {
            return reply(p, status,
                         wire::BodyWriter()
                             .u64(ctx)
                             .bitmapInfo(bitmap ? bitmap->info : BitmapInfo{})
                             .text(bitmap ? bitmap->path : std::wstring())
                             .take());
        };
        if (context == 0) {
            BitmapCursor cursor;
            if (uint32_t status = procedures_.listBitmaps(volume, fileId, cursor.bitmaps))
                return answer(status, 0, nullptr);
            context = newContext();
            if (context == 0)
                return answer(RPC_S_OUT_OF_RESOURCES, 0, nullptr);
            bitmapCursors_[context] = std::move(cursor);
        }
        auto found = bitmapCursors_.find(context);
        if (found == bitmapCursors_.end())
            return answer(ERROR_INVALID_HANDLE, context, nullptr);
        BitmapCursor& cursor = found->second;
        if (cursor.next >= cursor.bitmaps.size()) {
            bitmapCursors_.erase(found);
            --open_;
            return answer(ERROR_NO_MORE_ITEMS, 0, nullptr);
        }
        const ListedBitmap& bitmap = cursor.bitmaps[cursor.next];
        if (!nameFits(bitmap.path, length))
            return answer(ERROR_MORE_DATA, context, nullptr);
        ++cursor.next;
        return answer(0, context, &bitmap);
    }

    bool copyBitmap(uint16_t p, uint64_t id, const Send& send)
    {
        // The pieces go out as they come; once the client is gone the rest are dropped, but the copy runs to its
        // end so that whatever it holds is given back.
        bool open = true;
        uint32_t status = procedures_.copyBitmap(id, [&](const uint8_t* bytes, uint32_t count) {
            // The closing (nullptr, 0) makes an empty vector and goes out as a Piece with no body,
            // which the client skips.
            if (open)
                open = send({wire::Kind::Piece, p, std::vector<uint8_t>(bytes, bytes + count)});
        });
        return open && send(reply(p, status));
    }

    ActivityMonitorProcedures& procedures_;
    std::map<uint64_t, FileCursor>& fileCursors_;
    std::map<uint64_t, BitmapCursor>& bitmapCursors_;
    uint64_t& nextContext_;
    std::atomic<size_t>& open_;
};

} // namespace

void ActivityMonitorServer::serve(Connection& connection)
{
    wire::FrameReader reader;
    CallHandler handler(procedures_, connection.fileCursors, connection.bitmapCursors, connection.nextContext,
                        openCursors_);
    const CallHandler::Send send = [&connection](const wire::Frame& frame) {
        return sendAll(connection.socket, wire::encodeFrame(frame));
    };
    // The Hello goes out unasked; the client's setAuthInfo() waits for it before a call can be
    // made.
    bool open = sendAll(connection.socket, wire::encodeFrame({wire::Kind::Hello, 0, wire::BodyWriter().u32(0).take()}));
    uint8_t buffer[16384];
    while (open) {
        pollfd waits[2] = {{connection.socket, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (waits[1].revents != 0)
            break;
        ssize_t got = ::recv(connection.socket, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        reader.feed(buffer, static_cast<size_t>(got));
        // One recv may bring part of a request or several, so the complete ones are answered in
        // order before the next poll.
        while (open) {
            std::optional<wire::Frame> request = reader.next();
            if (!request)
                break;
            // A client may send requests only; another kind ends the connection without an answer.
            if (request->kind != wire::Kind::Request) {
                open = false;
                break;
            }
            open = handler.handle(*request, send);
        }
        if (reader.bad())
            open = false;
    }
    // The connection's cursors go with it, as a context handle's rundown frees its enumeration.
    openCursors_ -= connection.fileCursors.size() + connection.bitmapCursors.size();
    connection.fileCursors.clear();
    connection.bitmapCursors.clear();
    ::shutdown(connection.socket, SHUT_RDWR);
    // Set last, because from here reapFinished() may join this thread, close the socket and
    // destroy the connection. The socket is shut down above rather than closed, since the
    // descriptor belongs to whoever joins.
    connection.finished.store(true);
}

} // namespace platform
