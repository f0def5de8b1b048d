/*
 * Filters log messages by channel and level and writes them for the one process-wide logger. write
 * adds a prefix with time, channel, level, thread and header texts, and sends each line to a
 * stream or the log file under a re-entrant lock. openLog, setStream and closeLog switch the
 * destination under that same lock, and openLog also starts the rotation thread. When the byte
 * count passes the limit, write rotates the file and signals that thread.
 */
#include "hostagents/zurozira/core/talvoro_logger.h"

#include "hostagents/zurozira/core/system_error.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/system_messages.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/log_internals.h"
#include "hostagents/zurozira/core/log_message_lines.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

// Rows stand in channel number order, since logChannelInfo and the constructor index the table by
// channel.
constexpr LogChannelInfo kChannels[LogChannel::COUNT] = {
    {0, 5, "LOGGER", "LOG", "Log.Logger"},   {1, 4, "GENERIC", "GEN", "Log.Generic"},
    {2, 5, "TESTING", "TST", "Log.Testing"}, {3, 5, "STDOUT", "OUT", "Log.StdOut"},
    {4, 5, "STDERR", "ERR", "Log.StdErr"},   {5, 5, "VELMOR", "VEL", "Log.Velmor"},
    {6, 5, "BITMAP", "BMP", "Log.Bitmap"},   {7, 5, "DRIVERCOMM", "DVC", "Log.Drivercomm"},
    {8, 5, "POOL", "POL", "Log.Pool"},       {9, 5, "CBT", "CBT", "Log.Cbt"},
    {10, 5, "CSV", "CSV", "Log.Csv"},
};

// Lines of channels outside the table get this tag (no caller uses one; such channels pass every threshold).
constexpr LogChannelInfo kUnknownChannel = {-1, 0, "<unknown>", "???", ""};

