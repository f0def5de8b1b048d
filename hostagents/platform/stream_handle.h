#pragma once
// The Windows file handle behind an open C stream (_get_osfhandle of _fileno), and GetFileSizeEx on a handle, for
// callers that keep files as streams and read or measure them through their handles.
#include "hostagents/platform/handle.h"

#include <cstdint>
#include <cstdio>

namespace platform {

// The handle of the stream's file; INVALID_HANDLE_VALUE for a null stream. The stream keeps owning the handle:
// close the stream, never the handle.
HANDLE streamHandle(std::FILE* stream);

// GetFileSizeEx: the size of the file the handle names (64-bit); false with the last error set (ERROR_INVALID_HANDLE
// for the null or invalid handle or a closed descriptor). Fault point "GetFileSizeEx".
bool getFileSizeEx(HANDLE file, uint64_t& size);

} // namespace platform
