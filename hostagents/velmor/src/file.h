#pragma once
// The copy engine's handle on one file, directory or device: opened with a small vocabulary of access types,
// creation dispositions and flags; works through a refused opening by clearing a read-only attribute or by taking
// ownership for the length of the open; positions, reads and writes (timed), overlapped reads and writes, and
// sizing with a valid-data length. Throws carry the source "src\File".
#include <cstdint>
#include <string>

#include "hostagents/platform/handle.h"
#include "hostagents/platform/overlapped_io.h"
#include "hostagents/velmor/src/op_timer.h"

namespace platform {
struct DescriptorStatx;
}

using HANDLE = platform::HANDLE;

// One overlapped operation in flight at most, with the event it signals.
class AsyncIo {
public:
    AsyncIo();
    // Waits for an operation still in flight, so that it never writes into a buffer or record that has gone.
    ~AsyncIo();
    AsyncIo(const AsyncIo&) = delete;
    AsyncIo& operator=(const AsyncIo&) = delete;

    // Waits for the operation in flight and stores the bytes it moved (0 when nothing was pending).
    bool wait();

    uint32_t bytesTransferred = 0;
    HANDLE pendingHandle = nullptr;
    platform::OVERLAPPED overlapped;
};

class File {
public:
    // Access types.
    static constexpr uint32_t kRead = 0;
    static constexpr uint32_t kWrite = 1;
    static constexpr uint32_t kCreateDirectory = 2;
    // Creation dispositions.
    static constexpr uint32_t kOpenExisting = 0;
    static constexpr uint32_t kCreateNew = 1;
    static constexpr uint32_t kOpenAlways = 2;
    static constexpr uint32_t kCreateAlways = 3;
    // Flag bits.
    static constexpr uint32_t kUnbuffered = 1;
    static constexpr uint32_t kFollowReparsePoints = 2;
    static constexpr uint32_t kMetadataOnly = 4;
    static constexpr uint32_t kOverlapped = 8;
    // The entry itself with no access to it at all (a named pipe, socket or device): its metadata can be read and
    // set through the handle, while the entry is never opened as what it is.
    static constexpr uint32_t kQueryOnly = 16;
    // Opened for its metadata, or to be compared and read only if it changed: the kernel is told nothing of how it
    // will be read, so that it asks the disk for no data ahead.
    static constexpr uint32_t kNoReadAhead = 32;

    explicit File(std::wstring path) : path_(std::move(path)) {}
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Never throws: false with the system's last error. True at once when the file is open already. opened: the
    // status this open read of the file (none when it read none that still holds, or the file was open already).
    bool open(uint32_t type, uint32_t disposition, uint32_t flags, OpTimer& timer,
              platform::DescriptorStatx* opened = nullptr);
    bool open(uint32_t type, uint32_t disposition, uint32_t flags);
    // Opens a closed file again as it was last opened (existing, untimed). <2> "reopen" when it is open.
    bool reopen();
    void close();

    // From the beginning; all bits set means the end. <2> "SetFilePointerEx(BEGIN,<distance>)".
    void seek(uint64_t offset);
    // <2> "SetFilePointerEx(CURRENT,<count>)" / "SetFilePointerEx(CURRENT,-<count>)".
    void seekRelative(uint64_t count);
    // Moves to the end and answers where that is. <2> "SetFilePointerEx(END,0)".
    uint64_t seekToEnd();
    void seekBack(uint64_t count);
    // The length (throws as setFileSize does) and, when asked, the valid-data length too (a refusal is logged).
    void setSizeAndValidData(uint64_t size, bool alsoValidData);

    bool read(void* buffer, uint32_t count, uint32_t* bytesRead, OpTimer& timer);
    // A write that moves fewer bytes than asked fails with ERROR_PARTIAL_COPY.
    bool write(const void* buffer, uint32_t count, OpTimer& timer);
    // The same at an offset, leaving the file pointer where it was: the content copies know where each piece goes,
    // and a seek before each would cost a call a piece.
    bool readAt(void* buffer, uint32_t count, uint64_t offset, uint32_t* bytesRead, OpTimer& timer);
    bool writeAt(const void* buffer, uint32_t count, uint64_t offset, OpTimer& timer);
    // Started (or, for a read, at the end of the file with nothing pending): true; anything else false.
    bool readAsync(void* buffer, uint32_t count, uint64_t offset, AsyncIo& io);
    bool writeAsync(const void* buffer, uint32_t count, uint64_t offset, AsyncIo& io);

    bool isOpen() const;
    HANDLE handle() const { return handle_; }
    const std::wstring& path() const { return path_; }
    uint32_t type() const { return type_; }
    uint32_t disposition() const { return disposition_; }
    uint32_t flags() const { return flags_; }

private:
    std::wstring path_;
    HANDLE handle_ = nullptr;
    uint32_t type_ = 0;
    uint32_t disposition_ = 0;
    uint32_t flags_ = 0;
};
