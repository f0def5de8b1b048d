#pragma once
// The catalog index file of the file-system scanner: one full index ("FULL", every entry "C") of the scanned
// volumes, in the line format the copy engine's index shares (index_file_format.h). Text is gathered in a 1 MiB
// buffer, counted against an optional limit of uncompressed bytes, and written as gzip (a path ending ".gz" in any
// case), as plain text, or to standard output for the path "-".
//
// Order of use: construct, open, writeEntry for each object, finish, close, then sizeExceeded. Only finish puts
// the buffered text and the end line into the file; close alone drops them.
#include <cstdint>
#include <memory>
#include <string>

struct IndexOutput;

class IndexFile {
public:
    // maxSize in uncompressed bytes, 0 for no limit. Opens nothing yet.
    IndexFile(const std::wstring& path, uint64_t maxSize);
    ~IndexFile(); // as close
    IndexFile(const IndexFile&) = delete;
    IndexFile& operator=(const IndexFile&) = delete;

    // 0 when the output is open and the header is buffered; 1 (logged) when it cannot be opened. After a failure
    // the writer has no output: writeEntry and finish fail and close does nothing.
    int open();
    // One "C" entry line: volume (C:, or a name given in its place, never ending in a separator) followed by the
    // volume-rooted path (starting with a separator), both with "/" for "\". False when the entry is refused
    // (logged), the buffer cannot be written (logged), or the line passed the size limit: then the parts appended
    // so far stay, the line unfinished, and the scan is to stop. A path holding a line break, which the format
    // cannot carry, is left out (logged, counted) and the answer is true: the scan goes on without it.
    bool writeEntry(const std::wstring& volume, const std::wstring& path, uint64_t size, int64_t creationTime,
                    int64_t modificationTime, char type);
    // The entries left out for their line breaks so far; the log names the first kMaxNamedLeftOut.
    uint64_t entriesLeftOut() const { return entriesLeftOut_; }
    static constexpr uint64_t kMaxNamedLeftOut = 1000;
    // Appends the end line and writes out the buffer; 1 when zlib could not complete the gzip stream or there is
    // no output, else 0.
    int finish();
    // Closes the file (standard output stays open) and drops the output; 1 (logged) when the file system refused
    // the close, which can lose what finish handed over, else 0.
    int close();
    // The text passed the limit.
    bool sizeExceeded() const { return maxSize_ != 0 && bytesWritten_ > maxSize_; }

    static constexpr uint64_t kBufferCapacity = 1ull << 20;

private:
    // Buffers the bytes, writing the buffer out first when they do not fit; false when that write fails (nothing
    // appended) or when the text has now passed the limit (appended all the same).
    bool append(const char* bytes, size_t count);
    bool append(const std::string& text) { return append(text.data(), text.size()); }
    bool flushBuffer();

    uint64_t maxSize_;
    uint64_t bytesWritten_ = 0;
    uint64_t entriesLeftOut_ = 0;
    std::unique_ptr<IndexOutput> output_;
    std::unique_ptr<char[]> buffer_;
    uint64_t bufferUsed_ = 0;
    std::string line_; // reused for every entry's prefix
    // The volume of the last entry, and its text: a scan writes one volume's entries in a row.
    std::wstring volume_;
    std::string volumeText_;
};
