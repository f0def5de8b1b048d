#pragma once
// Catches what the logger writes in a temporary file while the object lives; the logger writes to standard error
// again afterwards.
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>

namespace core_testing {

class LogCapture {
public:
    LogCapture() : file_(std::tmpfile()) { TalvoroLogger::instance()->setStream(file_); }
    ~LogCapture()
    {
        TalvoroLogger::instance()->setStream(stderr);
        if (file_)
            std::fclose(file_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything written so far. Background threads may write meanwhile: the file's position moves only under the
    // logger's output lock, and is left at the end for the next write.
    std::string text()
    {
        std::lock_guard<LoggerLock> lock(TalvoroLogger::instance()->outputLock());
        std::fflush(file_);
        std::string out;
        std::rewind(file_);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0)
            out.append(buffer, n);
        std::fseek(file_, 0, SEEK_END);
        return out;
    }

    // Forgets what was written so far; false when the file could not be emptied.
    bool clear()
    {
        std::lock_guard<LoggerLock> lock(TalvoroLogger::instance()->outputLock());
        std::fflush(file_);
        bool emptied = ::ftruncate(::fileno(file_), 0) == 0;
        std::rewind(file_);
        return emptied;
    }

    // The file itself, for a test that hands it to the logger again.
    FILE* stream() const { return file_; }

private:
    FILE* file_;
};

} // namespace core_testing
