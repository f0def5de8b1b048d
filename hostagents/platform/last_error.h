#pragma once
// The thread's last error in Win32 codes, as Windows keeps it, and the one table that turns errno into those codes.
#include <cstdint>

namespace platform {

uint32_t getLastError();
void setLastError(uint32_t code);

// Win32 code for a file-system or process errno value; ERROR_GEN_FAILURE (31) for values the table lacks.
uint32_t win32FromErrno(int err);
// Windows-sockets code (10004 ...) for a socket errno value; its Win32 form for values that have no socket code.
uint32_t wsaFromErrno(int err);
// errno value for a Windows-sockets or Win32 code, for code that has to hand a Windows number back to POSIX calls.
int errnoFromWsa(uint32_t code);

// Sets the last error from errno (as a Win32 code) and returns that code.
uint32_t setLastErrorFromErrno(int err);
// Sets the last error to a Win32 code and returns false, for the calls that report a failure as false.
inline bool failWith(uint32_t code)
{
    setLastError(code);
    return false;
}

// Keeps the thread's last error and errno across a scope, so that writing a log line between a failing call and
// the code that reads its error changes neither.
class ErrorPreserver {
public:
    ErrorPreserver();
    ~ErrorPreserver();
    ErrorPreserver(const ErrorPreserver&) = delete;
    ErrorPreserver& operator=(const ErrorPreserver&) = delete;

private:
    uint32_t lastError_;
    int savedErrno_;
};

} // namespace platform
