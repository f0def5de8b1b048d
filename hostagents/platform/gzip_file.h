#pragma once
// A gzip file written through zlib's gzip file functions on a Windows path (UTF-8 text, mapped like every file of
// this layer). Each failing call sets the thread's last error (from errno, or ERROR_WRITE_FAULT when zlib gives no
// system cause) and has a fault point of the zlib call's name.
#include <cstddef>
#include <memory>
#include <string>

namespace platform {

class GzipFileWriter {
public:
    // gzopen with mode ("wb": a new file, zlib's default level) and, when bufferSize is not 0, gzbuffer of that
    // many bytes. Null on failure. Fault point "gzopen".
    static std::unique_ptr<GzipFileWriter> open(const std::string& path, const char* mode, unsigned bufferSize = 0);

    ~GzipFileWriter(); // closes
    GzipFileWriter(const GzipFileWriter&) = delete;
    GzipFileWriter& operator=(const GzipFileWriter&) = delete;

    // All of the bytes or false. Fault point "gzwrite".
    bool write(const char* data, size_t size);
    // gzflush with Z_FINISH: zlib's result, 0 (Z_OK) on success. Fault point "gzflush" (answers Z_ERRNO).
    int finish();
    // gzclose: zlib's result; the writer is closed afterwards whatever it said.
    int close();

private:
    explicit GzipFileWriter(void* file) : file_(file) {}
    void* file_;
};

// A gzip file read line by line (gzopen "rb", gzgets); a file that is not gzip reads as plain text, as zlib
// reads it. Lines come whole whatever their length, up to the caller's limit.
class GzipFileReader {
public:
    enum class Line {
        Read,    // a line, with its line feed unless it is the file's last and has none
        End,     // nothing more
        TooLong, // the line goes on past the limit; what was read is dropped
        Failed,  // the stream is damaged or cannot be read; the last error is set
    };

    // Null on failure with the last error and errno set. Fault point "gzopen".
    static std::unique_ptr<GzipFileReader> open(const std::string& path);

    ~GzipFileReader(); // closes
    GzipFileReader(const GzipFileReader&) = delete;
    GzipFileReader& operator=(const GzipFileReader&) = delete;

    // The next line into line. Fault point "gzgets" (answers Failed).
    Line readLine(std::string& line, size_t maxBytes);
    // zlib's message for the failure of the last read ("" when none).
    std::string errorText() const;

private:
    explicit GzipFileReader(void* file) : file_(file) {}
    void* file_;
};

} // namespace platform
