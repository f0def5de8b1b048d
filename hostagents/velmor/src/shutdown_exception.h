#pragma once
// Ends the copy job with an exit code: any engine code may throw it; the job driver makes its code the process's
// exit status.
#include <cstdint>
#include <exception>
#include <string>

class ShutdownException : public std::exception {
public:
    // Reports the throw first when the dump-on-exception option asks for it.
    explicit ShutdownException(int32_t exitCode);

    // "Shutdown with exit code <code>", built on the first call and kept.
    const char* what() const noexcept override;
    virtual int32_t exitCode() const { return exitCode_; }

private:
    int32_t exitCode_;
    mutable std::string text_;
};
