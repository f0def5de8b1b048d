#pragma once
// For the layer's own calls that fail by returning false: set the thread's last error (a code, or errno's) and
// return false.
#include <cerrno>
#include <cstdint>

#include "hostagents/platform/last_error.h"

namespace platform {

inline bool failWithCode(uint32_t code)
{
    setLastError(code);
    return false;
}

inline bool failWithErrno()
{
    setLastErrorFromErrno(errno);
    return false;
}

} // namespace platform
