#include "hostagents/platform/overlapped_io.h"

#include "hostagents/platform/call_failure.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/io_worker_pool.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/named_streams.h"
#include "hostagents/platform/volume_write_hold.h"
#include "hostagents/platform/win32_errors.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Events are eventfds; whether one resets itself on a wait is kept beside it.
std::mutex gEventsLock;
std::map<int, bool> gAutoReset;

// One operation between its start and its report. Its worker fills the record and sets the event first, and only
// then says it has let go, so that a caller who saw the event may at once reuse the record and close the event.
struct Operation {
    bool write = false;
    uint32_t size = 0;
    std::atomic<bool> done{false}; // the record's fields are final
    std::mutex lock;
    std::condition_variable released;
    bool workerDone = false; // the worker touches neither the record nor the event any more
};

// The record's fields for a transfer that moved n bytes or failed with err.
// error: the Win32 code of a failed transfer (n < 0).
void report(OVERLAPPED* overlapped, const Operation& op, int64_t n, uint32_t error)
{
    overlapped->InternalHigh = n > 0 ? static_cast<uint64_t>(n) : 0;
    bool endOfFile = !op.write && n == 0 && op.size > 0;
    overlapped->Internal = n < 0 ? error : endOfFile ? ERROR_HANDLE_EOF : 0;
}

// The operations started and not yet reported, by their records.
std::mutex gOperationsLock;
std::map<OVERLAPPED*, std::unique_ptr<Operation>> gOperations;

// Whether the descriptor is one of the events made here (a closed event's number may have been reused by a file).
bool isEvent(int fd)
{
    char link[64] = {};
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(self.c_str(), link, sizeof link - 1);
    if (n <= 0 || std::string(link, static_cast<size_t>(n)) != "anon_inode:[eventfd]")
        return false;
    std::lock_guard<std::mutex> hold(gEventsLock);
    return gAutoReset.count(fd) != 0;
}

