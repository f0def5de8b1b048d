/*
 * Turns Windows-style times into calendar fields by way of time_t and the C library, and answers
 * questions about the current zone. Both conversions end in fromTm, which shifts the C library's
 * field bases to the Windows ones. The calls that stand for a Windows function ask for an injected
 * fault before they do any work.
 */
#include "hostagents/platform/time_zone.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"

#include <ctime>

namespace platform {

namespace {

constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kZoneSecondsFrom1601To1970 = 11644473600LL;

void fromTm(const std::tm& tm, uint16_t milliseconds, SystemTime& out)
{
    // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
    out.year = static_cast<uint16_t>(tm.tm_year + 1900);
    out.month = static_cast<uint16_t>(tm.tm_mon + 1);
    out.dayOfWeek = static_cast<uint16_t>(tm.tm_wday);
    out.day = static_cast<uint16_t>(tm.tm_mday);
    out.hour = static_cast<uint16_t>(tm.tm_hour);
    out.minute = static_cast<uint16_t>(tm.tm_min);
    out.second = static_cast<uint16_t>(tm.tm_sec);
    out.milliseconds = milliseconds;
}

} // namespace

bool fileTimeToSystemTime(uint64_t fileTime, SystemTime& out)
{
    if (auto fault = injectedFault("FileTimeToSystemTime")) {
        setLastError(*fault);
        return false;
    }
    if (fileTime & 0x8000000000000000ULL) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // File time 116444736000000000 gives 11644473600 seconds since 1601, which becomes 0 here;
    // earlier times come out negative.
    int64_t seconds = static_cast<int64_t>(fileTime / kTicksPerSecond) - kZoneSecondsFrom1601To1970;
    // The remainder is below 10000000 ticks and a millisecond has 10000, so the result is 0 to 999
    // and finer parts are cut off.
    auto milliseconds = static_cast<uint16_t>((fileTime % kTicksPerSecond) / 10000);
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!gmtime_r(&t, &tm)) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    fromTm(tm, milliseconds, out);
    return true;
}

bool getTimeZoneStandardBias(int32_t& biasMinutes)
{
    if (auto fault = injectedFault("GetTimeZoneInformation")) {
        setLastError(*fault);
        return false;
    }
    // tzset has to run first, as it sets `timezone` from TZ. A zone five hours west of UTC gives
    // 18000 seconds and a bias of 300.
    tzset();
    // `timezone` is seconds west of UTC for standard time: the same sign as Windows's bias.
    biasMinutes = static_cast<int32_t>(timezone / 60);
    return true;
}

bool isDaylightTimeAt(int64_t unixSeconds)
{
    tzset(); // the zone may have changed since the last conversion
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm local{};
    // tm_isdst is negative when the library does not know; that and a failed conversion both count
    // as no daylight time.
    return localtime_r(&t, &local) && local.tm_isdst > 0;
}

bool systemTimeToLocalTime(const SystemTime& utc, SystemTime& local)
{
    if (auto fault = injectedFault("SystemTimeToTzSpecificLocalTime")) {
        setLastError(*fault);
        return false;
    }
    if (utc.month < 1 || utc.month > 12 || utc.day < 1 || utc.day > 31 || utc.hour > 23 || utc.minute > 59 ||
        utc.second > 59 || utc.milliseconds > 999 || utc.year < 1601) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::tm tm{};
    tm.tm_year = utc.year - 1900;
    tm.tm_mon = utc.month - 1;
    tm.tm_mday = utc.day;
    tm.tm_hour = utc.hour;
    tm.tm_min = utc.minute;
    tm.tm_sec = utc.second;
    // timegm reads the fields as UTC whatever the zone is. The caller's dayOfWeek is not used: the
    // weekday in the result comes from localtime_r.
    std::time_t t = timegm(&tm);
    std::tm lt{};
    if (!localtime_r(&t, &lt)) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // time_t holds no fraction of a second, so the milliseconds are carried over from the input.
    fromTm(lt, utc.milliseconds, local);
    return true;
}

} // namespace platform
