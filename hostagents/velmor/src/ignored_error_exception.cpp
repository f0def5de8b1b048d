/*
 * Rebuilds text_ on each what() call; the member keeps the returned pointer's storage alive.
 */
#include "hostagents/velmor/src/ignored_error_exception.h"

const char* IgnoredErrorException::what() const noexcept
{
    text_ = "IgnoredError with exit code " + std::to_string(exitCode_);
    return text_.c_str();
}
