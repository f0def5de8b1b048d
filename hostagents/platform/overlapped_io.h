#pragma once
// Overlapped reads and writes on file handles, and the events they signal (CreateEventW, SetEvent, ResetEvent,
// WaitForSingleObject, GetOverlappedResult). Each operation runs on one of a few long-lived worker threads at the
// offset its OVERLAPPED record names; the call that starts it answers false with ERROR_IO_PENDING, and the record's
// event is set when it ends.
#include <cstdint>

#include "hostagents/platform/handle.h"

namespace platform {

constexpr uint32_t ERROR_IO_INCOMPLETE = 996;
constexpr uint32_t ERROR_IO_PENDING = 997;
constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFFu;
constexpr uint32_t INFINITE = 0xFFFFFFFFu;
// Internal of a record whose operation still runs.
constexpr uint64_t STATUS_PENDING_ = 0x103;

struct OVERLAPPED {
    uint64_t Internal = 0;     // STATUS_PENDING_ while the operation runs, then 0 or its Win32 error code
    uint64_t InternalHigh = 0; // bytes transferred
    uint32_t Offset = 0;
    uint32_t OffsetHigh = 0;
    HANDLE hEvent = nullptr;
};

// CreateEventW (unnamed): an event handle (an eventfd), closed with closeHandle; null with the last error set.
HANDLE createEventW(bool manualReset, bool initialState);
bool setEvent(HANDLE event);
bool resetEvent(HANDLE event);
// WAIT_OBJECT_0, WAIT_TIMEOUT_ (258) or WAIT_FAILED with the last error; an automatic-reset event is reset by the
// wait that sees it set.
uint32_t waitForSingleObject(HANDLE event, uint32_t milliseconds);

// ReadFile / WriteFile with an OVERLAPPED record: false with ERROR_IO_PENDING once the operation runs; a read
// that starts at or beyond the end of a regular file fails at once with ERROR_HANDLE_EOF. The buffer must stay
// valid, and the record in place, until getOverlappedResult has reported the operation. Fault points "ReadFile",
// "WriteFile".
bool readFileOverlapped(HANDLE file, void* buffer, uint32_t size, OVERLAPPED* overlapped);
bool writeFileOverlapped(HANDLE file, const void* buffer, uint32_t size, OVERLAPPED* overlapped);
// GetOverlappedResult: the bytes the operation moved; with wait, waits for its end, without it fails with
// ERROR_IO_INCOMPLETE while it runs. A failed operation fails here with its error; a read that found the end of the
// file fails with ERROR_HANDLE_EOF.
bool getOverlappedResult(HANDLE file, OVERLAPPED* overlapped, uint32_t* bytesTransferred, bool wait);

} // namespace platform
