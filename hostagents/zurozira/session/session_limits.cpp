/*
 * Keeps one process-wide copy of the limits behind a mutex and hands it out by value, so a
 * caller's copy does not change under it. The first read fills it from the environment, unless a
 * replacement was set earlier; in that case the environment is not consulted at all.
 */
#include "hostagents/zurozira/session/session_limits.h"

#include "hostagents/platform/environment.h"

#include <cstdlib>
#include <mutex>
#include <string>

namespace {

std::mutex gMutex;
bool gLoaded = false;
SessionLimits gLimits;

// A positive decimal number from the environment, within [1, max]; anything else keeps the default.
void readSetting(const char* name, int max, int& value)
{
    auto setting = platform::environmentVariable(name);
    if (!setting || setting->empty())
        return;
    const char* text = setting->c_str();
    char* end = nullptr;
    long number = std::strtol(text, &end, 10);
    // "30s" is refused because end stops at the s, and "0" because it is below 1. A number too
    // long for a long comes back from strtol as its largest or smallest value, which the range
    // check also refuses, so the cast below stays in range.
    if (end == text || *end != '\0' || number < 1 || number > max)
        return;
    value = static_cast<int>(number);
}

} // namespace

SessionLimits sessionLimits()
{
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gLoaded) {
        readSetting("ZUROZIRA_MAX_SESSIONS", 100000, gLimits.maxSessions);
        readSetting("ZUROZIRA_HANDSHAKE_TIMEOUT", 86400, gLimits.handshakeSeconds);
        readSetting("ZUROZIRA_FIRST_REQUEST_TIMEOUT", 86400, gLimits.firstRequestSeconds);
        gLoaded = true;
    }
    return gLimits;
}

void setSessionLimits(const SessionLimits& limits)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gLimits = limits;
    gLoaded = true;
}
