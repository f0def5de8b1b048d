#pragma once
// Log lines of the messaging layer. They go to the job-status logger at its own levels (DEBUG 4, INFO 9, WARN 10),
// which passes them on to the agent log; a test or tool may install another sink.
#include "hostagents/zurozira/core/format_string.h"

#include <functional>
#include <string>

namespace SessionLogLevel {
constexpr int DEBUG = 4;
constexpr int INFO = 9;
constexpr int WARN = 10;
constexpr int SEVERE = 11;
} // namespace SessionLogLevel

// Receives each finished line with its job-status level.
using SessionLogSink = std::function<void(int level, const std::string& text)>;

// Installs the sink for every later line (an empty function restores the job-status logger). Not for use while other
// threads log.
void setSessionLogSink(SessionLogSink sink);

// True when a line of this level would be written anywhere (so disabled lines format nothing).
bool sessionLogEnabled(int level);
// Writes a finished line; keeps errno and the thread's last error as they were.
void sessionLogWrite(int level, const std::string& text);

template <typename... Args>
void sessionLog(int level, const char* format, const Args&... args)
{
    if (!sessionLogEnabled(level))
        return;
    sessionLogWrite(level, formatString(format, args...));
}
