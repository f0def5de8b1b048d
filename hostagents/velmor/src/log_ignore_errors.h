#pragma once
// The ignored-error log of a bdd job: a failure on one source file is recorded instead of ending the copy, until
// more files have failed than the threshold allows. Outside bdd jobs it records nothing.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct IgnoredErrorRecord;

class LogIgnoreErrors {
public:
    // One failed file of the previous run: its path (decoded, tidied) and the record's two other fields as written.
    struct PreviousError {
        std::wstring path;
        std::string code;
        std::string description;
    };

    // The previous run's ignored-error list (gzip text, one tab-separated record of three fields a line; a plain
    // text file reads as it is), read whole when made. No file: no records. ShutdownException 57 for a file that
    // cannot be read, 59 for one that does not decompress or holds a line of another shape; std::runtime_error
    // for a path with an invalid escape.
    class LastBackupErrors {
    public:
        explicit LastBackupErrors(const std::wstring& path);
        const std::vector<PreviousError>& records() const { return records_; }

    private:
        std::vector<PreviousError> records_;
    };

    static LogIgnoreErrors* instance();

    // Records one failed file, or ends the job: IgnoredErrorException (with the record's code) when no ignored-error
    // file is configured, ShutdownException 46 for a record without a file. Writing the records for the next job is not part of
    // this build yet, so a record that would be written ends the job with 46 as well.
    void logError(const IgnoredErrorRecord& record);

private:
    LogIgnoreErrors() = default;

    std::mutex mutex_;
};
