#pragma once
// SetHandleInformation / GetHandleInformation on descriptors (files and sockets): the inherit flag is the opposite
// of close-on-exec.
#include <cstdint>

namespace platform {

constexpr uint32_t HANDLE_FLAG_INHERIT = 0x1;

// Sets the flags of mask to their values in flags. False with the last error set (ERROR_INVALID_HANDLE for a
// descriptor that is not open). Fault name "SetHandleInformation".
bool setHandleInformation(int handle, uint32_t mask, uint32_t flags);
bool getHandleInformation(int handle, uint32_t& flags);

// Not a Windows call: the next connection on a listening socket, never inheritable (WSA_FLAG_NO_HANDLE_INHERIT):
// a child started by another thread meanwhile must not hold it, as it could if the flag were set after accepting.
// -1 with errno as accept leaves it.
int acceptNotInherited(int listener);

} // namespace platform