void drain(int fd)
{
    uint64_t count;
    while (::read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {}
}

bool start(HANDLE file, void* buffer, uint32_t size, OVERLAPPED* overlapped, bool write)
{
    int fd = fdFromHandle(file);
    if (fd < 0 || overlapped == nullptr)
        return failWithCode(fd < 0 ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    if (auto fault = injectedFault(write ? "WriteFile" : "ReadFile"))
        return failWithCode(*fault);
    if (write)
        waitWhileWritesHeld(fd);
    const bool stream = write && isNamedStream(fd);
    if (stream && !namedStreamTakes(fd, static_cast<uint64_t>(overlapped->OffsetHigh) << 32 | overlapped->Offset, size))
        return false;
    {
        std::lock_guard<std::mutex> hold(gOperationsLock);
        if (gOperations.count(overlapped))
            return failWithCode(ERROR_INVALID_PARAMETER); // the record still carries an operation
    }
    off_t offset = static_cast<off_t>(static_cast<uint64_t>(overlapped->OffsetHigh) << 32 | overlapped->Offset);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return failWithErrno();
    if (!write && S_ISREG(st.st_mode) && offset >= st.st_size)
        return failWithCode(ERROR_HANDLE_EOF);
    HANDLE event = overlapped->hEvent;
    if (event && !resetEvent(event))
        return false;
    overlapped->Internal = STATUS_PENDING_;
    overlapped->InternalHigh = 0;
    auto operation = std::make_unique<Operation>();
    Operation* op = operation.get();
    op->write = write;
    op->size = size;
    const bool queued = IoWorkerPool::instance().run([=] {
        ssize_t n;
        do {
            n = write ? ::pwrite(fd, buffer, size, offset) : ::pread(fd, buffer, size, offset);
        } while (n < 0 && errno == EINTR);
        uint32_t error = n < 0 ? win32FromErrno(errno) : 0;
        // A stream's bytes are stored before its write is done (named_streams.h).
        if (n >= 0 && stream && !storeNamedStream(fd)) {
            n = -1;
            error = getLastError();
        }
        report(overlapped, *op, n, error);
        op->done = true;
        if (event)
            setEvent(event);
        std::lock_guard<std::mutex> let(op->lock);
        op->workerDone = true;
        op->released.notify_all();
    });
    if (!queued) {
        // Nothing runs the transfer: the call fails, and so does a later look at its record.
        overlapped->Internal = getLastError();
        return false;
    }
    // The transfer may already have ended: the operation stays whole until its report.
    std::lock_guard<std::mutex> hold(gOperationsLock);
    gOperations.emplace(overlapped, std::move(operation));
    return failWithCode(ERROR_IO_PENDING);
}

} // namespace

HANDLE createEventW(bool manualReset, bool initialState)
{
    int fd = ::eventfd(initialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(gEventsLock);
    gAutoReset[fd] = !manualReset;
    return handleFromFd(fd);
}

bool setEvent(HANDLE event)
{
    int fd = fdFromHandle(event);
    if (fd < 0 || !isEvent(fd))
        return failWithCode(ERROR_INVALID_HANDLE);
    uint64_t one = 1;
    if (::write(fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one))
        return failWithErrno();
    return true;
}

bool resetEvent(HANDLE event)
{
    int fd = fdFromHandle(event);
    if (fd < 0 || !isEvent(fd))
        return failWithCode(ERROR_INVALID_HANDLE);
    drain(fd);
    return true;
}

uint32_t waitForSingleObject(HANDLE event, uint32_t milliseconds)
{
    int fd = fdFromHandle(event);
    bool autoReset;
    if (fd < 0 || !isEvent(fd)) {
        setLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    {
        std::lock_guard<std::mutex> hold(gEventsLock);
        auto found = fd < 0 ? gAutoReset.end() : gAutoReset.find(fd);
        if (found == gAutoReset.end()) {
            setLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        autoReset = found->second;
    }
    struct pollfd wanted {
        fd, POLLIN, 0
    };
    int timeout = milliseconds == INFINITE ? -1 : static_cast<int>(std::min<uint32_t>(milliseconds, INT32_MAX));
    int n;
    do {
        n = ::poll(&wanted, 1, timeout);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        setLastErrorFromErrno(errno);
        return WAIT_FAILED;
    }
    if (n == 0)
        return WAIT_TIMEOUT_;
    if (autoReset)
        drain(fd);
    return WAIT_OBJECT_0;
}

bool readFileOverlapped(HANDLE file, void* buffer, uint32_t size, OVERLAPPED* overlapped)
{
    return start(file, buffer, size, overlapped, false);
}

bool writeFileOverlapped(HANDLE file, const void* buffer, uint32_t size, OVERLAPPED* overlapped)
{
    return start(file, const_cast<void*>(buffer), size, overlapped, true);
}

bool getOverlappedResult(HANDLE file, OVERLAPPED* overlapped, uint32_t* bytesTransferred, bool wait)
{
    if (bytesTransferred)
        *bytesTransferred = 0;
    if (fdFromHandle(file) < 0 || overlapped == nullptr)
        return failWithCode(overlapped == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    std::unique_ptr<Operation> operation;
    {
        std::lock_guard<std::mutex> hold(gOperationsLock);
        auto found = gOperations.find(overlapped);
        if (found != gOperations.end()) {
            if (!wait && !found->second->done)
                return failWithCode(ERROR_IO_INCOMPLETE);
            operation = std::move(found->second);
            gOperations.erase(found);
        }
    }
    if (operation) {
        std::unique_lock<std::mutex> hold(operation->lock);
        operation->released.wait(hold, [&] { return operation->workerDone; });
    }
    if (bytesTransferred)
        *bytesTransferred = static_cast<uint32_t>(overlapped->InternalHigh);
    if (overlapped->Internal != 0)
        return failWithCode(static_cast<uint32_t>(overlapped->Internal));
    return true;
}

} // namespace platform
