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

} // namespace platform
