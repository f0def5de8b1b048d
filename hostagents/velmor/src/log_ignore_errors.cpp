/*
 * Writes the list of source files that a job failed on and went on without, and reads back the
 * list kept by the job before. A failure enters through skipEntry or logError, which opens a gzip
 * work file on first use, adds one line for a path not yet logged and counts it against the
 * threshold. At the end close must run before keepForNextRun, since close gives the file the name
 * that keepForNextRun copies from. LastBackupErrors then walks the kept copy a line at a time.
 */
#include "hostagents/velmor/src/log_ignore_errors.h"

#include "hostagents/platform/files.h"
#include "hostagents/platform/gzip_file.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/velmor/src/exit_codes.h"
#include "hostagents/velmor/src/file_metadata.h"
#include "hostagents/velmor/src/ignored_error_exception.h"
#include "hostagents/velmor/src/ignored_error_record.h"
#include "hostagents/velmor/src/op_timer.h"
#include "hostagents/velmor/src/path_rules.h"
#include "hostagents/velmor/src/shutdown_exception.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/volume_map.h"
#include "hostagents/velmor/src/work_item_failure.h"
#include "hostagents/velmor/win/exception_dump.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/encoding.h"
#include "rux/common/utils/filename_escape.h"
#include "rux/common/utils/string_split.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>
#include <zlib.h>

namespace {

constexpr int32_t kExitLogOpen = 53;
constexpr int32_t kExitLogWrite = 54;
constexpr int32_t kExitLogKeep = 55;
constexpr int32_t kExitLogClose = 56;
constexpr int32_t kExitPreviousOpen = 57;
constexpr int32_t kExitPreviousRead = 58;
constexpr int32_t kExitPreviousMalformed = 59;

// The escapes that the writer uses for a path.
constexpr unsigned kPathEscapes = kUnescapeNewline | kUnescapeBackslash | kUnescapeTab;

[[noreturn]] void endJob(int32_t exitCode) { throw ShutdownException(exitCode); }

// The code is the failed record's own, not one of the constants above. The trace is logged before
// the throw, while the calls that led here are still on the stack.
[[noreturn]] void failJob(int32_t code)
{
    logStackTraceIfEnabled("IgnoredError with exit code " + std::to_string(code));
    throw IgnoredErrorException(code);
}

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The part of path after root when path lies at or below root (whole components, letters without regard to case);
// false otherwise. A root "C:\data" does not cover "C:\data2\x". The engine names files in the long form
// ("\\?\C:\data\x") while the options keep what the caller gave ("C:\data"): both are compared in their ordinary form.
bool restBelow(const std::wstring& longPath, const std::wstring& longRoot, std::wstring& rest)
{
    const std::wstring path = withoutLongPathPrefix(longPath);
    const std::wstring root = withoutLongPathPrefix(longRoot);
    // Any text starts with an empty prefix, so an unset root would otherwise cover every path.
    if (root.empty() || !pathStartsWithNoCase(path, root))
        return false;
    // The root must end at a component boundary: after "C:\data" the next character has to be a
    // separator. A root such as "C:\" ends in one and is at a boundary already.
    if (path.size() > root.size() && !isSeparator(root.back()) && !isSeparator(path[root.size()]))
        return false;
    // The rest keeps its leading separator when the root has none at its end: "C:\data\x" gives
    // "\x" below "C:\data" but "x" below "C:\data\". It is empty for the root itself.
    rest = path.substr(root.size());
    return true;
}

bool fileExists(const std::string& path)
{
    platform::FileStatus status;
    return platform::files().getStatus(path, status);
}

} // namespace

std::wstring getIgnoredErrorsFileName() { return L"ignored_errors.gz"; }

LogIgnoreErrors* LogIgnoreErrors::instance()
{
    // The object is not deleted at exit, so no destructor finishes an open log: close has to be
    // called.
    static LogIgnoreErrors* log = new LogIgnoreErrors;
    return log;
}

