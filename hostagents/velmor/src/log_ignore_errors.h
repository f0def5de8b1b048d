#pragma once
// The ignored-error log of a bdd job: a failure on one source file is recorded instead of ending the copy, until
// more files have failed than the threshold allows. Outside bdd jobs it records nothing.
#include <cstdint>
#include <mutex>

struct IgnoredErrorRecord;

class LogIgnoreErrors {
public:
    static LogIgnoreErrors* instance();

    // Records one failed file, or ends the job: IgnoredErrorException (with the record's code) when no ignored-error
    // file is configured, ShutdownException 46 for a record without a file. Writing the records for the next job is not part of
    // this build yet, so a record that would be written ends the job with 46 as well.
    void logError(const IgnoredErrorRecord& record);

private:
    LogIgnoreErrors() = default;

    std::mutex mutex_;
};
