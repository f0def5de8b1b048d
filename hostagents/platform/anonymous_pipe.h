#pragma once
// CreatePipe: an anonymous pipe as two handles, for readFile and writeFile. A write after the read end is closed
// fails with ERROR_BROKEN_PIPE (it never ends the process); a read after the write end is closed and the pipe
// drained gives 0 bytes.
#include <cstdint>

#include "hostagents/platform/handle.h"

namespace platform {

// size is the pipe's buffer in bytes (0: the system's default). Fault point "CreatePipe".
bool createPipe(HANDLE* readEnd, HANDLE* writeEnd, uint32_t size);

} // namespace platform
