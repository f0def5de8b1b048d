#pragma once
// Capture of the process's standard output and standard error into the log: each stream's descriptor is made a
// pipe whose reader thread hands every complete line to a callback, so that text printed by libraries or by the C
// runtime ends up in the log.
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

struct StreamInfo {
    explicit StreamInfo(FILE* stream) : captureStream(stream) {}
    // Ends a capture still running when the process exits.
    ~StreamInfo();
    StreamInfo(const StreamInfo&) = delete;
    StreamInfo& operator=(const StreamInfo&) = delete;

    FILE* captureStream;
    int savedDescriptor = -1; // the stream's descriptor from before the capture
    int pipeReadDescriptor = -1;
    int pipeWriteDescriptor = -1;
    std::atomic<int> stopRequested{0};
    std::shared_ptr<std::thread> readerThread;
    std::function<void(const std::string&)> lineCallback;
};

// The process's two captured streams.
extern StreamInfo stdoutStreamInfo;
extern StreamInfo stderrStreamInfo;

// Redirects the stream into a pipe read by a new thread that calls lineCallback with each line (without its line
// feed; a partial line waits for its line feed). Returns 0, or: 1 already captured, 2 no stream, 3 to 5 the stream
// had no descriptor and could not be put on the null device, 6 no pipe, 7 the descriptor could not be saved,
// 8 the descriptor could not be redirected. A failure leaves the stream as it was.
int startCapture(StreamInfo& streamInfo, std::function<void(const std::string&)> lineCallback);
// Body of a reader thread.
void captureReader(StreamInfo& streamInfo);
// Ends the capture: the stream writes to its own descriptor again, the reader hands on what it had and ends.
void stopCapture(StreamInfo& streamInfo);

// The callbacks the agent captures with: each line on STDOUT at INFO, or on STDERR at WARN.
void logStdoutLine(const std::string& line);
void logStderrLine(const std::string& line);
