/*
 * Keeps the connection to the filter driver and turns its messages into bitmap updates.
 * ConnectToDriver opens the port and starts the service threads; each posts a receive, waits for
 * it or for shutdown, and passes the message to HandleDriverMessage on the same thread. The
 * threads and the command functions share one atomic port handle, which a single thread replaces
 * under reconnectLock when the driver goes away. DisconnectFromDriver has a fixed order: signal,
 * join, close the port, and only then free the receive buffers.
 */
#include "hostagents/filterdriver/src/service/driver_port.h"

#include "hostagents/filterdriver/src/service/bitmap_store.h"
#include "hostagents/filterdriver/src/service/cbt_folders.h"
#include "hostagents/filterdriver/src/service/change_recording.h"
#include "hostagents/filterdriver/src/service/service_log.h"
#include "hostagents/platform/clock.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/filter_port.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/time_zone.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/system_error.h"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>
#include <unistd.h>

namespace ebr {

namespace {

constexpr uint32_t kErrorAlreadyInitialized = 1247;
const wchar_t* const kPortName = L"\\TalvoroActivityFilterPort";

// What one service thread owns. The receive it posts may still be pending when the thread ends, so the buffer and
// record live until the port is closed, which ends that receive first.
struct ServiceThreadState {
    // Owned by the driver port from the post until the receive ends, so nothing may read or clear
    // it in between.
    std::array<uint8_t, kDriverReceiveBufferSize> buffer{};
    platform::OVERLAPPED overlapped{};
    platform::HANDLE event = nullptr;
    std::thread thread;
};

// INVALID_HANDLE_VALUE stands for not connected, which is what ConnectToDriver tests.
std::atomic<platform::HANDLE> port{platform::INVALID_HANDLE_VALUE};
// Holds the new threads back until all of them exist; a stop sets it too, so that threads still
// waiting here can be joined.
platform::HANDLE serviceThreadStartEvent = nullptr;
// Goes with the shutdown event: the loops test the flag, the waits are woken by the event, and a
// stop needs both.
std::atomic<bool> shutdownRequested{false};
// Held by pointer because the threads and pending receives keep the address of their state, which
// must not move when the vector grows.
std::vector<std::unique_ptr<ServiceThreadState>> serviceThreads;
std::atomic<uint64_t> lastMessageTime{0};
std::atomic<uint64_t> lastSyncNotificationTime{0};
// Counts threads inside the receive loop; one that failed before it is not included.
std::atomic<int> runningThreads{0};
// Held by the service thread that takes up a lost connection; lostPort is the port whose loss was handled.
std::mutex reconnectLock;
platform::HANDLE lostPort = platform::INVALID_HANDLE_VALUE;
// Counts rejected and skipped messages as well as the ones acted on.
std::atomic<uint64_t> handledMessages{0};
// DriverGapCount; changed with reconnectLock held.
std::atomic<uint64_t> gapEdges{1};

// serviceThreadShutdownEvent: one event for the life of the process. The waits of the tracking control take its
// handle without a lock, so it is never closed: a closed one could name another open file by the time they wait.
platform::HANDLE shutdownEvent()
{
    // A manual-reset event, so one set wakes all waiters and stays set until ConnectToDriver
    // resets it. If creation fails, the null stays for the life of the process.
    static const platform::HANDLE event = platform::createEventW(true, false);
    return event;
}

// With reconnectLock held.
void setInGap(bool inGap)
{
    // An odd count means a gap, an even one a connection: 1 at start, 2 once connected, 3 after a
    // loss, 4 after reconnecting. Repeating the current state leaves the count alone, so two equal
    // readings mean that no gap began or ended in between.
    if ((gapEdges.load() % 2 != 0) != inGap)
        ++gapEdges;
}

void raise(std::atomic<uint64_t>& value, uint64_t time)
{
    // Keeps the latest time although threads finish out of order: 70 and 60 arriving together at
    // 50 leave 70. A failed exchange reloads current, and the loop ends once a later time is
    // there.
    uint64_t current = value.load();
    while (time >= current && !value.compare_exchange_weak(current, time)) {}
}

template <typename T>
T fieldAt(const uint8_t* message, size_t offset)
{
    T value;
    // Copied because a field need not be aligned for its type. The caller must have checked that
    // the message reaches past it.
    std::memcpy(&value, message + offset, sizeof value);
    return value;
}

int32_t postReceive(ServiceThreadState& state, platform::HANDLE on)
{
    // Must not run while an earlier receive is pending, as that one still writes to the buffer and
    // the record.
    state.buffer.fill(0);
    // The event is manual-reset and still set from the last message; left so, the next wait would
    // return before anything arrived.
    platform::resetEvent(state.event);
    state.overlapped = {};
    state.overlapped.hEvent = state.event;
    // HRESULT_IO_PENDING is the normal result; receiveLoop takes any other as a failed post.
    return platform::filterGetMessage(on, state.buffer.data(), kDriverReceiveBufferSize, &state.overlapped);
}

// The driver went away (it stopped, or was restarted): what it sees until a new connection is up never reaches the
// service, and a restarted driver does not resend what it had queued. Every bitmap is marked unreliable once per
// lost connection, so that none passes for complete; then a new connection is tried, on every pause of the threads
// until one is made. A service thread calls it with the port its receive failed on.
void takeUpLostDriver(platform::HANDLE broken)
{
    // Threads that failed on the same port queue up here, and the test below sends the later ones
    // back once the first has connected.
    std::lock_guard<std::mutex> hold(reconnectLock);
    if (port.load() != broken || shutdownRequested)
        return; // another thread has connected again, or the service is stopping
    // Later attempts for the same port skip this part and only try to connect.
    if (lostPort != broken) {
        lostPort = broken;
        // The gap opens before the marking starts, so whoever compares gap counts already sees the
        // loss.
        setInGap(true);
        LogMessage(kDriverCommError, "Lost the connection to the filter driver: every tracked file's bitmaps are marked "
                                     "unreliable\n");
        MarkEveryFileUntracked();
    }
    platform::HANDLE fresh = platform::INVALID_HANDLE_VALUE;
    // The port stays the broken one; the caller pauses, fails on it again and comes back here.
    if (platform::filterConnectCommunicationPort(kPortName, 0, nullptr, 0, nullptr, &fresh) != 0)
        return;
    // Published before the old port is closed, so that a thread whose receive is aborted by the
    // closing finds the new one.
    port = fresh;
    lostPort = platform::INVALID_HANDLE_VALUE; // the handle's value may come again for another port
    // The other threads' receives on the old port end aborted, and they post their next ones on the new port.
    platform::closeFilterPort(broken);
    LogMessage(kGeneralInfo, "Reconnected to the filter driver\n");
    // Goes out over the port stored above, and the gap is closed only after it.
    NotifyTrackingChanged();
    setInGap(false);
}

void receiveLoop(ServiceThreadState& state)
{
    bool lastFailed = false;
    bool receivePending = false; // a receive still owns the buffer and the record: no other is posted
    while (!shutdownRequested) {
        // Remembered so that a change of the port during the failure handling can be noticed.
        const platform::HANDLE posted = port.load();
        // After an unexpected wake-up the earlier receive is still outstanding, so the loop waits
        // for it again instead of posting a second.
        const int32_t result = receivePending ? platform::HRESULT_IO_PENDING : postReceive(state, posted);
        if (result != platform::HRESULT_IO_PENDING) {
            if (result == platform::hresultFromWin32(platform::ERROR_BROKEN_PIPE))
                takeUpLostDriver(posted);
            if (port.load() != posted) {
                lastFailed = false; // connected again: the next receive goes to the new port at once
                continue;
            }
            // Logs the first failure of a run only; otherwise a lost driver would add a line per
            // thread on each retry.
            if (!lastFailed)
                LogMessage(kDriverCommError, "Unexpected result 0x%08x from FilterGetMessage\n",
                           static_cast<uint32_t>(result));
            lastFailed = true;
            // The shutdown event cuts the pause short, so that a stop never waits for it.
            platform::waitForSingleObject(shutdownEvent(), 1000);
            continue;
        }
        lastFailed = false;
        receivePending = true;
        // The order gives the result its meaning: 0 is shutdown, 1 is a finished receive.
        const int descriptors[] = {platform::fdFromHandle(shutdownEvent()),
                                   platform::fdFromHandle(state.event)};
        const int which = platform::clock().waitReadable(descriptors, 2, std::chrono::milliseconds(-1));
        // The flag is set before the event, so the loop ends at its next test. The receive stays
        // pending until DisconnectFromDriver closes the port.
        if (which == 0) {
            LogMessage(kDriverCommDebug, "Service thread shutdown requested\n");
            continue;
        }
        if (which != 1) {
            LogMessage(kDriverCommError, "Unexpected handle condition (%u)\n", static_cast<uint32_t>(which));
            continue;
        }
        receivePending = false;
        // Internal holds the status of the finished receive and InternalHigh its byte count.
        const uint64_t status = state.overlapped.Internal;
        // A receive aborted by a reconnect ends here too; the next turn posts on the current port.
        if (status != 0) {
            SystemError error(static_cast<int32_t>(status));
            LogMessage(kDriverCommError, "FilterGetMessage failed: %hs\n", error);
            continue;
        }
        // Finished before the next receive is posted, which would clear the buffer. Other threads
        // handle their messages meanwhile, so messages may be completed out of order.
        HandleDriverMessage(state.buffer.data(), state.overlapped.InternalHigh);
    }
}

void serviceThread(ServiceThreadState* state)
{
    LogMessage(kDriverCommDebug, "Service thread started\n");
    // Closed by DisconnectFromDriver and not here, since a receive left pending may still refer to
    // it.
    state->event = platform::createEventW(true, false);
    if (state->event == nullptr) {
        LogMessage(kDriverCommError, "Failed to allocate an event: %u\n", platform::getLastError());
        return;
    }
    if (platform::waitForSingleObject(serviceThreadStartEvent, platform::INFINITE) != platform::WAIT_OBJECT_0) {
        LogMessage(kDriverCommError, "Startup event wait failed %u\n", platform::getLastError());
        return;
    }
    ++runningThreads;
    // Returns once shutdown is requested, possibly with its receive still pending.
    receiveLoop(*state);
    --runningThreads;
    LogMessage(kDriverCommDebug, "Service thread shutdown\n");
}

int32_t sendCommand(uint8_t command, void* reply, uint32_t replySize)
{
    // The command is the first byte; the rest of the fixed-size request stays zero.
    uint8_t request[kDriverCommandSize] = {};
    request[0] = command;
    uint32_t returned = 0;
    const int32_t result =
        platform::filterSendMessage(port.load(), request, sizeof request, reply, replySize, &returned);
    if (result != 0)
        LogMessage(kDriverCommError, "FilterSendMessage failed: %d (0x%x)\n", result, static_cast<uint32_t>(result));
    return result;
}

const char* startupLoadStatusName(uint8_t status)
{
    // Indexed by the status byte, so the order of the names matters: 3 gives "Doesn't exist", and
    // values above 10 get the fallback text.
    static const char* const names[] = {"Uninitialized",         "Deleted",        "Loaded",
                                        "Doesn't exist",         "Open failed",    "Unknown file size",
                                        "Failed to read header", "File too small", "Unknown version",
                                        "Invalid header",        "File wrong size"};
    return status < sizeof names / sizeof names[0] ? names[status] : "<unkown>";
}

} // namespace

// Opens the port, creates the threads behind the start event and releases them together. Returns 0
// or an error; a failure after the port is open undoes the partial start.
uint32_t ConnectToDriver()
{
    if (port != platform::INVALID_HANDLE_VALUE)
        return kErrorAlreadyInitialized;
    if (shutdownEvent() == nullptr) {
        LogMessage(kGeneralError, "Create serviceThreadShutdownEvent failed\n");
        return platform::ERROR_NOT_ENOUGH_MEMORY;
    }
    // A connection of its own: what an earlier stop requested is over, and so is an earlier loss.
    shutdownRequested = false;
    // Left set by an earlier stop, the event would wake each wait of the new threads at once.
    platform::resetEvent(shutdownEvent());
    {
        std::lock_guard<std::mutex> hold(reconnectLock);
        lostPort = platform::INVALID_HANDLE_VALUE;
    }
    platform::HANDLE connectedPort = platform::INVALID_HANDLE_VALUE;
    const int32_t connected =
        platform::filterConnectCommunicationPort(kPortName, 0, nullptr, 0, nullptr, &connectedPort);
    // Nothing has been created for this connection yet, so there is nothing to undo.
    if (connected != 0) {
        LogMessage(kGeneralError, "FilterConnectCommunications Port failed\n");
        return static_cast<uint32_t>(connected);
    }
    // Stored before the threads start, as they read the port as soon as they are released.
    port = connectedPort;
    uint32_t error = 0;
    serviceThreadStartEvent = platform::createEventW(true, false);
    if (serviceThreadStartEvent == nullptr) {
        error = platform::getLastError();
        LogMessage(kGeneralError, "Create serviceThreadStartEvent failed\n");
    }
    for (int i = 0; error == 0 && i < kServiceThreadCount; ++i) {
        auto state = std::make_unique<ServiceThreadState>();
        try {
            state->thread = std::thread(serviceThread, state.get());
        } catch (const std::system_error& failure) {
            // std::thread reports failure by throwing; its errno value is translated so that
            // callers get a Win32 code like the others.
            error = static_cast<uint32_t>(platform::win32FromErrno(failure.code().value()));
            LogMessage(kDriverCommError, "CreateThread failed %u\n", error);
            break;
        }
        serviceThreads.push_back(std::move(state));
    }
    if (error != 0) {
        // Releases and joins the threads already created and closes the port, so that a later call
        // can connect afresh.
        DisconnectFromDriver();
        return error;
    }
    platform::setEvent(serviceThreadStartEvent);
    // A driver takes up the list in the registry when it loads: what it sees from now on reaches the threads.
    std::lock_guard<std::mutex> hold(reconnectLock);
    setInGap(false);
    return 0;
}

void InterruptDriverWaits()
{
    // Flag first, event second: a woken thread tests the flag, and would go round its loop again
    // if it were not set yet.
    shutdownRequested = true;
    if (shutdownEvent() != nullptr)
        platform::setEvent(shutdownEvent());
}

// Stops the threads and waits for them, so it must not be called from a service thread. A second
// call finds no port, threads or start event and changes nothing.
void DisconnectFromDriver()
{
    InterruptDriverWaits();
    {
        // Waits for a reconnect in progress. Afterwards takeUpLostDriver sees the shutdown flag
        // and returns, so the port is not replaced any more.
        std::lock_guard<std::mutex> hold(reconnectLock);
        setInGap(true);
    }
    // Threads not yet released would wait here for ever and block the join; released now, they see
    // the flag and leave without posting.
    if (serviceThreadStartEvent != nullptr)
        platform::setEvent(serviceThreadStartEvent);
    for (auto& state : serviceThreads)
        if (state->thread.joinable())
            state->thread.join();
    // Closing the port ends the receives the threads left pending; only then may their buffers go.
    if (platform::HANDLE connectedPort = port.exchange(platform::INVALID_HANDLE_VALUE);
        connectedPort != platform::INVALID_HANDLE_VALUE)
        platform::closeFilterPort(connectedPort);
    // After the port is closed, because a receive that was still pending refers to its event.
    for (auto& state : serviceThreads)
        if (state->event != nullptr)
            platform::closeHandle(state->event);
    serviceThreads.clear();
    if (serviceThreadStartEvent != nullptr)
        platform::closeHandle(serviceThreadStartEvent);
    serviceThreadStartEvent = nullptr;
}

// Checks the message, records its time and passes it on by type. The first 16 bytes are the port's
// own header; the driver's fields start with the magic number at 16. Runs on several service
// threads at once.
void HandleDriverMessage(const uint8_t* message, uint64_t size)
{
    // Counts in the destructor, so each way out is covered and the number rises only after the
    // message's updates are done.
    struct Counted {
        ~Counted() { ++handledMessages; }
    } counted;
    const uint32_t replyLength = size >= 4 ? fieldAt<uint32_t>(message, 0) : 0;
    if (replyLength != 0 && size >= 16)
        LogMessage(kDriverCommTrace, "ReplyLength %lu, MessageId 0x%016I64x\n", replyLength,
                   fieldAt<uint64_t>(message, 8));
    // Guards the fixed offsets below, whose last field occupies bytes 72 to 75.
    if (size < kDriverMessageMinimumSize) {
        LogMessage(kDriverCommError, "Message too small (%I64u bytes)\n", size);
        return;
    }
    const uint32_t magic = fieldAt<uint32_t>(message, 16);
    if (magic != kDriverMessageMagic) {
        LogMessage(kDriverCommError, "Magic number incorrect, expected 0x%08lx but was 0x%08lx\n", kDriverMessageMagic,
                   magic);
        return;
    }
    const uint16_t type = fieldAt<uint16_t>(message, 20);
    const bool unreportedChanges = message[22] != 0;
    const uint32_t processId = fieldAt<uint32_t>(message, 24);
    const uint64_t timestamp = fieldAt<uint64_t>(message, 32);
    const uint64_t fileId = fieldAt<uint64_t>(message, 40);
    const GUID volume = fieldAt<GUID>(message, 48);
    const uint64_t offset = fieldAt<uint64_t>(message, 64);
    const uint32_t length = fieldAt<uint32_t>(message, 72);

    LogMessage(kDriverCommTrace,
               "Message details: timestamp %I64u, Volume %08lx-%04hx-%04hx-%02x%02x-%02x%02x%02x%02x%02x%02x, "
               "FileId 0x%016I64x, UnreportedChanges %s\n",
               timestamp, volume.Data1, volume.Data2, volume.Data3, unsigned{volume.Data4[0]},
               unsigned{volume.Data4[1]}, unsigned{volume.Data4[2]}, unsigned{volume.Data4[3]},
               unsigned{volume.Data4[4]}, unsigned{volume.Data4[5]}, unsigned{volume.Data4[6]},
               unsigned{volume.Data4[7]}, fileId, unreportedChanges ? "yes" : "no");
    // Comes before the type is looked at and before the process check, so a loss reported with
    // this process's own operation still marks the file.
    if (unreportedChanges)
        MarkUntrackedChanges(fileId, volume);
    // Sync notifications have a time of their own and do not move LastMessageTime; other types do,
    // even those skipped or unknown below.
    raise(type == kQueueSyncNotificationMessage ? lastSyncNotificationTime : lastMessageTime, timestamp);
    // Operations of this process do not count as changes to the file. Verify messages are let
    // through, as they set the verified time.
    if (processId == static_cast<uint32_t>(::getpid()) && type != kVerifyMessage) {
        LogMessage(kDriverCommTrace, "Skipping processing message because this process performed the file operation\n");
        return;
    }
    switch (type) {
    case kWriteMessage: UpdateBitmapsForFile(fileId, volume, offset, length); break;
    case kQueueSyncNotificationMessage:
        LogMessage(kDriverCommDebug, "Message queue sync notification received at %I64u\n", timestamp);
        break;
    case kVerifyMessage:
        LogMessage(kDriverCommDebug, "Volume %s, FileId 0x%016I64x verify FSCTL\n", GuidToString(volume), fileId);
        SetVerifiedTime(volume, fileId, timestamp);
        break;
    case kOpenMessage: LogMessage(kDriverCommDebug, "FileId 0x%016I64x opened by PID %u\n", fileId, processId); break;
    case kCloseMessage: LogMessage(kDriverCommDebug, "FileId 0x%016I64x closed by PID %u\n", fileId, processId); break;
    case kSizeChangeMessage:
        LogMessage(kDriverCommDebug, "FileId 0x%016I64x size changed to %I64u\n", fileId, offset);
        // For a size change the offset field carries the new size.
        UpdateBitmapsForSizeChange(fileId, volume, offset);
        break;
    case kRenameMessage:
        LogMessage(kDriverCommDebug, "FileId 0x%016I64x renamed by PID %u\n", fileId, processId);
        break;
    default: LogMessage(kDriverCommError, "Unknown message type 0x%x\n", static_cast<uint32_t>(type));
    }
}

int32_t NotifyTrackingChanged()
{
    // Also called by takeUpLostDriver with reconnectLock held, so it must not take that lock
    // itself.
    const int32_t result = sendCommand(kTrackingListChanged, nullptr, 0);
    if (result == 0)
        LogMessage(kDriverCommDebug, "Notified filter driver of file tracking changes\n");
    return result;
}

int32_t RequestMessageQueueSync()
{
    // Success only means the command was sent; the notification arrives later on a service thread,
    // which raises LastSyncNotificationTime.
    const int32_t result = sendCommand(kQueueSync, nullptr, 0);
    if (result == 0)
        LogMessage(kDriverCommDebug, "Requested filter driver message queue sync\n");
    return result;
}

int32_t DumpDriverInfo()
{
    // Zeroed, so that fields a shorter reply does not fill are logged as zero.
    uint8_t info[kDriverInfoSize] = {};
    const int32_t result = sendCommand(kDriverInfoCommand, info, sizeof info);
    if (result != 0)
        return result;
    platform::SystemTime utc, local;
    // A start time that cannot be converted is logged as zeros, and the rest of the report still
    // appears.
    if (!platform::fileTimeToSystemTime(fieldAt<uint64_t>(info, 8), utc) ||
        !platform::systemTimeToLocalTime(utc, local))
        local = {};
    LogMessage(
        kGeneralInfo, "Mini-filter version %hu.%hu.%hu.%hu started at %04hu-%02hu-%02hu %02hu:%02hu:%02hu.%03hu\n",
        fieldAt<uint16_t>(info, 0), fieldAt<uint16_t>(info, 2), fieldAt<uint16_t>(info, 4), fieldAt<uint16_t>(info, 6),
        local.year, local.month, local.day, local.hour, local.minute, local.second, local.milliseconds);
    LogMessage(kGeneralInfo, "   %s during boot; previous shutdown was %s; %solder driver already loaded\n",
               info[16] ? "Started" : "Not started", info[17] ? "clean" : "dirty", info[18] ? "" : "no ");
    LogMessage(kGeneralInfo, "   %lu messages loaded from disk on startup\n", fieldAt<uint32_t>(info, 20));
    LogMessage(kGeneralInfo, "   %I64u messages vaulted\n", fieldAt<uint64_t>(info, 24));
    LogMessage(kGeneralInfo, "   %I64u messages sent from the vault\n", fieldAt<uint64_t>(info, 32));
    LogMessage(kGeneralInfo, "   Messages loaded on startup status: %hs\n", startupLoadStatusName(info[19]));
    LogMessage(kGeneralInfo, "   %lu files pending to be marked unreliable\n", fieldAt<uint32_t>(info, 40));
    return 0;
}

// Opens the file with attribute access only and sends it the control code. A code of 0 sends
// nothing and just tells whether the file can be opened.
uint32_t SendFileControl(const std::wstring& path, uint32_t controlCode)
{
    platform::HANDLE file =
        platform::createFileW(path, platform::SYNCHRONIZE | platform::FILE_READ_ATTRIBUTES,
                              platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE,
                              platform::OPEN_EXISTING, 0);
    if (file == platform::INVALID_HANDLE_VALUE)
        return platform::getLastError();
    uint32_t result = 0;
    if (controlCode != 0 && !platform::deviceIoControlFile(file, controlCode)) {
        // Taken before the log call and closeHandle, either of which could replace the last error.
        SystemError error;
        LogMessage(kDriverCommError, "Failed to send IOCTL to %s: %hs\n", path, error);
        result = static_cast<uint32_t>(error.code());
    }
    platform::closeHandle(file);
    return result;
}

uint64_t DriverGapCount() { return gapEdges.load(); }
uint64_t LastMessageTime() { return lastMessageTime.load(); }
uint64_t LastSyncNotificationTime() { return lastSyncNotificationTime.load(); }
platform::HANDLE ServiceThreadShutdownEvent() { return shutdownEvent(); }
int RunningServiceThreads() { return runningThreads.load(); }
uint64_t HandledMessageCount() { return handledMessages.load(); }

void ResetDriverPortForTesting()
{
    // Joins the threads first, so none can raise the times again after they are cleared. The gap
    // and message counts are not reset and carry on across tests.
    DisconnectFromDriver();
    shutdownRequested = false;
    lastMessageTime = 0;
    lastSyncNotificationTime = 0;
}

} // namespace ebr
