/*
 * Translates Windows page protections to mprotect flags and back. virtualProtect validates its
 * arguments, reads the current protection from the process's memory map, and only then changes the
 * pages, because the change overwrites the old value. No protection is remembered between calls;
 * each query reads the map again.
 */
#include "hostagents/platform/memory_protection.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr uint32_t kErrorInvalidAddress = 487; // ERROR_INVALID_ADDRESS

int posixFromProtect(uint32_t protect, bool& known)
{
    // PROT_NONE is both the answer for PAGE_NOACCESS and the filler for an unknown value, so only
    // this flag tells them apart. Bare values alone match: 0x104, PAGE_READWRITE with the guard
    // bit, is unknown.
    known = true;
    switch (protect) {
    case PAGE_NOACCESS: return PROT_NONE;
    case PAGE_READONLY: return PROT_READ;
    case PAGE_READWRITE: return PROT_READ | PROT_WRITE;
    case PAGE_EXECUTE: return PROT_EXEC;
    case PAGE_EXECUTE_READ: return PROT_READ | PROT_EXEC;
    case PAGE_EXECUTE_READWRITE: return PROT_READ | PROT_WRITE | PROT_EXEC;
    default: known = false; return PROT_NONE;
    }
}

uint32_t protectFromPermissions(const char* perms)
{
    // Windows has no write-only protection, so "-w-" becomes PAGE_READWRITE and "-wx"
    // PAGE_EXECUTE_READWRITE.
    bool r = perms[0] == 'r', w = perms[1] == 'w', x = perms[2] == 'x';
    if (x)
        return w ? PAGE_EXECUTE_READWRITE : (r ? PAGE_EXECUTE_READ : PAGE_EXECUTE);
    if (w)
        return PAGE_READWRITE;
    return r ? PAGE_READONLY : PAGE_NOACCESS;
}

// Reads the map with plain descriptors: this runs while the C runtime's stream functions are being patched.
bool lookUpMapping(uintptr_t address, uint32_t& protect)
{
    int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Works as a sliding window: each round tops it up, parses the first line and moves the rest
    // to the front. One byte stays free for the terminator that strchr needs.
    char buffer[8192];
    size_t filled = 0;
    bool found = false;
    bool eof = false;
    while (!found) {
        if (!eof && filled < sizeof(buffer) - 1) {
            ssize_t n = ::read(fd, buffer + filled, sizeof(buffer) - 1 - filled);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                eof = true;
            else
                filled += static_cast<size_t>(n);
        }
        buffer[filled] = '\0';
        char* newline = std::strchr(buffer, '\n');
        if (!newline) {
            if (eof || filled == sizeof(buffer) - 1)
                break; // the end, or a line longer than any the kernel writes
            continue;
        }
        *newline = '\0';
        char* end = nullptr;
        unsigned long long start = std::strtoull(buffer, &end, 16);
        if (end && *end == '-') {
            unsigned long long stop = std::strtoull(end + 1, &end, 16);
            // The end is exclusive. For "7f10a000-7f10c000 r-xp", address 0x7f10bfff matches and
            // 0x7f10c000 does not; end + 1 then points at "r-xp", giving PAGE_EXECUTE_READ. The
            // length check covers the three characters read there.
            if (end && *end == ' ' && address >= start && address < stop && std::strlen(end + 1) >= 3) {
                protect = protectFromPermissions(end + 1);
                found = true;
            }
        }
        size_t consumed = static_cast<size_t>(newline - buffer) + 1;
        std::memmove(buffer, newline + 1, filled - consumed);
        filled -= consumed;
    }
    ::close(fd);
    return found;
}

} // namespace

bool queryProtection(const void* address, uint32_t& protect)
{
    if (!lookUpMapping(reinterpret_cast<uintptr_t>(address), protect)) {
        setLastError(kErrorInvalidAddress);
        return false;
    }
    return true;
}

bool virtualProtect(void* address, size_t size, uint32_t newProtect, uint32_t* oldProtect)
{
    if (auto code = injectedFault("VirtualProtect")) {
        setLastError(*code);
        return false;
    }
    bool known = false;
    int prot = posixFromProtect(newProtect, known);
    // Size 0 at a page boundary would give mprotect an empty range, which succeeds without
    // changing anything.
    if (!known || size == 0) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    uint32_t previous = 0;
    if (!queryProtection(address, previous))
        return false;
    const uintptr_t pageSize = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // mprotect needs a page-aligned start. With 4096-byte pages, address 0x5ff0 and size 0x20 give
    // first 0x5000 and last 0x7000: two pages for 32 bytes.
    uintptr_t first = reinterpret_cast<uintptr_t>(address) & ~(pageSize - 1);
    uintptr_t last = (reinterpret_cast<uintptr_t>(address) + size + pageSize - 1) & ~(pageSize - 1);
    if (::mprotect(reinterpret_cast<void*>(first), last - first, prot) != 0) {
        // mprotect reports a gap in the range as ENOMEM, which would otherwise read as a shortage
        // of memory. Pages before the gap may have changed already.
        setLastError(errno == ENOMEM ? kErrorInvalidAddress : win32FromErrno(errno));
        return false;
    }
    if (oldProtect)
        *oldProtect = previous;
    return true;
}

} // namespace platform
