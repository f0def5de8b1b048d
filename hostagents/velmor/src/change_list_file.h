#pragma once
// Reading a change list: narrow text in lines ended by a line feed, read forward a line at a time (a carriage
// return stays part of its line) and, for the summary and footer, backwards from the end. The list comes from
// outside, so no line is taken longer than kMaxLineBytes and the backward scan stops after as many bytes.
#include "hostagents/velmor/src/file.h"

#include <cstdint>
#include <deque>
#include <string>

class ChangeListFile {
public:
    // A longer line is refused as a read failure rather than held in memory whole.
    static constexpr size_t kMaxLineBytes = 1 << 20;

    enum class Line {
        Read,   // a line, without its line feed
        End,    // nothing left
        Failed, // the file cannot be read, or the line is longer than kMaxLineBytes
    };

    explicit ChangeListFile(std::wstring path) : file_(std::move(path)) {}

    // Opens the file for reading; false with the system's last error.
    bool open();
    Line readLine(std::string& line);
    // Where the next line begins, and going back there.
    uint64_t position() const { return bufferStart_ + next_; }
    void seek(uint64_t position);

    // The file's last two lines, second-to-last first: 0, or -1 after the reason was logged. The file's last byte
    // is taken to be the final line feed and never looked at; a file with fewer than two line feeds before its
    // last line fails at the start of the file ("Failed seeking backwards in ...").
    int readLastLines(std::deque<std::string>& lines);

private:
    bool fill();
    // One byte at offset; false when it cannot be read.
    bool byteAt(uint64_t offset, char& byte);

    File file_;
    std::string buffer_;
    size_t next_ = 0;
    uint64_t bufferStart_ = 0;
    bool atEnd_ = false;
    // The block that the backward scan looks at.
    std::string tail_;
    uint64_t tailStart_ = 0;
};
