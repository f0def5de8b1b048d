#pragma once
// The process's environment variables, read in one place.
#include <optional>
#include <string>

namespace platform {

// The variable's value (possibly empty), or nothing when it is not set. Read on every call, so a test or a
// service sees the value in force. SystemDrive, which Windows always sets, is "C:" when unset.
std::optional<std::string> environmentVariable(const std::string& name);

} // namespace platform

namespace platform {

// ExpandEnvironmentStringsW with a buffer of `capacity` characters (the terminating NUL included): each %NAME%
// whose variable is set is replaced by its value (SystemRoot and windir, when unset, by the Windows folder); other
// text, and %NAME% of an unset variable, stays as it is. False with ERROR_INSUFFICIENT_BUFFER when the result does
// not fit. Fault point "ExpandEnvironmentStringsW".
bool expandEnvironmentStrings(const std::wstring& source, size_t capacity, std::wstring& expanded);

} // namespace platform
