#pragma once
// One line of text for a failed operating-system call: the system's US English message without its final full
// stop, then the code's symbolic name in square brackets, or the code as eight hexadecimal digits when it is
// negative (an NT status or COM result with no Win32 equivalent). Created on the stack right after the failure.
#include "hostagents/zurozira/core/format_string.h"

#include <cstdint>
#include <string>

class SystemError {
public:
    // Captures the thread's last error, normalises it and writes the normalised code back as the last error, so
    // that code after the capture sees the same value. Construct it before any other call can overwrite the error.
    SystemError();
    // A given Win32 code, NT status or COM result, normalised; the thread's last error is left alone.
    explicit SystemError(int32_t code);

    int32_t code() const { return code_; }

    // The whole text, built on first use and kept. Building it never changes the thread's last error.
    const std::string& message() const;
    // The same text for a "%s" argument; valid while the object lives.
    const char* text() const { return message().c_str(); }

    // ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND.
    bool isNotFound() const { return code_ == 2 || code_ == 3; }

    // Codes that are not negative stay as they are; a negative one becomes its Win32 equivalent when the platform
    // has one, and stays as it came otherwise (also when the platform's converter cannot be found).
    static int32_t normalizeErrorCode(int32_t code);

    // Forgets the converter found on first use, so that a test can make the next lookup fail.
    static void resetConverterCacheForTesting();

private:
    int32_t code_;
    mutable std::string messageText_;
};

// A SystemError passed to formatString or a log statement prints its message.
inline FormatArg makeFormatArg(const SystemError& error) { return makeFormatArg(error.text()); }
