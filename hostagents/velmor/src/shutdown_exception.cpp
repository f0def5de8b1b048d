/*
 * Carries an exit code as an exception and builds its message from that code.
 */
#include "hostagents/velmor/src/shutdown_exception.h"

#include "hostagents/velmor/win/exception_dump.h"

ShutdownException::ShutdownException(int32_t exitCode) : exitCode_(exitCode)
{
    logStackTraceIfEnabled("Shutdown with exit code " + std::to_string(exitCode));
}

const char* ShutdownException::what() const noexcept
{
    // The built text is never empty, so later calls reuse it.
    if (text_.empty())
        text_ = "Shutdown with exit code " + std::to_string(exitCode_);
    return text_.c_str();
}