void LogIgnoreErrors::logError(const IgnoredErrorRecord& record)
{
    VelmorOptions* options = VelmorOptions::instance();
    if (!options->bdd)
        return;
    // Held from the lookup to the count, so that two threads failing on one file write one line,
    // and lines of different files do not mix in the stream.
    std::lock_guard<std::mutex> guard(mutex_);
    if (options->ignoredErrorFile.empty()) {
        LOG_WARN("logError: failing job since error log file and threshold is not specified\n");
        failJob(record.code);
    }
    if (!open_)
        init();
    if (record.path.empty()) {
        LOG_WARN("LogIgnoreErrors: received exception with no filename, so not logging\n");
        endJob(kExitInternalError);
    }
    // Paths are compared by their exact text, so the same file spelled in another letter case
    // counts as another one.
    if (loggedFiles_.count(record.path)) {
        TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "Already logged an error for file %s", record.path);
        return;
    }
    // Written before the path is remembered and counted: when the write throws, neither has
    // happened.
    writeEntry(record);
    loggedFiles_.insert(record.path);
    // With a threshold of 2 the first two files give 1 and 2 and the job goes on; the third gives
    // 3 and ends it. A threshold of 0 ends it at the first file.
    if (++failureCount_ > threshold_) {
        LOG_WARN("logError: failing job since the number of failures exceeded the error threshold of %u", threshold_);
        failJob(record.code);
    }
}

void LogIgnoreErrors::skipEntry(const IgnoredErrorRecord& record, const std::wstring& sourcePath)
{
    // This comes first because it may throw: an entry that ends the job is not counted or reported
    // as skipped.
    logError(record);
    VelmorOptions::instance()->statistics.skippedFiles.fetch_add(1);
    logSkippedFile(sourcePath, record);
}

// Called by logError with the mutex held, so it must not lock it again. open_ stays false when
// this throws.
void LogIgnoreErrors::init()
{
    const VelmorOptions& options = *VelmorOptions::instance();
    fileName_ = options.ignoredErrorFile;
    if (fileName_.empty()) {
        LOG_ERROR("LogIgnoreErrors::init no log file specified\n");
        endJob(kExitInternalError);
    }
    threshold_ = options.ignoredErrorThreshold;
    stream_ = platform::GzipFileWriter::open(fileName_ + ".tmp", "wb");
    if (!stream_) {
        LOG_ERROR("LogIgnoreErrors::init gzopen failed: %s\n", std::strerror(errno));
        endJob(kExitLogOpen);
    }
    open_ = true;
}

void LogIgnoreErrors::writeEntry(const IgnoredErrorRecord& record)
{
    const VelmorOptions& options = *VelmorOptions::instance();
    const std::wstring path = toWString(record.path);

    FileMetadata metadata;
    // A default timer has no counters, so this lookup does not show in the statistics.
    OpTimer timer;
    metadata.loadBasic(path, LoadMode::MayFail, timer); // a file that cannot be listed stays "unknown"

    std::wstring logged;
    std::wstring rest;
    if (std::shared_ptr<VolumeMap> map = options.getVolumeMap()) {
        // The namespace path of the file, so that the next job finds it whatever this host mounted.
        for (const auto& item : map->entries()) {
            const VolumeMapEntry& entry = item.second;
            // The second path is tried when the first does not lie below this mount point; rest is
            // set only by the call that matches.
            if (restBelow(path, entry.mountPoint, rest) ||
                (!record.path2.empty() && restBelow(toWString(record.path2), entry.mountPoint, rest))) {
                logged = appendPath(entry.path, rest);
                break;
            }
        }
    } else {
        // During a snapshot job the failed names lie below the snapshot, so that is the root to
        // cut off: "D:\src\a\b.txt" below "D:\src" is logged as "\a\b.txt".
        const std::wstring& root = options.snapshotPath.empty() ? options.sourcePath : options.snapshotPath;
        if (restBelow(path, root, rest))
            logged = rest;
    }
    if (logged.empty()) {
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "LogIgnoreErrors: error filename (%s) is not in any source paths",
                record.path);
        endJob(kExitInternalError);
    }

    // The reader splits on tabs and newlines, so those inside the path or the description must be
    // escaped; the type name goes in as it is.
    const std::string line = escapeFilename(wideToAnsiString(logged)) + "\t" + fileTypeName(metadata.type) + "\t" +
                             escapeFilename(record.description) + "\n";
    if (!stream_->write(line.data(), line.size())) {
        SystemError error;
        LOG_ERROR(": Failed writing to %s: %s [%d]", fileName_, error, error.code());
        endJob(kExitLogWrite);
    }
}

