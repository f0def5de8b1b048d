#include "hostagents/velmor/src/index_file_io.h"

#include "hostagents/platform/files.h"
#include "hostagents/platform/gzip_file.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/velmor/src/path_rules.h"
#include "hostagents/velmor/src/shutdown_exception.h"
#include "hostagents/velmor/win/api_error_message.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/flr/index_file_format.h"
#include "rux/common/utils/encoding.h"

namespace {

constexpr const char* kSource = "src\\IndexFileIo";
// zlib's buffer in front of the file: fewer, larger writes to the file.
constexpr unsigned kGzipBufferSize = 512 * 1024;
// Entries gather here and reach zlib 1 MiB at a time: one call into the stream per megabyte, not per entry.
constexpr size_t kBufferSize = 1 << 20;

[[noreturn]] void throwFailedFor(uint32_t code, const std::string& call, const std::wstring& object)
{
    ApiErrorMessage message(static_cast<int32_t>(code));
    message.formatFailedFor(call, object);
    throw VL_ExcT<2>(message, kSource, __LINE__);
}

// "\\?\C:\x" is "C:\x" and "\\?\UNC\server\share" is "\\server\share"; "\\?\GLOBALROOT\..." keeps its form.
std::wstring withoutLongPathPrefix(const std::wstring& path)
{
    if (!pathStartsWithNoCase(path, L"\\\\?\\") || pathStartsWithNoCase(path, L"\\\\?\\GLOBALROOT"))
        return path;
    if (pathStartsWithNoCase(path.substr(4, 4), L"UNC\\"))
        return L"\\\\" + path.substr(8);
    return path.substr(4);
}

std::wstring folderOf(const std::wstring& path)
{
    size_t separator = path.find_last_of(L"\\/");
    return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator);
}

} // namespace

IndexFileIo::IndexFileIo(const std::wstring& path, uint64_t maximumSize, const std::wstring& sourcePath,
                         const std::wstring& targetPath, const std::wstring& snapshotPath)
    : path_(path), maximumSize_(maximumSize), sourcePath_(sourcePath), targetPath_(targetPath),
      snapshotPath_(snapshotPath)
{}

IndexFileIo::~IndexFileIo() = default;

void IndexFileIo::start(bool full, int64_t previousTime)
{
    std::lock_guard<std::mutex> hold(mutex_);
    full_ = full;
    closeLocked();
    written_ = 0;
    exceeded_ = false;

    std::wstring folder = folderOf(path_);
    if (!folder.empty() && !createDirectories(folder, 0755)) {
        uint32_t code = platform::getLastError();
        if (code != platform::ERROR_ALREADY_EXISTS && code != platform::ERROR_FILE_EXISTS) {
            SystemError error(static_cast<int32_t>(code));
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Failed to create directory %W for index file: %s", folder,
                    error);
            throwFailedFor(code, "MakeDirectoryAll", folder);
        }
    }
    stream_ = platform::GzipFileWriter::open(wideToUtf8(path_), "wb", kGzipBufferSize);
    if (!stream_) {
        SystemError error;
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Failed to create a new index file named %W: %s", path_, error);
        throwFailedFor(static_cast<uint32_t>(error.code()), "gzopen", path_);
    }
    std::string header = kIndexStartLine;
    header += full ? kIndexFullLine : kIndexIncrementalLine;
    if (previousTime != kNoPreviousTime)
        header += indexPreviousTimeLine(previousTime);
    header += kIndexColumnLine;
    writeLocked(header);
    started_ = true;
}

void IndexFileIo::addEntry(char op, char type, const std::wstring& path, int64_t size, int64_t creationTime,
                           int64_t modificationTime)
{
    if (!started_) {
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "The index file has not been started and cannot be written to yet");
        return;
    }
    std::string text = indexPathText(sourceSidePath(op, path));
    if (!isIndexablePath(text)) {
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Index entry for a path with a line break is not written: %W",
                path);
        return;
    }
    write(indexEntryPrefix(op, size, creationTime, modificationTime, type) + text + "\n");
}

std::string IndexFileIo::sourceSidePath(char op, const std::wstring& path) const
{
    std::wstring given = withoutLongPathPrefix(path);
    if (op == 'D') {
        if (!pathStartsWithNoCase(given, targetPath_)) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                    "Index entry for a delete doesn't start with target path %W: %W", targetPath_, given);
            throw ShutdownException(46);
        }
        return platform::toUtf8(appendPath(sourcePath_, given.substr(targetPath_.size())));
    }
    if (!snapshotPath_.empty()) {
        if (!pathStartsWithNoCase(given, snapshotPath_)) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Index entry doesn't start with snapshot path %W: %W",
                    snapshotPath_, given);
            throw ShutdownException(46);
        }
        return platform::toUtf8(appendPath(sourcePath_, given.substr(snapshotPath_.size())));
    }
    if (!pathStartsWithNoCase(given, sourcePath_)) {
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Index entry doesn't start with source path %W: %W", sourcePath_,
                given);
        throw ShutdownException(46);
    }
    return platform::toUtf8(given);
}

void IndexFileIo::write(const std::string& text)
{
    std::lock_guard<std::mutex> hold(mutex_);
    writeLocked(text);
}

void IndexFileIo::writeLocked(const std::string& text)
{
    if (!stream_)
        return;
    written_ += text.size();
    if (maximumSize_ < written_) {
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                "Uncompressed size of index file, %u bytes, has exceeded the limit of %u MB and will not be created",
                written_, maximumSize_ >> 20);
        buffer_.clear();
        closeLocked();
        exceeded_ = true;
        std::string file = wideToUtf8(path_);
        if (!platform::files().unlink(file)) {
            SystemError error;
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Failed to delete %s: %s", file, error);
        }
        return;
    }
    buffer_ += text;
    if (buffer_.size() >= kBufferSize)
        flushBufferLocked();
}

void IndexFileIo::flushBufferLocked()
{
    if (!stream_ || buffer_.empty())
        return;
    if (!stream_->write(buffer_.data(), buffer_.size())) {
        SystemError error;
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Failed to write an index file entry: %s", error);
        throwFailedFor(static_cast<uint32_t>(error.code()), "gzputs", path_);
    }
    buffer_.clear();
}

void IndexFileIo::finish()
{
    std::lock_guard<std::mutex> hold(mutex_);
    writeLocked(kIndexEndLine);
    if (!stream_)
        return;
    flushBufferLocked();
    int result = stream_->finish();
    if (result != 0) {
        uint32_t code = platform::getLastError();
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Failed to flush the index file: %d", result);
        throwFailedFor(code, "gzflush", path_);
    }
}

void IndexFileIo::close()
{
    std::lock_guard<std::mutex> hold(mutex_);
    closeLocked();
}

void IndexFileIo::closeLocked()
{
    // Text not yet handed to zlib belongs to an unfinished index; a finished one has none left.
    buffer_.clear();
    if (stream_)
        stream_->close();
    stream_.reset();
}

bool IndexFileIo::exceededLimit() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return exceeded_;
}
