#pragma once
// Adapting to the host: the running Windows version, the product version of an executable, and a pause of whole
// seconds.
#include <cstdint>
#include <string>

// True when the running Windows is version 6.minor or later, with any service pack.
bool isWindowsVersionAtLeast(uint16_t minor);

// The file's product version as four decimal numbers joined by full stops ("15.0.2000.5"), or "" (after one WARN
// line) when the file has no readable version record. The path is narrow text in the ANSI code page.
std::string getFileProductVersion(const std::string& path);

// Blocks the calling thread for that many seconds; returns 0.
int sleepSeconds(int32_t seconds);
