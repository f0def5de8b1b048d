#pragma once
// Windows handles. A handle to a file or device is its file descriptor plus one, so that the null handle and
// INVALID_HANDLE_VALUE both stay distinct from every descriptor.
#include <cstdint>

namespace platform {

using HANDLE = void*;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

inline HANDLE handleFromFd(int fd)
{
    return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd) + 1);
}
inline int fdFromHandle(HANDLE handle)
{
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return -1;
    return static_cast<int>(reinterpret_cast<intptr_t>(handle) - 1);
}

// CloseHandle: false with ERROR_INVALID_HANDLE for the null or invalid handle or a descriptor that is not open.
bool closeHandle(HANDLE handle);

} // namespace platform
