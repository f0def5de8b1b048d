#pragma once
// Date-time texts of requests and logs: parsing with a zone, local display of a file time, the zone's bias.
#include "hostagents/platform/file_time.h"

#include <cstdint>
#include <string>

// Reads "Y-M-D h:m:s" as epoch seconds. An empty zone reads the time as local time (the daylight text "true" or
// "false", in any case, says whether daylight saving is in force; anything else lets the C library decide). A zone
// "GMT"/"UTC" alone, or "+hhmm"/"-hhmm" after an optional "GMT"/"UTC", reads it as the wall time of that zone; any
// other zone form is ignored and the local reading stored. False, with `result` untouched, when the text is not a
// date-time, the time cannot be represented, or the zone's hours or minutes are not numbers.
bool parseDateTime(const std::string& text, const std::string& zone, const std::string& daylight, int64_t& result);

// The file time as local time, "YYYY-MM-DD hh:mm:ss.mmm"; "" when it cannot be converted.
std::string fileTimeToLocalString(const FILETIME& fileTime);

// The current zone's standard bias (UTC minus local standard time) in seconds; daylight saving is not included.
// 0 when the zone cannot be read.
int32_t timeZoneBiasSeconds();
