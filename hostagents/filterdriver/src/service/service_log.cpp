/*
 * Appends log lines to one file and hands the slower upkeep to two background threads. A message
 * passes the level mask, then is written under a recursive lock together with a running character
 * count and the time of the write. Those writes signal one thread to check the file's real size
 * and roll it, and the other to flush after a pause; the second thread also reloads the
 * configuration when its folder changes. Opening sets paths and levels before the file and threads
 * exist, and closing joins the threads before the stream goes.
 */
#include "hostagents/filterdriver/src/service/service_log.h"

#include "hostagents/filterdriver/src/service/service_config.h"
#include "hostagents/platform/change_notification.h"
#include "hostagents/platform/clock.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/stream_handle.h"
#include "hostagents/platform/system_time.h"
#include "hostagents/platform/wide_text.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace ebr {

namespace {

constexpr int kRolledLogs = 9;
// Half an hour; this periodic check catches growth that the running count did not report, since
// the count starts at zero even when an existing file is appended to.
constexpr std::chrono::milliseconds kRollCheckInterval{1800000};
constexpr std::chrono::milliseconds kWatchTick{60000};
constexpr std::chrono::milliseconds kFlushPause{3000};
// Output is flushed once this many seconds have passed since the last write.
constexpr int64_t kFlushAfterSeconds = 2;

// Bits 0 to 14, one for each of the 15 message indexes, so (1 << 15) - 1 = 0x7FFF.
std::atomic<uint32_t> gLevelMask{(1u << kMessageIndexes) - 1};

struct ServiceLog {
    // logLock: owns the stream, the count and the time of the last write. Re-entrant, as rolling logs a message.
    std::recursive_mutex lock;
    std::wstring path;
    std::FILE* stream = nullptr;
    int64_t charactersWritten = 0;
    int64_t lastWriteSeconds = 0; // 0: what was written has been flushed
    std::unique_ptr<platform::ManualResetEvent> stop;
    // Both requests are consumed by the one thread that waits for each (an auto-reset event's behaviour).
    std::unique_ptr<platform::ManualResetEvent> rollRequest;
    std::unique_ptr<platform::ManualResetEvent> flushRequest;
    std::thread rollThread;
    std::thread watchThread;
};

// A function-local static is built on first use, so a message logged during another file's static
// initialisation still finds a constructed lock.
ServiceLog& serviceLog()
{
    static ServiceLog log;
    return log;
}

std::FILE* openLogStream(const std::wstring& path) { return platform::openFileStream(platform::toUtf8(path), "a+"); }

// The C runtime's text mode: every line break is written as CR LF.
void writeText(std::FILE* stream, const std::string& text)
{
    // Four characters "a\nb\n" become the six bytes "a\r\nb\r\n"; the 8 spare bytes merely spare
    // most records a reallocation.
    std::string record;
    record.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\n')
            record += '\r';
        record += c;
    }
    std::fwrite(record.data(), 1, record.size(), stream);
}

std::wstring rolledName(const std::wstring& path, int number) { return path + L"." + std::to_wstring(number); }

// Under the lock: ".9" goes, ".8" to ".1" move one number up, the log becomes ".1", and a new log starts.
void rollLogFile()
{
    ServiceLog& log = serviceLog();
    std::lock_guard<std::recursive_mutex> lock(log.lock);
    // The stream is closed first because Windows normally refuses to rename a file that is open
    // this way; closing also flushes it.
    if (log.stream) {
        std::fclose(log.stream);
        log.stream = nullptr;
    }
    // Runs from the highest number down so that each target name is already vacant: ".9" is
    // deleted, ".8" becomes ".9", and last the log itself (n = 0) becomes ".1".
    for (int n = kRolledLogs; n >= 0; --n) {
        const std::wstring source = n == 0 ? log.path : rolledName(log.path, n);
        if (n == kRolledLogs)
            platform::deleteFileW(source);
        else
            platform::moveFileExW(source, rolledName(log.path, n + 1), 0);
    }
    log.charactersWritten = 0;
    log.lastWriteSeconds = 0;
    log.stream = openLogStream(log.path);
    // Enters WriteLogMessage while the lock is held; if reopening failed, this line goes to
    // standard output.
    LogMessage(kGeneralInfo, "New log file started due to log file rolling\n");
}

void logRollThread()
{
    ServiceLog& log = serviceLog();
    const int events[] = {log.stop->pollDescriptor(), log.rollRequest->pollDescriptor()};
    for (;;) {
        // Checked before the first wait, so a log left too large by an earlier run is rolled at
        // startup. A request is reset before the next check, so one raised during a check leads to
        // another.
        RollLogIfTooLarge();
        int woken = platform::clock().waitReadable(events, 2, kRollCheckInterval);
        if (woken == 0 || woken == platform::Clock::kWaitFailed)
            return;
        if (woken == 1)
            log.rollRequest->reset();
    }
}

void flushIfPaused()
{
    ServiceLog& log = serviceLog();
    std::lock_guard<std::recursive_mutex> lock(log.lock);
    // A zero time means nothing is waiting, which keeps an idle log from being flushed on every
    // tick.
    if (log.stream && log.lastWriteSeconds != 0 &&
        platform::unixSeconds() - log.lastWriteSeconds > kFlushAfterSeconds) {
        std::fflush(log.stream);
        log.lastWriteSeconds = 0;
    }
}

