// The stand-in of the activity monitor's minifilter driver. No Linux file system gives a write's offsets to a
// watcher, so the writes it reports are those replayed through it; what else happens to a tracked file is only seen
// (as root, with fanotify) as opens, closes and modifications it did not replay, the last reported as unreported
// changes so that the file's bitmaps are marked unreliable rather than left silently incomplete.
//   zur-minifilter [serve] [--load-status N]     listen on "\TalvoroActivityFilterPort" until SIGTERM or SIGINT, or
//                                                 as the service TalvoroActivityMonitor until its stop control
//   zur-minifilter write <path> <offset> <length> writes <length> bytes of standard input at <offset>, then posts
//                                                 Write for a tracked file
//   zur-minifilter truncate <path> <size>         sets the size, then posts SizeChange for a tracked file
//   zur-minifilter post [--type N] [--pid N] [--unreported] [--size N] [--magic N] [--timestamp N]
//                       [--volume GUID] [--file-id N] [--offset N] [--length N] [--reply-length N]
//                                                 posts one message as given (80 bytes, type Write, this process)
//   zur-minifilter hold | release                 stops answering verify controls and sync commands, or answers
//                                                 those held
// <path> is a Windows path, or a path of this machine. Commands: 0 reads the tracked-file list afresh from the
// registry, 1 posts a QueueSyncNotification stamped after the request, 2 replies with the driver's information. The
// verify control on a tracked file posts Verify. Only root and this program's own user are spoken to.
#include "hostagents/platform/filter_port_wire.h"
#include "hostagents/platform/guid.h"
#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/registry.h"
#include "hostagents/platform/service_control_manager.h"
#include "hostagents/platform/system_time.h"
#include "hostagents/platform/wide_text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <limits.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

namespace wire = platform::filter_port_wire;

constexpr uint32_t kMagic = 0x092ABB38;
enum MessageType : uint16_t {
    kWrite = 907,
    kQueueSyncNotification = 1193,
    kVerify = 1194,
    kOpen = 1812,
    kClose = 2587,
    kSizeChange = 3286,
};
constexpr uint32_t kErrorConnectionCountLimit = 1238;
constexpr uint32_t kFileSystemDriver = platform::SERVICE_FILE_SYSTEM_DRIVER;
const char* const kServiceName = "TalvoroActivityMonitor";
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorNotEnoughQuota = 1816;
constexpr uint32_t kInvalidArgHresult = 0x80070057;
constexpr size_t kMessageSize = 80;
constexpr size_t kMaxQueued = 100000;
constexpr uint64_t kMaxReplayBytes = 64ull << 20;
constexpr size_t kDataPiece = 32768;
constexpr uint64_t kWatchedEvents = FAN_OPEN | FAN_CLOSE_WRITE | FAN_CLOSE_NOWRITE | FAN_MODIFY;

const wchar_t* const kTrackedListKey = L"SYSTEM\\CurrentControlSet\\Services\\TalvoroActivityMonitor\\Parameters\\"
                                       L"TrackedFileList";

template <typename T>
void put(std::vector<uint8_t>& bytes, size_t offset, T value)
{
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}
template <typename T>
bool take(const uint8_t* bytes, size_t size, size_t offset, T& value)
{
    if (offset > size || size - offset < sizeof value)
        return false;
    std::memcpy(&value, bytes + offset, sizeof value);
    return true;
}

struct MessageFields {
    uint16_t type = kWrite;
    uint32_t processId = 0;
    bool unreported = false;
    uint64_t timestamp = 0;
    GUID volume{};
    uint64_t fileId = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
    uint32_t magic = kMagic;
    uint32_t replyLength = 0;
    size_t size = kMessageSize;
};

std::vector<uint8_t> makeMessage(const MessageFields& fields)
{
    std::vector<uint8_t> bytes(std::max(fields.size, kMessageSize));
    put(bytes, 0, fields.replyLength);
    put(bytes, 16, fields.magic);
    put(bytes, 20, fields.type);
    bytes[22] = fields.unreported ? 1 : 0;
    put(bytes, 24, fields.processId);
    put(bytes, 32, fields.timestamp ? fields.timestamp : platform::getSystemTimeAsFileTime());
    put(bytes, 40, fields.fileId);
    std::memcpy(bytes.data() + 48, &fields.volume, sizeof(GUID));
    put(bytes, 64, fields.offset);
    put(bytes, 72, fields.length);
    bytes.resize(fields.size);
    return bytes;
}

