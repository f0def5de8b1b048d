#include "rux/common/utils/date_time_parse.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/platform/time_zone.h"
#include "hostagents/platform/win32_errors.h"
#include "rux/common/utils/number_parse.h"

#include <climits>
#include <cstdio>
#include <ctime>
#include <strings.h>

namespace {

// Seconds to add to a wall time of the zone to get UTC, when the zone text has a form that says so.
enum class ZoneForm { Offset, Ignored, Invalid };

ZoneForm zoneCorrection(std::string zone, int64_t& correction)
{
    if (zone.rfind("GMT", 0) == 0 || zone.rfind("UTC", 0) == 0)
        zone.erase(0, 3);
    if (zone.empty()) {
        correction = 0;
        return ZoneForm::Offset;
    }
    if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-'))
        return ZoneForm::Ignored;
    std::optional<long> hours = parseLong(zone.substr(1, 2));
    std::optional<long> minutes = parseLong(zone.substr(3, 2));
    if (!hours || !minutes)
        return ZoneForm::Invalid;
    int64_t seconds = (static_cast<int64_t>(*hours) * 60 + *minutes) * 60;
    // East of UTC ("+") means the wall time is ahead: subtract to reach UTC.
    correction = zone[0] == '+' ? -seconds : seconds;
    return ZoneForm::Offset;
}

} // namespace

bool parseDateTime(const std::string& text, const std::string& zone, const std::string& daylight, int64_t& result)
{
    int year, month, day, hour, minute, second;
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &year, &month, &day, &hour, &minute, &second) != 6)
        return false;
    // The broken-down time counts years from 1900 and months from 0 in an int: a year or month whose count does
    // not fit is no date that can be represented.
    const int64_t yearsSince1900 = int64_t(year) - 1900;
    const int64_t monthsSinceJanuary = int64_t(month) - 1;
    if (yearsSince1900 < INT_MIN || monthsSinceJanuary < INT_MIN)
        return false;
    std::tm tm{};
    tm.tm_year = static_cast<int>(yearsSince1900);
    tm.tm_mon = static_cast<int>(monthsSinceJanuary);
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    if (::strcasecmp(daylight.c_str(), "true") == 0)
        tm.tm_isdst = 1;
    else if (::strcasecmp(daylight.c_str(), "false") == 0)
        tm.tm_isdst = 0;
    else
        tm.tm_isdst = -1;
    std::time_t local = std::mktime(&tm);
    if (local == static_cast<std::time_t>(-1))
        return false;
    if (zone.empty()) {
        result = static_cast<int64_t>(local);
        return true;
    }
    int64_t correction = 0;
    switch (zoneCorrection(zone, correction)) {
    case ZoneForm::Invalid: return false;
    case ZoneForm::Ignored: result = static_cast<int64_t>(local); return true;
    case ZoneForm::Offset: break;
    }
    // mktime read the wall time in the machine's zone; taking the machine's bias back out leaves it read as UTC.
    result = static_cast<int64_t>(local) + correction - timeZoneBiasSeconds();
    return true;
}

std::string fileTimeToLocalString(const FILETIME& fileTime)
{
    platform::SystemTime utc;
    if (!platform::fileTimeToSystemTime(fileTimeValue(fileTime), utc))
        return std::string();
    int32_t bias = 0;
    if (!platform::getTimeZoneStandardBias(bias))
        return std::string();
    platform::SystemTime local;
    if (!platform::systemTimeToLocalTime(utc, local)) {
        if (platform::getLastError() != platform::ERROR_INVALID_PARAMETER)
            return std::string();
        local = utc;
    }
    char text[256];
    std::snprintf(text, sizeof text, "%04hd-%02hd-%02hd %02hd:%02hd:%02hd.%03hd", static_cast<short>(local.year),
                  static_cast<short>(local.month), static_cast<short>(local.day), static_cast<short>(local.hour),
                  static_cast<short>(local.minute), static_cast<short>(local.second),
                  static_cast<short>(local.milliseconds));
    return text;
}

int32_t timeZoneBiasSeconds()
{
    int32_t biasMinutes = 0;
    if (!platform::getTimeZoneStandardBias(biasMinutes))
        return 0;
    return biasMinutes * 60;
}
