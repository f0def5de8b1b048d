/*
 * Writes a size-limited, gzip-compressed index of file changes. After start() has opened the
 * stream and queued the header, worker threads turn entries into lines that gather in buffer_;
 * full buffers queue up for one compressor thread, the only one that writes text to the stream.
 * finish() adds the end line and drains the queue, while close() drops whatever is still waiting.
 * mutex_ guards the buffers and flags, streamMutex_ the stream's opening and closing; where both
 * are needed, streamMutex_ is taken first.
 */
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

#include <cstring>

namespace {

constexpr const char* kIndexFileIoSource = "src\\IndexFileIo";
// zlib's buffer in front of the file: fewer, larger writes to the file.
constexpr unsigned kGzipBufferSize = 512 * 1024;
// Entries gather in buffers of this size, each handed to zlib whole: one call into the stream per buffer.
constexpr size_t kBufferSize = 256 * 1024;
// Full buffers waiting for the stream beyond this many make the worker that fills the next one wait its turn.
constexpr size_t kQueuedBuffers = 4;

// The source line recorded is this helper's own, so the call name is what tells failures apart.
[[noreturn]] void throwFailedFor(uint32_t code, const std::string& call, const std::wstring& object)
{
    ApiErrorMessage message(static_cast<int32_t>(code));
    message.formatFailedFor(call, object);
    throw VL_ExcT<2>(message, kIndexFileIoSource, __LINE__);
}

// Accepts either separator: "C:\idx\a.gz" gives "C:\idx". A bare file name gives an empty string,
// which start() takes as no folder to create.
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

IndexFileIo::~IndexFileIo() { close(); }

void IndexFileIo::start(bool full, int64_t previousTime)
{
    std::lock_guard<std::mutex> stream(streamMutex_);
    // The previous run's compressor must be joined and its stream closed before the counters and
    // flags are reset for the new one.
    discardStream();
    {
        std::lock_guard<std::mutex> hold(mutex_);
        full_ = full;
        written_ = 0;
        exceeded_ = false;
        failed_ = false;
    }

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
    bool admitted;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // The header counts towards the limit too. If it alone is too large, no compressor starts
        // and the file just created is deleted again.
        admitted = admitLocked(header.size());
        if (admitted) {
            buffer_ = header;
            open_ = true;
        }
    }
    if (admitted) {
        startCompressor();
    } else {
        closeStreamLocked();
        removeFile();
    }
    // Also set when the header was refused: later entries then return quietly from write() instead
    // of each logging that the index was not started.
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
    // The index has one entry per line, so a line break inside a path would split its entry.
    if (!isIndexablePath(text)) {
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Index entry for a path with a line break is not written: %W",
                path);
        return;
    }
    // One line buffer per worker thread: once grown, a line costs no allocation.
    thread_local std::string line;
    line.clear();
    appendIndexEntryPrefix(line, op, size, creationTime, modificationTime, type);
    line += text;
    line += '\n';
    write(line);
}

// The index names files by their place in the source. With source C:\data and target D:\copy, a
// delete of D:\copy\a\b.txt loses the first 7 characters and the rest, \a\b.txt, is appended to
// C:\data. Other entries are mapped the same way from the snapshot path when there is one, and
// otherwise must already lie under the source path. A path outside the expected root throws.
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
    std::unique_lock<std::mutex> hold(mutex_);
    // Entries come faster than they compress: the worker waits (asleep, leaving the processor to the compression)
    // rather than let the queue grow.
    room_.wait(hold, [this] { return !open_ || failed_ || fullBuffers_.size() < kQueuedBuffers; });
    // The wait also ends on a failure or a closed index, so both are checked before text is added.
    throwIfFailedLocked();
    if (!open_)
        return;
    if (!admitLocked(text.size())) {
        // dropIndex() takes streamMutex_ and then mutex_ again, so keeping mutex_ here would
        // deadlock.
        hold.unlock();
        dropIndex();
        return;
    }
    buffer_ += text;
    // Lines are never split between buffers: 262,100 bytes plus a 120-byte line make 262,220, over
    // the 262,144 mark, and go out together.
    if (buffer_.size() < kBufferSize)
        return;
    handOverBufferLocked();
    hold.unlock();
    queued_.notify_one();
}

// Needs mutex_ held and counts uncompressed bytes before they are added. Reaching the limit
// exactly is allowed: with 1,048,576 as maximum, 1,048,500 + 76 passes and one byte more is
// refused. A refusal closes the index to entries and wakes waiting workers; the caller must still
// close the stream and remove the file.
bool IndexFileIo::admitLocked(size_t size)
{
    written_ += size;
    if (written_ <= maximumSize_)
        return true;
    TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
            "Uncompressed size of index file, %u bytes, has exceeded the limit of %u MB and will not be created",
            written_, maximumSize_ >> 20);
    exceeded_ = true;
    open_ = false;
    buffer_.clear();
    fullBuffers_.clear();
    room_.notify_all();
    return false;
}