struct TrackedFile {
    GUID volume{};
    uint64_t fileId = 0;
    std::string hostPath;
};

// The tracked-file list as the service keeps it in the registry: per volume a REG_BINARY value named after the
// volume's GUID, holding signature, GUID, count and the entries. Every length is checked against the value.
std::vector<TrackedFile> readTrackedFiles()
{
    std::vector<platform::RegistryValueData> values;
    std::vector<TrackedFile> files;
    if (platform::registry().enumValues(platform::RegistryRoot::LocalMachine, kTrackedListKey, values) != 0)
        return files;
    for (const platform::RegistryValueData& value : values) {
        GUID named{};
        if (value.type != platform::REG_BINARY || value.name.size() != 36 ||
            platform::uuidFromString(value.name, named) != 0)
            continue;
        const uint8_t* data = value.data.data();
        const size_t size = value.data.size();
        GUID volume{};
        uint32_t count = 0;
        if (size < 22)
            continue;
        std::memcpy(&volume, data + 2, sizeof volume);
        take(data, size, 18, count);
        size_t entry = 22;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t next = 0;
            uint64_t fileId = 0;
            uint16_t nameLength = 0;
            if (!take(data, size, entry, next) || !take(data, size, entry + 4, fileId) ||
                !take(data, size, entry + 12, nameLength) || size - entry - 14 < nameLength)
                break;
            const std::wstring path = platform::fromUtf16Le(data + entry + 14, nameLength);
            files.push_back({volume, fileId, platform::hostPath(path)});
            if (next == 0)
                break;
            entry += next;
        }
    }
    return files;
}

class Driver {
public:
    explicit Driver(uint8_t loadStatus) : loadStatus_(loadStatus), startTime_(platform::getSystemTimeAsFileTime()) {}

    // Before the reply to command 0, so that what happens to a newly tracked file after it is seen.
    void reloadTrackedFiles()
    {
        std::vector<TrackedFile> files = readTrackedFiles();
        std::lock_guard<std::mutex> hold(lock_);
        tracked_ = std::move(files);
        markTrackedFiles();
    }
    // Watches the tracked files with fanotify from now on.
    void watchWith(int fanotify)
    {
        std::lock_guard<std::mutex> hold(lock_);
        watch_ = fanotify;
        markTrackedFiles();
    }

    // The tracked file that is this inode, if any.
    bool findTracked(dev_t device, ino_t inode, TrackedFile& found)
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (const TrackedFile& file : tracked_) {
            struct stat st {};
            if (::stat(file.hostPath.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode) {
                found = file;
                return true;
            }
        }
        return false;
    }
    bool findTracked(int fd, TrackedFile& found)
    {
        struct stat st {};
        return ::fstat(fd, &st) == 0 && findTracked(st.st_dev, st.st_ino, found);
    }

