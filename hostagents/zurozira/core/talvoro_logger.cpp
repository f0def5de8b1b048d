#include "hostagents/zurozira/core/talvoro_logger.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/last_error.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr LogChannelInfo kChannels[LogChannel::COUNT] = {
    {0, 5, "LOGGER", "LOG", "Log.Logger"},
    {1, 4, "GENERIC", "GEN", "Log.Generic"},
    {2, 5, "TESTING", "TST", "Log.Testing"},
    {3, 5, "STDOUT", "OUT", "Log.StdOut"},
    {4, 5, "STDERR", "ERR", "Log.StdErr"},
    {5, 5, "VELMOR", "VEL", "Log.Velmor"},
    {6, 5, "BITMAP", "BMP", "Log.Bitmap"},
    {7, 5, "DRIVERCOMM", "DVC", "Log.Drivercomm"},
    {8, 5, "POOL", "POL", "Log.Pool"},
    {9, 5, "CBT", "CBT", "Log.Cbt"},
    {10, 5, "CSV", "CSV", "Log.Csv"},
};

// Lines of channels above the table get this tag (no caller uses one).
constexpr LogChannelInfo kUnknownChannel = {-1, 0, "<unknown>", "???", ""};

const char* const kLevelNames[] = {"TRACE3", "TRACE2", "TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
const char* const kLevelLabels[] = {"TRCE3 ", "TRCE2 ", "TRACE ", "DEBUG ", "INFO  ", "WARN  ", "ERROR ", "PASS  "};

std::mutex instanceMutex;
std::atomic<TalvoroLogger*> theInstance{nullptr};

thread_local std::unique_ptr<char[]> tlsBuffer;
thread_local std::unique_ptr<std::vector<TalvoroLoggerHeaderModifier*>> tlsHeaders;

bool hasOwnPrefix(const char* text, size_t& length)
{
    // "YYYY-MM-DD HH:MM:SS.mmm" then, after the first "]", a blank.
    static const char pattern[] = "dddd-dd-dd dd:dd:dd.ddd";
    for (size_t i = 0; i < 23; ++i) {
        char c = text[i];
        if (c == '\0')
            return false;
        if (pattern[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != pattern[i])
            return false;
    }
    const char* bracket = std::strchr(text, ']');
    if (!bracket || bracket[1] != ' ')
        return false;
    length = static_cast<size_t>(bracket - text) + 2;
    return true;
}

std::string narrow(const std::wstring& w)
{
    std::string out;
    for (wchar_t c : w) {
        char mb[8];
        std::mbstate_t st{};
        size_t n = std::wcrtomb(mb, c, &st);
        if (n != static_cast<size_t>(-1))
            out.append(mb, n);
        else
            out.push_back('?');
    }
    return out;
}

} // namespace

const LogChannelInfo& logChannelInfo(int channel)
{
    if (channel < 0 || channel >= LogChannel::COUNT)
        return kUnknownChannel;
    return kChannels[channel];
}

const char* logLevelName(int level)
{
    return (level >= 1 && level <= 7) ? kLevelNames[level - 1] : "<unknown>";
}

int logLevelFromName(const std::string& name)
{
    for (int level = 1; level <= 7; ++level)
        if (::strcasecmp(name.c_str(), kLevelNames[level - 1]) == 0)
            return level;
    return 0;
}

TalvoroLoggerHeaderModifier::TalvoroLoggerHeaderModifier()
{
    if (!tlsHeaders)
        tlsHeaders = std::make_unique<std::vector<TalvoroLoggerHeaderModifier*>>();
    tlsHeaders->push_back(this);
}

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

TalvoroLogger::LogErrorKeeper::LogErrorKeeper() : lastError(platform::getLastError()), savedErrno(errno) {}

TalvoroLogger::LogErrorKeeper::~LogErrorKeeper()
{
    platform::setLastError(lastError);
    errno = savedErrno;
}

TalvoroLogger* TalvoroLogger::instance()
{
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
    const char* label = (level >= 1 && level <= 8) ? kLevelLabels[level - 1] : "????? ";
    int n = std::snprintf(prefix, size, "%04d-%02d-%02d %02d:%02d:%02d.%03d %s-%s[%lld] ", local.tm_year + 1900,
                          local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                          static_cast<int>(ms % 1000), logChannelInfo(channel).tag, label,
                          static_cast<long long>(static_cast<uint32_t>(::syscall(SYS_gettid))));
    size_t used = n < 0 ? 0 : std::min(static_cast<size_t>(n), size - 1);
    if (tlsHeaders) {
        for (TalvoroLoggerHeaderModifier* modifier : *tlsHeaders) {
            if (used + 1 >= size)
                break;
            prefix[used] = '\0';
            modifier->writeHeader(channel, level, prefix + used, size - used);
            size_t added = std::strlen(prefix + used);
            if (added == 0)
                continue;
            used += added;
            if (used + 1 < size)
                prefix[used++] = ' ';
        }
    }
    prefix[used] = '\0';
    return used;
}

void TalvoroLogger::write(int channel, int level, char* text)
{
    if (!isEnabled(channel, level))
        return;
    char prefix[256] = {};
    size_t prefixLength = 0;
    size_t own = 0;
    if (linePrefixEnabled.load() && level != LogLevel::PASS) {
        prefixLength = buildPrefix(channel, level, prefix, sizeof prefix);
    } else if (level == LogLevel::PASS && hasOwnPrefix(text, own)) {
        size_t copy = std::min(own, sizeof prefix - 1);
        std::memcpy(prefix, text, copy);
        prefixLength = copy;
        text += own;
        if (tlsHeaders) {
            for (TalvoroLoggerHeaderModifier* modifier : *tlsHeaders) {
                if (prefixLength + 1 >= sizeof prefix)
                    break;
                prefix[prefixLength] = '\0';
                modifier->writeHeader(channel, level, prefix + prefixLength, sizeof prefix - prefixLength);
                size_t added = std::strlen(prefix + prefixLength);
                if (added == 0)
                    continue;
                prefixLength += added;
                if (prefixLength + 1 < sizeof prefix)
                    prefix[prefixLength++] = ' ';
            }
            prefix[prefixLength] = '\0';
        }
    }
    // Carriage returns go; trailing line feeds go; the rest splits into lines.
    char* dst = text;
    for (char* src = text; *src; ++src)
        if (*src != '\r')
            *dst++ = *src;
    *dst = '\0';
    while (dst > text && dst[-1] == '\n')
        *--dst = '\0';

    std::lock_guard<std::recursive_mutex> lock(outputLock_);
    const char* line = text;
    for (;;) {
        const char* end = std::strchr(line, '\n');
        size_t length = end ? static_cast<size_t>(end - line) : std::strlen(line);
        if (outputStream_) {
            std::fwrite(prefix, 1, prefixLength, outputStream_);
            std::fwrite(line, 1, length, outputStream_);
            std::fputc('\n', outputStream_);
        }
        if (logFile_) {
            bytesWritten_ += static_cast<int64_t>(std::fwrite(prefix, 1, prefixLength, logFile_));
            bytesWritten_ += static_cast<int64_t>(std::fwrite(line, 1, length, logFile_));
            bytesWritten_ += std::fputc('\n', logFile_) == EOF ? 0 : 1;
        }
        if (!end)
            break;
        line = end + 1;
    }
    if (outputStream_)
        std::fflush(outputStream_);
    if (logFile_)
        std::fflush(logFile_);
    int64_t limit = rotateSize_.load();
    if (logFile_ && limit != -1 && limit != 0 && bytesWritten_ > limit)
        rotate();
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
    if (!quiet && thresholds_[LogChannel::LOGGER].load() <= LogLevel::INFO)
        log(LogChannel::LOGGER, LogLevel::INFO, "Log level for %s changed from %s to %s", kChannels[channel].name,
            logLevelName(old), logLevelName(level));
}

std::string TalvoroLogger::logFilePath() const
{
    std::string dir = narrow(logDirectory_);
    if (logFileName_.empty())
        return dir;
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    return dir + logFileName_;
}

int TalvoroLogger::reopen()
{
    if (logFile_) {
        std::fclose(logFile_);
        logFile_ = nullptr;
    }
    std::string path = logFilePath();
    int32_t mode = filePermissions_.load();
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) {
        int err = errno;
        closeLog();
        return err;
    }
    ::fchmod(fd, static_cast<mode_t>(mode));
    logFile_ = ::fdopen(fd, "a");
    struct stat st {};
    bytesWritten_ = ::fstat(fd, &st) == 0 ? st.st_size : 0;
    return 0;
}