void LogIgnoreErrors::close()
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (!open_)
        return;
    int result = stream_->finish();
    // A log that cannot be finished keeps its ".tmp" name, so keepForNextRun does not take it for
    // a whole one.
    if (result != Z_OK) {
        char handle[32];
        std::snprintf(handle, sizeof handle, "0x%016llx",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(stream_.get())));
        LOG_ERROR("gzflush of %s failed: %d", handle, result);
        endJob(kExitLogClose);
    }
    // Closed before the rename, so that the final name does not stand for a file still being
    // written.
    stream_->close();
    stream_.reset();
    open_ = false;
    if (!platform::files().rename(fileName_ + ".tmp", fileName_)) {
        SystemError error;
        throw std::runtime_error("rename of " + fileName_ + ".tmp to " + fileName_ + " failed: " + error.message());
    }
}

// Takes no lock, so it must run after close, when no thread logs failures any more.
void LogIgnoreErrors::keepForNextRun()
{
    const VelmorOptions& options = *VelmorOptions::instance();
    const std::wstring destination = appendPath(options.dataDirectory, getIgnoredErrorsFileName());
    // init sets fileName_, so it is empty when this job opened no log. A file that an earlier job
    // left under the configured name is then not taken for this job's.
    if (!fileName_.empty() && fileExists(fileName_)) {
        std::string content;
        if (!platform::files().readFile(fileName_, content) ||
            !platform::files().writeFileAtomically(wideToUtf8(destination), content, 0644)) {
            SystemError error;
            TAL_LOG(LogChannel::VELMOR, LogLevel::ERROR, "LogIgnoreErrors: Unable to copy %s to %s: %s", fileName_,
                    destination, error);
            endJob(kExitLogKeep);
        }
        return;
    }
    // Nothing failed in this job: the next one has nothing to treat again.
    removePath(destination, kRemoveAsFile | kRemoveMissingIsSuccess);
}

void LogIgnoreErrors::resetForTesting()
{
    std::lock_guard<std::mutex> guard(mutex_);
    stream_.reset();
    open_ = false;
    fileName_.clear();
    threshold_ = 0;
    failureCount_ = 0;
    loggedFiles_.clear();
}

LogIgnoreErrors::LastBackupErrors::LastBackupErrors(int mode, const std::wstring& path)
{
    if (mode != 0)
        return;
    const std::string file = wideToUtf8(path);
    if (!fileExists(file))
        return; // the previous run failed on nothing
    std::unique_ptr<platform::GzipFileReader> reader = platform::GzipFileReader::open(file);
    if (!reader) {
        LOG_WARN("LogIgnoreErrors::LastBackupErrors gzopen failed: %s\n", std::strerror(errno));
        endJob(kExitPreviousOpen);
    }
    // The stream is shared between copies of a reader, while each copy has its own line: moving
    // one copy on moves the place in the file for all.
    stream_ = std::move(reader);
    readLine();
}

void LogIgnoreErrors::LastBackupErrors::readLine()
{
    // Cleared first, so that a reader that reaches the end has an empty line and no stream, just
    // like the end marker it is compared with.
    line_.clear();
    if (!stream_)
        return;
    switch (stream_->readLine(line_, kMaxLineBytes)) {
    case platform::GzipFileReader::Line::Read: return;
    case platform::GzipFileReader::Line::End: stream_.reset(); return;
    case platform::GzipFileReader::Line::TooLong:
        stream_.reset();
        LOG_WARN("LogIgnoreErrors::LastBackupErrors invalid line read: a line longer than %u bytes\n",
                 static_cast<uint64_t>(kMaxLineBytes));
        endJob(kExitPreviousMalformed);
    case platform::GzipFileReader::Line::Failed: {
        // The text is fetched before the reset, which may destroy the stream that holds it.
        std::string text = stream_->errorText();
        stream_.reset();
        LOG_WARN("LogIgnoreErrors::LastBackupErrors cannot read the previous list: %s\n", text);
        endJob(kExitPreviousRead);
    }
    }
}

// Does not move on: the caller steps with readLine. At the end the empty line has no three fields,
// so check atEnd first.
std::wstring LogIgnoreErrors::LastBackupErrors::next() const
{
    std::string line = line_;
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    std::vector<std::string> fields;
    splitString(fields, line, "\t", false);
    if (fields.size() != 3) {
        LOG_WARN("LogIgnoreErrors::LastBackupErrors invalid line read: %s\n", line);
        endJob(kExitPreviousMalformed);
    }
    // Unescaped after the split, or a tab within a name would pass for a field separator.
    return tidyPath(toWString(unescapeFilename(fields[0], kPathEscapes)));
}