    // 0, or the Win32 code of a full queue.
    uint32_t post(std::vector<uint8_t> message)
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (queue_.size() >= kMaxQueued)
            return kErrorNotEnoughQuota;
        put(message, 8, ++messageId_);
        queue_.push_back(std::move(message));
        changed_.notify_all();
        return 0;
    }
    uint32_t postEvent(uint16_t type, const TrackedFile& file, uint32_t processId, bool unreported = false,
                       uint64_t offset = 0, uint32_t length = 0)
    {
        MessageFields fields;
        fields.type = type;
        fields.volume = file.volume;
        fields.fileId = file.fileId;
        fields.processId = processId;
        fields.unreported = unreported;
        fields.offset = offset;
        fields.length = length;
        return post(makeMessage(fields));
    }
    // Verify and QueueSyncNotification: made now, or at release while held.
    void answer(uint16_t type, const TrackedFile& file)
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (held_) {
                heldAnswers_.push_back({type, file});
                return;
            }
        }
        postEvent(type, file, static_cast<uint32_t>(::getpid()));
    }
    void hold(bool on)
    {
        std::vector<std::pair<uint16_t, TrackedFile>> released;
        {
            std::lock_guard<std::mutex> hold(lock_);
            held_ = on;
            if (!on)
                released.swap(heldAnswers_);
        }
        for (const auto& [type, file] : released)
            postEvent(type, file, static_cast<uint32_t>(::getpid()));
    }

    std::vector<uint8_t> driverInfo() const
    {
        std::vector<uint8_t> info(48);
        put(info, 0, uint16_t{1});
        put(info, 8, startTime_);
        info[16] = 0; // not started during boot
        info[17] = 1; // previous shutdown clean
        info[18] = 0; // no older driver
        info[19] = loadStatus_;
        return info;
    }

    // The service's one message channel: taken while no other is. One whose service end is closed is over, though
    // the thread that serves it may not have seen that yet: the filter manager frees the connection within the
    // service's CloseHandle, so a service that connects again at once is not refused.
    bool attach(int fd)
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (client_ >= 0 && !hungUp(client_))
            return false;
        client_ = fd;
        changed_.notify_all();
        return true;
    }
    // After it, the sender no longer uses the descriptor, which may then be closed.
    void detach(int fd)
    {
        std::unique_lock<std::mutex> hold(lock_);
        if (client_ == fd)
            client_ = -1;
        changed_.wait(hold, [&] { return sending_ != fd; });
    }

    // Hands queued messages to the service, in order; a message the service did not take waits for its next
    // connection.
    void sendLoop()
    {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            changed_.wait(hold, [this] { return client_ >= 0 && !queue_.empty(); });
            const int fd = client_;
            sending_ = fd;
            std::vector<uint8_t> message = queue_.front();
            hold.unlock();
            const bool sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) >= 0;
            hold.lock();
            sending_ = -1;
            changed_.notify_all();
            if (sent && !queue_.empty())
                queue_.pop_front();
            else if (!sent && client_ == fd)
                client_ = -1;
        }
    }

