#pragma once
// What the work items need of the job's index writer: its full-index flag and one entry per change. The writer
// keeps a lock of its own, so any I/O worker may add entries.
#include <cstdint>
#include <string>

class IndexEntryWriter {
public:
    virtual ~IndexEntryWriter() = default;

    // A full index lists what the target holds, so it takes no delete entries.
    virtual bool isFullIndex() const = 0;
    // One entry: operation and type letters, the path, size and creation and last-write milliseconds (-1: none).
    virtual void addEntry(char operation, char type, const std::wstring& path, int64_t size, int64_t creationMs,
                          int64_t lastWriteMs) = 0;
};
