#pragma once
// Unix times (seconds and nanoseconds since 1970, possibly negative) as file times (100 ns since 1601) and back.
// A file written in 1965 keeps 1965 both ways; only what a file time cannot say is held at its ends: a time before
// 1601 reads as 0, one past the last file time as the last.
#include <cstdint>
#include <ctime>
#include <sys/stat.h>

namespace platform {

constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;
constexpr uint64_t kFileTimeOf1970 = static_cast<uint64_t>(kSecondsFrom1601To1970) * 10000000ull;
constexpr uint64_t kLatestFileTime = UINT64_MAX;

inline uint64_t fileTimeOfUnixTime(int64_t seconds, uint32_t nanoseconds)
{
    if (seconds < -kSecondsFrom1601To1970)
        return 0;
    // Unsigned, as the sum of the latest Unix time and the offset passes the signed range.
    const uint64_t secondsFrom1601 = static_cast<uint64_t>(seconds) + static_cast<uint64_t>(kSecondsFrom1601To1970);
    if (secondsFrom1601 > (kLatestFileTime - nanoseconds / 100) / 10000000ull)
        return kLatestFileTime;
    return secondsFrom1601 * 10000000ull + nanoseconds / 100;
}

inline uint64_t fileTimeOfStatx(const struct statx_timestamp& t)
{
    return fileTimeOfUnixTime(t.tv_sec, t.tv_nsec);
}

// The nanoseconds of a time before 1970 count forward from its second, as the kernel takes them.
inline struct timespec timespecOfFileTime(uint64_t fileTime)
{
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(static_cast<int64_t>(fileTime / 10000000ull) - kSecondsFrom1601To1970);
    ts.tv_nsec = static_cast<long>((fileTime % 10000000ull) * 100);
    return ts;
}

} // namespace platform