private:
    static bool hungUp(int fd)
    {
        pollfd state{fd, POLLRDHUP, 0};
        return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
    }
    // With lock_ held.
    void markTrackedFiles()
    {
        if (watch_ < 0)
            return;
        ::fanotify_mark(watch_, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
        for (const TrackedFile& file : tracked_)
            if (::fanotify_mark(watch_, FAN_MARK_ADD, kWatchedEvents, AT_FDCWD, file.hostPath.c_str()) != 0)
                std::fprintf(stderr, "zur-minifilter: cannot watch %s (%s)\n", file.hostPath.c_str(),
                             std::strerror(errno));
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<TrackedFile> tracked_;
    int watch_ = -1;
    std::deque<std::vector<uint8_t>> queue_;
    uint64_t messageId_ = 0;
    int client_ = -1;
    int sending_ = -1;
    bool held_ = false;
    std::vector<std::pair<uint16_t, TrackedFile>> heldAnswers_;
    const uint8_t loadStatus_;
    const uint64_t startTime_;
};

void sendCode(int fd, uint32_t code, const std::vector<uint8_t>& data = {})
{
    std::vector<uint8_t> reply(sizeof code + data.size());
    std::memcpy(reply.data(), &code, sizeof code);
    if (!data.empty())
        std::memcpy(reply.data() + sizeof code, data.data(), data.size());
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

void serveCommands(Driver& driver, int fd)
{
    sendCode(fd, 0);
    std::vector<uint8_t> request(65536);
    for (;;) {
        ssize_t n = ::recv(fd, request.data(), request.size(), 0);
        if (n <= 0)
            return;
        switch (request[0]) {
        case 0:
            driver.reloadTrackedFiles();
            sendCode(fd, 0);
            break;
        case 1:
            driver.answer(kQueueSyncNotification, TrackedFile{});
            sendCode(fd, 0);
            break;
        case 2: sendCode(fd, 0, driver.driverInfo()); break;
        default: sendCode(fd, kInvalidArgHresult);
        }
    }
}

// A replayed write: the opening packet (op, offset, length, path), then the data in pieces. 0 or a Win32 code.
uint32_t replayWrite(Driver& driver, int fd, const uint8_t* request, size_t size, uint32_t caller)
{
    uint64_t offset = 0, length = 0;
    if (!take(request, size, 1, offset) || !take(request, size, 9, length) || length > kMaxReplayBytes ||
        offset > static_cast<uint64_t>(INT64_MAX) - length)
        return kErrorInvalidParameter;
    const std::string path(reinterpret_cast<const char*>(request) + 17, size - 17);
    std::vector<uint8_t> data(length);
    for (size_t got = 0; got < length;) {
        ssize_t n = ::recv(fd, data.data() + got, std::min<size_t>(kDataPiece, length - got), 0);
        if (n <= 0)
            return kErrorInvalidParameter;
        got += static_cast<size_t>(n);
    }
    const int file = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (file < 0)
        return platform::win32FromErrno(errno);
    for (size_t done = 0; done < length;) {
        ssize_t n = ::pwrite(file, data.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            const int err = errno;
            ::close(file);
            return platform::win32FromErrno(err);
        }
        done += static_cast<size_t>(n);
    }
    TrackedFile tracked;
    const bool isTracked = driver.findTracked(file, tracked);
    ::close(file);
    return isTracked ? driver.postEvent(kWrite, tracked, caller, false, offset, static_cast<uint32_t>(length)) : 0;
}

uint32_t replayTruncate(Driver& driver, const uint8_t* request, size_t size, uint32_t caller)
{
    uint64_t newSize = 0;
    if (!take(request, size, 1, newSize) || newSize > static_cast<uint64_t>(INT64_MAX))
        return kErrorInvalidParameter;
    const std::string path(reinterpret_cast<const char*>(request) + 9, size - 9);
    const int file = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (file < 0)
        return platform::win32FromErrno(errno);
    if (::ftruncate(file, static_cast<off_t>(newSize)) != 0) {
        const int err = errno;
        ::close(file);
        return platform::win32FromErrno(err);
    }
    TrackedFile tracked;
    const bool isTracked = driver.findTracked(file, tracked);
    ::close(file);
    return isTracked ? driver.postEvent(kSizeChange, tracked, caller, false, newSize) : 0;
}

void serveTool(Driver& driver, int fd, uint32_t caller)
{
    sendCode(fd, 0);
    std::vector<uint8_t> request(65536);
    ssize_t n = ::recv(fd, request.data(), request.size(), 0);
    if (n <= 0)
        return;
    const size_t size = static_cast<size_t>(n);
    uint32_t code = kErrorInvalidParameter;
    switch (request[0]) {
    case 'P':
        code = size > 1 ? driver.post(std::vector<uint8_t>(request.begin() + 1, request.begin() + n)) : code;
        break;
    case 'W': code = size > 17 ? replayWrite(driver, fd, request.data(), size, caller) : code; break;
    case 'S': code = size > 9 ? replayTruncate(driver, request.data(), size, caller) : code; break;
    case 'H':
    case 'R':
        driver.hold(request[0] == 'H');
        code = 0;
        break;
    }
    sendCode(fd, code);
}

// The file of a verify control arrives with the opening packet.
void serveControl(Driver& driver, int fd, const uint8_t* opening, size_t size, int file)
{
    uint32_t code = 0;
    if (file < 0 || !take(opening, size, 1, code) || code != 0x000937CF) {
        sendCode(fd, 1); // ERROR_INVALID_FUNCTION
        return;
    }
    TrackedFile tracked;
    if (driver.findTracked(file, tracked))
        driver.answer(kVerify, tracked);
    sendCode(fd, 0);
}

void serveConnection(Driver& driver, int fd)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    uint8_t opening[64] = {};
    msghdr message{};
    iovec part{opening, sizeof opening};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = -1;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && (peer.uid == 0 || peer.uid == ::geteuid()))
        n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    int file = -1;
    for (cmsghdr* header = n > 0 ? CMSG_FIRSTHDR(&message) : nullptr; header; header = CMSG_NXTHDR(&message, header))
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
            std::memcpy(&file, CMSG_DATA(header), sizeof file);
    if (n > 0) {
        switch (opening[0]) {
        case wire::kMessages:
            if (!driver.attach(fd)) {
                sendCode(fd, kErrorConnectionCountLimit);
                break;
            }
            sendCode(fd, 0);
            while (::recv(fd, opening, sizeof opening, 0) > 0) {
            } // the service never writes here: this ends when it goes
            driver.detach(fd);
            break;
        case wire::kCommands: serveCommands(driver, fd); break;
        case wire::kControl: serveControl(driver, fd, opening, static_cast<size_t>(n), file); break;
        case wire::kTool: serveTool(driver, fd, static_cast<uint32_t>(peer.pid)); break;
        }
    }
    if (file >= 0)
        ::close(file);
    ::close(fd);
}