const char* const kLevelNames[] = {"TRACE3", "TRACE2", "TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
// Level n is at index n - 1 in both tables. PASS, level 8, has a label but no name, so
// logLevelFromName cannot return it. The labels share a width of six to keep the prefixes aligned.
const char* const kLevelLabels[] = {"TRCE3 ", "TRCE2 ", "TRACE ", "DEBUG ", "INFO  ", "WARN  ", "ERROR ", "PASS  "};

constexpr size_t kPrefixSize = 256;

std::mutex instanceMutex;
std::atomic<TalvoroLogger*> theInstance{nullptr};

std::atomic<bool> messagesOnOneLine{false};

thread_local std::unique_ptr<char[]> tlsBuffer;
thread_local std::unique_ptr<std::vector<TalvoroLoggerHeaderModifier*>> tlsHeaders;

// A line that already carries this format's prefix (a child process that logs the same way, such as the copy
// engine): "YYYY-MM-DD HH:MM:SS.mmm", and after the first "]" a blank. Returns the prefix length, or 0.
size_t ownPrefixLength(const char* text)
{
    static const char pattern[] = "dddd-dd-dd dd:dd:dd.ddd";
    for (size_t i = 0; i < 23; ++i) {
        char c = text[i];
        // The terminator ends the scan here, so a text shorter than 23 characters is not read past
        // its end.
        if (c == '\0')
            return 0;
        if (pattern[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != pattern[i])
            return 0;
    }
    const char* bracket = std::strchr(text, ']');
    if (!bracket || bracket[1] != ' ')
        return 0;
    // Counts the bracket and its blank: a "]" at index 37 gives 39.
    return static_cast<size_t>(bracket - text) + 2;
}

// Appends the thread's header texts to a prefix of `used` characters, each followed by one blank, never past the
// buffer's last byte (which stays the terminator).
size_t appendHeaders(int channel, int level, char* prefix, size_t used, size_t size)
{
    if (!tlsHeaders)
        return used;
    for (TalvoroLoggerHeaderModifier* modifier : *tlsHeaders) {
        if (used + 1 >= size)
            break;
        prefix[used] = '\0';
        modifier->writeHeader(channel, level, prefix + used, size - used);
        prefix[size - 1] = '\0'; // a modifier that ignores its room still cannot run past the buffer
        size_t added = std::strlen(prefix + used);
        if (added == 0)
            continue;
        used += added;
        if (used + 1 < size)
            prefix[used++] = ' ';
    }
    prefix[used] = '\0';
    return used;
}

} // namespace

void setLogMessagesOnOneLine(bool oneLine) { messagesOnOneLine.store(oneLine); }

std::string logNarrow(const std::wstring& text) { return platform::toUtf8(text); }

std::string logWindowsPath(const std::wstring& directory, const std::string& name)
{
    std::string path = logNarrow(directory);
    if (name.empty())
        return path;
    if (!path.empty() && path.back() != '\\' && path.back() != '/')
        path += '\\';
    return path + name;
}

std::string logSystemMessage(int err)
{
    return SystemError(static_cast<int32_t>(platform::win32FromErrno(err))).message();
}

// The code is passed in because SystemError's default constructor would write the normalised value
// back as the thread's last error.
std::string logLastErrorMessage() { return SystemError(static_cast<int32_t>(platform::getLastError())).message(); }

const LogChannelInfo& logChannelInfo(int channel)
{
    if (channel < 0 || channel >= LogChannel::COUNT)
        return kUnknownChannel;
    return kChannels[channel];
}

const char* logLevelName(int level) { return (level >= 1 && level <= 7) ? kLevelNames[level - 1] : "<unknown>"; }

const char* logLevelLabel(int level) { return (level >= 1 && level <= 8) ? kLevelLabels[level - 1] : "????? "; }

int logLevelFromName(const std::string& name)
{
    for (int level = 1; level <= 7; ++level)
        if (::strcasecmp(name.c_str(), kLevelNames[level - 1]) == 0)
            return level;
    return 0;
}

bool isRotatedLogName(const std::string& name, const std::string& stem, const std::string& extension)
{
    // With the stem "ZurOzira" the dash is at 8, the 14 digits at 9 to 22, and the rest starts at
    // 23; the size test keeps those reads inside the name.
    if (stem.empty() || name.size() <= stem.size() + 1 + 14)
        return false;
    if (::strncasecmp(name.c_str(), stem.c_str(), stem.size()) != 0 || name[stem.size()] != '-')
        return false;
    size_t digits = stem.size() + 1;
    for (size_t i = digits; i < digits + 14; ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return false;
    std::string rest = name.substr(digits + 14);
    return rest == extension || rest == extension + ".gz";
}

TalvoroLoggerHeaderModifier::TalvoroLoggerHeaderModifier()
{
    if (!tlsHeaders)
        tlsHeaders = std::make_unique<std::vector<TalvoroLoggerHeaderModifier*>>();
    tlsHeaders->push_back(this);
}

// Must run on the thread that ran the constructor, because the list is per thread. Removal goes by
// address, so modifiers need not end in reverse order of creation.
TalvoroLoggerHeaderModifier::~TalvoroLoggerHeaderModifier()
{
    if (!tlsHeaders)
        return;
    auto& list = *tlsHeaders;
    for (auto it = list.begin(); it != list.end(); ++it)
        if (*it == this) {
            list.erase(it);
            break;
        }
    if (list.empty())
        tlsHeaders.reset();
}

// A thread that already holds the lock just raises depth_. The relaxed owner test is enough: a
// thread's id is stored by that thread alone and cleared before the mutex is released, so a match
// proves ownership.
void LoggerLock::lock()
{
    auto me = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) == me) {
        ++depth_;
        return;
    }
    mutex_.lock();
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
}

bool LoggerLock::try_lock()
{
    auto me = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) == me) {
        ++depth_;
        return true;
    }
    if (!mutex_.try_lock())
        return false;
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
    return true;
}

void LoggerLock::unlock()
{
    if (--depth_ == 0) {
        // The owner is cleared while the mutex is still held; done later, it could wipe out the id
        // the next holder has stored.
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        mutex_.unlock();
    }
}

// Gives up the lock at whatever depth it is held and returns that depth for reacquire, so the
// unlock calls of nested callers still balance. A thread that does not hold it gets 0, which
// reacquire ignores.
unsigned LoggerLock::releaseAll()
{
    if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id())
        return 0;
    unsigned depth = depth_;
    depth_ = 0;
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
    return depth;
}

void LoggerLock::reacquire(unsigned depth)
{
    if (depth == 0)
        return;
    mutex_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    depth_ = depth;
}

TalvoroLogger::LogErrorKeeper::LogErrorKeeper() : lastError(platform::getLastError()), savedErrno(errno) {}

TalvoroLogger::LogErrorKeeper::~LogErrorKeeper()
{
    platform::setLastError(lastError);
    errno = savedErrno;
}

TalvoroLogger* TalvoroLogger::instance()
{
    // The acquire load pairs with the release store below, so a thread that skips the mutex sees a
    // fully built logger.
    TalvoroLogger* logger = theInstance.load(std::memory_order_acquire);
    if (logger)
        return logger;
    std::lock_guard<std::mutex> lock(instanceMutex);
    logger = theInstance.load(std::memory_order_relaxed);
    if (!logger) {
        logger = new TalvoroLogger(); // lives until the process ends
        theInstance.store(logger, std::memory_order_release);
    }
    return logger;
}

