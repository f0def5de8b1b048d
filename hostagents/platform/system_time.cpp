/*
 * Builds the local calendar time from the same count of 100 ns steps that getSystemTimeAsFileTime
 * derives from the clock; the thread id comes straight from the kernel.
 */
#include "hostagents/platform/system_time.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/last_error.h"

#include <chrono>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {
constexpr uint64_t kSystemTimeEpochDifference = 116444736000000000ull; // 1601 to 1970 in 100 ns
}

uint64_t getSystemTimeAsFileTime()
{
    const auto since1970 =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock().now().time_since_epoch()).count();
    // A clock at 1590969787 s after 1970 gives 15909697870000000 + 116444736000000000 =
    // 132354433870000000.
    return static_cast<uint64_t>(since1970 / 100) + kSystemTimeEpochDifference;
}

SystemTime getLocalTime()
{
    ErrorPreserver keep;
    SystemTime utc;
    fileTimeToSystemTime(getSystemTimeAsFileTime(), utc);
    SystemTime local = utc;
    if (!systemTimeToLocalTime(utc, local))
        return utc;
    return local;
}

uint32_t getCurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

} // namespace platform