// As root: opens, closes and modifications of tracked files by other processes. A modification that was not
// replayed is reported as unreported changes, so the bitmaps are not trusted.
void watchTrackedFiles(Driver& driver, int watch)
{
    alignas(fanotify_event_metadata) char buffer[16384];
    for (;;) {
        pollfd wanted{watch, POLLIN, 0};
        if (::poll(&wanted, 1, -1) <= 0)
            continue;
        ssize_t n = ::read(watch, buffer, sizeof buffer);
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        for (; n > 0 && FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
            if (event->vers != FANOTIFY_METADATA_VERSION)
                return;
            TrackedFile file;
            if (event->fd >= 0 && event->pid != ::getpid() && driver.findTracked(event->fd, file)) {
                const uint32_t pid = static_cast<uint32_t>(event->pid);
                if (event->mask & FAN_OPEN)
                    driver.postEvent(kOpen, file, pid);
                if (event->mask & FAN_MODIFY)
                    driver.postEvent(kWrite, file, pid, true);
                if (event->mask & (FAN_CLOSE_WRITE | FAN_CLOSE_NOWRITE))
                    driver.postEvent(kClose, file, pid);
            }
            if (event->fd >= 0)
                ::close(event->fd);
        }
    }
}

// Listens until SIGTERM, SIGINT or the stop event (-1: none) ends it; `listening` is told once it listens. 0, or 1
// after a message.
int serve(uint8_t loadStatus, int stopEvent, const std::function<void()>& listening)
{
    const std::string socketPath = wire::portSocketPath(wire::kActivityPortName);
    const std::string folder = platform::platformPath(wire::kPortFolder);
    if (platform::makeDirectories(folder, 0700) != 0 || ::chmod(folder.c_str(), 0700) != 0) {
        std::fprintf(stderr, "zur-minifilter: cannot make %s\n", folder.c_str());
        return 1;
    }
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); // before any thread starts, so all of them inherit it
    const int stop = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);

    // The threads it hands out live as long as the process. The list is read and watched before the port opens: a
    // driver knows its tracked files from its load on, and a client that connects finds it ready.
    Driver& driver = *new Driver(loadStatus);
    driver.reloadTrackedFiles();
    std::thread([&driver] { driver.sendLoop(); }).detach();
    const int watch =
        ::geteuid() == 0 ? ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE) : -1;
    if (watch >= 0) {
        driver.watchWith(watch);
        std::thread([&driver, watch] { watchTrackedFiles(driver, watch); }).detach();
    } else {
        std::fprintf(stderr, "zur-minifilter: fanotify refused (%s): writes that bypass the replay go unseen\n",
                     ::geteuid() == 0 ? std::strerror(errno) : "not root");
    }
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const wire::PortAddress address(wire::kActivityPortName);
    // A socket left by a stand-in that was killed is replaced; one that answers is another stand-in's.
    if (address.valid() && ::connect(listener, address.address(), address.size()) == 0) {
        std::fprintf(stderr, "zur-minifilter: another stand-in listens on %s\n", socketPath.c_str());
        return 1;
    }
    ::unlink(socketPath.c_str());
    if (stop < 0 || !address.valid() || ::bind(listener, address.address(), address.size()) != 0 ||
        ::listen(listener, 16) != 0) {
        std::fprintf(stderr, "zur-minifilter: cannot listen on %s (%s)\n", socketPath.c_str(), std::strerror(errno));
        return 1;
    }
    std::printf("zur-minifilter: listening on %s\n", socketPath.c_str());
    std::fflush(stdout);
    listening();

    for (;;) {
        pollfd wanted[3] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}, {stopEvent, POLLIN, 0}};
        if (::poll(wanted, stopEvent >= 0 ? 3 : 2, -1) < 0 && errno != EINTR)
            break;
        if (wanted[1].revents || wanted[2].revents)
            break;
        if (wanted[0].revents & POLLIN) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                std::thread([&driver, fd] { serveConnection(driver, fd); }).detach();
        }
    }
    ::unlink(socketPath.c_str());
    std::fflush(stdout);
    return 0;
}

