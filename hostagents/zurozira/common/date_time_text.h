#pragma once
// Times the appliance writes as text with their zone apart (a catalog's "2024-03-01 12:00:00", "GMT-0800" and a
// daylight flag), as seconds since 1 January 1970.
#include <cstdint>
#include <string>

// "%d-%d-%d %d:%d:%d" local time; the zone an optional "GMT" or "UTC" then a sign and hhmm (the standard offset);
// isdst "true" in any letter case adds the daylight hour to the offset ("false" or anything else does not). With
// both the zone and isdst empty the time is this host's local time, its daylight saving by the zone's rules. False,
// with `seconds` untouched, when the text has not six numbers, a field is out of range, or the zone cannot be read.
bool parseDateTime(const std::string& text, const std::string& timeZone, const std::string& isdst, uint64_t& seconds);

// Whether a host record's daylight flag says daylight time was in force. The agent writes "True" or "False"; the
// flag is read in any letter case, so that a record of another writer never shifts a time by the daylight hour.
bool isDaylightFlag(const std::string& isdst);
