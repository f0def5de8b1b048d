#pragma once
// The agent's one logger: printf-style messages on numbered channels and levels, one prefixed line per text line,
// written to the log file (rotated by size) or to an output stream.
#include "hostagents/platform/files.h"
#include "hostagents/zurozira/core/format_string.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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
constexpr int PASS = 8; // written whatever the thresholds; marks text that may carry a line prefix of its own
} // namespace LogLevel

struct LogChannelInfo {
    int number;
    int defaultThreshold;
    const char* name;
    const char* tag;
    const char* configKey;
};
const LogChannelInfo& logChannelInfo(int channel);
// "TRACE3" ... "ERROR" for 1 to 7, "<unknown>" otherwise (PASS included).
const char* logLevelName(int level);
// Level number for a configuration value (case-insensitive "TRACE3" ... "ERROR"), or 0 when it names none.
int logLevelFromName(const std::string& name);
// Six characters: "TRCE3 " ... "PASS  ", "????? " for any other level.
const char* logLevelLabel(int level);

// Whether `name` is a rotated copy of the log whose name is stem + extension: stem (any case), "-", fourteen digits,
// then exactly the extension, or the extension and ".gz".
bool isRotatedLogName(const std::string& name, const std::string& stem, const std::string& extension);

// Adds a word to every line that the constructing thread writes while the object lives. Created and destroyed on
// the same thread, typically as a local object around a piece of work.
class TalvoroLoggerHeaderModifier {
public:
    TalvoroLoggerHeaderModifier();
    virtual ~TalvoroLoggerHeaderModifier();
    TalvoroLoggerHeaderModifier(const TalvoroLoggerHeaderModifier&) = delete;
    TalvoroLoggerHeaderModifier& operator=(const TalvoroLoggerHeaderModifier&) = delete;

    // Writes a NUL-terminated text of at most size - 1 characters, or leaves buffer empty to add nothing.
    virtual void writeHeader(int channel, int level, char* buffer, size_t size) = 0;
};

// A recursive lock that can be let go of entirely and taken back at the same depth, so that the logger can wait
// for its rotation thread (which needs the lock to write its messages) from inside a locked section.
class LoggerLock {
public:
    void lock();
    bool try_lock();
    void unlock();
    // Releases every level that the calling thread holds; returns how many (0 when it holds none).
    unsigned releaseAll();
    void reacquire(unsigned depth);

private:
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    unsigned depth_ = 0;
};

struct LogRotationControl;
struct LogConfigWatch;

class TalvoroLogger {
public:
    static constexpr unsigned maxMessageLength = 65536;

    static TalvoroLogger* instance();

    bool isEnabled(int channel, int level) const
    {
        return level == LogLevel::PASS || static_cast<unsigned>(channel) >= LogChannel::COUNT ||
               level >= thresholds_[channel].load(std::memory_order_relaxed);
    }

    // The log statement behind TAL_LOG: formats into the thread's buffer (a text that does not fit ends in "...")
    // and writes it, leaving the caller's last error and errno as they were.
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
    // The same on GENERIC.
    template <typename... Args>
    void log(int level, const char* format, const Args&... args)
    {
        log(LogChannel::GENERIC, level, format, args...);
    }

    // Writes a finished message; `text` is modified (carriage returns and trailing line feeds removed).
    void write(int channel, int level, char* text);
    // The calling thread's message buffer of maxMessageLength bytes.
    char* messageBuffer();

    int threshold(int channel) const
    {
        return static_cast<unsigned>(channel) < LogChannel::COUNT ? thresholds_[channel].load() : 0;
    }
    void setLevel(int channel, int level, bool quiet);

    // 0, or the errno of the failed open (then a message goes to standard error and the logger stays there).
    // The directory is a Windows path, mapped by the platform layer; permissions -1 means 0644, rotateSize -1 never.
    int openLog(const std::wstring& directory, const std::string& fileName, int32_t logCount, int64_t rotateSize,
                int32_t permissions);
    void closeLog();
    void setStream(FILE* stream);

    // Starts the configuration watch over connector.conf in the given folder (a Windows path); the three names are
    // the keys of the log count, the rotation size in MB and the octal file mode. Runs until the process ends.
    void watchConfigFile(const std::wstring& configDirectory, const std::string& countKey, const std::string& sizeKey,
                         const std::string& permissionsKey);
    // Ends the configuration watch and waits for its thread (the agent never does; tests and tools may).
    void stopConfigWatch();

    std::atomic<bool> isOpen{false};
    std::atomic<bool> linePrefixEnabled{true};
    // Called after each rotation with the new file open, in place of "Log has been rotated" (the agent writes its
    // version line there). Set it while no rotation can run (before openLog or right after it).
    std::function<void()> rotationHook;

    // Moves the full log to its time-stamped name and starts a new file; called by write with the lock held.
    void rotate();
    // Whether a file name is a rotated copy of the current log.
    bool isRotatedLogName(const std::string& name) const;
    // Wakes the rotation thread for one pass (prune, compress, apply permissions).
    void signalRotation();

    LoggerLock& outputLock() { return outputLock_; }
    // The Windows path of the open log file ("" when none).
    std::string logFilePath() const;
    int32_t logCount() const { return logCount_.load(); }
    int64_t rotateSize() const { return rotateSize_.load(); }
    int32_t filePermissions() const { return filePermissions_.load(); }
    int64_t bytesWritten();
    // Wakes the rotation thread and waits (up to timeoutMs) until a pass that began after the call has finished;
    // false when no rotation thread runs or it did not finish in time. For tests and tools.
    bool waitForRotationPass(int timeoutMs = 30000);

private:
    TalvoroLogger();
    int reopen();
    size_t buildPrefix(int channel, int level, char* prefix, size_t size);
    void startRotationThread();
    void stopRotationThread();
    void rotateLogs(std::shared_ptr<LogRotationControl> control);
    void rotationPass(LogRotationControl& control);
    // Reads configFilePath (a Windows path); messages name the file shownPath.
    void configWatchLoop(std::string configFilePath, std::string shownPath);

    // Keeps the caller's last error and errno across a log statement.
    struct LogErrorKeeper {
        LogErrorKeeper();
        ~LogErrorKeeper();
        uint32_t lastError;
        int savedErrno;
    };

    LoggerLock outputLock_;
    FILE* outputStream_ = stderr;
    std::unique_ptr<platform::AppendStream> logFile_;
    std::wstring logDirectory_;
    std::string logFolder_; // logDirectory_ as UTF-8 text, for the file-system calls
    std::string logFileName_;
    std::string logFileStem_;
    std::string logFileExtension_;
    std::atomic<int32_t> logCount_{0};
    std::atomic<int64_t> rotateSize_{0};
    std::atomic<int32_t> filePermissions_{0};
    int64_t bytesWritten_ = 0;
    std::atomic<int> thresholds_[LogChannel::COUNT];

    // Replaced as a whole by openLog and closeLog; the rotation thread holds its own reference.
    std::shared_ptr<LogRotationControl> rotation_;
    std::mutex rotationMutex_; // guards the rotation_ pointer for signalRotation from other threads
    std::unique_ptr<LogConfigWatch> watch_;
    std::mutex watchMutex_;
    std::string countKey_, sizeKey_, permissionsKey_;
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