void logWatchThread()
{
    ServiceLog& log = serviceLog();
    platform::DirectoryChangeNotification notification;
    // A failure here costs only the automatic reload; the loop still runs for flushing and
    // stopping.
    if (!notification.openWindowsFolder(platform::toUtf8(ConfigFolder())))
        LogMessage(kGeneralError, "FindFirstChangeNotification failed: %u\n", platform::getLastError());
    std::chrono::milliseconds waitTime = kWatchTick;
    for (;;) {
        int events[3] = {log.stop->pollDescriptor(), log.flushRequest->pollDescriptor(), -1};
        int count = 2;
        if (notification.isOpen())
            events[count++] = notification.pollDescriptor();
        int woken = platform::clock().waitReadable(events, count, waitTime);
        if (woken == 0 || woken == platform::Clock::kWaitFailed)
            return;
        if (woken == 1) {
            log.flushRequest->reset();
            // Every write restarts this wait, so steady logging postpones the flush until writing
            // pauses.
            waitTime = kFlushPause;
            continue;
        }
        if (woken == 2) {
            // Re-armed before the file is read, so that a change made while it is read brings another notification.
            if (!notification.rearm()) {
                LogMessage(kGeneralError, "FindNextChangeNotification failed: %u\n", platform::getLastError());
                // Closing drops the third descriptor from later waits; the change already reported
                // is still read below.
                notification.close();
            }
            ReadServiceConfig();
            continue;
        }
        // Reached on a time-out. For a last write at second 100, the 3-second pause ends at 103 or
        // later, and 3 > 2 flushes.
        flushIfPaused();
        waitTime = kWatchTick;
    }
}

} // namespace

const char* LevelName(int level)
{
    static const char* const kNames[kLevelsPerChannel] = {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR"};
    return level >= 0 && level < kLevelsPerChannel ? kNames[level] : "?????";
}

uint32_t LevelMask() { return gLevelMask.load(std::memory_order_relaxed); }
void SetLevelMask(uint32_t mask) { gLevelMask.store(mask, std::memory_order_relaxed); }

void WriteLogMessage(int index, const std::string& message)
{
    platform::ErrorPreserver keep;
    ServiceLog& log = serviceLog();
    // The time is read before the lock is taken.
    const platform::SystemTime now = platform::getLocalTime();
    // The remainder recovers the level from the index: kBitmapWarn is 1 * 5 + 3 = 8, and 8 % 5 = 3
    // gives "WARN ".
    const std::string prefix =
        formatString("%04hu-%02hu-%02hu %02hu:%02hu:%02hu.%03hu %hs [%u] ", now.year, now.month, now.day, now.hour,
                     now.minute, now.second, now.milliseconds, LevelName(index % kLevelsPerChannel),
                     platform::getCurrentThreadId());
    std::lock_guard<std::recursive_mutex> lock(log.lock);
    if (!log.stream) {
        std::fwrite(message.data(), 1, message.size(), stdout);
        std::fflush(stdout);
        return;
    }
    writeText(log.stream, prefix);
    writeText(log.stream, message);
    // Leaves out the added carriage returns, so this is only an estimate that prompts the roll
    // thread, which decides by the file's actual size.
    log.charactersWritten += static_cast<int64_t>(prefix.size() + message.size());
    if (log.charactersWritten > kLogRollSize && log.rollRequest)
        log.rollRequest->set();
    log.lastWriteSeconds = platform::unixSeconds();
    if (log.flushRequest)
        log.flushRequest->set();
}

void OpenServiceLog(const std::wstring& logPath)
{
    ServiceLog& log = serviceLog();
    // Opened once in the service's life; a second open starts over rather than leaving two pairs of threads.
    CloseServiceLog();
    {
        std::lock_guard<std::recursive_mutex> lock(log.lock);
        log.path = logPath;
    }
    SetConfigPaths(logPath);
    // Set before the configuration is read, so these levels stand only where connector.conf does
    // not change them.
    SetLevelMask(15);
    ReadServiceConfig();
    {
        std::lock_guard<std::recursive_mutex> lock(log.lock);
        log.stream = openLogStream(logPath);
        log.charactersWritten = 0;
        log.lastWriteSeconds = 0;
        // The events must exist before the threads start, as both take poll descriptors from them
        // straight away.
        log.stop = std::make_unique<platform::ManualResetEvent>();
        log.rollRequest = std::make_unique<platform::ManualResetEvent>();
        log.flushRequest = std::make_unique<platform::ManualResetEvent>();
    }
    log.rollThread = std::thread(logRollThread);
    log.watchThread = std::thread(logWatchThread);
}

void CloseServiceLog()
{
    ServiceLog& log = serviceLog();
    // Without a previous open there is no event and no joinable thread, so closing twice, or
    // before opening, does nothing.
    if (log.stop)
        log.stop->set();
    if (log.rollThread.joinable())
        log.rollThread.join();
    if (log.watchThread.joinable())
        log.watchThread.join();
    // Taken only after both joins: the threads need this lock to finish a roll, flush or message,
    // and holding it while joining could deadlock.
    std::lock_guard<std::recursive_mutex> lock(log.lock);
    if (log.stream) {
        std::fclose(log.stream);
        log.stream = nullptr;
    }
    log.stop.reset();
    log.rollRequest.reset();
    log.flushRequest.reset();
}

bool ServiceLogIsOpen()
{
    ServiceLog& log = serviceLog();
    std::lock_guard<std::recursive_mutex> lock(log.lock);
    return log.stream != nullptr;
}

void RollLogIfTooLarge()
{
    ServiceLog& log = serviceLog();
    std::lock_guard<std::recursive_mutex> lock(log.lock);
    uint64_t size = 0;
    // A file of exactly kLogRollSize bytes stays, and so does one whose size cannot be read. The
    // roll takes the lock a second time, which the recursive mutex allows.
    if (log.stream && platform::getFileSizeEx(platform::streamHandle(log.stream), size) &&
        size > static_cast<uint64_t>(kLogRollSize))
        rollLogFile();
}

} // namespace ebr
