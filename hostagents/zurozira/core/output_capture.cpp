#include "hostagents/zurozira/core/output_capture.h"

#include "hostagents/zurozira/core/talvoro_logger.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

StreamInfo stdoutStreamInfo(stdout);
StreamInfo stderrStreamInfo(stderr);

namespace {

// Written into the pipe to wake a reader that is blocked in its read; never handed on.
constexpr char kStopMarker[] = "dtor";
constexpr size_t kStopMarkerLength = 4;

void closeDescriptor(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

} // namespace

StreamInfo::~StreamInfo() { stopCapture(*this); }

int startCapture(StreamInfo& streamInfo, std::function<void(const std::string&)> lineCallback)
{
    if (streamInfo.lineCallback)
        return 1;
    if (!streamInfo.captureStream)
        return 2;
    FILE* stream = streamInfo.captureStream;
    int fd = ::fileno(stream);
    if (fd < 0) {
        // A process without a console: the stream first gets a descriptor of its own.
        FILE* reopened = std::freopen("/dev/null", "wb", stream);
        if (!reopened)
            return 3;
        if (reopened != stream)
            return 4;
        fd = ::fileno(stream);
        if (fd < 0)
            return 5;
    }
    int saved = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (saved < 0)
        return 7;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        ::close(saved);
        return 6;
    }
    // A small pipe, as the stream's own buffer is: a writer waits for the reader rather than filling memory.
    ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
    std::fflush(stream);
    if (::dup2(ends[1], fd) < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        ::close(saved);
        return 8;
    }
    streamInfo.savedDescriptor = saved;
    streamInfo.pipeReadDescriptor = ends[0];
    streamInfo.pipeWriteDescriptor = ends[1];
    streamInfo.stopRequested = 0;
    streamInfo.lineCallback = std::move(lineCallback);
    streamInfo.readerThread = std::make_shared<std::thread>([&streamInfo] { captureReader(streamInfo); });
    std::setvbuf(stream, nullptr, _IONBF, 0);
    return 0;
}

void captureReader(StreamInfo& streamInfo)
{
    std::string pending;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(streamInfo.pipeReadDescriptor, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        bool ended = n <= 0; // end of file (every writer gone) or an error that will not pass
        if (n > 0)
            pending.append(buffer, static_cast<size_t>(n));
        bool stopping = false;
        if (streamInfo.stopRequested.load() && pending.size() >= kStopMarkerLength &&
            pending.compare(pending.size() - kStopMarkerLength, kStopMarkerLength, kStopMarker) == 0) {
            pending.resize(pending.size() - kStopMarkerLength);
            stopping = true;
        }
        size_t start = 0;
        for (size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1)
            streamInfo.lineCallback(pending.substr(start, lf - start));
        pending.erase(0, start);
        if (stopping || ended) {
            // What was printed without a final line feed is still worth keeping.
            if (!pending.empty())
                streamInfo.lineCallback(pending);
            return;
        }
    }
}

void stopCapture(StreamInfo& streamInfo)
{
    if (!streamInfo.readerThread || !streamInfo.readerThread->joinable())
        return;
    FILE* stream = streamInfo.captureStream;
    std::fflush(stream);
    // The stream writes to its own descriptor again first, so nothing printed from here on is lost.
    int fd = ::fileno(stream);
    if (fd >= 0 && streamInfo.savedDescriptor >= 0)
        ::dup2(streamInfo.savedDescriptor, fd);
    streamInfo.stopRequested = 1;
    (void)!::write(streamInfo.pipeWriteDescriptor, kStopMarker, kStopMarkerLength);
    streamInfo.readerThread->join();
    streamInfo.readerThread.reset();
    closeDescriptor(streamInfo.pipeWriteDescriptor);
    closeDescriptor(streamInfo.pipeReadDescriptor);
    closeDescriptor(streamInfo.savedDescriptor);
    streamInfo.lineCallback = nullptr;
    streamInfo.stopRequested = 0;
}

void logStdoutLine(const std::string& line) { TAL_LOG(LogChannel::STDOUT, LogLevel::INFO, "%s", line); }

void logStderrLine(const std::string& line) { TAL_LOG(LogChannel::STDERR, LogLevel::WARN, "%s", line); }
