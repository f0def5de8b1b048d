/*
 * Turns a written date and time into seconds since 1970 by one of two paths. With neither zone nor
 * daylight flag the host's own zone rules decide; otherwise the written offset, plus an hour for
 * daylight time, is subtracted from the fields read as UTC. The result is stored only on success.
 */
#include "hostagents/zurozira/common/date_time_text.h"

#include "hostagents/platform/time_zone.h"
#include "rux/common/utils/string_utils.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace {

// Minutes east of UTC: "+hhmm" or "-hhmm", after an optional "GMT" or "UTC".
bool zoneOffsetMinutes(std::string zone, int& minutes)
{
    if (zone.compare(0, 3, "GMT") == 0 || zone.compare(0, 3, "UTC") == 0)
        zone.erase(0, 3);
    // A bare "GMT" fails here, since nothing is left after the prefix is removed.
    if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-'))
        return false;
    for (size_t index = 1; index < zone.size(); ++index)
        if (!std::isdigit(static_cast<unsigned char>(zone[index])))
            return false;
    const int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
    const int rest = (zone[3] - '0') * 10 + (zone[4] - '0');
    if (hours > 14 || rest > 59)
        return false;
    minutes = (hours * 60 + rest) * (zone[0] == '-' ? -1 : 1);
    return true;
}

} // namespace

bool parseDateTime(const std::string& text, const std::string& timeZone, const std::string& isdst, uint64_t& seconds)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &year, &month, &day, &hour, &minute, &second) != 6)
        return false;
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 60)
        return false;
    if (timeZone.empty() && isdst.empty()) {
        if (year > 9999)
            return false;
        platform::SystemTime local;
        local.year = static_cast<uint16_t>(year);
        local.month = static_cast<uint16_t>(month);
        local.day = static_cast<uint16_t>(day);
        local.hour = static_cast<uint16_t>(hour);
        local.minute = static_cast<uint16_t>(minute);
        local.second = static_cast<uint16_t>(second);
        int64_t utc = 0;
        if (!platform::localTimeToUnixSeconds(local, utc))
            return false;
        seconds = static_cast<uint64_t>(utc);
        return true;
    }
    int offset = 0;
    // The zone must be readable on this path: a daylight flag with an empty zone fails, even when
    // it is "false".
    if (!zoneOffsetMinutes(timeZone, offset))
        return false;
    if (isDaylightFlag(isdst))
        offset += 60;
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // "2024-03-01 12:00:00" with "GMT-0800" has offset -480, so 28800 seconds are added: 20:00
    // UTC. With the daylight flag the offset is -420 and the result 19:00 UTC. timegm ignores the
    // host's own zone.
    const int64_t utc = static_cast<int64_t>(timegm(&fields)) - static_cast<int64_t>(offset) * 60;
    // 1970-01-01 00:00:00 at "+0100" would be -3600, which the unsigned result cannot hold.
    if (utc < 0)
        return false;
    seconds = static_cast<uint64_t>(utc);
    return true;
}

bool isDaylightFlag(const std::string& isdst) { return equalsNoCase(isdst, "true"); }