void IndexFileIo::dropIndex()
{
    std::lock_guard<std::mutex> stream(streamMutex_);
    // The compressor uses stream_ without holding streamMutex_, so it has to be joined before the
    // stream is closed.
    stopCompressor(true);
    closeStreamLocked();
    removeFile();
}

void IndexFileIo::removeFile()
{
    std::string file = wideToUtf8(path_);
    if (!platform::files().unlink(file)) {
        SystemError error;
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Failed to delete %s: %s", file, error);
    }
}

void IndexFileIo::handOverBufferLocked()
{
    fullBuffers_.push_back(std::move(buffer_));
    // A moved-from string has unspecified content; clearing it makes sure the next buffer starts
    // empty.
    buffer_.clear();
    // Buffers go round: allocating a new one for each fill would leave freed ones in every worker's heap.
    if (!spareBuffers_.empty()) {
        buffer_.swap(spareBuffers_.back());
        spareBuffers_.pop_back();
    }
}

// Brings the compressor's failure to the calling thread, since an exception leaving the compressor
// thread would end the process.
void IndexFileIo::throwIfFailedLocked() const
{
    if (failed_)
        throwFailedFor(failureCode_, "gzputs", path_);
}

void IndexFileIo::compressQueued()
{
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
        queued_.wait(hold, [this] { return stopping_ || !fullBuffers_.empty(); });
        // Stopping alone does not end the loop: queued buffers are written first, which finish()
        // relies on.
        if (fullBuffers_.empty())
            return;
        std::string text = std::move(fullBuffers_.front());
        fullBuffers_.pop_front();
        // Copied under the lock because the write below runs without it, leaving workers free to
        // add entries meanwhile.
        bool skip = failed_;
        hold.unlock();
        // One buffer's room for one waiting worker: waking them all would have them fight over the entry lock for
        // text that one of them fills faster than it compresses.
        room_.notify_one();

        bool failedNow = false;
        uint32_t failure = 0;
        if (!skip && !text.empty() && !stream_->write(text.data(), text.size())) {
            SystemError error;
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Failed to write an index file entry: %s", error);
            failedNow = true;
            failure = static_cast<uint32_t>(error.code());
        }
        text.clear();

        hold.lock();
        // After a failure the stream is broken: the rest is dropped, and the workers see the failure instead.
        if (failedNow) {
            failed_ = true;
            failureCode_ = failure;
            room_.notify_all();
        }
        spareBuffers_.push_back(std::move(text));
    }
}

void IndexFileIo::startCompressor()
{
    // Assigning over a joinable thread would end the process; start() has already joined the
    // former one through discardStream().
    compressor_ = std::thread([this] { compressQueued(); });
}

// Call with streamMutex_ held but not mutex_: the compressor needs mutex_ to see the stop and
// leave, so the join would otherwise never return. With discard, queued buffers are dropped,
// though one already being written is completed.
void IndexFileIo::stopCompressor(bool discard)
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (discard)
            fullBuffers_.clear();
        stopping_ = true;
    }
    queued_.notify_all();
    if (compressor_.joinable())
        compressor_.join();
    std::lock_guard<std::mutex> hold(mutex_);
    // Left set, it would make the next compressor quit the first time its queue ran empty.
    stopping_ = false;
}

void IndexFileIo::finish()
{
    {
        std::unique_lock<std::mutex> hold(mutex_);
        throwIfFailedLocked();
        if (!open_)
            return;
        if (!admitLocked(std::strlen(kIndexEndLine))) {
            hold.unlock();
            dropIndex();
            return;
        }
        buffer_ += kIndexEndLine;
        handOverBufferLocked();
        // The stream ends here: later entries would follow the end line.
        open_ = false;
        room_.notify_all();
    }
    std::lock_guard<std::mutex> stream(streamMutex_);
    stopCompressor(false);
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // The last buffers may have failed while the queue drained, after the check at the top.
        throwIfFailedLocked();
    }
    // Between the two locks, another thread may have closed or dropped the index.
    if (!stream_)
        return;
    int result = stream_->finish();
    if (result != 0) {
        uint32_t code = platform::getLastError();
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Failed to flush the index file: %d", result);
        throwFailedFor(code, "gzflush", path_);
    }
}

// Leaves the file on disk, without its end line if finish() did not run; a repeated call finds
// nothing left to close.
void IndexFileIo::close()
{
    std::lock_guard<std::mutex> stream(streamMutex_);
    discardStream();
}

void IndexFileIo::discardStream()
{
    {
        // Text not yet handed to zlib belongs to an unfinished index; a finished one has none left.
        std::lock_guard<std::mutex> hold(mutex_);
        open_ = false;
        buffer_.clear();
        fullBuffers_.clear();
    }
    room_.notify_all();
    stopCompressor(true);
    closeStreamLocked();
}

void IndexFileIo::closeStreamLocked()
{
    if (stream_)
        stream_->close();
    stream_.reset();
}

// Stays true after a breach until the next start() resets it.
bool IndexFileIo::exceededLimit() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return exceeded_;
}
