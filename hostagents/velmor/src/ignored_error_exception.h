#pragma once
// Ends the copy job because of ignored per-file errors: none may be ignored (no ignored-error file was given), or
// more files failed than the threshold allows. Carries the code of the failure that ended the job.
#include <cstdint>
#include <exception>
#include <string>

class IgnoredErrorException : public std::exception {
public:
    explicit IgnoredErrorException(int32_t exitCode) : exitCode_(exitCode) {}

    // "IgnoredError with exit code <code>".
    const char* what() const noexcept override;
    virtual int32_t exitCode() const { return exitCode_; }

private:
    int32_t exitCode_;
    mutable std::string text_;
};