int TalvoroLogger::openLog(const std::wstring& directory, const std::string& fileName, int32_t logCount,
                           int64_t rotateSize, int32_t permissions)
{
    std::lock_guard<std::recursive_mutex> lock(outputLock_);
    closeLog();
    outputStream_ = nullptr;
    logDirectory_ = directory;
    logFileName_ = fileName;
    auto dot = fileName.rfind('.');
    logFileStem_ = dot == std::string::npos || dot == 0 ? fileName : fileName.substr(0, dot);
    logFileExtension_ = dot == std::string::npos || dot == 0 ? std::string() : fileName.substr(dot);
    logCount_ = logCount;
    rotateSize_ = rotateSize;
    filePermissions_ = permissions == -1 ? 0644 : permissions;
    isOpen = true;
    int err = reopen();
    if (err != 0) {
        closeLog();
        std::fprintf(stderr, "Talvoro Logger failed to create a log file named %s at %s: %s\n", fileName.c_str(),
                     narrow(directory).c_str(), std::strerror(err));
        std::fflush(stderr);
        return err;
    }
    startRotationThread();
    return 0;
}

void TalvoroLogger::closeLog()
{
    std::lock_guard<std::recursive_mutex> lock(outputLock_);
    stopRotationThread();
    if (logFile_) {
        std::fclose(logFile_);
        logFile_ = nullptr;
    }
    logDirectory_.clear();
    logFileName_.clear();
    logFileStem_.clear();
    logFileExtension_.clear();
    logCount_ = 0;
    rotateSize_ = 0;
    filePermissions_ = 0;
    bytesWritten_ = 0;
    isOpen = false;
    outputStream_ = stderr;
}

void TalvoroLogger::setStream(FILE* stream)
{
    std::lock_guard<std::recursive_mutex> lock(outputLock_);
    closeLog();
    outputStream_ = stream;
    isOpen = true;
}