// Started by the service control manager as the driver's service: stopped by its stop control.
uint8_t serviceLoadStatus = 3;
int serviceStopEvent = -1;

void serviceMain(int, char**)
{
    platform::ServiceControlManager& manager = platform::serviceControlManager();
    platform::ServiceStatus status;
    status.serviceType = kFileSystemDriver;
    manager.registerServiceCtrlHandler(kServiceName, [&manager](uint32_t control) -> uint32_t {
        if (control != platform::SERVICE_CONTROL_STOP && control != platform::SERVICE_CONTROL_SHUTDOWN)
            return 0;
        platform::ServiceStatus stopping;
        stopping.serviceType = kFileSystemDriver;
        stopping.currentState = platform::SERVICE_STOP_PENDING;
        manager.setServiceStatus(stopping);
        const uint64_t one = 1;
        (void)!::write(serviceStopEvent, &one, sizeof one);
        return 0;
    });
    const int result = serve(serviceLoadStatus, serviceStopEvent, [&] {
        status.currentState = platform::SERVICE_RUNNING;
        status.controlsAccepted = platform::SERVICE_ACCEPT_STOP | platform::SERVICE_ACCEPT_SHUTDOWN;
        manager.setServiceStatus(status);
    });
    status.currentState = platform::SERVICE_STOPPED;
    status.controlsAccepted = 0;
    status.win32ExitCode = result == 0 ? 0 : 1;
    manager.setServiceStatus(status);
}

int runService(uint8_t loadStatus)
{
    serviceLoadStatus = loadStatus;
    serviceStopEvent = ::eventfd(0, EFD_CLOEXEC);
    const uint32_t code = platform::serviceControlManager().startServiceCtrlDispatcher(kServiceName, serviceMain);
    if (code != 0) {
        std::fprintf(stderr, "zur-minifilter: cannot connect to the service control manager (error %u)\n", code);
        return 1;
    }
    return 0;
}

// One request to the running stand-in over the tool channel; the data pieces follow the opening packet. 0, or 1
// after a message.
int request(const std::vector<uint8_t>& opening, const std::vector<uint8_t>& data = {})
{
    const std::string socketPath = wire::portSocketPath(wire::kActivityPortName);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const wire::PortAddress address(wire::kActivityPortName);
    uint32_t code = 0;
    const char channel = wire::kTool;
    if (!address.valid() || ::connect(fd, address.address(), address.size()) != 0 ||
        ::send(fd, &channel, 1, MSG_NOSIGNAL) != 1 || ::recv(fd, &code, sizeof code, 0) != sizeof code || code != 0) {
        std::fprintf(stderr, "zur-minifilter: the stand-in does not answer on %s\n", socketPath.c_str());
        return 1;
    }
    bool sent = ::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(opening.size());
    for (size_t done = 0; sent && done < data.size(); done += kDataPiece) {
        const size_t piece = std::min(kDataPiece, data.size() - done);
        sent = ::send(fd, data.data() + done, piece, MSG_NOSIGNAL) == static_cast<ssize_t>(piece);
    }
    if (!sent || ::recv(fd, &code, sizeof code, 0) != sizeof code) {
        std::fprintf(stderr, "zur-minifilter: the stand-in did not answer\n");
        return 1;
    }
    if (code != 0) {
        std::fprintf(stderr, "zur-minifilter: failed with error %u\n", code);
        return 1;
    }
    return 0;
}

bool number(const char* text, uint64_t& value)
{
    if (text == nullptr || *text == '\0' || *text == '-')
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 0);
    return errno == 0 && *end == '\0';
}

