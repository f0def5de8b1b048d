/*
 * Wraps zlib's gzip file calls so that their failures reach the caller as the thread's last error.
 * Writer and reader open through one helper that maps the path; each then owns its gzFile and
 * closes it when destroyed. A writer takes any number of writes, can finish its stream and is then
 * closed, while a reader hands out one line per call. Errno is cleared before the calls whose
 * cause is looked up afterwards, because zlib can fail without setting it.
 */
#include "hostagents/platform/gzip_file.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/path_at.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/win32_errors.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <zlib.h>

namespace platform {

namespace {

gzFile handleOf(void* file) { return static_cast<gzFile>(file); }

// zlib reports a system failure through errno and its own ones (memory, stream state) without it.
void setLastErrorAfterZlib(int err)
{
    if (err != 0)
        setLastErrorFromErrno(err);
    else
        setLastError(ERROR_WRITE_FAULT);
}

// gzopen on a Windows path; null with the last error and errno set.
gzFile openGzip(const std::string& path, const char* mode)
{
    if (failsByFault("gzopen"))
        return nullptr;
    std::string host = fileCallPath(path);
    if (host.empty())
        return nullptr;
    const PathAt at(host);
    if (!at.reached()) {
        setLastErrorForPath(errno, host);
        return nullptr;
    }
    // Without the reset, a value left by an earlier call would pass for the cause when gzopen
    // fails without a system error.
    errno = 0;
    gzFile file = ::gzopen(at.path(), mode);
    if (!file) {
        int err = errno;
        if (err != 0)
            setLastErrorForPath(err, host); // a missing folder is ERROR_PATH_NOT_FOUND, as for every file call
        else
            setLastErrorAfterZlib(err);
        // Puts back the cause that gzopen left, whatever the calls in between did to errno.
        errno = err;
    }
    return file;
}

} // namespace

std::unique_ptr<GzipFileWriter> GzipFileWriter::open(const std::string& path, const char* mode, unsigned bufferSize)
{
    gzFile file = openGzip(path, mode);
    if (!file)
        return nullptr;
    // zlib accepts a buffer size only before the first read or write, so it is set straight after
    // opening.
    if (bufferSize != 0)
        ::gzbuffer(file, bufferSize);
    return std::unique_ptr<GzipFileWriter>(new GzipFileWriter(file));
}

GzipFileWriter::~GzipFileWriter() { close(); }

bool GzipFileWriter::write(const char* data, size_t size)
{
    if (!file_) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (failsByFault("gzwrite"))
        return false;
    // An empty text succeeds without reaching gzwrite, whose result of 0 means an error. Pieces
    // stop at the largest int because gzwrite returns its count as one: 3000000000 bytes go as
    // 2147483647 and then 852516353.
    while (size > 0) {
        // gzwrite takes an unsigned count; a larger text goes in pieces.
        unsigned piece = static_cast<unsigned>(std::min<size_t>(size, std::numeric_limits<int>::max()));
        errno = 0;
        int written = ::gzwrite(handleOf(file_), data, piece);
        // Earlier pieces may already be in the stream when a later one fails, so false does not
        // mean that nothing was written.
        if (written <= 0 || static_cast<unsigned>(written) != piece) {
            setLastErrorAfterZlib(errno);
            return false;
        }
        data += piece;
        size -= piece;
    }
    return true;
}

int GzipFileWriter::finish()
{
    if (!file_) {
        setLastError(ERROR_INVALID_HANDLE);
        return Z_STREAM_ERROR;
    }
    if (failsByFault("gzflush"))
        return Z_ERRNO;
    errno = 0;
    // Z_FINISH completes the gzip stream but leaves the file open; a write after it would start a
    // second stream in the same file.
    int result = ::gzflush(handleOf(file_), Z_FINISH);
    if (result != Z_OK)
        setLastErrorAfterZlib(errno);
    return result;
}

int GzipFileWriter::close()
{
    if (!file_)
        return Z_OK;
    // gzclose releases the handle even when its last flush fails, so the pointer is cleared
    // whatever the result. A second close, such as the destructor's, then finds null and does
    // nothing.
    int result = ::gzclose(handleOf(file_));
    file_ = nullptr;
    return result;
}

std::unique_ptr<GzipFileReader> GzipFileReader::open(const std::string& path)
{
    gzFile file = openGzip(path, "rb");
    if (!file)
        return nullptr;
    return std::unique_ptr<GzipFileReader>(new GzipFileReader(file));
}

GzipFileReader::~GzipFileReader()
{
    if (file_)
        ::gzclose(handleOf(file_));
}

GzipFileReader::Line GzipFileReader::readLine(std::string& line, size_t maxBytes)
{
    line.clear();
    if (!file_) {
        setLastError(ERROR_INVALID_HANDLE);
        return Line::Failed;
    }
    if (failsByFault("gzgets"))
        return Line::Failed;
    char buffer[16384];
    for (;;) {
        errno = 0;
        // gzgets answers null both at the end and on an error; gzerror tells the two apart.
        if (!::gzgets(handleOf(file_), buffer, sizeof buffer)) {
            int err = 0;
            ::gzerror(handleOf(file_), &err);
            if (err != Z_OK) { // damaged or cut short: the lines after the damage are lost
                // Errno holds the cause only for Z_ERRNO; any other code passes 0 and so becomes
                // ERROR_WRITE_FAULT.
                setLastErrorAfterZlib(err == Z_ERRNO ? errno : 0);
                line.clear();
                return Line::Failed;
            }
            // Text gathered on an earlier pass is a last line without a line feed: it is returned
            // now, and the next call gives End.
            return line.empty() ? Line::End : Line::Read;
        }
        line += buffer;
        if (!line.empty() && line.back() == '\n')
            return Line::Read;
        // The limit is tested once a piece, and a piece has at most 16383 bytes: with maxBytes
        // 20000, a long unfinished line is kept after the first and dropped at 32766 after the
        // second. Its rest stays in the stream, where the next call would go on.
        if (line.size() > maxBytes) {
            line.clear();
            return Line::TooLong;
        }
    }
}

std::string GzipFileReader::errorText() const
{
    if (!file_)
        return {};
    int err = 0;
    const char* text = ::gzerror(handleOf(file_), &err);
    return err == Z_OK || !text ? std::string() : std::string(text);
}

} // namespace platform