TalvoroLogger::TalvoroLogger()
{
    for (int i = 0; i < LogChannel::COUNT; ++i)
        thresholds_[i].store(kChannels[i].defaultThreshold);
}

char* TalvoroLogger::messageBuffer()
{
    if (!tlsBuffer)
        tlsBuffer.reset(new char[maxMessageLength]);
    return tlsBuffer.get();
}

size_t TalvoroLogger::buildPrefix(int channel, int level, char* prefix, size_t size)
{
    auto now = platform::clock().now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    int n = std::snprintf(prefix, size, "%04d-%02d-%02d %02d:%02d:%02d.%03d %s-%s[%lld] ", local.tm_year + 1900,
                          local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                          static_cast<int>(ms % 1000), logChannelInfo(channel).tag, logLevelLabel(level),
                          static_cast<long long>(static_cast<uint32_t>(::syscall(SYS_gettid))));
    // snprintf returns the length it wanted, which can exceed the buffer, or a negative value on
    // error; used is held between 0 and size - 1.
    size_t used = n < 0 ? 0 : std::min(static_cast<size_t>(n), size - 1);
    return appendHeaders(channel, level, prefix, used, size);
}

// Edits text in place, so it must be writable and end in a terminator. PASS text gets no built
// prefix; one it brings along is lifted out, extended by the thread's headers and repeated on each
// line.
void TalvoroLogger::write(int channel, int level, char* text)
{
    if (!isEnabled(channel, level))
        return;
    char prefix[kPrefixSize] = {};
    size_t prefixLength = 0;
    if (linePrefixEnabled.load() && level != LogLevel::PASS) {
        prefixLength = buildPrefix(channel, level, prefix, sizeof prefix);
    } else if (level == LogLevel::PASS) {
        if (size_t own = ownPrefixLength(text)) {
            // A longer prefix than fits stays in the text rather than being lost.
            prefixLength = std::min(own, sizeof prefix - 1);
            std::memcpy(prefix, text, prefixLength);
            text += prefixLength;
            prefixLength = appendHeaders(channel, level, prefix, prefixLength, sizeof prefix);
        }
    }

    // Carriage returns go wherever they are; then the line feeds at the end go.
    char* dst = text;
    for (char* src = text; *src; ++src)
        if (*src != '\r')
            *dst++ = *src;
    *dst = '\0';
    while (dst > text && dst[-1] == '\n')
        *--dst = '\0';

    std::string joined;
    if (messagesOnOneLine.load() && std::strchr(text, '\n')) {
        for (const char* c = text; *c; ++c) {
            if (*c == '\n')
                joined += "\\n";
            else
                joined += *c;
        }
        text = joined.data();
    }

    // Held for the whole message, so the lines of two threads do not mix; preparing the text above
    // needs no lock.
    std::lock_guard<LoggerLock> lock(outputLock_);
    const char* line = text;
    // "a\nb" gives two lines with the same prefix, and an empty text still gives one line, holding
    // just the prefix.
    for (;;) {
        const char* end = std::strchr(line, '\n');
        size_t length = end ? static_cast<size_t>(end - line) : std::strlen(line);
        if (outputStream_) {
            std::fwrite(prefix, 1, prefixLength, outputStream_);
            std::fwrite(line, 1, length, outputStream_);
            std::fputc('\n', outputStream_);
        }
        if (logFile_) {
            // The log is a Windows text file: each line ends in CR LF on disk, and the count grows by one for it,
            // as a text-mode write reports.
            std::string record(prefix, prefixLength);
            record.append(line, length);
            record += "\r\n";
            // A failed write is not counted. With a prefix of 40 and a line of 10, the file grows
            // by 52 and the counter by 51.
            if (logFile_->write(record.data(), record.size()))
                bytesWritten_ += static_cast<int64_t>(prefixLength + length + 1);
        }
        if (!end)
            break;
        line = end + 1;
    }
    if (outputStream_)
        std::fflush(outputStream_);
    // A limit of 0 or less never rotates: rotating before every line would leave only the newest few lines.
    int64_t limit = rotateSize_.load();
    // Tested after the whole message, so its lines stay in one file, which may then exceed the
    // limit by that last message.
    if (logFile_ && limit > 0 && bytesWritten_ > limit) {
        rotate();
        signalRotation();
    }
}

