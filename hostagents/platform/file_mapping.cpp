/*
 * Emulates Win32 file mappings on Linux, where a mapping handle is simply a second descriptor on
 * the file. Creating one checks protection and size and may grow the file; mapping a view then
 * calls mmap on that descriptor and records the view's start and length in a mutex-guarded table.
 * Flushing and unmapping get only an address, so they take the length from that table and refuse
 * addresses it does not cover. Failures set the last error, and an injected fault can stand in for
 * creating, mapping or flushing.
 */
#include "hostagents/platform/file_mapping.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// The views this process mapped, by start address, with their lengths: munmap and msync need them.
std::mutex mappedViewsMutex;
// Callers must hold mappedViewsMutex for as long as they use the returned table or an iterator
// into it.
std::map<uintptr_t, uint64_t>& mappedViews()
{
    static std::map<uintptr_t, uint64_t> table;
    return table;
}

// Write-only descriptors do not count: mmap needs read access even for a writable shared view.
bool mappingFdWritable(int fd)
{
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) == O_RDWR;
}

} // namespace

HANDLE createFileMappingW(HANDLE file, uint32_t protect, uint64_t maximumSize)
{
    if (auto fault = injectedFault("CreateFileMappingW")) {
        setLastError(*fault);
        return nullptr;
    }
    int fd = fdFromHandle(file);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        setLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (protect != PAGE_READONLY && protect != PAGE_READWRITE) {
        setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // A maximum of 0 means the file's current size, so an empty file leaves nothing to map.
    if (maximumSize == 0 && size == 0) {
        setLastError(ERROR_FILE_INVALID);
        return nullptr;
    }
    int mappingFd = -1;
    if (protect == PAGE_READWRITE) {
        if (!mappingFdWritable(fd)) {
            setLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        if (maximumSize > size && ::ftruncate(fd, static_cast<off_t>(maximumSize)) != 0) {
            setLastErrorFromErrno(errno);
            return nullptr;
        }
        // The duplicate keeps the mapping usable after the caller closes the file handle.
        mappingFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    } else {
        if (maximumSize > size) {
            setLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        // A read-only mapping of a file opened for writing must not be able to write it.
        mappingFd = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (mappingFd < 0) {
        setLastErrorFromErrno(errno);
        return nullptr;
    }
    return handleFromFd(mappingFd);
}

void* mapViewOfFile(HANDLE mapping, uint32_t access, uint64_t offset, uint64_t bytes)
{
    if (auto fault = injectedFault("MapViewOfFile")) {
        setLastError(*fault);
        return nullptr;
    }
    int fd = fdFromHandle(mapping);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        setLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (offset % kAllocationGranularity != 0) {
        setLastError(ERROR_MAPPED_ALIGNMENT);
        return nullptr;
    }
    const bool write = (access & FILE_MAP_WRITE) != 0;
    if (write && !mappingFdWritable(fd)) {
        setLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Testing offset > size first keeps size - offset from wrapping below zero in the later
    // comparison.
    if (offset > size || (bytes == 0 && offset == size) || (bytes != 0 && bytes > size - offset)) {
        setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const uint64_t length = bytes == 0 ? size - offset : bytes;
    void* view = ::mmap(nullptr, length, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd,
                        static_cast<off_t>(offset));
    if (view == MAP_FAILED) {
        setLastErrorFromErrno(errno);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mappedViewsMutex);
    mappedViews()[reinterpret_cast<uintptr_t>(view)] = length;
    return view;
}

bool flushViewOfFile(const void* address, uint64_t bytes)
{
    if (auto fault = injectedFault("FlushViewOfFile"))
        return failWith(*fault);
    const uintptr_t at = reinterpret_cast<uintptr_t>(address);
    uintptr_t start = 0;
    uint64_t length = 0;
    {
        std::lock_guard<std::mutex> lock(mappedViewsMutex);
        // Finds the view containing the address: with one at 0x10000 of length 0x3000, 0x11000
        // steps back to it and passes, while 0x13000 is just past its end and fails.
        auto it = mappedViews().upper_bound(at);
        if (it == mappedViews().begin())
            return failWith(ERROR_INVALID_ADDRESS);
        --it;
        if (at >= it->first + it->second)
            return failWith(ERROR_INVALID_ADDRESS);
        start = it->first;
        length = it->second;
    }
    // Zero or too many bytes means up to the view's end; comparing with what remains avoids
    // overflowing at + bytes.
    const uint64_t end = bytes == 0 || bytes > start + length - at ? start + length : at + bytes;
    const uintptr_t pageSize = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // msync wants a page-aligned start. With 4096-byte pages, flushing 0x20 bytes at 0x11010 syncs
    // 0x30 bytes from 0x11000.
    const uintptr_t first = at & ~(pageSize - 1);
    if (::msync(reinterpret_cast<void*>(first), end - first, MS_SYNC) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool unmapViewOfFile(const void* address)
{
    uint64_t length = 0;
    {
        std::lock_guard<std::mutex> lock(mappedViewsMutex);
        // Only the exact start of a view matches here, unlike in flushViewOfFile.
        auto it = mappedViews().find(reinterpret_cast<uintptr_t>(address));
        if (it == mappedViews().end())
            return failWith(ERROR_INVALID_ADDRESS);
        length = it->second;
        // Erased before munmap: once unmapped, the address may go to another thread's new view,
        // whose entry a later erase would remove.
        mappedViews().erase(it);
    }
    if (::munmap(const_cast<void*>(address), length) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

} // namespace platform
