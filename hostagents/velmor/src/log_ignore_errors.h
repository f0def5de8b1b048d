#pragma once
// The ignored-error log of a bdd job: a failure on one source file is recorded in a gzip text log (one line a
// file: escaped path, type, escaped description, tab-separated) instead of ending the copy, until more files have
// failed than the threshold allows. At the end of the job the log gets its configured name and a copy is kept in
// the data directory as "ignored_errors.gz", where the next job reads it back. Outside bdd jobs it records nothing.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

struct IgnoredErrorRecord;
namespace platform {
class GzipFileReader;
class GzipFileWriter;
} // namespace platform

// The name of the kept copy in the data directory.
std::wstring getIgnoredErrorsFileName();

class LogIgnoreErrors {
public:
    // A reader over the previous run's list, used like an input iterator: mode 0 opens the file and reads its
    // first line (a missing file gives a reader at its end), any other mode makes the end marker. Two readers
    // compare equal when their current lines are; the end has an empty line. ShutdownException 57 for a file that
    // cannot be opened, 58 for one that cannot be read, 59 for a malformed line.
    class LastBackupErrors {
    public:
        LastBackupErrors(int mode, const std::wstring& path);

        // The current line's file path, decoded. ShutdownException 59 unless the line has exactly three fields;
        // std::runtime_error for a path with an escape the writer never makes.
        std::wstring next() const;
        // Moves to the next line; at the end the stream is closed.
        void readLine();
        bool atEnd() const { return line_.empty(); }
        bool operator==(const LastBackupErrors& other) const { return line_ == other.line_; }
        bool operator!=(const LastBackupErrors& other) const { return !(*this == other); }

        // Lines are read whole; one longer than this is no line the writer makes.
        static constexpr size_t kMaxLineBytes = 1 << 20;

    private:
        std::string line_;
        std::shared_ptr<platform::GzipFileReader> stream_;
    };

    static LogIgnoreErrors* instance();

    // Records one failed file, or ends the job: IgnoredErrorException (with the record's code) when no ignored-error
    // file is configured or when this file is one more than the threshold allows (its line is written first);
    // ShutdownException 46 for a record without a file or with one outside the source, 53 when the log cannot be
    // opened, 54 when it cannot be written. A file already logged is not logged or counted again.
    void logError(const IgnoredErrorRecord& record);
    // The source entry the job goes on without after the failure, whatever kind of job it is: the failure is
    // recorded as logError records it, then the entry is counted in the job's statistics and named by a
    // "SkippedFile:" line, which the agent reports, so that a copy with entries missing is never taken for a whole
    // one.
    void skipEntry(const IgnoredErrorRecord& record, const std::wstring& sourcePath);
    // Opens the work file (the configured name with ".tmp"); ShutdownException 46 without a name, 53 on failure.
    void init();
    // Finishes the log and gives it its configured name; nothing when it was never opened. ShutdownException 56
    // when the stream cannot be finished.
    void close();
    // Copies the finished log into the data directory as "ignored_errors.gz", or removes an old copy when this job
    // logged nothing. ShutdownException 55 when the copy fails.
    void keepForNextRun();

    uint64_t failureCount() const { return failureCount_; }
    bool isOpen() const { return open_; }
    // Closes without keeping and forgets everything, so that a test starts a job afresh.
    void resetForTesting();

private:
    LogIgnoreErrors() = default;
    void writeEntry(const IgnoredErrorRecord& record);

    std::mutex mutex_;
    std::string fileName_;
    uint64_t threshold_ = 0;
    std::atomic<uint64_t> failureCount_{0};
    std::unique_ptr<platform::GzipFileWriter> stream_;
    bool open_ = false;
    std::set<std::string> loggedFiles_;
};
