#pragma once
// A file time (100-nanosecond intervals since 1601-01-01 UTC) as the local time people read in the agent's files.
#include <cstdint>
#include <string>

// "YYYY-MM-DD hh:mm:ss.mmm" in the host's time zone; all fields 0 for a time that has no calendar date.
std::string fileTimeToLocalString(uint64_t fileTime);
