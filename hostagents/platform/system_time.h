#pragma once
// The current time as Windows code asks for it (GetSystemTimeAsFileTime, GetLocalTime), read from the process's
// clock (clock.h) so that a test clock governs it, and GetCurrentThreadId.
#include "hostagents/platform/time_zone.h"

#include <cstdint>

namespace platform {

// 100-nanosecond intervals since 1601-01-01 UTC.
uint64_t getSystemTimeAsFileTime();
// The local calendar time, milliseconds included (UTC's fields when the zone cannot be applied).
SystemTime getLocalTime();
// The kernel's id of the calling thread.
uint32_t getCurrentThreadId();

} // namespace platform
