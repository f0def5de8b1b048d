#pragma once
// The agent's one logger: printf-style messages on numbered channels and levels, one prefixed line per text line.
#include "hostagents/zurozira/core/format_string.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace LogChannel {
constexpr int LOGGER = 0;
constexpr int GENERIC = 1;
constexpr int TESTING = 2;
constexpr int STDOUT = 3;
constexpr int STDERR = 4;
constexpr int VELMOR = 5;
constexpr int BITMAP = 6;
constexpr int DRIVERCOMM = 7;
constexpr int POOL = 8;
constexpr int CBT = 9;
constexpr int CSV = 10;
constexpr int COUNT = 11;
} // namespace LogChannel

namespace LogLevel {
constexpr int TRACE3 = 1;
constexpr int TRACE2 = 2;
constexpr int TRACE = 3;
constexpr int DEBUG = 4;
constexpr int INFO = 5;
constexpr int WARN = 6;
constexpr int ERROR = 7;
constexpr int PASS = 8; // written whatever the thresholds
} // namespace LogLevel

struct LogChannelInfo {
    int number;
    int defaultThreshold;
    const char* name;
    const char* tag;
    const char* configKey;
};
const LogChannelInfo& logChannelInfo(int channel);
// "TRACE3" ... "ERROR" for 1 to 7, "<unknown>" otherwise.
const char* logLevelName(int level);
// Level number for a configuration value (case-insensitive "TRACE3" ... "ERROR"), or 0 when it names none.
int logLevelFromName(const std::string& name);

// Adds a word to every line that the constructing thread writes while the object lives.
class TalvoroLoggerHeaderModifier {
public:
    TalvoroLoggerHeaderModifier();
    virtual ~TalvoroLoggerHeaderModifier();
    TalvoroLoggerHeaderModifier(const TalvoroLoggerHeaderModifier&) = delete;
    TalvoroLoggerHeaderModifier& operator=(const TalvoroLoggerHeaderModifier&) = delete;

    // Writes a NUL-terminated text of at most size - 1 characters, or leaves buffer empty to add nothing.
    virtual void writeHeader(int channel, int level, char* buffer, size_t size) = 0;
};

class TalvoroLogger {
public:
    static constexpr unsigned maxMessageLength = 65536;

    static TalvoroLogger* instance();

    bool isEnabled(int channel, int level) const
    {
        return level == LogLevel::PASS || static_cast<unsigned>(channel) >= LogChannel::COUNT ||
               level >= thresholds_[channel].load(std::memory_order_relaxed);
    }

    template <typename... Args>
    void log(int channel, int level, const char* format, const Args&... args)
    {
        LogErrorKeeper keep;
        char* buffer = messageBuffer();
        unsigned n = formatString(buffer, maxMessageLength, format, args...);
        if (n >= maxMessageLength)
            std::memcpy(buffer + maxMessageLength - 4, "...", 4);
        write(channel, level, buffer);
    }

    // Writes a finished message; `text` is modified (carriage returns and trailing line feeds removed).
    void write(int channel, int level, char* text);
    // The calling thread's message buffer of maxMessageLength bytes.
    char* messageBuffer();

    int threshold(int channel) const { return thresholds_[channel].load(std::memory_order_relaxed); }
    void setLevel(int channel, int level, bool quiet);

    // 0, or the errno of the failed open (then a message goes to standard error and the logger stays there).
    int openLog(const std::wstring& directory, const std::string& fileName, int32_t logCount, int64_t rotateSize,
                int32_t permissions);
    void closeLog();
    void setStream(FILE* stream);
    // Starts the configuration watch over connector.conf in the given folder.
    void watchConfigFile(const std::wstring& configDirectory, int countKey, int sizeKey, int permissionsKey);

    std::atomic<bool> isOpen{false};
    std::atomic<bool> linePrefixEnabled{true};
    // Called after each rotation with the new file open (the agent writes its version line there).
    std::function<void()> rotationHook;

    // Rotation, the rotation thread and the configuration watch; see log_rotation.cpp.
    void rotate();
    void startRotationThread();
    void stopRotationThread();

    std::recursive_mutex& outputLock() { return outputLock_; }
    std::string logFilePath() const;

private:
    TalvoroLogger();
    int reopen();
    size_t buildPrefix(int channel, int level, char* prefix, size_t size);

    // Keeps the caller's last error and errno across a log statement.
    struct LogErrorKeeper {
        LogErrorKeeper();
        ~LogErrorKeeper();
        uint32_t lastError;
        int savedErrno;
    };

    std::recursive_mutex outputLock_;
    FILE* outputStream_ = stderr;
    FILE* logFile_ = nullptr;
    std::wstring logDirectory_;
    std::string logFileName_;
    std::string logFileStem_;
    std::string logFileExtension_;
    std::atomic<int32_t> logCount_{0};
    std::atomic<int64_t> rotateSize_{0};
    std::atomic<int32_t> filePermissions_{0};
    int64_t bytesWritten_ = 0;
    std::atomic<int> thresholds_[LogChannel::COUNT];

    struct Background;
    Background* background_ = nullptr; // the logger is never destroyed
    friend struct Background;
};

// The log statement: tests the channel's threshold first, so disabled messages evaluate nothing.
#define TAL_LOG(channel, level, ...)                                                                                   \
    do {                                                                                                               \
        TalvoroLogger* zurLogger_ = TalvoroLogger::instance();                                                         \
        if (zurLogger_->isEnabled((channel), (level)))                                                                 \
            zurLogger_->log((channel), (level), __VA_ARGS__);                                                          \
    } while (0)

#define LOG_TRACE3(...) TAL_LOG(LogChannel::GENERIC, LogLevel::TRACE3, __VA_ARGS__)
#define LOG_TRACE2(...) TAL_LOG(LogChannel::GENERIC, LogLevel::TRACE2, __VA_ARGS__)
#define LOG_TRACE(...) TAL_LOG(LogChannel::GENERIC, LogLevel::TRACE, __VA_ARGS__)
#define LOG_DEBUG(...) TAL_LOG(LogChannel::GENERIC, LogLevel::DEBUG, __VA_ARGS__)
#define LOG_INFO(...) TAL_LOG(LogChannel::GENERIC, LogLevel::INFO, __VA_ARGS__)
#define LOG_WARN(...) TAL_LOG(LogChannel::GENERIC, LogLevel::WARN, __VA_ARGS__)
#define LOG_ERROR(...) TAL_LOG(LogChannel::GENERIC, LogLevel::ERROR, __VA_ARGS__)
#define LOG_PASS(...) TAL_LOG(LogChannel::GENERIC, LogLevel::PASS, __VA_ARGS__)
