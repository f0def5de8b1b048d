/*
 * The program's stream-opening functions forward to the C library's own, found through dlsym. One
 * atomic flag, set after all five have been found, decides whether they also make the stream
 * close-on-exec. Opens and reopens first try a mode with "e" added and fall back on fcntl once the
 * stream is open; fdopen always takes the fcntl way, as its descriptor exists already.
 */
#include "hostagents/platform/crt_file_streams.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>

namespace platform {
namespace {

// The C library scans the characters after the first one up to index 6 for its flag letters.
constexpr size_t kLastFlagIndex = 6;
// The replacements copy the mode into a buffer of this size on their own stack.
constexpr size_t kModeBufferSize = 64;

// Stored with release and loaded with acquire, so a thread that sees true also sees what was done
// before the switch.
std::atomic<bool> closeOnExecEnabled{false};

using FopenFunction = FILE* (*)(const char*, const char*);
using FreopenFunction = FILE* (*)(const char*, const char*, FILE*);
using FdopenFunction = FILE* (*)(int, const char*);

template <typename Function>
Function nextDefinition(const char* name)
{
    // RTLD_NEXT searches behind the object that holds this code; a plain lookup could find the
    // program's own definition, which would then call itself without end.
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// Each C library function is looked up once, on its first use; before that the program may already open files.
FopenFunction realFopen()
{
    static FopenFunction f = nextDefinition<FopenFunction>("fopen");
    return f;
}
FopenFunction realFopen64()
{
    static FopenFunction f = nextDefinition<FopenFunction>("fopen64");
    return f;
}
FreopenFunction realFreopen()
{
    static FreopenFunction f = nextDefinition<FreopenFunction>("freopen");
    return f;
}
FreopenFunction realFreopen64()
{
    static FreopenFunction f = nextDefinition<FreopenFunction>("freopen64");
    return f;
}
FdopenFunction realFdopen()
{
    static FdopenFunction f = nextDefinition<FdopenFunction>("fdopen");
    return f;
}

void setCloseOnExec(FILE* stream)
{
    if (!stream)
        return;
    // fileno and fcntl may change errno, and the caller should find it as the open left it.
    int saved = errno;
    int fd = ::fileno(stream);
    // Descriptors 0 to 2 stay inheritable, as children use them as their standard streams.
    if (fd > 2) {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0)
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    errno = saved;
}

FILE* openStream(FopenFunction real, const char* path, const char* mode)
{
    if (!real) {
        errno = ENOSYS;
        return nullptr;
    }
    if (!closeOnExecEnabled.load(std::memory_order_acquire) || !mode)
        return real(path, mode);
    char buffer[kModeBufferSize];
    const char* patched = closeOnExecMode(mode, buffer, sizeof(buffer));
    // Here the open itself sets the flag, so there is no moment in which another thread's fork and
    // exec could pass the descriptor on.
    if (patched)
        return real(path, patched);
    FILE* stream = real(path, mode);
    setCloseOnExec(stream);
    return stream;
}

FILE* reopenStream(FreopenFunction real, const char* path, const char* mode, FILE* stream)
{
    if (!real) {
        errno = ENOSYS;
        return nullptr;
    }
    // The standard streams keep being inherited: children are given them on purpose.
    bool standard = stream == stdin || stream == stdout || stream == stderr;
    if (standard || !closeOnExecEnabled.load(std::memory_order_acquire) || !mode)
        return real(path, mode, stream);
    char buffer[kModeBufferSize];
    const char* patched = closeOnExecMode(mode, buffer, sizeof(buffer));
    if (patched)
        return real(path, patched, stream);
    FILE* result = real(path, mode, stream);
    setCloseOnExec(result);
    return result;
}

} // namespace

// Splits the mode at its first comma and puts "e" there: "rb,ccs=UTF-8" has its comma at index 2
// and becomes "rbe,ccs=UTF-8". A null or empty mode comes back as it is, for the C library to
// judge.
const char* closeOnExecMode(const char* mode, char* buffer, size_t size)
{
    if (!mode || !*mode)
        return mode;
    size_t flagsEnd = std::strcspn(mode, ",");
    // The search skips the first character, which is the open type and no flag. A mode that starts
    // with a comma has no flags part, and the check keeps the length from wrapping below zero.
    if (std::memchr(mode + 1, 'e', flagsEnd > 0 ? flagsEnd - 1 : 0))
        return mode;
    size_t length = std::strlen(mode);
    // "e" would land at index flagsEnd, so 6 is the last place where it is still read. The 2
    // stands for "e" and the terminator: the 12 characters of "rb,ccs=UTF-8" need 14 bytes.
    if (flagsEnd > kLastFlagIndex || length + 2 > size)
        return nullptr;
    std::memcpy(buffer, mode, flagsEnd);
    buffer[flagsEnd] = 'e';
    // The + 1 takes the terminator along.
    std::memcpy(buffer + flagsEnd + 1, mode + flagsEnd, length - flagsEnd + 1);
    return buffer;
}

int closeCrtStreamsOnExec()
{
    // These calls also do the lookups now; if one fails, the flag stays off and calls go on
    // passing through unchanged.
    if (!realFopen() || !realFopen64() || !realFreopen() || !realFreopen64() || !realFdopen())
        return 1;
    closeOnExecEnabled.store(true, std::memory_order_release);
    return 0;
}

bool crtStreamsCloseOnExec() { return closeOnExecEnabled.load(std::memory_order_acquire); }

} // namespace platform

// The program's own definitions of the C library's stream-opening functions (see the header).
extern "C" {

FILE* fopen(const char* path, const char* mode) { return platform::openStream(platform::realFopen(), path, mode); }

FILE* fopen64(const char* path, const char* mode) { return platform::openStream(platform::realFopen64(), path, mode); }

FILE* freopen(const char* path, const char* mode, FILE* stream)
{
    return platform::reopenStream(platform::realFreopen(), path, mode, stream);
}

FILE* freopen64(const char* path, const char* mode, FILE* stream)
{
    return platform::reopenStream(platform::realFreopen64(), path, mode, stream);
}

FILE* fdopen(int fd, const char* mode)
{
    platform::FdopenFunction real = platform::realFdopen();
    if (!real) {
        errno = ENOSYS;
        return nullptr;
    }
    FILE* stream = real(fd, mode);
    if (platform::closeOnExecEnabled.load(std::memory_order_acquire))
        platform::setCloseOnExec(stream);
    return stream;
}

} // extern "C"
