#pragma once
// Writes a received body straight to an open file, counting the bytes written.
#include "hostagents/zurozira/session/io_handler.h"

#include <cstdio>

class FileReceiveBuffer : public IOHandler::ReceiveBuffer {
public:
    // The file stays the caller's; a null file takes nothing and counts nothing.
    explicit FileReceiveBuffer(FILE* file) : file_(file) {}

    void append(const char* data, size_t n) override;
    uint64_t size() const override { return written_; }
    // Appends the text to the file and empties the text.
    void take(std::string& text) override;
    // Back to the start of the file, count 0.
    void clear() override;
    std::string toString() const override;
    bool holdsInMemory() const override { return false; }

private:
    FILE* file_;
    uint64_t written_ = 0;
};
