// Rotation of the log file and the background thread that prunes and compresses the rotated copies.
#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/core/log_internals.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>
#include <zlib.h>

uint64_t LogRotationControl::release()
{
    std::lock_guard<std::mutex> lock(mutex);
    ++count;
    uint64_t number = ++requested;
    changed.notify_all();
    return number;
}

uint64_t LogRotationControl::acquireAll()
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return count > 0; });
    count = 0;
    return requested;
}

void LogRotationControl::finished(uint64_t covered)
{
    std::lock_guard<std::mutex> lock(mutex);
    completed = covered;
    changed.notify_all();
}

namespace {

// A name whose existence cannot be determined counts as free.
bool pathExists(const std::string& path)
{
    platform::FileStatus status;
    return platform::files().getStatus(path, status, false);
}

enum class CompressResult { Done, OpenFailed, Failed, Stopped };

// Writes path + ".gz" (atomically, so no pass ever sees a partial copy) and removes path.
CompressResult gzipFile(const std::string& path, uint32_t mode, const std::atomic<bool>& stop, int& err)
{
    platform::Files& files = platform::files();
    std::string content;
    if (!files.readFile(path, content)) {
        err = errno;
        return CompressResult::OpenFailed;
    }
    z_stream zs{};
    // 15 window bits plus 16: a gzip header and trailer around the deflate data, as gzip writes them.
    if (::deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        err = ENOMEM;
        return CompressResult::Failed;
    }
    std::string compressed;
    std::vector<unsigned char> buffer(1 << 16);
    const size_t chunk = 1 << 16;
    size_t offset = 0;
    CompressResult result = CompressResult::Done;
    for (;;) {
        if (stop.load()) {
            result = CompressResult::Stopped;
            break;
        }
        size_t take = std::min(chunk, content.size() - offset);
        zs.next_in = reinterpret_cast<Bytef*>(content.data() + offset);
        zs.avail_in = static_cast<uInt>(take);
        offset += take;
        int flush = offset == content.size() ? Z_FINISH : Z_NO_FLUSH;
        int status = Z_OK;
        do {
            zs.next_out = buffer.data();
            zs.avail_out = static_cast<uInt>(buffer.size());
            status = ::deflate(&zs, flush);
            compressed.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - zs.avail_out);
        } while (zs.avail_out == 0 && status != Z_STREAM_END);
        if (status == Z_STREAM_ERROR) {
            err = EIO;
            result = CompressResult::Failed;
            break;
        }
        if (flush == Z_FINISH)
            break;
    }
    ::deflateEnd(&zs);
    if (result != CompressResult::Done)
        return result;
    if (!files.writeFileAtomically(path + ".gz", compressed, mode)) {
        err = errno;
        return CompressResult::Failed;
    }
    // Only a complete compressed copy replaces the original.
    files.unlink(path);
    return result;
}

} // namespace

bool TalvoroLogger::isRotatedLogName(const std::string& name) const
{
    return ::isRotatedLogName(name, logFileStem_, logFileExtension_);
}

void TalvoroLogger::rotate()
{
    std::lock_guard<LoggerLock> lock(outputLock_);
    if (logFileName_.empty())
        return;
    logFile_.reset();

    auto now = platform::clock().now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    // Within one second the seconds field counts on (it may pass 59) so that no copy is overwritten.
    std::string oldPath = logFilePath();
    std::string newName;
    std::string newPath;
    for (int second = local.tm_sec;; ++second) {
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "-%04d%02d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday, local.tm_hour, local.tm_min, second);
        newName = logFileStem_ + stamp + logFileExtension_;
        newPath = platform::joinWindowsPath(logFolder_, newName);
        if (!pathExists(newPath) && !pathExists(newPath + ".gz"))
            break;
    }
    std::string failure;
    if (!platform::files().rename(oldPath, newPath)) {
        int err = errno;
        // The agent's own names for the files, as everywhere else in its log.
        failure = "Failed to rename '" + logWindowsPath(logDirectory_, logFileName_) + "' to '" +
                  logWindowsPath(logDirectory_, newName) + "': " + logSystemMessage(err);
    }

    // A failed reopen closes the log and falls back to standard error, where the lines below then go.
    reopen();

    int64_t saved = rotateSize_.exchange(-1);
    if (rotationHook)
        rotationHook();
    else if (thresholds_[LogChannel::LOGGER].load() <= LogLevel::INFO)
        log(LogChannel::LOGGER, LogLevel::INFO, "Log has been rotated");
    if (!failure.empty() && thresholds_[LogChannel::LOGGER].load() <= LogLevel::WARN)
        log(LogChannel::LOGGER, LogLevel::WARN, "%s", failure);
    // Unless the log was closed or the configuration changed the limit meanwhile.
    int64_t expected = -1;
    rotateSize_.compare_exchange_strong(expected, saved);
}

