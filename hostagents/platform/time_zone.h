#pragma once
// The time-zone and calendar calls of Windows (FileTimeToSystemTime, GetTimeZoneInformation,
// SystemTimeToTzSpecificLocalTime) over the C library's zone rules (TZ).
#include <cstdint>

namespace platform {

struct SystemTime {
    uint16_t year = 0;
    uint16_t month = 0; // 1-12
    uint16_t dayOfWeek = 0;
    uint16_t day = 0;
    uint16_t hour = 0;
    uint16_t minute = 0;
    uint16_t second = 0;
    uint16_t milliseconds = 0;
};

// 100-nanosecond intervals since 1601-01-01 UTC to calendar fields; false (ERROR_INVALID_PARAMETER) for values
// Windows rejects (the top bit set).
bool fileTimeToSystemTime(uint64_t fileTime, SystemTime& out);

// The zone's standard bias in minutes (UTC minus local standard time); false when the zone cannot be read.
bool getTimeZoneStandardBias(int32_t& biasMinutes);

// Whether daylight saving time is in force in the current zone at that moment (localtime's tm_isdst above 0).
bool isDaylightTimeAt(int64_t unixSeconds);

// UTC calendar fields to the local time of the current zone, daylight saving included.
bool systemTimeToLocalTime(const SystemTime& utc, SystemTime& local);

// Local calendar fields of the current zone to seconds since 1970 UTC; the zone's rules say whether daylight
// saving time was in force then. False (ERROR_INVALID_PARAMETER) for fields out of range or a time before 1970.
bool localTimeToUnixSeconds(const SystemTime& local, int64_t& unixSeconds);

} // namespace platform