void TalvoroLogger::setLevel(int channel, int level, bool quiet)
{
    if (channel < 0 || channel >= LogChannel::COUNT)
        return;
    LogErrorKeeper keep;
    int old = thresholds_[channel].load();
    if (old == level)
        return;
    thresholds_[channel].store(level);
    // The new threshold is already stored, so a change to LOGGER itself is judged by its new
    // level: INFO to WARN goes unannounced, WARN to INFO is logged.
    if (!quiet && thresholds_[LogChannel::LOGGER].load() <= LogLevel::INFO)
        log(LogChannel::LOGGER, LogLevel::INFO, "Log level for %s changed from %s to %s", kChannels[channel].name,
            logLevelName(old), logLevelName(level));
}

std::string TalvoroLogger::logFilePath() const
{
    if (logFileName_.empty())
        return logFolder_;
    return platform::joinWindowsPath(logFolder_, logFileName_);
}

int64_t TalvoroLogger::bytesWritten()
{
    std::lock_guard<LoggerLock> lock(outputLock_);
    return bytesWritten_;
}

// Needs the folder and file name already set and takes no lock of its own; openLog calls it with
// outputLock_ held. Returns 0, or the errno of the failed open after falling back to stderr
// through closeLog.
int TalvoroLogger::reopen()
{
    logFile_.reset();
    // Appending, created when missing, with the configured mode whatever the umask or an earlier run left on the
    // file, not inherited by child processes.
    uint32_t mode = static_cast<uint32_t>(filePermissions_.load()) & 0777;
    logFile_ = platform::files().openAppend(logFilePath(), mode);
    if (!logFile_) {
        // Read before closeLog, whose calls could overwrite errno.
        int err = errno;
        closeLog();
        return err;
    }
    // An existing file is appended to, so counting starts from its present size; from zero, a
    // restart would let it grow by a full limit again.
    bytesWritten_ = static_cast<int64_t>(logFile_->size());
    return 0;
}

int TalvoroLogger::openLog(const std::wstring& directory, const std::string& fileName, int32_t logCount,
                           int64_t rotateSize, int32_t permissions)
{
    std::lock_guard<LoggerLock> lock(outputLock_);
    closeLog();
    // closeLog has just made stderr the stream; left so, each line would go there as well as to
    // the file.
    outputStream_ = nullptr;
    logDirectory_ = directory;
    logFolder_ = logNarrow(directory);
    logFileName_ = fileName;
    // "ZurOzira.log": stem "ZurOzira", extension ".log"; a name whose only dot leads it has no extension.
    size_t dot = fileName.rfind('.');
    // The last dot decides: "a.tar.gz" splits into "a.tar" and ".gz".
    bool hasExtension = dot != std::string::npos && dot != 0 && fileName != "..";
    logFileStem_ = hasExtension ? fileName.substr(0, dot) : fileName;
    logFileExtension_ = hasExtension ? fileName.substr(dot) : std::string();
    logCount_ = logCount;
    rotateSize_ = rotateSize;
    filePermissions_ = permissions == -1 ? 0644 : permissions;
    isOpen = true;
    int err = reopen();
    if (err != 0) {
        closeLog();
        std::fprintf(stderr, "Talvoro Logger failed to create a log file named %s at %s: %s\n", fileName.c_str(),
                     logNarrow(directory).c_str(), logSystemMessage(err).c_str());
        std::fflush(stderr);
        return err;
    }
    startRotationThread();
    signalRotation();
    return 0;
}

// Also runs inside openLog and setStream while they hold outputLock_, which works because
// LoggerLock counts nested locks.
void TalvoroLogger::closeLog()
{
    std::lock_guard<LoggerLock> lock(outputLock_);
    stopRotationThread();
    logFile_.reset();
    logDirectory_.clear();
    logFolder_.clear();
    logFileName_.clear();
    logFileStem_.clear();
    logFileExtension_.clear();
    logCount_ = 0;
    rotateSize_ = 0;
    filePermissions_ = 0;
    bytesWritten_ = 0;
    isOpen = false;
    // Gives write somewhere to print after a close, although isOpen is false.
    outputStream_ = stderr;
}

void TalvoroLogger::setStream(FILE* stream)
{
    std::lock_guard<LoggerLock> lock(outputLock_);
    closeLog();
    // Must follow closeLog, which puts stderr here. The stream is not owned: closeLog drops the
    // pointer without closing it, and a null stream silences the output.
    outputStream_ = stream;
    isOpen = true;
}