void TalvoroLogger::signalRotation()
{
    std::lock_guard<std::mutex> lock(rotationMutex_);
    if (rotation_)
        rotation_->release();
}

bool TalvoroLogger::waitForRotationPass(int timeoutMs)
{
    std::shared_ptr<LogRotationControl> control;
    {
        std::lock_guard<std::mutex> lock(rotationMutex_);
        control = rotation_;
    }
    if (!control)
        return false;
    uint64_t number = control->release();
    std::unique_lock<std::mutex> lock(control->mutex);
    return control->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                     [&] { return control->completed >= number; });
}

void TalvoroLogger::startRotationThread()
{
    auto control = std::make_shared<LogRotationControl>();
    control->directory = logDirectory_;
    control->folder = logFolder_;
    control->fileName = logFileName_;
    control->stem = logFileStem_;
    control->extension = logFileExtension_;
    {
        std::lock_guard<std::mutex> lock(rotationMutex_);
        rotation_ = control;
    }
    control->thread = std::thread([this, control] { rotateLogs(control); });
}

void TalvoroLogger::stopRotationThread()
{
    std::shared_ptr<LogRotationControl> control;
    {
        std::lock_guard<std::mutex> lock(rotationMutex_);
        control = std::move(rotation_);
    }
    if (!control)
        return;
    control->stop = true;
    control->release();
    if (!control->thread.joinable())
        return;
    if (control->thread.get_id() == std::this_thread::get_id()) {
        // The rotation thread itself closed the log (a failed reopen while it wrote): it ends on its own.
        control->thread.detach();
        return;
    }
    // The thread takes the output lock to write its messages; waiting for it while holding the lock (openLog and
    // a failed reopen call this locked) could wait forever, so the lock is let go for the wait.
    unsigned depth = outputLock_.releaseAll();
    control->thread.join();
    outputLock_.reacquire(depth);
}

void TalvoroLogger::rotateLogs(std::shared_ptr<LogRotationControl> control)
{
    for (;;) {
        uint64_t covered = control->acquireAll();
        if (control->stop.load()) {
            control->finished(covered);
            return;
        }
        rotationPass(*control);
        control->finished(covered);
    }
}

void TalvoroLogger::rotationPass(LogRotationControl& control)
{
    platform::Files& files = platform::files();
    std::vector<std::string> rotated; // names, all in the one folder
    std::vector<platform::FolderEntry> entries;
    if (files.listFolder(control.folder, entries)) {
        for (const platform::FolderEntry& entry : entries) {
            if (::isRotatedLogName(entry.name, control.stem, control.extension))
                rotated.push_back(entry.name);
        }
    }
    // The fixed-width time stamp makes this oldest first; a ".gz" name sorts after the same name without it.
    std::sort(rotated.begin(), rotated.end());

    size_t first = 0;
    while (static_cast<int64_t>(rotated.size() - first) > static_cast<int64_t>(logCount_.load())) {
        files.unlink(platform::joinWindowsPath(control.folder, rotated[first])); // a failed deletion is ignored
        ++first;
    }

    uint32_t mode = static_cast<uint32_t>(filePermissions_.load()) & 0777;
    for (size_t i = first; i < rotated.size(); ++i) {
        if (control.stop.load())
            return;
        const std::string path = platform::joinWindowsPath(control.folder, rotated[i]);
        const std::string shown = logWindowsPath(control.directory, rotated[i]);
        if (path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0) {
            files.setMode(path, mode);
            continue;
        }
        int err = 0;
        switch (gzipFile(path, mode, control.stop, err)) {
        case CompressResult::Done:
            TAL_LOG(LogChannel::LOGGER, LogLevel::DEBUG, "RotateLogs: Finished compressing %s", shown);
            break;
        case CompressResult::OpenFailed:
            TAL_LOG(LogChannel::LOGGER, LogLevel::WARN, "RotateLogs: Failed to open %s for compression: %s", shown,
                    logSystemMessage(err));
            break;
        case CompressResult::Failed:
            TAL_LOG(LogChannel::LOGGER, LogLevel::WARN, "RotateLogs: Failed to compress log file %s: %s", shown,
                    logSystemMessage(err));
            break;
        case CompressResult::Stopped: return;
        }
    }
    // The live file follows a changed mode at once rather than at its next rotation.
    files.setMode(platform::joinWindowsPath(control.folder, control.fileName), mode);
}
