#pragma once
// Writing a whole buffer to a descriptor, past short writes and interruptions.
#include <cerrno>
#include <cstddef>
#include <unistd.h>

namespace platform {

// False when a write failed (errno says why) or wrote nothing.
inline bool writeAll(int fd, const void* data, size_t size)
{
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, next, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        next += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

} // namespace platform
