/*
 * Builds the text of an index in memory and passes it on in blocks to one sink: a gzip writer, a
 * file stream or standard output. The open method picks the sink and queues the header lines,
 * writeEntry checks and formats one object, and all text goes through append, which flushes the
 * buffer when the next piece does not fit. The byte count grows in append before any compression,
 * so the size limit concerns the text and not the file on disk. A successful open has to come
 * before entries, because append and flushBuffer use the sink without testing for it.
 */
#include "hostagents/zurozira/flr/scanfs/index_file.h"

#include "hostagents/platform/file_system.h"
#include "hostagents/platform/gzip_file.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/windows_name_characters.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/flr/index_file_format.h"
#include "rux/common/utils/encoding.h"
#include "rux/common/utils/string_utils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// zlib's own buffer in front of the deflater.
constexpr unsigned kGzipBufferBytes = 512 * 1024;

// An empty text gives false here and in startsWithSeparator, so writeEntry accepts an empty volume
// but refuses an empty path.
bool endsWithSeparator(const std::wstring& text)
{
    return !text.empty() && (text.back() == L'\\' || text.back() == L'/');
}

bool startsWithSeparator(const std::wstring& text)
{
    return !text.empty() && (text.front() == L'\\' || text.front() == L'/');
}

// A path for one line of the log: its line breaks as the private-use characters Windows text carries them as.
std::wstring escapedLineBreaks(std::wstring path)
{
    for (wchar_t& c : path)
        if (c == L'\r' || c == L'\n')
            c = static_cast<wchar_t>(platform::kNameEscapeBase + c);
    return path;
}

} // namespace

// At most one of plain and gzip is set, and neither before open. The writing code picks gzip when
// it is there and otherwise uses plain without a null check.
struct IndexOutput {
    std::wstring path;
    int compressed = 0;
    FILE* plain = nullptr; // a file of ours, or the process's standard output
    std::unique_ptr<platform::GzipFileWriter> gzip;
};

IndexFile::IndexFile(const std::wstring& path, uint64_t maxSize)
    : maxSize_(maxSize), output_(std::make_unique<IndexOutput>()), buffer_(new char[kBufferCapacity])
{
    output_->path = path;
    output_->compressed = endsWithNoCase(wideToUtf8(path), ".gz") ? 1 : 0;
}

// No result can be returned from here, so a caller that must know about a failed close calls close
// itself first; the second call then finds no output and does nothing.
IndexFile::~IndexFile() { close(); }

int IndexFile::open()
{
    // Only the constructor creates output_, so an object that was closed or failed to open cannot
    // be opened again.
    if (!output_)
        return 1;
    const std::string narrow = toNarrowString(output_->path);
    if (output_->compressed)
        output_->gzip = platform::GzipFileWriter::open(narrow, "wb", kGzipBufferBytes);
    else if (output_->path == L"-")
        output_->plain = stdout;
    else
        output_->plain = platform::openFileStream(narrow, "wb");
    if (!output_->gzip && !output_->plain) {
        SystemError error;
        LOG_WARN("Failed to open output file %s for writing: %s\n", narrow, error);
        output_.reset();
        return 1;
    }
    // The header counts towards the limit like any entry. Its results are not looked at here: a
    // limit smaller than the header shows when the first entry is appended.
    append(kIndexStartLine, std::strlen(kIndexStartLine));
    append(kIndexFullLine, std::strlen(kIndexFullLine));
    append(kIndexColumnLine, std::strlen(kIndexColumnLine));
    return 0;
}

bool IndexFile::append(const char* bytes, size_t count)
{
    // bufferUsed_ never exceeds the capacity, so the subtraction cannot wrap. With 1048500 of
    // 1048576 bytes used, 76 are free: a piece of 100 bytes flushes first and then lands at
    // position 0.
    if (kBufferCapacity - bufferUsed_ < count && !flushBuffer())
        return false;
    // A piece this large has failed the fit test above, so the buffer is already flushed and
    // writing directly keeps the text in order.
    if (count > kBufferCapacity) {
        // Larger than the whole buffer (no path is, but nothing may overrun it): straight to the stream.
        size_t written = output_->gzip ? (output_->gzip->write(bytes, count) ? count : 0)
                                       : std::fwrite(bytes, 1, count, output_->plain);
        if (written != count) {
            LOG_WARN("ERROR: Failed to write %u bytes to the index file\n", count);
            return false;
        }
    } else {
        std::memcpy(buffer_.get() + bufferUsed_, bytes, count);
        bufferUsed_ += count;
    }
    // With a limit of 100, reaching exactly 100 still returns true; byte 101 turns the answer to
    // false.
    bytesWritten_ += count;
    return !sizeExceeded();
}

