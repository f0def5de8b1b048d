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

} // namespace platform
