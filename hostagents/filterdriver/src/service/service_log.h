#pragma once
// The activity monitor's own log: one file beside the agent's logs, lines of "date time LEVEL [thread] message",
// three channels with a lowest level each (a bit per channel and level in the level mask), rolled by size into
// ".1" to ".9", flushed once writing pauses. Without an open log file (before the service opens it, in the
// console modes and in the console tools) every message goes to standard output as it is, without a prefix.
#include "hostagents/platform/last_error.h"
#include "hostagents/zurozira/core/format_string.h"

#include <cstdint>
#include <string>

namespace ebr {

// A message's index is channel * 5 + level.
enum LogChannelNumber : int { kGeneralChannel = 0, kBitmapChannel = 1, kDriverCommChannel = 2 };
enum LogLevelNumber : int { kTraceLevel = 0, kDebugLevel = 1, kInfoLevel = 2, kWarnLevel = 3, kErrorLevel = 4 };
constexpr int kLevelsPerChannel = 5;
constexpr int kLogChannels = 3;
constexpr int kMessageIndexes = kLogChannels * kLevelsPerChannel;
constexpr int MessageIndex(int channel, int level) { return channel * kLevelsPerChannel + level; }

constexpr int kGeneralTrace = MessageIndex(kGeneralChannel, kTraceLevel);
constexpr int kGeneralDebug = MessageIndex(kGeneralChannel, kDebugLevel);
constexpr int kGeneralInfo = MessageIndex(kGeneralChannel, kInfoLevel);
constexpr int kGeneralWarn = MessageIndex(kGeneralChannel, kWarnLevel);
constexpr int kGeneralError = MessageIndex(kGeneralChannel, kErrorLevel);
constexpr int kBitmapTrace = MessageIndex(kBitmapChannel, kTraceLevel);
constexpr int kBitmapDebug = MessageIndex(kBitmapChannel, kDebugLevel);
constexpr int kBitmapInfo = MessageIndex(kBitmapChannel, kInfoLevel);
constexpr int kBitmapWarn = MessageIndex(kBitmapChannel, kWarnLevel);
constexpr int kBitmapError = MessageIndex(kBitmapChannel, kErrorLevel);
constexpr int kDriverCommTrace = MessageIndex(kDriverCommChannel, kTraceLevel);
constexpr int kDriverCommDebug = MessageIndex(kDriverCommChannel, kDebugLevel);
constexpr int kDriverCommInfo = MessageIndex(kDriverCommChannel, kInfoLevel);
constexpr int kDriverCommWarn = MessageIndex(kDriverCommChannel, kWarnLevel);
constexpr int kDriverCommError = MessageIndex(kDriverCommChannel, kErrorLevel);

// A log over this many bytes is rolled at the next check.
constexpr int64_t kLogRollSize = 10485760;

// The five-character name written for a level ("INFO " and "WARN " padded).
const char* LevelName(int level);

// Bit i set: messages of index i are written. Every bit is set at program start.
uint32_t LevelMask();
void SetLevelMask(uint32_t mask);
inline bool IsLogged(int index) { return index >= 0 && index < kMessageIndexes && (LevelMask() >> index) & 1; }

// Writes one formatted message (it carries its own line break) to the log file, or to standard output without a
// prefix when none is open. Keeps the thread's last error.
void WriteLogMessage(int index, const std::string& message);

// Formats and writes one message when its index is switched on; a message switched off is not formatted. The
// calling thread's last error is the same after the call as before it.
template <typename... Args>
void LogMessage(int index, const char* format, const Args&... args)
{
    if (!IsLogged(index))
        return;
    platform::ErrorPreserver keep;
    WriteLogMessage(index, formatString(format, args...));
}

// Starts logging to the file at logPath (a Windows path): reads the configuration beside it first (its messages
// still go to standard output), opens the file for appending, and starts the roll and configuration-watch threads.
// Called once, in service mode.
void OpenServiceLog(const std::wstring& logPath);
// Stops both threads and closes the file; later messages go to standard output again.
void CloseServiceLog();
bool ServiceLogIsOpen();

// The roll thread's check: rolls the log when the open file is over kLogRollSize bytes.
void RollLogIfTooLarge();

} // namespace ebr