bool IndexFile::flushBuffer()
{
    if (bufferUsed_ == 0)
        return true;
    // The gzip writer answers only yes or no, so its answer is turned into a byte count that can
    // be compared like the one from fwrite.
    size_t written = 0;
    if (output_->gzip)
        written = output_->gzip->write(buffer_.get(), bufferUsed_) ? bufferUsed_ : 0;
    else
        written = std::fwrite(buffer_.get(), 1, bufferUsed_, output_->plain);
    if (written != bufferUsed_) {
        LOG_WARN("ERROR: Failed to write %u bytes to the index file\n", bufferUsed_);
        return false;
    }
    bufferUsed_ = 0;
    return true;
}

bool IndexFile::writeEntry(const std::wstring& volume, const std::wstring& path, uint64_t size, int64_t creationTime,
                           int64_t modificationTime, char type)
{
    // Volume and path are joined with nothing between them: "C:" and "\Users\a" become
    // "C:/Users/a". A separator at the end of the volume would be doubled.
    if (endsWithSeparator(volume)) {
        LOG_WARN("ERROR: %s: volume must not end with a path separator\n", "IndexFile::writeEntry");
        return false;
    }
    if (!startsWithSeparator(path)) {
        LOG_WARN("ERROR: %s: path must start with a path separator\n", "IndexFile::writeEntry");
        return false;
    }
    if (!output_) {
        LOG_WARN("ERROR: %s: the index file is not open\n", "IndexFile::writeEntry");
        return false;
    }
    // The second test covers the first entry, when volume_ is still empty and would equal an empty
    // volume without any text having been made for it.
    if (volume != volume_ || volumeText_.empty()) {
        volumeText_ = indexPathText(wideToUtf8(volume));
        volume_ = volume;
    }
    const std::string& volumeText = volumeText_;
    std::string pathText = indexPathText(wideToUtf8(path));
    // The format has no escape: a line break in a name would end the entry early and pass the rest as an entry.
    // The entry is left out, and only it: the scan goes on.
    if (!isIndexablePath(volumeText) || !isIndexablePath(pathText)) {
        // The counter rises for each entry left out, named or not: number 1000 is still logged,
        // number 1001 is only counted.
        if (++entriesLeftOut_ <= kMaxNamedLeftOut)
            LOG_WARN("ERROR: %s: %W%W holds a line break and is left out of the index\n", "IndexFile::writeEntry",
                     escapedLineBreaks(volume), escapedLineBreaks(path));
        return true;
    }
    line_.clear();
    appendIndexEntryPrefix(line_, 'C', static_cast<int64_t>(size), creationTime, modificationTime, type);
    return append(line_) && append(volumeText) && append(pathText) && append("\n", 1);
}

int IndexFile::finish()
{
    if (!output_) {
        LOG_WARN("ERROR: %s: the index file is not open\n", "IndexFile::finish");
        return 1;
    }
    append(kIndexEndLine, std::strlen(kIndexEndLine));
    // A last write that failed leaves the file short: that is no finished index, whatever the stream says next.
    bool written = flushBuffer();
    if (output_->gzip) {
        int result = output_->gzip->finish();
        if (result != 0) {
            LOG_WARN("Failed to flush the index file: %d\n", result);
            return 1;
        }
    } else if (std::fflush(output_->plain) != 0) {
        // fflush reports through errno, while SystemError is given a Win32 code, hence the
        // conversion.
        SystemError error(static_cast<int32_t>(platform::win32FromErrno(errno)));
        LOG_WARN("Failed to flush the index file: %s\n", error);
        return 1;
    }
    return written ? 0 : 1;
}

int IndexFile::close()
{
    if (!output_)
        return 0;
    int result = 0;
    if (output_->gzip) {
        // The gzip writer and the plain stream each report a failed close as a number, so both
        // cases share the log line below.
        result = output_->gzip->close();
    } else if (output_->plain && output_->plain != stdout && std::fclose(output_->plain) != 0) {
        result = platform::win32FromErrno(errno);
    }
    // The output goes before the result is examined, so a failed close is not tried again by the
    // destructor.
    output_.reset();
    if (result == 0)
        return 0;
    LOG_WARN("Failed to close the index file: %d\n", result);
    return 1;
}
