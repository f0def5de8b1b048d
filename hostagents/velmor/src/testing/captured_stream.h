#pragma once
// A stream that a test hands to code that prints (error lines, progress), and the text it received.
#include <cstdio>
#include <string>
#include <unistd.h>

namespace velmor_testing {

class CapturedStream {
public:
    CapturedStream() : file_(std::tmpfile()) {}
    ~CapturedStream() { std::fclose(file_); }
    CapturedStream(const CapturedStream&) = delete;
    CapturedStream& operator=(const CapturedStream&) = delete;

    FILE* stream() const { return file_; }

    // Everything written so far.
    std::string text()
    {
        std::fflush(file_);
        std::rewind(file_);
        std::string out;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0)
            out.append(buffer, n);
        std::fseek(file_, 0, SEEK_END);
        return out;
    }

    // Forgets what was written so far.
    void clear()
    {
        std::fflush(file_);
        if (::ftruncate(::fileno(file_), 0) == 0)
            std::rewind(file_);
    }

private:
    FILE* file_;
};

} // namespace velmor_testing
