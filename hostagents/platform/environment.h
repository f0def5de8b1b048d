#pragma once
// The process's environment variables, read in one place.
#include <optional>
#include <string>

namespace platform {

// The variable's value (possibly empty), or nothing when it is not set. Read on every call, so a test or a
// service sees the value in force.
std::optional<std::string> environmentVariable(const std::string& name);

} // namespace platform
