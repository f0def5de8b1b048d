#pragma once
// The copy engine's index file: one gzip text that lists what a copy created, changed or deleted (or, when FULL,
// everything it covered) under the paths of the protected source, for the appliance's catalog. One writer per
// process, owned by the options; the copy core's workers add entries from any thread once the job state started it.
// Entries gather in one shared buffer in the order the workers reach it; full buffers go to a thread of the
// writer's own that deflates them, so formatting entries and compressing them run side by side.
// The line format is the catalog's (index_file_format.h).
#include "hostagents/velmor/src/index_entry_writer.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {
class GzipFileWriter;
}

class IndexFileIo : public IndexEntryWriter {
public:
    // No previous backup time.
    static constexpr int64_t kNoPreviousTime = -1;

    // The limit is in uncompressed bytes (all ones: none). The three roots are the job's source, target and
    // snapshot paths (the snapshot's empty for a job without one). Opens nothing.
    IndexFileIo(const std::wstring& path, uint64_t maximumSize, const std::wstring& sourcePath,
                const std::wstring& targetPath, const std::wstring& snapshotPath);
    ~IndexFileIo() override;
    IndexFileIo(const IndexFileIo&) = delete;
    IndexFileIo& operator=(const IndexFileIo&) = delete;

    // Creates the file (and its folder) and writes the header; previousTime in seconds or kNoPreviousTime.
    // Failures throw VL_ExcT<2> ("MakeDirectoryAll", "gzopen"); the header reaches the stream with the entries.
    void start(bool full, int64_t previousTime);
    // One entry. op "C", "M", "P" or "D"; type "F", "D" or "L"; the path as the copy core has it (source, snapshot
    // or, for "D", target); times in milliseconds since 1970 (index_file_format.h), -1 with size -1 for a delete.
    // A path outside its root ends the job (ShutdownException 46).
    void addEntry(char op, char type, const std::wstring& path, int64_t size, int64_t creationTime,
                  int64_t modificationTime) override;
    // Writes the end line and completes the gzip stream; a failed flush throws VL_ExcT<2> ("gzflush"), a failed
    // write of earlier text VL_ExcT<2> ("gzputs"). Entries after it are dropped.
    void finish();
    // Closes the stream (the file is complete only after finish).
    void close();
    // Appends text under the size limit; past the limit the file is deleted and every later text dropped. The
    // text is deflated later on the writer's thread: a failed write to the stream throws VL_ExcT<2> ("gzputs") from
    // the next write or from finish.
    void write(const std::string& text);

    bool isFull() const { return full_; }
    bool isFullIndex() const override { return full_; }
    // The text passed the limit and the file was deleted: this run leaves no index.
    bool exceededLimit() const;
    const std::wstring& path() const { return path_; }

private:
    std::string sourceSidePath(char op, const std::wstring& path) const;
    // Counts the text against the limit; false once the index is given up (the text is dropped).
    bool admitLocked(size_t size);
    // Stops the stream's thread, closes and deletes the file of an index that passed its limit.
    void dropIndex();
    void removeFile();
    // Queues the current buffer for the stream's thread and takes a spare one.
    void handOverBufferLocked();
    // A write to the stream failed earlier: the failure is raised to the caller (VL_ExcT<2>, "gzputs").
    void throwIfFailedLocked() const;
    // The stream's thread: deflates the queued buffers in the order they filled, until told to stop with the queue
    // empty.
    void compressQueued();
    // The calls below hold streamMutex_. Starts the stream's thread.
    void startCompressor();
    // Lets the thread finish what is queued (or, with discard, only the buffer in its hands) and waits for it.
    void stopCompressor(bool discard);
    // Takes no more entries, drops the text not yet deflated and closes the stream.
    void discardStream();
    void closeStreamLocked();

    const std::wstring path_;
    const uint64_t maximumSize_;
    const std::wstring sourcePath_;
    const std::wstring targetPath_;
    const std::wstring snapshotPath_;
    bool full_ = false;
    std::atomic<bool> started_{false};

    // Lock order: streamMutex_ before mutex_, never the other way.
    mutable std::mutex mutex_;       // the entry side: what follows up to the stream
    std::condition_variable queued_; // a buffer is queued, or the stream's thread is to stop
    std::condition_variable room_;   // the queue has room, or entries are no longer taken
    bool open_ = false;              // entries are taken
    uint64_t written_ = 0;
    bool exceeded_ = false;
    bool stopping_ = false;
    bool failed_ = false; // a write to the stream failed: every later write raises it
    uint32_t failureCode_ = 0;
    std::string buffer_;
    std::deque<std::string> fullBuffers_;
    std::vector<std::string> spareBuffers_;

    // The stream side: the stream belongs to the thread while it runs, to the holder of streamMutex_ otherwise.
    std::mutex streamMutex_;
    std::thread compressor_;
    std::unique_ptr<platform::GzipFileWriter> stream_;
};