// A Windows path maps into the platform root; a path of this machine is made absolute.
std::string linuxPath(const std::string& path)
{
    if (path.size() >= 2 && (path[1] == ':' || path[0] == '\\'))
        return platform::hostPath(path);
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + path : path;
}

std::vector<uint8_t> pathRequest(char op, std::initializer_list<uint64_t> numbers, const std::string& path)
{
    std::vector<uint8_t> bytes(1 + 8 * numbers.size());
    bytes[0] = static_cast<uint8_t>(op);
    size_t at = 1;
    for (uint64_t value : numbers) {
        put(bytes, at, value);
        at += 8;
    }
    bytes.insert(bytes.end(), path.begin(), path.end());
    return bytes;
}

int postCommand(int argc, char** argv)
{
    MessageFields fields;
    fields.processId = static_cast<uint32_t>(::getpid());
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--unreported") {
            fields.unreported = true;
            continue;
        }
        uint64_t value = 0;
        const char* text = i + 1 < argc ? argv[++i] : nullptr;
        if (option == "--volume") {
            if (text == nullptr || platform::uuidFromString(platform::fromUtf8(text), fields.volume) != 0)
                return 2;
            continue;
        }
        if (!number(text, value))
            return 2;
        if (option == "--type" && value <= 0xFFFF)
            fields.type = static_cast<uint16_t>(value);
        else if (option == "--pid" && value <= 0xFFFFFFFFu)
            fields.processId = static_cast<uint32_t>(value);
        else if (option == "--size" && value >= 1 && value <= 65535)
            fields.size = static_cast<size_t>(value);
        else if (option == "--magic" && value <= 0xFFFFFFFFu)
            fields.magic = static_cast<uint32_t>(value);
        else if (option == "--timestamp")
            fields.timestamp = value;
        else if (option == "--file-id")
            fields.fileId = value;
        else if (option == "--offset")
            fields.offset = value;
        else if (option == "--length" && value <= 0xFFFFFFFFu)
            fields.length = static_cast<uint32_t>(value);
        else if (option == "--reply-length" && value <= 0xFFFFFFFFu)
            fields.replyLength = static_cast<uint32_t>(value);
        else
            return 2;
    }
    std::vector<uint8_t> opening{'P'};
    const std::vector<uint8_t> message = makeMessage(fields);
    opening.insert(opening.end(), message.begin(), message.end());
    return request(opening);
}

int usage()
{
    std::fprintf(stderr, "usage: zur-minifilter [serve [--load-status N]] | write <path> <offset> <length> | "
                         "truncate <path> <size> | post [options] | hold | release\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "serve";
    uint64_t first = 0, second = 0;
    if (command == "serve") {
        uint64_t status = 3;
        if (argc > 2 &&
            !(argc == 4 && std::string(argv[2]) == "--load-status" && number(argv[3], status) && status <= 255))
            return usage();
        // Detached threads hold the driver: the process ends without running destructors.
        std::fflush(nullptr);
        std::_Exit(std::getenv(platform::kServiceNameEnvironment) != nullptr
                       ? runService(static_cast<uint8_t>(status))
                       : serve(static_cast<uint8_t>(status), -1, [] {}));
    }
    if (command == "write" && argc == 5 && number(argv[3], first) && number(argv[4], second)) {
        if (second > kMaxReplayBytes)
            return usage();
        std::vector<uint8_t> data(second);
        size_t got = 0;
        while (got < data.size()) {
            const size_t n = std::fread(data.data() + got, 1, data.size() - got, stdin);
            if (n == 0)
                break;
            got += n;
        }
        if (got != data.size()) {
            std::fprintf(stderr, "zur-minifilter: standard input held %zu of %llu bytes\n", got,
                         static_cast<unsigned long long>(second));
            return 1;
        }
        return request(pathRequest('W', {first, second}, linuxPath(argv[2])), data);
    }
    if (command == "truncate" && argc == 4 && number(argv[3], first))
        return request(pathRequest('S', {first}, linuxPath(argv[2])));
    if (command == "post")
        return postCommand(argc, argv);
    if ((command == "hold" || command == "release") && argc == 2)
        return request({static_cast<uint8_t>(command == "hold" ? 'H' : 'R')});
    return usage();
}
