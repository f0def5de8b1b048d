/*
 * Converts a file time to UTC fields, then to local ones, and prints them at fixed width; if
 * either step fails, cleared fields give 0000-00-00 00:00:00.000.
 */
#include "hostagents/zurozira/common/file_time_text.h"

#include "hostagents/platform/time_zone.h"

#include <cstdio>

std::string fileTimeToLocalString(uint64_t fileTime)
{
    platform::SystemTime utc, local;
    if (!platform::fileTimeToSystemTime(fileTime, utc) || !platform::systemTimeToLocalTime(utc, local))
        local = platform::SystemTime();
    char text[64];
    std::snprintf(text, sizeof(text), "%04hu-%02hu-%02hu %02hu:%02hu:%02hu.%03hu", local.year, local.month, local.day,
                  local.hour, local.minute, local.second, local.milliseconds);
    return text;
}
